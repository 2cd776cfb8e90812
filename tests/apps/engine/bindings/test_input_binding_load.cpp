// The start-up load of input bindings in a Runtime over the seam fakes: bindings kept in the
// identities of device sources by earlier versions, the one-time mono fix of the desktop mixer
// interface's microphone with its backup key, and the binding revision running out.

#include "../runtime/runtime_over_fakes.h"

#include "core/session/document/default_session_document.h"
#include "fixtures/session_document_edits.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

namespace test_input_binding_load {

using namespace zolv::engine;

namespace {

// The runtime's notice is this prefix followed by the reason, so legacyIdentities compares the two
// joined as one string.
const QString kRestoreFailed = QStringLiteral("混合区音源恢复失败，原配置未覆盖：");

// QJsonDocument holds an array or an object, so the kind is chosen here; any other value would
// come out as an empty object. QJsonObject keeps its keys sorted, which makes texts from equal
// values comparable with ==.
QString compact(const QJsonValue &value)
{
    return QString::fromUtf8(value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// Endpoint ids are the base64 of a native id's UTF-8 bytes. That alphabet has no "#", so an
// encoded id cannot hold a "#channels=" mark of its own.
QString base64(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

// A binding has exactly these four keys. The source is fixed, so rows differ in the endpoint and
// channels alone.
QJsonObject micOn(const QString &endpointId, int left, int right)
{
    return {{"sourceId", "source-mic"}, {"endpointId", endpointId}, {"left", left}, {"right", right}};
}

// Reads the file afresh at each call, so the settings must be synced before it; a file that does
// not open reads as empty.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestInputBindingLoad : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object and so outlasts every Runtime built on its path, including
    // the restarted ones.
    QTemporaryDir m_root;

private slots:
    // The identity is cut at its last "#channels=" mark: the endpoint id stands before it, two
    // comma-separated channels after it. A wrong number of parts, an empty endpoint or a missing
    // mark gives one refusal text, a part that is no number gives another.
    void legacyIdentities_data()
    {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QJsonArray>("bindings");
        QTest::addColumn<QString>("refusal");
        const QString endpoint = base64("pulse:source:usb-mic#1");
        QTest::newRow("endpoint and two channels") << endpoint + "#channels=0,1" << QJsonArray{micOn(endpoint, 0, 1)} << QString();
        // Cut at the last mark, this leaves "a#channels=9" as the endpoint id and 1/1 as the
        // channels; a cut at the first mark would leave "9#channels=1,1" to be read as channels.
        QTest::newRow("the last mark counts") << "a#channels=9#channels=1,1" << QJsonArray{micOn("a#channels=9", 1, 1)} << QString();
        const QString shape = QStringLiteral("旧版输入设备身份或声道映射无效");
        QTest::newRow("one number") << endpoint + "#channels=2" << QJsonArray() << shape;
        QTest::newRow("three numbers") << endpoint + "#channels=0,1,2" << QJsonArray() << shape;
        QTest::newRow("mark at the start") << "#channels=0,1" << QJsonArray() << shape;
        QTest::newRow("no mark") << endpoint << QJsonArray() << shape;
        // "0," still splits into two parts, so the shape passes and the empty second part is what
        // gets refused.
        QTest::newRow("an empty part") << endpoint + "#channels=0," << QJsonArray() << QStringLiteral("旧版输入声道映射无效");
        QTest::newRow("a letter") << endpoint + "#channels=0,x" << QJsonArray() << QStringLiteral("旧版输入声道映射无效");
    }

    // Puts the identity into the default document, stores that as the workspace scene and reads
    // the outcome from the Runtime right after it is made.
    void legacyIdentities()
    {
        QFETCH(QString, identity);
        QFETCH(QJsonArray, bindings);
        QFETCH(QString, refusal);
        QJsonObject document = zolv::session::defaultSessionDocument();
        fixture::editEntry(document, "sources", "source-mic", [&](QJsonObject &source) { source.insert("identity", identity); });
        fixture::RuntimeOverFakes world;
        // Just the scene document is stored, without devices/inputBindingsV1, so the bindings have
        // no other origin than the identity.
        Runtime &runtime = world.make(m_root.path(), [&](QSettings &stored) { stored.setValue("panelScenes/v5/workspace", compact(document)); });
        QCOMPARE(runtime.routingNotice(), refusal.isEmpty() ? QString() : kRestoreFailed + refusal);
        // An identity that does not read also holds back the automatic start, so audio does not
        // begin with a microphone silently unbound.
        QCOMPARE(runtime.automaticStartAllowed(), refusal.isEmpty());
        QCOMPARE(runtime.inputBindings(), bindings);
        // An identity of the old form is routing set up, whether or not it reads.
        QVERIFY(runtime.routingConfigured());
        // The load writes nothing back.
        QVERIFY(!world.fakes->settings->contains("devices/inputBindingsV1"));
    }

    // The fix turns 0/1 into 0/0, and only when the endpoint id decodes to the mixer interface.
    // "fixed" tells whether a row meets both conditions.
    void monoFixRunsOnce_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QJsonArray>("stored");
        QTest::addColumn<bool>("fixed");
        const QString platformForm = base64("USBAudioEngine:desktop mixer interface:AG06/AG03:fixture");
        const QString serverForm = base64("pulse:source:alsa_input.usb-desktop_mixer_AG06_AG03-00.analog-stereo");
        // A stray character in an id of an earlier version is skipped by the decoding.
        const QString stray = platformForm.left(8) + "*" + platformForm.mid(8);
        // Has the same form as the sound server's id but another device name, so the name alone
        // decides.
        const QString other = base64("pulse:source:alsa_input.usb-other-00.analog-stereo");
        QTest::newRow("the platform's id") << platformForm << QJsonArray{micOn(platformForm, 0, 1)} << true;
        QTest::newRow("the sound server's id") << serverForm << QJsonArray{micOn(serverForm, 0, 1)} << true;
        QTest::newRow("an id with a stray character") << stray << QJsonArray{micOn(stray, 0, 1)} << true;
        QTest::newRow("another interface") << other << QJsonArray{micOn(other, 0, 1)} << false;
        // The right interface, but not the pair 0/1: a choice of one channel made earlier is left
        // as it is.
        QTest::newRow("channels 1/1") << platformForm << QJsonArray{micOn(platformForm, 1, 1)} << false;
    }

    // Runs up to three starts over one settings file: the first applies the fix, the second must
    // change nothing, and the third must respect a binding set after the fix.
    void monoFixRunsOnce()
    {
        QFETCH(QString, endpoint);
        QFETCH(QJsonArray, stored);
        QFETCH(bool, fixed);
        fixture::RuntimeOverFakes world;
        // The second key names the scene the bindings belong to; the per-scene keys read below end
        // in that same name.
        Runtime &first = world.make(m_root.path(), [&](QSettings &settings) {
            settings.setValue("devices/inputBindingsV1", compact(stored));
            settings.setValue("devices/inputBindingsSceneV1", "workspace");
        });
        QVERIFY2(first.automaticStartAllowed(), qPrintable(first.routingNotice()));
        QJsonArray expected = stored;
        if (fixed)
            expected = QJsonArray{micOn(endpoint, 0, 0)};
        // For a fixed row 0/1 has become 0/0, the left channel on both sides; otherwise the stored
        // bindings come back unchanged.
        QCOMPARE(first.inputBindings(), expected);
        SettingsStore &settings = *world.fakes->settings;
        // The done mark is kept per scene. Where the fix does not apply, neither the mark nor the
        // backup is written, and a missing key reads as an empty string.
        QCOMPARE(settings.value("routing/micMonoV39/workspace").toString(), fixed ? QStringLiteral("true") : QString());
        // The backup holds the bindings from before the fix (0/1) while the live key already holds
        // 0/0, so the old choice can still be recovered.
        QCOMPARE(settings.value("routing/beforeMicMonoV39/workspace").toString(), fixed ? compact(stored) : QString());
        QCOMPARE(settings.value("devices/inputBindingsV1").toString(), compact(expected));
        QCOMPARE(settings.value("panelScenes/inputBindingsV1/workspace").toString(), fixed ? compact(expected) : QString());
        // No pending-write marker may remain once the start is over, whether the fix ran or not.
        QVERIFY(!settings.contains("devices/routingWritePendingV1"));
        // QSettings may hold writes in memory; without the sync the bytes read next could lack
        // them.
        settings.sync();
        const QString path = settings.fileName();
        const QByteArray afterFirst = fileBytes(path);

        // A restart reads the stored values as text and finds the fix done: nothing changes.
        world.runtime.reset();
        // The fakes are replaced only after the old Runtime that used them is gone. What the new
        // Runtime knows can then come only from the stored settings.
        world.fakes = std::make_unique<fixture::SeamFakes>();
        world.runtime = std::make_unique<Runtime>(nullptr, true, world.fakes->take());
        world.runtime->setQuitHandler([](int) {});
        QCOMPARE(world.runtime->inputBindings(), expected);
        // Flushes whatever the second start wrote, so that an unwanted write shows up in the byte
        // comparison.
        world.fakes->settings->sync();
        QCOMPARE(fileBytes(path), afterFirst);
        if (!fixed)
            return;

        // The user binds both channels again: the fix has had its one run.
        world.fakes->settings->setValue("devices/inputBindingsV1", compact(stored));
        // The next Runtime gets new fakes, so the changed binding must be in the file before these
        // are dropped.
        world.fakes->settings->sync();
        world.runtime.reset();
        world.fakes = std::make_unique<fixture::SeamFakes>();
        world.runtime = std::make_unique<Runtime>(nullptr, true, world.fakes->take());
        world.runtime->setQuitHandler([](int) {});
        // The same 0/1 that the first start turned into 0/0 now stays, because the done mark is
        // found.
        QCOMPARE(world.runtime->inputBindings(), stored);
    }

    // The revision reaches 2^53 - 1 and then stays, with the bindings unusable; every change drops the
    // remembered microphone arrival.
    void bindingRevisionRunsOut()
    {
        AudioRoutingState routing;
        // This is 2^53 - 2, so exactly one more step is left: the first bump reaches 2^53 - 1 and
        // the bindings stay usable.
        routing.bindingRevision = 9007199254740990ULL;
        routing.pendingMicrophoneArrival = QJsonObject{{"sourceId", "source-mic"}, {"endpointId", "usb-mic"}};
        routing.bumpBindingRevision();
        QCOMPARE(routing.bindingRevision, std::uint64_t(9007199254740991ULL));
        QVERIFY(routing.bindingsUsable);
        QVERIFY(routing.pendingMicrophoneArrival.isEmpty());
        // Filled again because the first bump emptied it; the bump that finds no revision left
        // must clear it too.
        routing.pendingMicrophoneArrival = QJsonObject{{"sourceId", "source-mic"}, {"endpointId", "usb-mic"}};
        routing.bumpBindingRevision();
        QCOMPARE(routing.bindingRevision, std::uint64_t(9007199254740991ULL));
        QVERIFY(!routing.bindingsUsable);
        QCOMPARE(routing.bindingError, QStringLiteral("设备绑定版本已耗尽，请重启引擎"));
        QVERIFY(routing.pendingMicrophoneArrival.isEmpty());
        // A further bump neither wraps nor counts on, so a revision already given out is not
        // followed by a smaller one.
        routing.bumpBindingRevision();
        QCOMPARE(routing.bindingRevision, std::uint64_t(9007199254740991ULL));
    }
};

} // namespace test_input_binding_load

// The guiless main creates a QCoreApplication, so no display is needed. The .moc include below
// must stay, since the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(test_input_binding_load::TestInputBindingLoad)
#include "test_input_binding_load.moc"
