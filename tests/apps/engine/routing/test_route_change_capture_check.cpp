// Which endpoints a set of output bindings plays on, whether the running captures would record them,
// and the check that gives the muted spare output up before the outputs move onto it.

#include "apps/engine/routing/route_change_capture_check.h"
#include "apps/engine/seams/external_sources.h"

#include <QTest>

namespace test_route_change_capture_check {

using namespace zolv::engine;

namespace {

// The expected refusal text is compared in full, so a change of wording in the checks must be
// repeated here.
const QString kFeedback = QStringLiteral("该设备同时用于 Zolv 输出或监听，已阻止自反馈；请先解绑或停止该系统采集");

// Device ids are Base64 of a name, as the checks decode them: "a" becomes "YQ==". Names that
// differ in case give unrelated ids.
QString endpointOf(const char *name)
{
    return QString::fromLatin1(QByteArray(name).toBase64());
}

// The pair is two neighbouring channels: left 2 gives 2/3.
QJsonObject binding(const QString &id, const QString &mix, const QString &endpoint, int left = 0)
{
    return QJsonObject{{"id", id}, {"mixId", mix}, {"endpointId", endpoint}, {"left", left}, {"right", left + 1}};
}

// A capture's status as the external sources report it.
QJsonObject captureStatus(bool active, const QString &mode, const QString &deviceId, bool riskAccepted = false)
{
    return QJsonObject{{"active", active}, {"mode", mode}, {"deviceId", deviceId}, {"riskAccepted", riskAccepted}};
}

// The risk stays unaccepted here, so a match with a bound output has to be refused.
ExternalMeterSources systemCapturing(const QString &deviceId)
{
    ExternalMeterSources sources;
    sources.systemStatus = captureStatus(true, "system", deviceId);
    return sources;
}

} // namespace

} // namespace test_route_change_capture_check

// The macro specialises a Qt template and has to stand at global scope, hence the namespace closed
// above and opened again below. It must come before the type is used in addColumn and QFETCH.
Q_DECLARE_METATYPE(test_route_change_capture_check::ExternalMeterSources)

namespace test_route_change_capture_check {

class TestRouteChangeCaptureCheck : public QObject
{
    Q_OBJECT

private slots:
    void boundEndpoints_data()
    {
        QTest::addColumn<QJsonArray>("outputs");
        QTest::addColumn<QJsonObject>("preview");
        QTest::addColumn<QString>("previewMix");
        QTest::addColumn<QStringList>("expected");
        const QString a = endpointOf("a"), b = endpointOf("b"), unknown = endpointOf("unknown");
        const QJsonObject previewOnA{{"endpointId", a}, {"left", 0}, {"right", 1}};
        // The result is b before a, which a sorted list would not give.
        QTest::newRow("in binding order") << QJsonArray{binding("x", "mix-live", b), binding("y", "mix-capture", a)}
                                          << QJsonObject() << "mix-monitor" << QStringList{b, a};
        // Three of the four bindings drop out, each for its own reason: "mix-gone" is not in the
        // set of mixes, the "zolv-endpoint:" id is virtual although the channel callback reports 4
        // for it, and the unknown endpoint has 0 channels. Only b remains.
        QTest::newRow("unknown mix, virtual slot and unknown endpoint play nothing")
            << QJsonArray{binding("x", "mix-gone", a), binding("y", "mix-live", "zolv-endpoint:live"),
                          binding("z", "mix-live", unknown), binding("w", "mix-live", b)}
            << QJsonObject() << "mix-monitor" << QStringList{b};
        QTest::newRow("the monitor binding plays the preview mix")
            << QJsonArray{binding("binding-monitor", "mix-live", a)} << QJsonObject() << "mix-monitor" << QStringList{a};
        // The binding's own mix, "mix-monitor", exists, yet nothing plays. For the id
        // "binding-monitor" the preview mix decides, and here it is empty.
        QTest::newRow("no preview mix: the monitor binding plays nothing")
            << QJsonArray{binding("binding-monitor", "mix-monitor", a)} << QJsonObject() << "" << QStringList{};
        // No binding uses a, so the preview adds it after the bound endpoints.
        QTest::newRow("a preview of its own comes last")
            << QJsonArray{binding("x", "mix-live", b)} << previewOnA << "mix-monitor" << QStringList{b, a};
        // The monitor binding sits on a 0/1, the same pair as the preview, so a is listed once and
        // keeps its place in binding order.
        QTest::newRow("a binding on the preview pair is the monitor")
            << QJsonArray{binding("binding-monitor", "mix-monitor", a), binding("x", "mix-live", b)} << previewOnA
            << "mix-monitor" << QStringList{a, b};
        // The binding takes channels 2/3 and the preview 0/1, so both play on a and the endpoint
        // appears twice. The list is not reduced to distinct ids.
        QTest::newRow("a binding on another pair of the preview device")
            << QJsonArray{binding("x", "mix-live", a, 2)} << previewOnA << "mix-monitor" << QStringList{a, a};
    }
    void boundEndpoints()
    {
        QFETCH(QJsonArray, outputs);
        QFETCH(QJsonObject, preview);
        QFETCH(QString, previewMix);
        QFETCH(QStringList, expected);
        const QSet<QString> mixes{"mix-monitor", "mix-live", "mix-capture"};
        const QString unknown = endpointOf("unknown");
        // Zero channels makes an endpoint unknown; four leave room for the pair 2/3 used in the
        // last row.
        const auto channels = [&](const QString &endpointId) { return endpointId == unknown ? 0 : 4; };
        QCOMPARE(boundOutputEndpoints(outputs, preview, previewMix, mixes, channels), expected);
    }

    void capturesAccept_data()
    {
        QTest::addColumn<ExternalMeterSources>("sources");
        // Two functions are asked with the same sources, so a row holds one verdict for each and a
        // single error text for both.
        QTest::addColumn<bool>("applicationSourceAccepts");
        QTest::addColumn<bool>("capturesAccept");
        QTest::addColumn<QString>("error");
        const QString speakers = endpointOf("speakers"), other = endpointOf("other");
        QTest::newRow("nothing captures") << ExternalMeterSources() << true << true << QString();
        QTest::newRow("system source on a bound output") << systemCapturing(speakers) << true << false << kFeedback;
        // The two Base64 ids differ as strings, so the refusal shows that the decoded names are
        // compared without regard to case.
        QTest::newRow("the same device named in other case") << systemCapturing(endpointOf("SPEAKERS")) << true << false
                                                             << kFeedback;
        QTest::newRow("system source elsewhere") << systemCapturing(other) << true << true << QString();
        ExternalMeterSources inactive;
        // The device is a bound output, but a capture that is not running cannot feed back.
        inactive.systemStatus = captureStatus(false, "system", speakers);
        QTest::newRow("inactive system source") << inactive << true << true << QString();
        ExternalMeterSources accepted;
        accepted.systemStatus = captureStatus(true, "system", speakers, true);
        QTest::newRow("feedback risk accepted") << accepted << true << true << QString();
        // An id that cannot be decoded is refused with a message of its own, not treated as a
        // device that matches nothing.
        QTest::newRow("device id not Base64") << systemCapturing("not base64!") << true << false
                                              << QStringLiteral("系统混音设备标识无效");
        ExternalMeterSources application;
        application.applicationCaptures["source-app"].status = captureStatus(true, "system", speakers);
        QTest::newRow("application capture on a bound output") << application << true << false << kFeedback;
        ExternalMeterSources process;
        // In "process" mode the device id is ignored, even though it names a bound output here.
        process.applicationCaptures["source-app"].status = captureStatus(true, "process", speakers);
        QTest::newRow("a process capture records no device") << process << true << true << QString();
        ExternalMeterSources music;
        // The music status concerns applicationSourceAcceptsOutputs alone: capturesAcceptOutputs
        // passes with the same sources.
        music.musicStatus = captureStatus(true, "system", speakers);
        QTest::newRow("the application source on a bound output") << music << false << true << kFeedback;
    }
    void capturesAccept()
    {
        QFETCH(ExternalMeterSources, sources);
        QFETCH(bool, applicationSourceAccepts);
        QFETCH(bool, capturesAccept);
        QFETCH(QString, error);
        const QStringList bound{endpointOf("headphones"), endpointOf("speakers")};
        // One text serves both calls. A call that accepts leaves it as it was, so in the last row
        // the feedback message of the first call is still there after the second has passed.
        QString text;
        QCOMPARE(applicationSourceAcceptsOutputs(sources, bound, text), applicationSourceAccepts);
        QCOMPARE(capturesAcceptOutputs(sources, bound, text), capturesAccept);
        QCOMPARE(text, error);
    }

    // While the takeover's lease is held or asked for, its descriptor is checked against the new
    // outputs; without a lease it is not looked at.
    void takeoverAccepts_data()
    {
        QTest::addColumn<bool>("lease");
        QTest::addColumn<QJsonObject>("descriptor");
        QTest::addColumn<QString>("error");
        const QString speakers = endpointOf("speakers");
        // The cable is not among the bound outputs, headphones and speakers.
        const QJsonObject takeover{{"mode", "system"}, {"deviceId", endpointOf("cable")}, {"riskAccepted", true}};
        QTest::newRow("the takeover's capture") << true << takeover << QString();
        QTest::newRow("risk accepted on a bound output")
            << true << QJsonObject{{"mode", "system"}, {"deviceId", speakers}, {"riskAccepted", true}} << QString();
        // Without a "riskAccepted" key the risk counts as not accepted, unlike in the row before.
        QTest::newRow("a bound output, risk not accepted")
            << true << QJsonObject{{"mode", "system"}, {"deviceId", speakers}} << kFeedback;
        QTest::newRow("device id not Base64") << true << QJsonObject{{"mode", "system"}, {"deviceId", "not base64!"}}
                                              << QStringLiteral("系统混音设备标识无效");
        // The same undecodable id as in the row above passes, which shows that the descriptor is
        // not read without a lease.
        QTest::newRow("no lease") << false << QJsonObject{{"mode", "system"}, {"deviceId", "not base64!"}} << QString();
        QTest::newRow("no descriptor yet") << true << QJsonObject() << QString();
    }
    void takeoverAccepts()
    {
        QFETCH(bool, lease);
        QFETCH(QJsonObject, descriptor);
        QFETCH(QString, error);
        const QStringList bound{endpointOf("headphones"), endpointOf("speakers")};
        QString text;
        // There is no verdict column: an empty expected error means the descriptor is accepted.
        QCOMPARE(takeoverAcceptsOutputs(lease, descriptor, bound, text), error.isEmpty());
        QCOMPARE(text, error);
    }

    void needsTheCheck_data()
    {
        QTest::addColumn<bool>("engine");
        QTest::addColumn<QString>("spare");
        QTest::addColumn<bool>("released");
        QTest::addColumn<bool>("needed");
        const QString spare = endpointOf("spare");
        // The base row meets all conditions: an engine, a spare, not yet given up, and the spare
        // among the new outputs. The rows after it break one condition at a time, and any of them
        // is enough to skip the check.
        QTest::newRow("outputs onto the muted spare") << true << spare << false << true;
        QTest::newRow("no audio engine") << false << spare << false << false;
        QTest::newRow("no muted spare") << true << QString() << false << false;
        QTest::newRow("already given up") << true << spare << true << false;
        QTest::newRow("the spare is not among the outputs") << true << endpointOf("elsewhere") << false << false;
        // Unlike the feedback comparison, which ignores case in the decoded name, this one takes
        // the id as it stands.
        QTest::newRow("ids compare exactly") << true << endpointOf("SPARE") << false << false;
    }
    void needsTheCheck()
    {
        QFETCH(bool, engine);
        QFETCH(QString, spare);
        QFETCH(bool, released);
        QFETCH(bool, needed);
        SpareRouteFlags flags;
        flags.releasedForRouteChange = released;
        QCOMPARE(needsRouteChangeCaptureCheck(engine, spare, {endpointOf("headphones"), endpointOf("spare")}, flags), needed);
    }

    // The spare is given up before anything else; a detach that fails latches a fault only while an
    // engine exists; after a detach the captures decide.
    void routeChangeCheck_data()
    {
        // An empty refusal stands for a detach that succeeds; any other text is the error it
        // reports.
        QTest::addColumn<QString>("detachRefusal");
        QTest::addColumn<bool>("engine");
        QTest::addColumn<bool>("capturesAccept");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<QString>("latched");
        QTest::newRow("detached and accepted") << QString() << true << true << true << QString();
        QTest::newRow("detached, a capture refuses") << QString() << true << false << false << QString();
        QTest::newRow("detach refused with an engine") << "slot busy" << true << true << false << "slot busy";
        QTest::newRow("detach refused without an engine") << "slot busy" << false << true << false << QString();
    }
    void routeChangeCheck()
    {
        QFETCH(QString, detachRefusal);
        QFETCH(bool, engine);
        QFETCH(bool, capturesAccept);
        QFETCH(bool, passes);
        QFETCH(QString, latched);
        SpareRouteFlags flags;
        // Starting with the spare held makes its release visible in the checks below.
        flags.held = true;
        QString error;
        QString latchedText;
        QStringList calls;
        bool givenUpBeforeDetach = false;
        RouteChangeCaptureCheck::Actions actions;
        actions.detachExternalCaptures = [&](QString &text) {
            calls.append("detach");
            // Sampled inside the detach because the flags look the same once the gate has
            // returned, whichever step came first. This is the one place where the order can be
            // seen.
            givenUpBeforeDetach = flags.releasedForRouteChange && !flags.held;
            text = detachRefusal;
            return detachRefusal.isEmpty();
        };
        actions.capturesAcceptOutputs = [&](QString &text) {
            calls.append("captures");
            if (!capturesAccept)
                text = kFeedback;
            return capturesAccept;
        };
        actions.latchAudioFault = [&](const QString &text) { latchedText = text; };
        actions.engineExists = [&] { return engine; };
        // The gate is called through std::function, which keeps its own copy of the check. The
        // flags and the error still have to be written through to the locals here, which outlive
        // it.
        const std::function<bool()> gate = RouteChangeCaptureCheck(flags, actions, error);
        QCOMPARE(gate(), passes);
        // The spare counts as given up in rows that fail too: neither a refused detach nor a
        // refusing capture takes it back.
        QVERIFY(flags.releasedForRouteChange);
        QVERIFY(!flags.held);
        QCOMPARE(latchedText, latched);
        QVERIFY(givenUpBeforeDetach);
        // A refused detach ends the sequence, so the captures are not asked.
        const QStringList expectedCalls = detachRefusal.isEmpty() ? QStringList{"detach", "captures"} : QStringList{"detach"};
        QCOMPARE(calls, expectedCalls);
        // The detach's refusal comes first, then the feedback text, and a gate that passes leaves
        // the error empty.
        QCOMPARE(error, !detachRefusal.isEmpty() ? detachRefusal : capturesAccept ? QString() : kFeedback);
    }
};

} // namespace test_route_change_capture_check

QTEST_GUILESS_MAIN(test_route_change_capture_check::TestRouteChangeCaptureCheck)
#include "test_route_change_capture_check.moc"
