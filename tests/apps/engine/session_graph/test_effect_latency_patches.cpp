// Plug-in latency and tail written back into the document, the analysis-effect scan, and the stage
// reports turned from the graph's stage statistics into JSON (with a real linear-phase equaliser).

#include "apps/engine/session_graph/effect_latency_patches.h"
#include "apps/engine/session_graph/effect_stage_reports.h"
#include "fake_hosted_plugin.h"

#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/effects/effect_record.h"
#include "core/session/graph/session_graph.h"

#include <QJsonArray>
#include <QTest>

#include <cmath>

namespace test_effect_latency_patches {

using namespace zolv::engine;
using zolv::session::fnv1a64;

namespace {

// Only the two frame counts vary between calls. The other fields stay fixed, so comparing whole
// parameter objects later also shows whether a patch touched anything besides latency and tail.
QJsonObject pluginParameters(int latency, int tail)
{
    return QJsonObject{{"modulePath", "/plug-ins/Echo.vst3"},
                       {"classId", "0123456789ABCDEF0123456789ABCDEF"},
                       {"name", "Echo"},
                       {"latencyFrames", latency},
                       {"tailFrames", tail},
                       {"values", QJsonObject{}},
                       {"state", ""},
                       {"sidechainChannelId", ""}};
}

// The default session with one plug-in on the music channel.
QJsonObject documentWithPlugin(const QString &id, const QJsonObject &parameters)
{
    // QJsonObject and QJsonArray hand out values, not references, so each level is taken out,
    // changed and put back. Without the replace and the final insert the plug-in would exist only
    // in local copies.
    QJsonObject document = zolv::session::defaultSessionDocument();
    QJsonArray channels = document.value("channels").toArray();
    QJsonObject music = channels.at(1).toObject();
    music.insert("effects", QJsonArray{QJsonObject{{"id", id}, {"type", "vst3"}, {"enabled", true}, {"parameters", parameters}}});
    channels.replace(1, music);
    document.insert("channels", channels);
    return document;
}

// Searches the channels' effects only, not those of the mixes, and returns the first match. An
// unknown id gives an empty object, whose frame counts would read as 0.
QJsonObject effectParameters(const QJsonObject &document, const QString &id)
{
    for (const QJsonValue &channel : document.value("channels").toArray()) {
        for (const QJsonValue &effect : channel.toObject().value("effects").toArray()) {
            if (effect.toObject().value("id").toString() == id)
                return effect.toObject().value("parameters").toObject();
        }
    }
    return {};
}

// Puts the effect on the first mix instead of a channel, replacing that mix's effect list, so the
// analysis scan passes only if it looks into mixes as well.
QJsonObject withEffect(const QJsonObject &effect)
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    QJsonArray mixes = document.value("mixes").toArray();
    QJsonObject mix = mixes.at(0).toObject();
    mix.insert("effects", QJsonArray{effect});
    mixes.replace(0, mix);
    document.insert("mixes", mixes);
    return document;
}

} // namespace

// QTest pairs a slot with the one of the same name plus _data and runs it once for each row, so
// the two names have to change together.
class TestEffectLatencyPatches : public QObject
{
    Q_OBJECT

private slots:
    void latencyAndTailPatches_data()
    {
        QTest::addColumn<QString>("effectId");
        QTest::addColumn<int>("storedLatency");
        QTest::addColumn<int>("storedTail");
        QTest::addColumn<quint64>("reportedLatency");
        QTest::addColumn<quint64>("reportedTail");
        QTest::addColumn<bool>("patched");
        QTest::addColumn<qint64>("writtenTail");
        // Both values differ from the stored zeros, so the document changes and 480 and 4800 are
        // written.
        QTest::newRow("new latency and tail") << "plug" << 0 << 0 << quint64(480) << quint64(4800) << true << qint64(4800);
        // The report equals what is stored, so the document must stay equal to the original. A
        // patch here would count as a change although nothing moved.
        QTest::newRow("unchanged report") << "plug" << 480 << 4800 << quint64(480) << quint64(4800) << false << qint64(4800);
        // The largest 32-bit unsigned tail, 4294967295, must be written as 2147483647, the largest
        // signed 32-bit value. Latency stays at 0, so the tail alone has to trigger the patch.
        QTest::newRow("endless tail is clamped") << "plug" << 0 << 0 << quint64(0) << quint64(4294967295u) << true
                                                 << qint64(2147483647);
        // The limit itself passes through unchanged, which together with the row above pins the
        // clamp from both sides.
        QTest::newRow("tail at the clamp") << "plug" << 0 << 0 << quint64(0) << quint64(2147483647) << true
                                           << qint64(2147483647);
    }

    void latencyAndTailPatches()
    {
        QFETCH(QString, effectId);
        QFETCH(int, storedLatency);
        QFETCH(int, storedTail);
        QFETCH(quint64, reportedLatency);
        QFETCH(quint64, reportedTail);
        QFETCH(bool, patched);
        QFETCH(qint64, writtenTail);
        const QJsonObject stored = pluginParameters(storedLatency, storedTail);
        const QJsonObject original = documentWithPlugin(effectId, stored);
        // The working copy is patched in place while the original stays untouched, so comparing
        // the two afterwards tells whether anything was written.
        QJsonObject document = original;
        auto plugin = std::make_shared<fixture::FakeHostedPlugin>();
        plugin->latency = std::uint32_t(reportedLatency);
        plugin->tail = reportedTail;
        // The map key is the effect's id in the document, and the instance starts with the same
        // parameters as the document. The fake plug-in alone carries the new figures.
        PluginInstanceMap instances{{effectId, fixture::pluginInstance(stored, plugin)}};
        QString error;
        QVERIFY2(EffectLatencyPatches::apply(instances, document, error), qPrintable(error));
        QCOMPARE(document != original, patched);
        const QJsonObject parameters = effectParameters(document, effectId);
        QCOMPARE(parameters.value("latencyFrames").toInteger(), qint64(reportedLatency));
        QCOMPARE(parameters.value("tailFrames").toInteger(), writtenTail);
        // The instance holds its own copy of the parameters, which has to match the document after
        // the call, whether or not a patch was made. A copy left behind would disagree with the
        // document from then on.
        QCOMPARE(instances.at(effectId).parameters, parameters);
    }

    void slotInstancesAndInstancesWithoutPluginNeverPatch()
    {
        const QJsonObject stored = pluginParameters(0, 0);
        const QJsonObject original = documentWithPlugin("plug", stored);
        QJsonObject document = original;
        auto plugin = std::make_shared<fixture::FakeHostedPlugin>();
        plugin->latency = 64;
        // The first instance matches a document effect but has no plug-in to ask. The second has a
        // plug-in reporting 64 frames against a stored 0, but its key belongs to no effect in the
        // document. Each must be passed over for its own reason.
        PluginInstanceMap instances{{"plug", fixture::pluginInstance(stored, nullptr)},
                                    {"runtime:42", fixture::pluginInstance(stored, plugin)}};
        QString error;
        // Skipping an instance is not a failure, so the call still returns true.
        QVERIFY(EffectLatencyPatches::apply(instances, document, error));
        QCOMPARE(document, original);
        QCOMPARE(instances.at("runtime:42").parameters, stored);
    }

    void aRefusedPatchFails()
    {
        const QJsonObject stored = pluginParameters(0, 0);
        QJsonObject document = documentWithPlugin("plug", stored);
        auto plugin = std::make_shared<fixture::FakeHostedPlugin>();
        plugin->latency = 100000000; // beyond what a plug-in may declare
        PluginInstanceMap instances{{"plug", fixture::pluginInstance(stored, plugin)}};
        QString error;
        // A refusal must reach the caller as false with a message, and the instance must keep its
        // stored parameters instead of taking on a latency that was not accepted.
        QVERIFY(!EffectLatencyPatches::apply(instances, document, error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(instances.at("plug").parameters, stored);
    }

    void analysisScan_data()
    {
        QTest::addColumn<QJsonObject>("effect");
        QTest::addColumn<bool>("needed");
        // For an equaliser the type is not enough: the linearPhase parameter decides, and only a
        // real boolean true counts. The string "yes" in the next row must read as off.
        QTest::newRow("linear-phase equaliser") << QJsonObject{{"id", "e"}, {"type", "equalizer"}, {"parameters", QJsonObject{{"linearPhase", true}}}} << true;
        QTest::newRow("linearPhase not a boolean") << QJsonObject{{"id", "e"}, {"type", "equalizer"}, {"parameters", QJsonObject{{"linearPhase", "yes"}}}} << false;
        // These effects carry no parameters at all, so the type by itself must be enough to ask
        // for analysis.
        for (const char *type : {"transform", "pitch", "denoise", "resonance"})
            QTest::newRow(type) << QJsonObject{{"id", "e"}, {"type", type}} << true;
        // The name ends in "denoise" but must not count, so types have to be compared whole and
        // not by suffix or substring.
        QTest::newRow("oss.denoise") << QJsonObject{{"id", "e"}, {"type", "oss.denoise"}} << false;
        QTest::newRow("compressor") << QJsonObject{{"id", "e"}, {"type", "compressor"}} << false;
    }

    void analysisScan()
    {
        QFETCH(QJsonObject, effect);
        QFETCH(bool, needed);
        QCOMPARE(EffectLatencyPatches::needsStageAnalysis(withEffect(effect)), needed);
        // The untouched default session must need no analysis. Otherwise a true result above could
        // come from the session instead of the effect under test.
        QVERIFY(!EffectLatencyPatches::needsStageAnalysis(zolv::session::defaultSessionDocument()));
    }

    void stageReportsFromStatistics()
    {
        // Three effects: one unserved, one paired with a key no document effect has, one with a
        // decision window and a kernel paired with the first.
        QJsonObject document = zolv::session::defaultSessionDocument();
        QJsonArray mixes = document.value("mixes").toArray();
        QJsonObject mix = mixes.at(0).toObject();
        mix.insert("effects", QJsonArray{QJsonObject{{"id", "a"}}, QJsonObject{{"id", "b"}}, QJsonObject{{"id", "c"}}});
        mixes.replace(0, mix);
        document.insert("mixes", mixes);
        // This form of build takes a lookup function in place of a graph, so the figures can be
        // set by hand. The key is the hash of the effect's id. For "a" the lookup returns default
        // statistics with no id set, which marks it as unserved.
        const QJsonObject reports = EffectStageReports::build(
            [](std::uint64_t key) {
                zolv::session::graph::StageStatistics stage;
                if (key == fnv1a64(u"b")) {
                    stage.id = key;
                    // No effect in the document hashes to this number as far as the report is
                    // concerned, so the pairing must come out as an empty string instead of a raw
                    // key.
                    stage.otherId = 12345;
                    stage.latencyFrames = 64;
                    stage.tailFrames = 10;
                } else if (key == fnv1a64(u"c")) {
                    stage.id = key;
                    // The hash has to be turned back into the document id "a". That works although
                    // "a" has no report of its own, so ids must be resolved from the document and
                    // not from the finished reports.
                    stage.otherId = fnv1a64(u"a");
                    stage.analysisWindowFrames = 960;
                    stage.decisionLatencyFrames = 480;
                    stage.kernelTaps = 8191;
                    stage.stateBytes = 4096;
                    stage.verifiedErrorDb = -90.5f;
                    // Each point gets its own level, 0, -1, -2 and so on, so a shifted or
                    // reordered curve would show.
                    for (std::size_t point = 0; point < stage.responseDb.size(); ++point)
                        stage.responseDb[point] = -float(point);
                }
                return stage;
            },
            document);
        QCOMPARE(reports.keys(), (QStringList{"b", "c"}));
        const QJsonObject b = reports.value("b").toObject();
        // Comparing the whole object also proves what is absent: with no decision window and no
        // kernel, "b" must carry no window, kernel or response fields.
        QCOMPARE(b, (QJsonObject{{"latencyFrames", 64}, {"tailFrames", 10}, {"pairedEffect", ""}}));
        const QJsonObject c = reports.value("c").toObject();
        QCOMPARE(c.value("pairedEffect").toString(), QStringLiteral("a"));
        QCOMPARE(c.value("analysisWindowFrames").toInt(), 960);
        QCOMPARE(c.value("decisionLatencyFrames").toInt(), 480);
        QCOMPARE(c.value("responseMode").toString(), QStringLiteral("linear-phase-fir"));
        QCOMPARE(c.value("kernelTaps").toDouble(), 8191.0);
        QCOMPARE(c.value("stateBytes").toDouble(), 4096.0);
        // -90.5 is exact in binary, so widening the float to double loses nothing.
        QCOMPARE(c.value("verifiedErrorDb").toDouble(), double(-90.5f));
        const QJsonArray response = c.value("response").toArray();
        QCOMPARE(response.size(), 128);
        for (int point = 0; point < 128; ++point) {
            // The points are spaced evenly on a logarithmic scale over three decades: point 0 is
            // 20 Hz, point 64 about 650 Hz and point 127 is 20000 Hz. The tolerance below is
            // relative, so it is equally strict at both ends.
            const double hz = 20.0 * std::pow(10.0, 3.0 * point / 127.0);
            QVERIFY(std::abs(response.at(point).toObject().value("hz").toDouble() - hz) < 1e-9 * hz);
            QCOMPARE(response.at(point).toObject().value("db").toDouble(), -double(point));
        }
    }

    void linearPhaseEqualiserReportsItsKernel()
    {
        // Starts from a complete equaliser record and switches on linearPhase alone, so the
        // document passes the session check further down.
        QJsonObject equalizer = zolv::session::makeEffectRecord("lin-eq", "equalizer");
        QJsonObject parameters = equalizer.value("parameters").toObject();
        parameters.insert("linearPhase", true);
        equalizer.insert("parameters", parameters);
        const QJsonObject document = withEffect(equalizer);
        QVERIFY(EffectLatencyPatches::needsStageAnalysis(document));
        zolv::session::GraphSpec description;
        QString error;
        // The check also fills the description from which the graph is built, so it has to come
        // before create.
        QVERIFY2(zolv::session::checkSessionDocument(document, description, error), qPrintable(error));
        zolv::session::Error code = zolv::session::Error::ok;
        const auto graph = zolv::session::SessionGraph::create(description, 48000, 256, &code);
        QVERIFY(graph);
        // Nothing has been rendered yet, so the kernel's figures must be available as soon as the
        // graph exists.
        const QJsonObject reports = EffectStageReports::build(*graph, document);
        const QJsonObject report = reports.value("lin-eq").toObject();
        QCOMPARE(report.value("responseMode").toString(), QStringLiteral("linear-phase-fir"));
        const QJsonArray response = report.value("response").toArray();
        QCOMPARE(response.size(), 128);
        QCOMPARE(response.first().toObject().value("hz").toDouble(), 20.0);
        QVERIFY(std::abs(response.last().toObject().value("hz").toDouble() - 20000.0) < 1e-6);
        // A linear-phase filter has to delay the signal, so zero would mean the latency was lost.
        // The exact figure is left open, since it depends on the kernel's length.
        QVERIFY(report.value("latencyFrames").toInt() > 0);
    }
};

} // namespace test_effect_latency_patches

QTEST_GUILESS_MAIN(test_effect_latency_patches::TestEffectLatencyPatches)
#include "test_effect_latency_patches.moc"
