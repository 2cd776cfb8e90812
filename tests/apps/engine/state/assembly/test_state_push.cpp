// State pushes of a Runtime over the seam fakes, read as raw lines by a client on its control
// socket: pushes that change nothing carry the same effect catalog without building it again, and
// whatever changes the catalog (the plug-ins' availability, an effect type the session uses that
// the catalog lacks) reaches the very next push. With audio running, the documents hand out the
// start-up routing and the mix targets' settings again until they change, and the meters carry the
// application and system sources' statuses their document reports.

#include "../../control/runtime_control_link.h"
#include "../../runtime/runtime_on_running_session.h"
#include "../../runtime/runtime_over_fakes.h"

#include "apps/engine/control/control_reply.h"
#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_catalog.h"
#include "core/session/effects/effect_record.h"
#include "core/session/migration/target_settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <functional>

namespace test_state_push {

using namespace zolv::engine;

namespace {

const QString kMissingType = QStringLiteral("oss.notInstalled");

QJsonObject messageOf(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object();
}

QJsonObject catalogOf(const QByteArray &line)
{
    return messageOf(line).value(QStringLiteral("state")).toObject().value(QStringLiteral("effectCatalog")).toObject();
}

// The catalog a client should see: the process-wide catalog with the plug-ins' availability and one
// unavailable entry per missing type.
QJsonObject expectedCatalog(bool pluginsAvailable, const QStringList &missingTypes)
{
    QJsonObject catalog = zolv::session::effectCatalog();
    catalog.insert(QStringLiteral("thirdPartyAvailable"), pluginsAvailable);
    QJsonArray effects = catalog.value(QStringLiteral("effects")).toArray();
    for (const QString &type : missingTypes)
        effects.append(QJsonObject{{QStringLiteral("type"), type},
                                   {QStringLiteral("typeId"), type},
                                   {QStringLiteral("name"), type},
                                   {QStringLiteral("available"), false},
                                   {QStringLiteral("reason"), QStringLiteral("模块未安装，原始状态已保留；启用时该链保持静音")}});
    catalog.insert(QStringLiteral("effects"), effects);
    return catalog;
}

// `document` with one effect of `type` on its first channel.
QJsonObject withEffectOfType(QJsonObject document, const QString &type)
{
    QJsonArray channels = document.value(QStringLiteral("channels")).toArray();
    QJsonObject channel = channels.at(0).toObject();
    QJsonArray effects = channel.value(QStringLiteral("effects")).toArray();
    effects.append(zolv::session::makeEffectRecord(QStringLiteral("fx-missing"), type));
    channel.insert(QStringLiteral("effects"), effects);
    channels.replace(0, channel);
    document.insert(QStringLiteral("channels"), channels);
    return document;
}

// External sources whose statuses tell which source and which asking they come from: each document
// asks once (through addState) and the meters reading their own again would show another count.
class SourcesWithStatuses : public fixture::FakeExternalSources
{
public:
    QJsonObject status(const QString &source, int asking) const
    {
        return QJsonObject{{QStringLiteral("source"), source}, {QStringLiteral("asking"), asking}};
    }
    void addState(QJsonObject &state) const override
    {
        ++m_askings;
        state.insert(QStringLiteral("external"), status(QStringLiteral("music"), m_askings));
        state.insert(QStringLiteral("system"), status(QStringLiteral("system"), m_askings));
    }
    ExternalMeterSources meterSources() const override
    {
        ++m_askings;
        ExternalMeterSources sources;
        sources.musicStatus = status(QStringLiteral("music"), m_askings);
        sources.systemStatus = status(QStringLiteral("system"), m_askings);
        return sources;
    }
    ExternalMeterSources meterSources(const QJsonObject &musicStatus, const QJsonObject &systemStatus) const override
    {
        ExternalMeterSources sources;
        sources.musicStatus = musicStatus;
        sources.systemStatus = systemStatus;
        return sources;
    }

private:
    mutable int m_askings = 0;
};

// External sources with one application capture whose peak a test sets: a reading that only the
// meters' section reports.
class SourcesWithCapture : public fixture::FakeExternalSources
{
public:
    float peak = 0.0f;
    ExternalMeterSources meterSources() const override { return withCapture(); }
    ExternalMeterSources meterSources(const QJsonObject &, const QJsonObject &) const override { return withCapture(); }

private:
    ExternalMeterSources withCapture() const
    {
        ExternalMeterSources sources;
        CaptureMeterReading capture;
        capture.live = capture.capturing = true;
        capture.peakLeft = capture.peakRight = peak;
        capture.status = QJsonObject{{QStringLiteral("captureState"), QStringLiteral("capturing")}};
        sources.applicationCaptures.emplace(QStringLiteral("app:player"), capture);
        return sources;
    }
};

} // namespace

class TestStatePush : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    fixture::RuntimeOverFakes m_world;
    std::unique_ptr<RuntimeControlLink> m_link;
    int m_serial = 0;

    Runtime &connectedRuntime(const std::function<void(fixture::SeamFakes &)> &prepare = {})
    {
        Runtime &runtime = m_world.make(m_directory.path(), {}, prepare);
        m_world.hold(RuntimeTimer::PeriodicTick);
        // The first device inventory changes the document; every case starts after it.
        if (!ControlTestClient::spinUntil([&] { return runtime.inventoryReady(); }))
            qWarning("no device inventory");
        m_link = std::make_unique<RuntimeControlLink>();
        if (!m_link->listen(runtime, QStringLiteral("state-push-%1-%2").arg(QCoreApplication::applicationPid()).arg(++m_serial))
            || !m_link->reconnect(runtime))
            qWarning("no control client");
        return runtime;
    }

    // The next state line the client receives, as it came.
    QByteArray nextStateLine()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const QByteArray line = m_link->client->readLine();
            if (line.isEmpty() || messageOf(line).value(QStringLiteral("type")) == QLatin1String("state"))
                return line;
        }
        return {};
    }

private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path())); }
    void cleanup()
    {
        m_link.reset();
        m_world.runtime.reset();
    }

    // Forced pushes of an unchanged Runtime: each line is Qt's text of the message with the
    // Runtime's document, the catalog is the expected one every time, and it was built once.
    void unchangedPushesShareOneCatalog()
    {
        Runtime &runtime = connectedRuntime();
        QVERIFY(m_link->client);
        const QJsonObject first = m_link->client->firstState();
        QCOMPARE(first.value(QStringLiteral("state")).toObject().value(QStringLiteral("effectCatalog")).toObject(),
                 expectedCatalog(false, {}));
        const int builds = runtime.stateDocument().effectCatalogSection.builds();
        QCOMPARE(builds, 1);
        for (int push = 0; push < 5; ++push) {
            runtime.publishState(true);
            const QByteArray line = nextStateLine();
            QVERIFY(!line.isEmpty());
            const QJsonObject message = messageOf(line);
            const QByteArray expected = controlLine(QJsonObject{{QStringLiteral("type"), QStringLiteral("state")},
                                                   {QStringLiteral("revision"), message.value(QStringLiteral("revision"))},
                                                   {QStringLiteral("state"), runtime.buildStateSnapshot()}});
            const qsizetype at = std::mismatch(line.begin(), line.end(), expected.begin(), expected.end()).first - line.begin();
            QVERIFY2(line == expected, line.mid(at - 80, 160) + "\n" + expected.mid(at - 80, 160));
            QCOMPARE(catalogOf(line), expectedCatalog(false, {}));
        }
        QCOMPARE(runtime.stateDocument().effectCatalogSection.builds(), builds);
    }

    // A reading that only a section written as text reports (an application capture's peak in the
    // meters) is a change: the next unforced push carries it; with nothing changed, none is sent.
    void aChangeOfTheMetersAloneIsPushed()
    {
        auto sources = std::make_shared<SourcesWithCapture>();
        Runtime &runtime = connectedRuntime([&](fixture::SeamFakes &fakes) { fakes.externalSources = sources; });
        QVERIFY(m_link->client);
        runtime.publishState(false);
        QVERIFY(m_link->client->staysQuiet(50));
        for (const float peak : {0.5f, 0.25f}) {
            sources->peak = peak;
            runtime.publishState(false);
            const QByteArray line = nextStateLine();
            QVERIFY(!line.isEmpty());
            const QJsonObject capture = messageOf(line).value(QStringLiteral("state")).toObject().value(QStringLiteral("sessionMeters"))
                                            .toObject().value(QStringLiteral("sources")).toObject().value(QStringLiteral("app:player")).toObject();
            QCOMPARE(capture.value(QStringLiteral("peak")), QJsonValue(QJsonArray{double(peak), double(peak)}));
            runtime.publishState(false);
            QVERIFY(m_link->client->staysQuiet(50));
        }
    }

    // Each change of what the catalog is made of is in the next unforced push, and undoing it
    // is in the push after; each change builds the catalog once.
    void aCatalogChangeReachesTheNextPush_data()
    {
        QTest::addColumn<bool>("pluginsAvailable");
        QTest::addColumn<QStringList>("missingTypes");
        QTest::newRow("plug-ins become available") << true << QStringList();
        QTest::newRow("the session uses a type the catalog lacks") << false << QStringList{kMissingType};
    }
    void aCatalogChangeReachesTheNextPush()
    {
        QFETCH(bool, pluginsAvailable);
        QFETCH(QStringList, missingTypes);
        Runtime &runtime = connectedRuntime();
        QVERIFY(m_link->client);
        const QJsonObject plainDocument = runtime.sessionDocument();
        const auto change = [&](bool toChanged) {
            QString error;
            if (pluginsAvailable)
                m_world.fakes->state->keys.insert(QStringLiteral("plugins"),
                                                  QJsonObject{{QStringLiteral("available"), toChanged}});
            if (!missingTypes.isEmpty())
                QVERIFY2(runtime.applySessionGraph(toChanged ? withEffectOfType(plainDocument, kMissingType) : plainDocument, error),
                         qPrintable(error));
        };
        const int builds = runtime.stateDocument().effectCatalogSection.builds();

        change(true);
        runtime.publishState(false);
        QByteArray line = nextStateLine();
        QVERIFY(!line.isEmpty());
        QCOMPARE(catalogOf(line), expectedCatalog(pluginsAvailable, missingTypes));
        QCOMPARE(runtime.stateDocument().effectCatalogSection.builds(), builds + 1);

        change(false);
        runtime.publishState(false);
        line = nextStateLine();
        QVERIFY(!line.isEmpty());
        QCOMPARE(catalogOf(line), expectedCatalog(false, {}));
        QCOMPARE(runtime.stateDocument().effectCatalogSection.builds(), builds + 2);
    }

    // While audio runs, the documents of an unchanged Runtime carry the start-up routing report and
    // the mix targets' settings without building them again, each as the Runtime itself reports it;
    // a live setting reaches the next document, written once, and the monitor's is not written again.
    void whileAudioRunsUnchangedSectionsAreNotBuiltAgain()
    {
        fixture::RuntimeOnRunningSession running;
        QVERIFY(running.start(zolv::session::defaultSessionDocument()));
        Runtime &runtime = running.runtime();
        QJsonObject state = runtime.buildStateSnapshot();
        const int routing = runtime.stateDocument().routingReadinessSection.builds();
        const int monitor = runtime.stateDocument().monitorSettingsSection.builds();
        const int live = runtime.stateDocument().liveSettingsSection.builds();
        for (int document = 0; document < 3; ++document) {
            state = runtime.buildStateSnapshot();
            QCOMPARE(state.value(QStringLiteral("startupRouting")).toObject(), runtime.resolveRoutingReadiness());
            QCOMPARE(state.value(QStringLiteral("live")).toObject(), zolv::session::targetSettingsJson(runtime.mixSettings().live));
        }
        QCOMPARE(runtime.stateDocument().routingReadinessSection.builds(), routing);
        QCOMPARE(runtime.stateDocument().monitorSettingsSection.builds(), monitor);
        QCOMPARE(runtime.stateDocument().liveSettingsSection.builds(), live);

        const QJsonObject reply = runtime.executeCommand(
            QStringLiteral("set"), QJsonObject{{QStringLiteral("path"), QStringLiteral("live.master")}, {QStringLiteral("value"), 0.25}});
        QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), qPrintable(reply.value(QStringLiteral("error")).toString()));
        state = runtime.buildStateSnapshot();
        QCOMPARE(state.value(QStringLiteral("live")).toObject().value(QStringLiteral("master")).toDouble(), 0.25);
        QCOMPARE(state.value(QStringLiteral("live")).toObject(), zolv::session::targetSettingsJson(runtime.mixSettings().live));
        QCOMPARE(runtime.stateDocument().liveSettingsSection.builds(), live + 1);
        QCOMPARE(runtime.stateDocument().monitorSettingsSection.builds(), monitor);
        running.stop();
    }

    // While audio runs, the documents of an unchanged Runtime hand out the binding sections and the
    // audio safety report without building them again; a change of the preview's gain reaches the
    // next document's preview selection and the user's panic its audio safety, and the document
    // after hands them out again.
    void whileAudioRunsBindingsAndSafetyAreBuiltOnlyWhenTheyChange()
    {
        fixture::RuntimeOnRunningSession running;
        QVERIFY(running.start(zolv::session::defaultSessionDocument()));
        Runtime &runtime = running.runtime();
        QJsonObject state = runtime.buildStateSnapshot();
        const int bindings = runtime.stateDocument().bindingSections.builds();
        const int safety = runtime.stateDocument().lifecycleSection.builds();
        for (int document = 0; document < 3; ++document)
            QCOMPARE(runtime.buildStateSnapshot().value(QStringLiteral("sessionBindings")), state.value(QStringLiteral("sessionBindings")));
        QCOMPARE(runtime.stateDocument().bindingSections.builds(), bindings);
        QCOMPARE(runtime.stateDocument().lifecycleSection.builds(), safety);

        QJsonObject reply = runtime.executeCommand(QStringLiteral("previewGain"), QJsonObject{{QStringLiteral("gainDb"), -6.0}});
        QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), qPrintable(reply.value(QStringLiteral("error")).toString()));
        state = runtime.buildStateSnapshot();
        const double gainDb = state.value(QStringLiteral("previewSelection")).toObject().value(QStringLiteral("gainDb")).toDouble();
        QVERIFY2(std::abs(gainDb + 6.0) < 1e-3, qPrintable(QString::number(gainDb)));
        QVERIFY(runtime.stateDocument().bindingSections.builds() > bindings);
        const int afterGain = runtime.stateDocument().bindingSections.builds();
        runtime.buildStateSnapshot();
        QCOMPARE(runtime.stateDocument().bindingSections.builds(), afterGain);

        reply = runtime.executeCommand(QStringLiteral("panic"), QJsonObject());
        QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), qPrintable(reply.value(QStringLiteral("error")).toString()));
        state = runtime.buildStateSnapshot();
        const QJsonObject audioSafety = state.value(QStringLiteral("audioSafety")).toObject();
        QVERIFY2(audioSafety.value(QStringLiteral("userPanic")).toBool(), QJsonDocument(audioSafety).toJson());
        QVERIFY(runtime.stateDocument().lifecycleSection.builds() > safety);
        const int afterPanic = runtime.stateDocument().lifecycleSection.builds();
        QCOMPARE(runtime.buildStateSnapshot().value(QStringLiteral("audioSafety")).toObject(), audioSafety);
        QCOMPARE(runtime.stateDocument().lifecycleSection.builds(), afterPanic);
        running.stop();
    }

    // The meters' music and system sources carry the statuses the same document reports under
    // "external" and "system", each its own source's, without asking the sources again.
    void theMetersShowTheSourcesStatusesOfTheirDocument()
    {
        auto sources = std::make_shared<SourcesWithStatuses>();
        fixture::RuntimeOnRunningSession running;
        QVERIFY(running.start(zolv::session::defaultSessionDocument(),
                              [&](fixture::SeamFakes &fakes) { fakes.externalSources = sources; }));
        for (int document = 0; document < 2; ++document) {
            const QJsonObject state = running.runtime().buildStateSnapshot();
            const QJsonObject meters =
                state.value(QStringLiteral("sessionMeters")).toObject().value(QStringLiteral("sources")).toObject();
            QCOMPARE(state.value(QStringLiteral("external")).toObject().value(QStringLiteral("source")), QJsonValue(QStringLiteral("music")));
            QCOMPARE(state.value(QStringLiteral("system")).toObject().value(QStringLiteral("source")), QJsonValue(QStringLiteral("system")));
            QCOMPARE(meters.value(QStringLiteral("source-music")).toObject().value(QStringLiteral("status")).toObject(),
                     state.value(QStringLiteral("external")).toObject());
            QCOMPARE(meters.value(QStringLiteral("source-system")).toObject().value(QStringLiteral("status")).toObject(),
                     state.value(QStringLiteral("system")).toObject());
        }
        running.stop();
    }
};

} // namespace test_state_push

QTEST_GUILESS_MAIN(test_state_push::TestStatePush)
#include "test_state_push.moc"
