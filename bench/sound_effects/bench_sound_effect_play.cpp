// The "effect" command of a formal sound-board play through the dispatcher on a running engine of
// the simulated machine, up to the engine's acknowledgement of the clip: while the slot's chain stays
// (the same routes again) against a play whose new routes rebuild the slot graph. Prints the load
// average at the end.
#include "tests/apps/engine/runtime/runtime_on_running_session.h"
#include "tests/apps/engine/sound_effects/clip_files.h"
#include "tests/apps/engine/sound_effects/decoded_clip.h"

#include "apps/engine/sound_effects/sound_effect_loader.h"
#include "core/session/document/default_session_document.h"

#include "load_average.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>

namespace {

using namespace zolv::engine;

void playFormally(benchmark::State &state, bool rebuild)
{
    QTemporaryDir clips;
    const QString clip = clips.filePath(QStringLiteral("pad.wav"));
    qputenv("XDG_CACHE_HOME", clips.filePath(QStringLiteral("cache")).toUtf8());
    fixture::RuntimeOnRunningSession running;
    if (!zolv::testing::writeFloatWav(clip, 480000, [](std::int64_t) { return 0.1f; })
        || !running.start(zolv::session::defaultSessionDocument(),
                          [](fixture::SeamFakes &fakes) { fakes.clipPlayback = std::make_unique<SoundEffectLoader>(); })) {
        state.SkipWithError("the simulated session did not start");
        return;
    }
    Runtime &runtime = running.runtime();
    runtime.executeCommand(QStringLiteral("effectPrepare"), {{"id", 1}, {"path", clip}});
    zolv::testing::runEventsUntil([&] { return !runtime.buildStateSnapshot().value("effectLoading").toBool(); }, 20000);
    const auto play = [&](double monitor) {
        const QJsonObject reply = runtime.executeCommand(QStringLiteral("effect"),
                                                         {{"path", clip}, {"id", 1}, {"monitor", monitor}, {"live", 0.5}});
        if (!reply.value("ok").toBool())
            state.SkipWithError(qPrintable(reply.value("error").toString()));
        return reply.value("ok").toBool();
    };
    // The first play builds slot 0's chain either way.
    if (!play(0.8))
        return;
    int n = 0;
    for (auto _ : state)
        if (!play(rebuild && (++n % 2) ? 0.7 : 0.8))
            break;
    running.stop();
}

void BM_EffectOnTheRunningChain(benchmark::State &state)
{
    playFormally(state, false);
}
void BM_EffectRebuildingTheSlotGraph(benchmark::State &state)
{
    playFormally(state, true);
}
BENCHMARK(BM_EffectOnTheRunningChain)->Iterations(40)->Repetitions(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EffectRebuildingTheSlotGraph)->Iterations(40)->Repetitions(9)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printLoadAverage();
    return 0;
}
