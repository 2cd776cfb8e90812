// Building the lifecycle, binding, prepared-effect, meter and duck sections of one state document
// for a maximal session (64 sources, 32 channels, 160 sends, 5 mixes) with a full meter snapshot.
// The peer figure is writing the same sections as compact JSON text, which every push also pays.

#include "apps/engine/state/sections/bindings_state.h"
#include "apps/engine/state/sections/lifecycle_status.h"
#include "apps/engine/state/sections/prepared_effects_state.h"
#include "apps/engine/state/telemetry/duck_telemetry.h"
#include "apps/engine/state/telemetry/meters_status.h"
#include "core/audio/engine/block/meter_snapshot.h"
#include "core/session/common/string_hash.h"

#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <memory>

using namespace zolv::engine;
using zolv::session::fnv1a64;

namespace {

// Holds the inputs that the section builders read, so that building them stays outside the timed
// loops. An object has to stay where it was constructed: meterInputs keeps plain pointers to the
// heap snapshot and to the effectSlots member, and the latter would still point into the old
// object after a move.
struct MaximalState {
    std::unique_ptr<MeterSnapshot> meters = std::make_unique<MeterSnapshot>();
    SoundEffectSlots effectSlots{};
    LifecycleInputs lifecycle;
    BindingsInputs bindings;
    MetersInputs meterInputs;
    std::array<QJsonObject, kPreparedEffectSlots> prepared;
    QStringList loaded;

    MaximalState()
    {
        QJsonArray sources, channels, sends, mixes, outputs, inputs, reportedOutputs, reportedInputs;
        for (int k = 0; k < 64; ++k)
            sources.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("source-%1").arg(k)}});
        for (int k = 0; k < 5; ++k) {
            const QString id = QStringLiteral("mix-%1").arg(k);
            mixes.append(QJsonObject{{QStringLiteral("id"), id},
                                     {QStringLiteral("protection"), QJsonObject{{QStringLiteral("enabled"), true}}}});
            // Each record carries the hash of the same id text that the document gives its mix, so
            // a record and its mix can be paired only while both come from this one string.
            zolv::session::graph::StageMeterRecord &entry = meters->mixMeters[k];
            entry.id = fnv1a64(id);
            entry.output = {0.5f, 0.5f, 0.25f, 0.25f};
            entry.metered = true;
            entry.hasLoudnessMeter = true;
            entry.loudnessValid = true;
            entry.loudness.momentary = -23.0;
            entry.loudness.shortTerm = -23.0;
            entry.loudness.integrated = -23.0;
        }
        // The count is set by hand and has to agree with the loop above, which filled entries 0 to
        // 4.
        meters->mixMeterCount = 5;
        for (int k = 0; k < 32; ++k) {
            const QString id = QStringLiteral("channel-%1").arg(k);
            // Channel k takes the even source 2k, so channel-31 takes source-62 and the
            // odd-numbered sources belong to no channel.
            channels.append(QJsonObject{{QStringLiteral("id"), id},
                                        {QStringLiteral("sourceIds"), QJsonArray{QStringLiteral("source-%1").arg(2 * k)}}});
            meters->channelMeters[k].id = fnv1a64(id);
            meters->channelMeters[k].output = {0.5f, 0.5f, 0.25f, 0.25f};
        }
        meters->channelMeterCount = 32;
        for (int k = 0; k < 160; ++k) {
            const QString id = QStringLiteral("send-%1").arg(k);
            // Remainder and quotient by 32 give every pair of channel and mix exactly one send: 32
            // times 5 is 160. Send 37, for example, goes from channel-5 to mix-1.
            sends.append(QJsonObject{{QStringLiteral("id"), id},
                                     {QStringLiteral("channelId"), QStringLiteral("channel-%1").arg(k % 32)},
                                     {QStringLiteral("mixId"), QStringLiteral("mix-%1").arg(k / 32)}});
            // Stored in reverse, so that every lookup walks the table.
            meters->sendMeters[159 - k].id = fnv1a64(id);
            // Index 159 - k puts send-0 in the last used entry and send-159 in entry 0, so the
            // loop bound, this offset and the count below have to change together.
            meters->sendMeters[159 - k].output = {0.5f, 0.5f, 0.25f, 0.25f};
        }
        meters->sendMeterCount = 160;
        meters->framePosition = 123456789;
        meters->blockFrames = 480;
        // The probe names the same mix and channel that sections() passes to duckTelemetry, here
        // as hashes and there as text; a change to one pair needs the same change to the other.
        meters->duckProbe.mixId = fnv1a64(u"mix-0");
        meters->duckProbe.channelId = fnv1a64(u"channel-1");
        meters->duckProbe.matched = true;
        meters->duckProbe.sampleCount = 64;
        for (int k = 0; k < 32; ++k) {
            const QString endpoint = QStringLiteral("endpoint-%1").arg(k);
            // The 32 bindings go round the five mixes, so mix-0 and mix-1 get seven each and the
            // other three get six.
            outputs.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("binding-%1").arg(k)},
                                       {QStringLiteral("mixId"), QStringLiteral("mix-%1").arg(k % 5)},
                                       {QStringLiteral("endpointId"), endpoint},
                                       {QStringLiteral("left"), 0},
                                       {QStringLiteral("right"), 1}});
            // The report repeats the endpoint and the left and right numbers of the binding just
            // added, so every saved output has a connected counterpart in the engine status.
            reportedOutputs.append(QJsonObject{{QStringLiteral("deviceId"), endpoint}, {QStringLiteral("left"), 0},
                                               {QStringLiteral("right"), 1}, {QStringLiteral("connected"), true}});
        }
        for (int k = 0; k < 64; ++k) {
            const QString source = QStringLiteral("source-%1").arg(k);
            inputs.append(QJsonObject{{QStringLiteral("sourceId"), source},
                                      {QStringLiteral("endpointId"), QStringLiteral("input-%1").arg(k)}});
            // The binding above names its source by id, while the report names it by the id's hash
            // in decimal text. As text the 64-bit value keeps all its digits, which a double
            // cannot promise above 2^53.
            reportedInputs.append(QJsonObject{{QStringLiteral("source"), QString::number(fnv1a64(source))},
                                              {QStringLiteral("deviceId"), QStringLiteral("input-%1").arg(k)},
                                              {QStringLiteral("peak"), QJsonArray{0.5, 0.5}},
                                              {QStringLiteral("connected"), true}});
        }
        const QJsonObject document{{QStringLiteral("sources"), sources}, {QStringLiteral("channels"), channels},
                                   {QStringLiteral("sends"), sends}, {QStringLiteral("mixes"), mixes}};
        const QJsonObject status{{QStringLiteral("outputs"), reportedOutputs}, {QStringLiteral("inputs"), reportedInputs}};

        lifecycle.word = 0x0000000500000300ull;
        lifecycle.claimState = 3;
        lifecycle.discoveryReady = true;
        // The callback captures nothing, so it depends on no other object's lifetime, and its
        // constant answer keeps the lifecycle section the same in every iteration.
        lifecycle.lifecycleBusy = [] { return false; };
        // Saved and active bindings are the same arrays, here and for the inputs below, so the
        // sections are built for a session whose stored bindings are all in use.
        bindings.savedOutputBindings = outputs;
        bindings.activeOutputBindings = outputs;
        bindings.savedInputBindings = inputs;
        bindings.activeInputBindings = inputs;
        bindings.audioRunning = true;
        // Bindings and meters get the same document and status. Qt's JSON objects share their data
        // implicitly, so these assignments do not duplicate the arrays.
        bindings.sessionDocument = document;
        bindings.engineStatus = status;
        bindings.previewMixId = QStringLiteral("mix-0");
        // This is a borrowed pointer: the unique_ptr member remains the owner and has to keep this
        // snapshot for as long as meterInputs is used.
        meterInputs.meters = meters.get();
        meterInputs.effectSlots = &effectSlots;
        meterInputs.running = true;
        meterInputs.sessionDocument = document;
        meterInputs.engineStatus = status;
        meterInputs.inputBindings = inputs;
        // Every slot is filled and its key is also listed in loaded, so no prepared effect is
        // without its loaded clip.
        for (std::size_t k = 0; k < prepared.size(); ++k) {
            prepared[k] = QJsonObject{{QStringLiteral("sourceKey"), QStringLiteral("clip-%1").arg(k)},
                                      {QStringLiteral("status"), QStringLiteral("ready")}};
            loaded.append(QStringLiteral("clip-%1").arg(k));
        }
    }

    // Builds all seven sections anew from the stored inputs on each call and changes none of them,
    // so repeated calls do the same work.
    QJsonObject sections() const
    {
        return QJsonObject{
            {QStringLiteral("audioSafety"), lifecycleStatus(lifecycle)},
            {QStringLiteral("previewSelection"), outputBindingsState(bindings)},
            {QStringLiteral("sessionBindings"), mixOutputsState(bindings)},
            {QStringLiteral("sourceBindings"), inputBindingsState(bindings)},
            {QStringLiteral("preparedEffects"), preparedEffectsState(prepared, loaded)},
            {QStringLiteral("sessionMeters"), metersStatus(meterInputs)},
            {QStringLiteral("duckTelemetry"),
             duckTelemetry(QStringLiteral("mix-0"), QStringLiteral("channel-1"), meters->duckProbe, true)},
        };
    }
};

// The state is constructed before the loop and is not timed. Each iteration also destroys the
// object it built, because the temporary ends with the statement, so the figure covers both
// building and freeing.
void buildSections(benchmark::State &state)
{
    const MaximalState maximal;
    for (auto _ : state)
        benchmark::DoNotOptimize(maximal.sections());
}
BENCHMARK(buildSections)->Unit(benchmark::kMicrosecond);

void meterSectionOnly(benchmark::State &state)
{
    const MaximalState maximal;
    for (auto _ : state)
        benchmark::DoNotOptimize(metersStatus(maximal.meterInputs));
}
BENCHMARK(meterSectionOnly)->Unit(benchmark::kMicrosecond);

// One iteration builds three sections, so the reported time is their sum and not the time of one.
void bindingSectionsOnly(benchmark::State &state)
{
    const MaximalState maximal;
    for (auto _ : state) {
        benchmark::DoNotOptimize(outputBindingsState(maximal.bindings));
        benchmark::DoNotOptimize(mixOutputsState(maximal.bindings));
        benchmark::DoNotOptimize(inputBindingsState(maximal.bindings));
    }
}
BENCHMARK(bindingSectionsOnly)->Unit(benchmark::kMicrosecond);

// The sections are built once before the loop, which leaves only wrapping them in a document and
// writing the text in the measured time.
void writeSectionsAsText(benchmark::State &state)
{
    const MaximalState maximal;
    const QJsonObject sections = maximal.sections();
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument(sections).toJson(QJsonDocument::Compact));
}
BENCHMARK(writeSectionsAsText)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
