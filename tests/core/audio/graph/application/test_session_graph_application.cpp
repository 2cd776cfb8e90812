// A session document applied to a running engine: its graph reuses the running graph's modules and,
// installed through the engine's command, takes over the running graph's state; a document that
// cannot be applied leaves the graph in force and its modules alone.

#include "core/audio/engine/command_fixture.h"
#include "core/audio/graph/engine_binding/graph_command_table.h"
#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/application/session_graph_application.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_catalog.h"
#include "core/session/graph/session_graph.h"
#include "core/session/modules/native_module_instance.h"
#include "fixtures/lsp_plugins_path.h"

#include <QJsonArray>
#include <QTest>

#include <cmath>

namespace test_session_graph_application {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::session;
using zolv::session::graph::ChannelStage;
using zolv::session::graph::EffectStage;

namespace {

constexpr std::uint64_t kBlock = 1024;
const zolv::modules::ModuleFormat kFormat{48000, 2, kBlock};

QJsonObject catalogDefaults(const QString &type)
{
    for (const QJsonValue &value : effectCatalog().value(u"effects").toArray()) {
        if (value.toObject().value(u"typeId").toString() == type)
            return value.toObject().value(u"defaults").toObject();
    }
    return {};
}

// The default session document with one LSP effect of `type` on the music channel.
QJsonObject musicWith(const QString &type, const QJsonObject &changes = {})
{
    QJsonObject parameters = catalogDefaults(type);
    for (auto it = changes.begin(); it != changes.end(); ++it)
        parameters.insert(it.key(), it.value());
    QJsonObject effect{{"id", "music-effect"}, {"type", type}, {"parameters", parameters}, {"enabled", true}};
    QJsonObject document = defaultSessionDocument();
    QJsonArray channels = document.value(u"channels").toArray();
    for (int i = 0; i < channels.size(); ++i) {
        QJsonObject channel = channels.at(i).toObject();
        if (channel.value(u"id").toString() == u"channel-music") {
            channel.insert("effects", QJsonArray{effect});
            channels[i] = channel;
        }
    }
    document.insert("channels", channels);
    return document;
}

// The engine with its command thread and the graph library's command table (the one the program
// binds); the test renders the installed graph itself between installations (the command thread
// touches it only while it applies a command).
struct RunningEngine {
    RunningEngine()
    {
        engine.data->graphCommands = &sessionGraphCommandOperations();
        thread = std::make_unique<CommandThread>(*engine.data);
    }
    ~RunningEngine() { thread.reset(); }

    SessionGraph *installed() { return engine.data->installedGraph; }

    // The music channel's stage of the installed graph.
    ChannelStage &musicChannel()
    {
        SessionGraph::Impl &graph = installed()->implementation();
        std::size_t i = 0;
        while (i + 1 < graph.channels.size() && graph.spec.channels[i].id != fnv1a64(u"channel-music"))
            ++i;
        return graph.channels[i];
    }

    bool render(int blocks)
    {
        std::vector<float> tone(2 * kBlock);
        for (std::size_t j = 0; j < kBlock; ++j)
            tone[2 * j] = tone[2 * j + 1] = 0.3f * float(std::sin(0.06 * double(j)));
        const SourceInput input{fnv1a64(u"source-music"), tone.data(), 0};
        bool ok = true;
        for (int block = 0; block < blocks; ++block)
            ok = installed()->render(&input, 1, kBlock, 0) && ok;
        return ok;
    }

    CommandEngine engine;
    WasapiAudio handle = engine.handle();
    std::unique_ptr<CommandThread> thread;
};

} // namespace

class TestSessionGraphApplication : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ZOLV_REQUIRE_LSP_PLUGINS(); }

    void newDocumentReusesModulesAndTakesOverState_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("parameter");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("reused");
        QTest::newRow("a live compressor parameter") << QStringLiteral("oss.compressor") << QStringLiteral("g_out") << QJsonValue(2.0) << true;
        QTest::newRow("a limiter lookahead that rebuilds") << QStringLiteral("oss.limiter") << QStringLiteral("lk")
                                                            << QJsonValue(3.0) << false;
    }

    void newDocumentReusesModulesAndTakesOverState()
    {
        QFETCH(QString, type);
        QFETCH(QString, parameter);
        QFETCH(QJsonValue, value);
        QFETCH(bool, reused);
        RunningEngine r;
        SessionGraphApplication application(r.handle, kFormat);
        QString error;
        QVERIFY2(application.apply(musicWith(type), {}, error), qPrintable(error));
        QVERIFY(r.installed());
        const std::shared_ptr<NativeModuleInstance> first = application.modules().at("music-effect").instance;
        QVERIFY(first);
        QVERIFY(r.render(6));
        const std::uint64_t metered = r.installed()->implementation().channelMeters.front().meteredFrames;
        const std::uint64_t processed = r.musicChannel().effects.front().modulePosition;
        QCOMPARE(processed, 6 * kBlock);
        const SessionGraph *running = r.installed();

        QVERIFY2(application.apply(musicWith(type, {{parameter, value}}), {}, error), qPrintable(error));
        QVERIFY(r.installed() != running);
        const std::shared_ptr<NativeModuleInstance> second = application.modules().at("music-effect").instance;
        QCOMPARE(second == first, reused);
        const EffectStage &stage = r.musicChannel().effects.front();
        QCOMPARE(stage.entry.moduleReference == first, reused);
        // A reused module goes on where it stood, its parameter change queued as events; a rebuilt
        // one starts from nothing. The graph around it goes on either way.
        QCOMPARE(stage.moduleAdopted, reused);
        QCOMPARE(stage.modulePosition, reused ? processed : 0);
        QCOMPARE(stage.entry.moduleEvents.empty(), !reused);
        QCOMPARE(r.installed()->implementation().channelMeters.front().meteredFrames, metered);
        QVERIFY(r.render(2));

        // The replaced graph comes back to the control side and is let go there.
        r.handle.collectRetired();
        QCOMPARE(r.engine.data->graphs.size(), std::size_t(1));
    }

    void refusedDocumentLeavesTheGraphInForce()
    {
        RunningEngine r;
        SessionGraphApplication application(r.handle, kFormat);
        QString error;
        QVERIFY2(application.apply(musicWith("oss.compressor"), {}, error), qPrintable(error));
        const SessionGraph *running = r.installed();
        const std::shared_ptr<NativeModuleInstance> module = application.modules().at("music-effect").instance;

        QJsonObject broken = musicWith("oss.compressor");
        broken.insert("channels", QJsonValue(42));
        QVERIFY(!application.apply(broken, {}, error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(r.installed(), running);
        QCOMPARE(application.modules().at("music-effect").instance, module);
    }
};

} // namespace test_session_graph_application

QTEST_GUILESS_MAIN(test_session_graph_application::TestSessionGraphApplication)
#include "test_session_graph_application.moc"
