// What the control side pays to read one external source's capture each device tick: its whole
// status object against the capture facts alone (a fed, admitted source with a descriptor).

#include "core/audio/engine/external/external_music.h"
#include "platform/host/timing/virtual_services.h"

#include <benchmark/benchmark.h>

#include <QJsonObject>

#include <vector>

namespace {

using zolv::engine::ExternalMusic;

struct FedSource {
    zolv::platform::host::VirtualServices services;
    ExternalMusic source{services};

    FedSource()
    {
        zolv::platform::LoopbackCapture::Target target;
        target.processCapture = true;
        target.processId = 100;
        source.prepareDelivery(target, QJsonObject{{"mode", "process"}, {"pid", 100}}, false);
        std::vector<float> packet(480 * 2, 0.25f);
        source.ring()->write(packet.data(), 480);
    }
};

void BM_ExternalSourceStatus(benchmark::State &state)
{
    FedSource fed;
    for (auto _ : state) {
        const QJsonObject status = fed.source.status();
        benchmark::DoNotOptimize(status.value(QStringLiteral("nonZeroFrames")).toDouble());
    }
}
BENCHMARK(BM_ExternalSourceStatus);

void BM_ExternalSourceCaptureFacts(benchmark::State &state)
{
    FedSource fed;
    for (auto _ : state) {
        const zolv::engine::ExternalCaptureFacts facts = fed.source.captureFacts();
        benchmark::DoNotOptimize(facts.nonZeroFrames);
    }
}
BENCHMARK(BM_ExternalSourceCaptureFacts);

} // namespace
