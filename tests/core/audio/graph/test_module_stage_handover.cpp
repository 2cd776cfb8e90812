// Reproduction scratch: module effects inserted into and removed from the running microphone chain.

#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/module_building/native_module_builder.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_operations.h"
#include "core/session/document/session_validation.h"
#include "fixtures/lsp_plugins_path.h"

#include <QJsonArray>
#include <QTest>

#include <cmath>
#include <cstdio>

namespace test_module_stage_handover {

using namespace zolv::session;

namespace {

const zolv::modules::ModuleFormat kFormat{48000, 2, 1024};
constexpr std::uint64_t kBlock = 256;
constexpr double kToneHz = 1000.0;
const float kTone = float(std::pow(10.0, -12.0 / 20.0));

struct LiveSession {
    QJsonObject document = defaultSessionDocument();
    ModuleRecordTable modules;
    std::unique_ptr<SessionGraph> graph;
    std::vector<std::unique_ptr<SessionGraph>> retired;
    std::vector<std::vector<float>> outputs;
    std::uint64_t position = 0;
    QString error;

    bool apply(const QJsonObject &next)
    {
        GraphSpec description;
        ModuleRecordTable table;
        if (!validateSessionDocument(next, description, error)
            || !buildNativeEffectModules(next, description, modules, table, error, kFormat))
            return false;
        for (GraphSource &source : description.sources)
            source.live = source.id == fnv1a64(u"source-mic");
        std::unique_ptr<SessionGraph> built = SessionGraph::create(description, 48000, kBlock);
        if (!built)
            return false;
        if (graph) {
            built->takeOver(*graph, {}, 0);
            retired.push_back(std::move(graph));
        }
        graph = std::move(built);
        modules = std::move(table);
        document = next;
        outputs.resize(graph->spec().mixes.size());
        return true;
    }

    bool edit(const QString &action, const QJsonObject &request)
    {
        QJsonObject next = document;
        return applySessionOperation(next, action, request, error) && apply(next);
    }

    bool render(std::uint64_t frames)
    {
        const std::uint64_t mic = fnv1a64(u"source-mic");
        std::vector<float> block(2 * kBlock);
        bool ok = true;
        for (std::uint64_t done = 0; done < frames; done += kBlock) {
            for (std::uint64_t j = 0; j < kBlock; ++j)
                block[2 * j] = block[2 * j + 1] =
                    kTone * float(std::sin(2.0 * M_PI * kToneHz * double(position + j) / 48000.0));
            const SourceInput input{mic, block.data(), 1};
            ok = graph->render(&input, 1, kBlock, 0, nullptr) && ok;
            for (std::size_t k = 0; k < outputs.size(); ++k) {
                const std::vector<float> &out = graph->implementation().mixes[k].output;
                outputs[k].insert(outputs[k].end(), out.begin(), out.begin() + std::ptrdiff_t(2 * kBlock));
            }
            position += kBlock;
        }
        return ok;
    }
};

QString addedEffectId(const QJsonObject &before, const QJsonObject &after)
{
    QSet<QString> old;
    for (const QJsonValue &c : before.value(u"channels").toArray())
        for (const QJsonValue &e : c.toObject().value(u"effects").toArray())
            old.insert(e.toObject().value(u"id").toString());
    for (const QJsonValue &c : after.value(u"channels").toArray())
        for (const QJsonValue &e : c.toObject().value(u"effects").toArray())
            if (!old.contains(e.toObject().value(u"id").toString()))
                return e.toObject().value(u"id").toString();
    return {};
}

void report(const char *what, const std::vector<float> &out, std::size_t from)
{
    std::size_t longest = 0, run = 0, at = 0;
    float step = 0.0f;
    std::size_t stepAt = 0;
    for (std::size_t n = from; n < out.size() / 2; ++n) {
        if (out[2 * n] == 0.0f) {
            if (++run > longest) { longest = run; at = n; }
        } else {
            run = 0;
        }
        if (n > from) {
            const float s = std::fabs(out[2 * n] - out[2 * n - 2]);
            if (s > step) { step = s; stepAt = n; }
        }
    }
    qInfo("%s: longest zero run %zu frames ending at %zu; largest step %.4f at %zu", what, longest, at, step, stepAt);
}

} // namespace

class TestModuleStageHandover : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { ZOLV_REQUIRE_LSP_PLUGINS(); }
    void reproduce_data()
    {
        QTest::addColumn<QString>("type");
        for (const char *t : {"oss.limiter", "oss.compressor", "free.equalizer8", "oss.reverb", "compressor", "reverb"})
            QTest::newRow(t) << QString::fromLatin1(t);
    }
    void reproduce()
    {
        QFETCH(QString, type);
        LiveSession s;
        QVERIFY2(s.apply(s.document), qPrintable(s.error));
        QVERIFY(s.render(48000));
        const std::size_t edit = s.position;
        const QJsonObject before = s.document;
        QVERIFY2(s.edit("effect.add", QJsonObject{{"ownerType", "channel"}, {"ownerId", "channel-mic"}, {"item", QJsonObject{{"type", type}}}}), qPrintable(s.error));
        const QString id = addedEffectId(before, s.document);
        QVERIFY(s.render(48000));
        const std::size_t removal = s.position;
        QVERIFY2(s.edit("effect.remove", QJsonObject{{"ownerType", "channel"}, {"ownerId", "channel-mic"}, {"id", id}}), qPrintable(s.error));
        QVERIFY(s.render(48000));
        report("monitor before", s.outputs[0], 24000);
        if (qEnvironmentVariableIsSet("DUMP"))
            if (FILE *f = std::fopen(qgetenv("DUMP").constData(), "w")) {
                for (std::size_t n = 0; n < s.outputs[0].size() / 2; ++n)
                    std::fprintf(f, "%zu %.6f %.6f\n", n, s.outputs[0][2 * n], s.outputs[2][2 * n]);
                std::fclose(f);
            }
        (void)edit; (void)removal;
        std::vector<float> a(s.outputs[0].begin(), s.outputs[0].begin() + 2 * std::ptrdiff_t(edit));
        report("monitor pre-edit", a, 24000);
        std::vector<float> b(s.outputs[0].begin(), s.outputs[0].begin() + 2 * std::ptrdiff_t(removal));
        report("monitor after add", b, edit - 10);
        report("monitor after remove", s.outputs[0], removal - 10);
        report("live after remove", s.outputs[2], removal - 10);
    }
};

} // namespace test_module_stage_handover

QTEST_GUILESS_MAIN(test_module_stage_handover::TestModuleStageHandover)
#include "test_module_stage_handover.moc"
