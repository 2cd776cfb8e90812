// Effects inserted into and removed from a running chain hand over without a gap. A handover
// rendered block by block is compared with the two chains rendered offline on their own and
// crossfaded along the 6 ms smoother step; the kept stages keep their running state; session
// documents with the installed modules and the built-in effects are edited twenty times over on a
// steady tone, read for runs of zeros and steps; the handover and its blocks allocate nothing.

#include "core/audio/graph/build/graph_implementation.h"
#include "core/audio/graph/module_building/native_module_builder.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_operations.h"
#include "core/session/document/session_validation.h"
#include "fixtures/allocation_counter.h"
#include "fixtures/fake_module.h"
#include "fixtures/lsp_plugins_path.h"
#include "render_test_support.h"

#include <QJsonArray>
#include <QSet>
#include <QTest>

#include <cmath>

namespace test_module_stage_handover {

using namespace zolv::session;
using namespace zolv::session::graph;
using namespace zolv::graphtest;
using zolv::testing::FakeModule;

namespace {

constexpr std::uint64_t kBlock = 256;
constexpr std::uint64_t kEditFrame = 16 * kBlock;
constexpr std::uint64_t kFadeFrames = 288; // 6 ms at 48 kHz
constexpr double kToneHz = 1000.0;
const float kTone = float(std::pow(10.0, -12.0 / 20.0));

// The crossfade curve of a stage joining or leaving: the smoother step over the fade, as an
// independent formula.
double fadeAt(std::uint64_t framesSinceEdit)
{
    const double x = std::min(1.0, double(framesSinceEdit) / double(kFadeFrames));
    return x * x * x * (x * (6.0 * x - 15.0) + 10.0);
}

// A module that halves its input (a fresh fake each time, as module building would make one).
EffectNodeSpec halvingModule(std::uint64_t id)
{
    EffectNodeSpec spec = effect(id, EffectKind::Module);
    FakeModule *fake = nullptr;
    spec.moduleReference = zolv::testing::fakeModuleInstance(&fake);
    fake->gain = 0.5f;
    return spec;
}

EffectNodeSpec keptGain()
{
    EffectNodeSpec spec = effect(101, EffectKind::Gain);
    spec.gain = 0.9f;
    return spec;
}

enum class Owner { Channel, Send, Mix };

// Source 1 into channel 11, sent to plain mix 21; `chain` on the owner, an empty chain elsewhere.
GraphSpec withChainOn(Owner owner, std::vector<EffectNodeSpec> chain)
{
    GraphSpec description = oneChannel({});
    if (owner == Owner::Channel)
        description.channels[0].effects = std::move(chain);
    else if (owner == Owner::Send)
        description.sends[0].effects = std::move(chain);
    else
        description.mixes[0].effects = std::move(chain);
    return description;
}

// One block-by-block render of `description`, from frame 0 to `frames`, with the tone.
std::vector<float> renderAlone(const GraphSpec &description, std::uint64_t frames)
{
    Renderer r(description);
    r.sources[1] = sine(kToneHz, kTone);
    if (!r.graph || !r.renderFrames(frames, kBlock))
        return {};
    return r.mixOutputs[0];
}

// The longest run of samples of one side within `quiet` of zero (digital zeros when 0; a sine
// stays that close to zero only for a sample or two around its crossings) and the largest step
// between neighbouring samples.
struct Continuity {
    std::size_t longestZeros = 0;
    std::size_t zerosAt = 0;
    float largestStep = 0.0f;
    std::size_t stepAt = 0;
};

Continuity continuityOf(const std::vector<float> &stereo, std::size_t from, std::size_t to, float quiet = 0.0f)
{
    Continuity result;
    std::size_t run = 0;
    to = std::min(to, stereo.size() / 2);
    for (std::size_t n = std::max<std::size_t>(from, 1); n < to; ++n) {
        run = std::fabs(stereo[2 * n]) <= quiet ? run + 1 : 0;
        if (run > result.longestZeros) {
            result.longestZeros = run;
            result.zerosAt = n + 1 - run;
        }
        const float step = std::fabs(stereo[2 * n] - stereo[2 * n - 2]);
        if (step > result.largestStep) {
            result.largestStep = step;
            result.stepAt = n;
        }
    }
    return result;
}

const zolv::modules::ModuleFormat kModuleFormat{48000, 2, 1024};

// A session document running as the engine runs it: the modules of each new document are built
// reusing those of the graph in force, and each new graph takes over the running one's state.
// The microphone plays the tone, as an input-bound source; every mix's output is kept.
struct LiveSession {
    QJsonObject document = defaultSessionDocument();
    ModuleRecordTable modules;
    std::unique_ptr<SessionGraph> graph;
    std::vector<std::unique_ptr<SessionGraph>> retired; // freed at the end, as the control side would
    std::vector<std::vector<float>> outputs;
    std::vector<std::uint64_t> mixIds;
    std::uint64_t position = 0;
    QString error;

    bool apply(const QJsonObject &next)
    {
        GraphSpec description;
        ModuleRecordTable table;
        if (!validateSessionDocument(next, description, error)
            || !buildNativeEffectModules(next, description, modules, table, error, kModuleFormat))
            return false;
        for (GraphSource &source : description.sources)
            source.live = source.id == fnv1a64(u"source-mic");
        std::unique_ptr<SessionGraph> built = SessionGraph::create(description, 48000, kBlock);
        if (!built) {
            error = QStringLiteral("graph refused");
            return false;
        }
        if (graph) {
            built->takeOver(*graph, {}, 0);
            retired.push_back(std::move(graph));
        }
        graph = std::move(built);
        modules = std::move(table);
        document = next;
        mixIds.clear();
        for (const GraphMix &mix : graph->spec().mixes)
            mixIds.push_back(mix.id);
        outputs.resize(mixIds.size());
        return true;
    }

    bool edit(const QString &action, const QJsonObject &request)
    {
        QJsonObject next = document;
        return applySessionOperation(next, action, request, error) && apply(next);
    }

    bool render(std::uint64_t frames, float level = kTone)
    {
        const std::uint64_t mic = fnv1a64(u"source-mic");
        std::vector<float> block(2 * kBlock);
        bool ok = true;
        for (std::uint64_t done = 0; done < frames; done += kBlock) {
            for (std::uint64_t j = 0; j < kBlock; ++j)
                block[2 * j] = block[2 * j + 1] =
                    level * float(std::sin(2.0 * M_PI * kToneHz * double(position + j) / 48000.0));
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

    const std::vector<float> &output(const char *mixId) const
    {
        const std::uint64_t id = fnv1a64(QString::fromLatin1(mixId));
        return outputs[std::size_t(std::find(mixIds.begin(), mixIds.end(), id) - mixIds.begin())];
    }

    // The id of the effect the last "effect.add" gave the owner.
    QString newestEffectOf(const QJsonObject &before) const
    {
        QSet<QString> known;
        const auto walk = [](const QJsonObject &doc, const auto &visit) {
            for (const char *list : {"channels", "sends", "mixes"})
                for (const QJsonValue &owner : doc.value(QLatin1String(list)).toArray())
                    for (const QJsonValue &effect : owner.toObject().value(u"effects").toArray())
                        visit(effect.toObject().value(u"id").toString());
        };
        walk(before, [&](const QString &id) { known.insert(id); });
        QString added;
        walk(document, [&](const QString &id) {
            if (!known.contains(id))
                added = id;
        });
        return added;
    }

    // The running stage of an effect in the owner's chain, or null.
    EffectStage *stageOf(const QString &effectId)
    {
        const std::uint64_t key = fnv1a64(effectId);
        SessionGraph::Impl &impl = graph->implementation();
        for (ChannelStage &channel : impl.channels)
            for (EffectStage &stage : channel.effects)
                if (stage.entry.idHash == key)
                    return &stage;
        return nullptr;
    }
};

QJsonObject owned(const char *ownerType, const char *ownerId)
{
    return QJsonObject{{"ownerType", ownerType}, {"ownerId", ownerId}};
}

QJsonObject addition(const char *ownerType, const char *ownerId, const QString &type)
{
    QJsonObject request = owned(ownerType, ownerId);
    request.insert("item", QJsonObject{{"type", type}});
    return request;
}

QJsonObject removal(const char *ownerType, const char *ownerId, const QString &id)
{
    QJsonObject request = owned(ownerType, ownerId);
    request.insert("id", id);
    return request;
}

} // namespace

class TestModuleStageHandover : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { ZOLV_REQUIRE_LSP_PLUGINS(); }
    void handoverIsTheCrossfadeOfBothChains_data();
    void handoverIsTheCrossfadeOfBothChains();
    void keptModulesContinueTheirState_data();
    void keptModulesContinueTheirState();
    void keptBuiltinStagesContinueTheirState_data();
    void keptBuiltinStagesContinueTheirState();
    void editsOnARunningToneLeaveNoGap_data();
    void editsOnARunningToneLeaveNoGap();
    void handoverAllocatesNothing();
};

void TestModuleStageHandover::handoverIsTheCrossfadeOfBothChains_data()
{
    QTest::addColumn<int>("owner");
    QTest::addColumn<bool>("inserted");
    QTest::addColumn<bool>("inFront");
    QTest::addColumn<bool>("secondEdit");
    const std::pair<const char *, Owner> owners[] = {{"channel", Owner::Channel}, {"send", Owner::Send}, {"mix", Owner::Mix}};
    for (const auto &[name, owner] : owners) {
        for (const bool inserted : {true, false}) {
            for (const bool inFront : {false, true}) {
                QTest::addRow("%s, %s %s the kept stage", name, inserted ? "inserted" : "removed",
                              inFront ? "in front of" : "after")
                    << int(owner) << inserted << inFront << false;
            }
        }
        QTest::addRow("%s, inserted, the same graph again mid-fade", name) << int(owner) << true << false << true;
        QTest::addRow("%s, removed, the same graph again mid-fade", name) << int(owner) << false << false << true;
    }
}

// The module halves the signal and the kept stage scales it by 0.9, so that both chains are exact
// offline: the handover must play the old chain's output crossfaded into the new chain's. A second
// handover to the same graph (the same module instance, as module building reuses it) 96 frames
// into the fade must let the fade go on as it was.
void TestModuleStageHandover::handoverIsTheCrossfadeOfBothChains()
{
    QFETCH(int, owner);
    QFETCH(bool, inserted);
    QFETCH(bool, inFront);
    QFETCH(bool, secondEdit);
    const auto chainWith = [&] {
        return inFront ? std::vector<EffectNodeSpec>{halvingModule(100), keptGain()}
                       : std::vector<EffectNodeSpec>{keptGain(), halvingModule(100)};
    };
    const GraphSpec without = withChainOn(Owner(owner), {keptGain()});
    const GraphSpec oldGraph = inserted ? without : withChainOn(Owner(owner), chainWith());
    const GraphSpec newGraph = inserted ? withChainOn(Owner(owner), chainWith()) : without;
    constexpr std::uint64_t kTotal = kEditFrame + 8 * kBlock;

    const std::vector<float> oldAlone = renderAlone(oldGraph, kTotal);
    const std::vector<float> newAlone = renderAlone(newGraph, kTotal);
    QCOMPARE(oldAlone.size(), std::size_t(2 * kTotal));
    QCOMPARE(newAlone.size(), std::size_t(2 * kTotal));

    Renderer handover(oldGraph);
    handover.sources[1] = sine(kToneHz, kTone);
    QVERIFY(handover.renderFrames(kEditFrame, kBlock));
    QVERIFY(handOverTo(handover, newGraph));
    if (secondEdit) {
        QVERIFY(handover.render(96));
        QVERIFY(handOverTo(handover, newGraph));
    }
    QVERIFY(handover.renderFrames(kTotal - handover.position, kBlock));

    double worst = 0.0;
    std::uint64_t worstAt = 0;
    for (std::uint64_t n = 0; n < kTotal; ++n) {
        const double w = n < kEditFrame ? 0.0 : fadeAt(n - kEditFrame);
        const double expected = oldAlone[2 * n] + (newAlone[2 * n] - oldAlone[2 * n]) * w;
        const double error = std::fabs(handover.mixOutputs[0][2 * n] - expected);
        if (error > worst) {
            worst = error;
            worstAt = n;
        }
    }
    QVERIFY2(worst < 1e-5, qPrintable(QStringLiteral("%1 off the crossfaded chains at frame %2 (edit at %3)")
                                          .arg(worst)
                                          .arg(worstAt)
                                          .arg(kEditFrame)));
}

void TestModuleStageHandover::keptModulesContinueTheirState_data()
{
    QTest::addColumn<QString>("kept");
    QTest::addColumn<bool>("inFront");
    for (const char *kept : {"oss.compressor", "oss.reverb"}) {
        QTest::addRow("%s, a stage inserted after it", kept) << QString::fromLatin1(kept) << false;
        QTest::addRow("%s, a stage inserted in front of it", kept) << QString::fromLatin1(kept) << true;
    }
}

double energyOf(const std::vector<float> &stereo, std::size_t from, std::size_t frames)
{
    double sum = 0.0;
    for (std::size_t n = from; n < from + frames; ++n)
        sum += double(stereo[2 * n]) * stereo[2 * n];
    return sum;
}

// Another stage goes into the chain, in front of the kept module ("gain" goes before every effect)
// or after it (a limiter goes after the dynamics and the reverb). A compressor's gain reduction,
// settled on the loud tone, must not start again from none (the tone would pass louder until it
// had attacked again); a reverb's tail, ringing after the tone stopped, must ring on.
void TestModuleStageHandover::keptModulesContinueTheirState()
{
    QFETCH(QString, kept);
    QFETCH(bool, inFront);
    const bool reverb = kept == QLatin1String("oss.reverb");
    LiveSession session;
    QVERIFY2(session.apply(session.document), qPrintable(session.error));
    QJsonObject before = session.document;
    QVERIFY2(session.edit("effect.add", addition("channel", "channel-mic", kept)), qPrintable(session.error));
    const QString keptId = session.newestEffectOf(before);
    QVERIFY(session.render(48000, 1.0f));
    if (reverb)
        QVERIFY(session.render(9600, 0.0f)); // 200 ms into the tail
    EffectStage *stage = session.stageOf(keptId);
    QVERIFY(stage && stage->entry.moduleReference);
    const zolv::modules::Processor &module = *stage->entry.moduleReference->processor;
    const float settled = std::fabs(module.timing().gainReductionDb);
    if (!reverb)
        QVERIFY2(settled > 1.0f, qPrintable(QString::number(settled)));
    const std::size_t edit = session.position;

    before = session.document;
    QVERIFY2(session.edit("effect.add", addition("channel", "channel-mic", inFront ? "gain" : "oss.limiter")),
             qPrintable(session.error));
    QVERIFY(session.newestEffectOf(before) != keptId);
    QVERIFY(session.stageOf(keptId) && session.stageOf(keptId)->entry.moduleReference.get() == stage->entry.moduleReference.get());
    float leastReduction = settled;
    for (int b = 0; b < 8; ++b) {
        QVERIFY(session.render(kBlock, reverb ? 0.0f : 1.0f));
        leastReduction = std::min(leastReduction, std::fabs(module.timing().gainReductionDb));
    }
    if (!reverb) {
        QVERIFY2(leastReduction > 0.8f * settled,
                 qPrintable(QStringLiteral("reduction %1 dB after the insertion, %2 dB before").arg(leastReduction).arg(settled)));
        return;
    }
    // The tail's energy in 10 ms windows: the first two after the edit against the last before.
    const std::vector<float> &out = session.output("mix-monitor");
    const double last = energyOf(out, edit - 480, 480);
    QVERIFY2(last > 1e-6, qPrintable(QString::number(last)));
    for (std::size_t w = 0; w < 2; ++w) {
        const double after = energyOf(out, edit + 480 * w, 480);
        QVERIFY2(after > 0.5 * last, qPrintable(QStringLiteral("tail energy %1 in window %2 after the edit, %3 before")
                                                    .arg(after).arg(w).arg(last)));
    }
}

void TestModuleStageHandover::keptBuiltinStagesContinueTheirState_data()
{
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("inserted");
    for (const char *kept : {"compressor", "deesser", "reverb"}) {
        QTest::addRow("%s, a unity gain inserted in front of it", kept) << QString::fromLatin1(kept) << "gain";
        QTest::addRow("%s, a stereo stage inserted %s it", kept, kept[0] == 'r' ? "in front of" : "after")
            << QString::fromLatin1(kept) << "stereo";
    }
}

// The built-in compressor, de-esser and reverb keep their running state when another stage goes
// into the chain: a unity gain in front of them, or a stereo stage (after the dynamics, in front of
// the reverb), which leaves the centred tone as it is, adds nothing to the sound, so the edited session must play exactly what an
// untouched twin plays. A kept stage started again would differ at once: a compressor attacking
// from no reduction, a de-esser's detector from rest, a reverb without its tail.
void TestModuleStageHandover::keptBuiltinStagesContinueTheirState()
{
    QFETCH(QString, kept);
    QFETCH(QString, inserted);
    const bool reverb = kept == QLatin1String("reverb");
    LiveSession edited;
    LiveSession untouched;
    for (LiveSession *session : {&edited, &untouched}) {
        QVERIFY2(session->apply(session->document), qPrintable(session->error));
        QVERIFY2(session->edit("effect.add", addition("channel", "channel-mic", kept)), qPrintable(session->error));
        QVERIFY(session->render(24000));
        if (reverb)
            QVERIFY(session->render(4800, 0.0f)); // 100 ms into the tail
    }
    const std::size_t edit = edited.position;
    const QJsonObject before = edited.document;
    QVERIFY2(edited.edit("effect.add", addition("channel", "channel-mic", inserted)), qPrintable(edited.error));
    QVERIFY(!edited.newestEffectOf(before).isEmpty());
    for (LiveSession *session : {&edited, &untouched})
        QVERIFY(session->render(16 * kBlock, reverb ? 0.0f : kTone));

    const std::vector<float> &heard = edited.output("mix-monitor");
    const std::vector<float> &expected = untouched.output("mix-monitor");
    QCOMPARE(heard.size(), expected.size());
    double level = 0.0;
    double worst = 0.0;
    std::size_t worstAt = 0;
    for (std::size_t n = edit; n < heard.size() / 2; ++n) {
        level = std::max(level, double(std::fabs(expected[2 * n])));
        const double error = std::fabs(double(heard[2 * n]) - expected[2 * n]);
        if (error > worst) {
            worst = error;
            worstAt = n;
        }
    }
    QVERIFY2(level > 1e-3, qPrintable(QString::number(level)));
    QVERIFY2(worst < 1e-4 * level, qPrintable(QStringLiteral("%1 off the untouched chain (its peak %2) at frame %3, %4 after the edit")
                                                  .arg(worst).arg(level).arg(worstAt).arg(worstAt - edit)));
}

void TestModuleStageHandover::editsOnARunningToneLeaveNoGap_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("ownerType");
    QTest::addColumn<QString>("ownerId");
    const char *types[] = {"oss.limiter", "oss.compressor", "free.equalizer8", "oss.reverb",
                           "gain", "equalizer", "compressor", "deesser", "reverb"};
    for (const char *type : types)
        QTest::addRow("%s on the microphone channel", type) << QString::fromLatin1(type) << "channel" << "channel-mic";
    for (const char *type : {"oss.limiter", "oss.reverb", "compressor"}) {
        QTest::addRow("%s on the microphone's monitor send", type) << QString::fromLatin1(type) << "send" << "send-mic-monitor";
        QTest::addRow("%s on the monitor mix", type) << QString::fromLatin1(type) << "mix" << "mix-monitor";
    }
}

// Twenty add and remove cycles on the steady tone: within a second of each edit no run of a
// millisecond of zeros (or of near silence) and no step above four times the tone's own largest,
// on the monitor and the live mix.
void TestModuleStageHandover::editsOnARunningToneLeaveNoGap()
{
    QFETCH(QString, type);
    QFETCH(QString, ownerType);
    QFETCH(QString, ownerId);
    const QByteArray ownerTypeText = ownerType.toLatin1();
    const QByteArray ownerIdText = ownerId.toLatin1();
    LiveSession session;
    QVERIFY2(session.apply(session.document), qPrintable(session.error));
    QVERIFY(session.render(24000));
    std::vector<std::size_t> edits;
    for (int cycle = 0; cycle < 20; ++cycle) {
        const QJsonObject before = session.document;
        edits.push_back(session.position);
        QVERIFY2(session.edit("effect.add", addition(ownerTypeText, ownerIdText, type)), qPrintable(session.error));
        const QString id = session.newestEffectOf(before);
        QVERIFY(!id.isEmpty());
        // A varying distance, so that the edits meet the tone and the blocks at many phases.
        QVERIFY(session.render((40 + std::uint64_t(cycle % 7)) * kBlock));
        edits.push_back(session.position);
        QVERIFY2(session.edit("effect.remove", removal(ownerTypeText, ownerIdText, id)), qPrintable(session.error));
        QVERIFY(session.render((40 + std::uint64_t(cycle % 5)) * kBlock));
    }
    QVERIFY(session.render(48000));

    for (const char *mix : {"mix-monitor", "mix-live"}) {
        const std::vector<float> &out = session.output(mix);
        // The tone's own largest step, before any edit.
        const float toneStep = continuityOf(out, 12000, 24000).largestStep;
        QVERIFY2(toneStep > 0.01f, mix);
        // Within a twentieth of the tone's peak counts as a gap (a step of the sine is about a
        // seventh of its peak).
        const float quiet = 0.05f * toneStep / float(2.0 * std::sin(M_PI * kToneHz / 48000.0));
        for (std::size_t k = 0; k < edits.size(); ++k) {
            const Continuity found = continuityOf(out, edits[k], edits[k] + 48000, quiet);
            QVERIFY2(found.longestZeros < 48,
                     qPrintable(QStringLiteral("%1: %2 zeros at frame %3 after edit %4 (frame %5)")
                                    .arg(mix).arg(found.longestZeros).arg(found.zerosAt).arg(k).arg(edits[k])));
            QVERIFY2(found.largestStep <= 4.0f * toneStep,
                     qPrintable(QStringLiteral("%1: step %2 (the tone's %3) at frame %4 after edit %5 (frame %6)")
                                    .arg(mix).arg(found.largestStep).arg(toneStep).arg(found.stepAt).arg(k).arg(edits[k])));
        }
    }
}

// Inserting one module and removing another: the handover and the blocks that fade them allocate
// and free nothing; the removed one runs in the successor's departing stages.
void TestModuleStageHandover::handoverAllocatesNothing()
{
    for (const Owner owner : {Owner::Channel, Owner::Send, Owner::Mix}) {
        Renderer r(withChainOn(owner, {keptGain(), halvingModule(100)}));
        QVERIFY(r.graph);
        r.sources[1] = sine(kToneHz, kTone);
        QVERIFY(r.renderFrames(8 * kBlock, kBlock));
        std::unique_ptr<SessionGraph> next =
            SessionGraph::create(withChainOn(owner, {halvingModule(102), keptGain()}), 48000, kBlock);
        QVERIFY(next);
        const auto handover = zolv::testing::countAllocations([&] { next->takeOver(*r.graph, {}, 0); });
        QCOMPARE(handover.first, std::size_t(0));
        QCOMPARE(handover.second, std::size_t(0));
        SessionGraph::Impl &impl = next->implementation();
        const StageChain &chain = owner == Owner::Channel ? static_cast<const StageChain &>(impl.channels[0])
            : owner == Owner::Send                        ? static_cast<const StageChain &>(impl.sends[0])
                                                          : static_cast<const StageChain &>(impl.mixes[0]);
        QCOMPARE(chain.departing.size(), std::size_t(1));
        QVERIFY(chain.effects[0].chainFade.active);

        std::vector<float> input(2 * kBlock);
        for (std::uint64_t j = 0; j < kBlock; ++j)
            input[2 * j] = input[2 * j + 1] = kTone * float(std::sin(0.13 * double(j)));
        const SourceInput source{1, input.data(), 0};
        bool rendered = true;
        const auto blocks = zolv::testing::countAllocations([&] {
            for (int b = 0; b < 4; ++b)
                rendered = next->render(&source, 1, kBlock, 0, nullptr) && rendered;
        });
        QVERIFY(rendered);
        QCOMPARE(blocks.first, std::size_t(0));
        QCOMPARE(blocks.second, std::size_t(0));
        QVERIFY(!chain.effects[0].chainFade.active);
        QCOMPARE(chain.departing[0].chainFade.value, 0.0f);
    }
}

} // namespace test_module_stage_handover

QTEST_GUILESS_MAIN(test_module_stage_handover::TestModuleStageHandover)
#include "test_module_stage_handover.moc"
