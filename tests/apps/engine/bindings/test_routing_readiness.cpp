// The readiness document: the discovery gate (also while audio runs), the route check only with
// audio stopped, the configured bindings as "preferred", the automatic monitor, and the live mix's
// preferred output while audio runs.

#include "apps/engine/bindings/monitor_route_validation.h"
#include "apps/engine/bindings/routing_readiness.h"
#include "core/session/document/default_session_document.h"

#include <QJsonArray>
#include <QTest>

namespace test_routing_readiness {

using namespace zolv::engine;

namespace {

const QString kCablePreview = QStringLiteral("系统录音线缆不能作为耳机监听或独立监听，请选择实际耳机输出");
const QString kDiscovering = QStringLiteral("正在发现音频设备，尚未允许启动");

QJsonObject output(const QString &id, const QString &recording = {})
{
    return {{"id", id},
            {"recordingEndpointNativeId", recording},
            {"preferredFormat", QJsonObject{{"channels", 2}}},
            {"supportsEngineFormat", true},
            {"channels", 2}};
}

QJsonObject bind(const QString &id, const QString &mixId, const QString &endpointId)
{
    return {{"id", id}, {"mixId", mixId}, {"endpointId", endpointId}, {"left", 0}, {"right", 1}};
}

// Headphones, speakers and a loop-back cable recorded as "cable-rec".
QJsonObject inventory()
{
    return {{"outputs", QJsonArray{output("headphones"), output("speakers"), output("cable", "cable-rec")}},
            {"inputs", QJsonArray()}};
}

// The monitor on the headphones and the preview output on the cable, audio stopped, discovery done.
RoutingReadinessFacts facts()
{
    RoutingReadinessFacts facts;
    facts.configured.routingInitialized = true;
    facts.configured.sessionDocument = zolv::session::defaultSessionDocument();
    facts.configured.outputBindings = QJsonArray{bind("binding-monitor", "mix-monitor", "headphones")};
    facts.configured.previewOutput = QJsonObject{{"endpointId", "cable"}, {"left", 0}, {"right", 1}};
    facts.discoveryReady = true;
    facts.inventory = inventory();
    facts.validateRoutes = [document = facts.configured.sessionDocument](const QJsonArray &inputs, const QJsonArray &outputs,
                                                                         const QJsonObject &preview, QString &error) {
        return validateMonitorRoutes(MonitorRouteFacts{inventory(), [](int) { return QString(); }}, inputs, outputs, document,
                                     preview, error);
    };
    return facts;
}

QJsonObject autoResolvedOf(const QJsonObject &document)
{
    return document.value("autoResolved").toObject();
}

void verifyHeld(const QJsonObject &document, const QString &message)
{
    for (const char *key : {"ready", "inputReady", "monitorReady", "outputReady"})
        QVERIFY2(document.value(QLatin1String(key)) == QJsonValue(false), key);
    QCOMPARE(document.value("error").toString(), message);
    QCOMPARE(autoResolvedOf(document).value("ready"), QJsonValue(false));
    QCOMPARE(autoResolvedOf(document).value("resolved"), QJsonValue(false));
    QCOMPARE(autoResolvedOf(document).value("message").toString(), message);
}

} // namespace

class TestRoutingReadiness : public QObject
{
    Q_OBJECT

private slots:
    // With audio stopped and the plan resolved, a cable as the preview output holds the start.
    void aCablePreviewHoldsTheStartWhileAudioIsStopped()
    {
        RoutingReadinessFacts stopped = facts();
        stopped.validateRoutes = {};
        const QJsonObject unchecked = resolveRoutingReadiness(stopped);
        QVERIFY2(autoResolvedOf(unchecked).value("resolved").toBool(), qPrintable(autoResolvedOf(unchecked).value("message").toString()));

        const QJsonObject document = resolveRoutingReadiness(facts());
        verifyHeld(document, kCablePreview);
        // Only the listed keys change.
        QJsonObject rest = document;
        QJsonObject expected = unchecked;
        for (const char *key : {"ready", "inputReady", "monitorReady", "outputReady", "error", "autoResolved"}) {
            rest.remove(QLatin1String(key));
            expected.remove(QLatin1String(key));
        }
        QCOMPARE(rest, expected);

        // While audio runs no route check is made: the planner's readiness stands.
        RoutingReadinessFacts running = facts();
        running.audioRunning = true;
        running.effectiveOutputBindings = running.configured.outputBindings;
        running.effectivePreviewOutput = running.configured.previewOutput;
        QCOMPARE(resolveRoutingReadiness(running).value("ready"), QJsonValue(true));
    }

    // During discovery the start is held, with the pending flag, whether audio runs or not.
    void discoveryHoldsTheStartEvenWhileAudioRuns()
    {
        for (const bool audio : {false, true}) {
            RoutingReadinessFacts discovering = facts();
            discovering.discoveryReady = false;
            discovering.audioRunning = audio;
            discovering.effectiveOutputBindings = discovering.configured.outputBindings;
            const QJsonObject document = resolveRoutingReadiness(discovering);
            verifyHeld(document, kDiscovering);
            QCOMPARE(autoResolvedOf(document).value("pending"), QJsonValue(true));
        }
    }

    // "preferred" is what the user configured, also while audio plays other bindings.
    void preferredShowsTheConfiguredBindings()
    {
        RoutingReadinessFacts running = facts();
        running.audioRunning = true;
        running.effectiveOutputBindings = QJsonArray{bind("binding-monitor", "mix-monitor", "speakers")};
        const QJsonObject preferred = resolveRoutingReadiness(running).value("preferred").toObject();
        QCOMPARE(preferred.value("outputs").toArray(), running.configured.outputBindings);
        QCOMPARE(preferred.value("preview").toObject(), running.configured.previewOutput);
        QCOMPARE(preferred.value("inputs").toArray(), QJsonArray());
    }

    void monitorAutomatic_data()
    {
        QTest::addColumn<QString>("automatic");
        QTest::addColumn<bool>("expected");
        QTest::newRow("the monitor's endpoint") << "headphones" << true;
        QTest::newRow("another endpoint") << "speakers" << false;
        QTest::newRow("none") << "" << false;
    }
    void monitorAutomatic()
    {
        QFETCH(QString, automatic);
        QFETCH(bool, expected);
        RoutingReadinessFacts chosen = facts();
        chosen.automaticMonitorEndpoint = automatic;
        QCOMPARE(resolveRoutingReadiness(chosen).value("monitorAutomatic"), QJsonValue(expected));
    }

    // The live mix bound on A by another id, then by "binding-live" on B: B is preferred; with the
    // first alone A; without a mix "mix-live" nothing, and nothing is pending.
    void liveOutputPreference_data()
    {
        QTest::addColumn<QJsonArray>("outputs");
        QTest::addColumn<bool>("liveMix");
        QTest::addColumn<QString>("preferred");
        const QJsonObject onA = bind("binding-x", "mix-live", "headphones");
        const QJsonObject onB = bind("binding-live", "mix-live", "speakers");
        QTest::newRow("binding-live wins") << QJsonArray{onA, onB} << true << "speakers";
        QTest::newRow("first binding") << QJsonArray{onA} << true << "headphones";
        QTest::newRow("no live mix") << QJsonArray{onA, onB} << false << "";
    }
    void liveOutputPreference()
    {
        QFETCH(QJsonArray, outputs);
        QFETCH(bool, liveMix);
        QFETCH(QString, preferred);
        RoutingReadinessFacts running = facts();
        running.audioRunning = true;
        running.configured.outputBindings = outputs;
        running.configured.previewOutput = QJsonObject();
        if (!liveMix) {
            QJsonArray mixes;
            for (const QJsonValue &mix : running.configured.sessionDocument.value("mixes").toArray())
                if (mix.toObject().value("id") != QJsonValue("mix-live"))
                    mixes.append(mix);
            running.configured.sessionDocument.insert("mixes", mixes);
        }
        const QJsonObject document = resolveRoutingReadiness(running);
        const QJsonObject autoResolved = autoResolvedOf(document);
        QCOMPARE(autoResolved.value("preferredOutput").toString(), preferred);
        // Nothing plays (no effective bindings), so a preferred output is waiting.
        QCOMPARE(document.value("output").toString(), QString());
        QCOMPARE(autoResolved.value("outputPending"), QJsonValue(!preferred.isEmpty()));
    }
};

} // namespace test_routing_readiness

QTEST_GUILESS_MAIN(test_routing_readiness::TestRoutingReadiness)
#include "test_routing_readiness.moc"
