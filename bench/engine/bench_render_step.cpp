// One output path's render step: 10 ms of the 48 kHz lane converted to a 44.1 kHz float device and
// written, as the render thread does on every stream event; reported as times real time.
#include "bench/stereo_frames.h"
#include "core/audio/engine/paths/output/render_step.h"
#include "platform/host/vocabulary/wave_format.h"

#include <memory>
#include <vector>

namespace {

using namespace zolv::engine;
using namespace zolv::platform::host;

// A device that plays one 441-frame period between events.
struct NullDevice {
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(2048 * 8);
    std::uint32_t padding = 0;
    HRESULT currentPadding(std::uint32_t &frames) { frames = padding; return S_OK; }
    HRESULT getBuffer(std::uint32_t, std::uint8_t *&data) { data = memory.data(); return S_OK; }
    HRESULT releaseBuffer(std::uint32_t frames, std::uint32_t) { padding += frames; return S_OK; }
    HRESULT hardReset() { padding = 0; return S_OK; }
};

void BM_RenderStep48To441Float(benchmark::State &state)
{
    auto path = std::make_unique<OutputPath>();
    StreamClient &stream = *path->stream;
    stream.format = makeWaveFormat(44100, 2, true, 32, 32, true).release();
    stream.isFloat = true;
    stream.containerBytes = 4;
    stream.validBits = 32;
    stream.periodFrames = 441;
    stream.bufferFrames = 1058;
    initSincResampler(path->resampler, 48000, 44100);
    path->startFlag = 1;
    path->running = 1;
    NullDevice device;
    std::vector<float> block;
    for (const auto &frame : zolv::bench::inputBlock()) {
        block.push_back(frame[0]);
        block.push_back(frame[1]);
    }
    const auto push = [&] { path->lane.write(reinterpret_cast<const std::uint8_t *>(block.data()), block.size() * 4); };
    push();
    push();
    for (auto _ : state) {
        push();
        device.padding = device.padding > 441 ? device.padding - 441 : 0;
        path->renderStep(device);
        benchmark::DoNotOptimize(device.memory.data());
    }
    zolv::bench::reportRealTime(state);
}

} // namespace

BENCHMARK(BM_RenderStep48To441Float);
