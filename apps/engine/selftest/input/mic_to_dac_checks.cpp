#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/envelope_fixture_paths.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/fixtures/fixture_threads.h"
#include "apps/engine/selftest/fixtures/lane_feed.h"
#include "apps/engine/selftest/fixtures/render_devices.h"
#include "apps/engine/selftest/input/input_check_numbers.h"
#include "apps/engine/selftest/input/input_group_fixture.h"
#include "core/audio/engine/engine_constants.h"
#include "core/audio/engine/paths/output/render_step.h"
#include "core/session/graph/session_graph.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

// Group 32: the fast monitor's latency from the microphone to the DAC. A synthetic microphone
// delivers one device period at a time into the engine's gathering, the session graph renders the
// monitor mix block by block, the mix goes into an output path paired at the same period and the
// engine's render step plays it to a device that wakes on a jittered schedule. Eight impulses at
// different phases of the period are followed to the device's timeline.

namespace zolv::engine::selftest {

namespace {

constexpr std::uint64_t kMicSource = 1;
constexpr std::uint64_t kMicChannel = 2;
constexpr std::uint64_t kMicMix = 3;
constexpr std::uint64_t kMicOwner = 7302;
constexpr std::uint64_t kFirstImpulseFrame = 1488000;
constexpr std::uint64_t kRunFrames = 1920000; // 40 s
constexpr float kImpulse = 0.5f;
constexpr std::uint32_t kWakeJitterFrames = 4;
constexpr std::uint32_t kWakeLeadFrames = 2;

// Under 5 ms at a 48-frame period. At 96 frames, under 7.5 ms and the packet the paired capture
// target holds above a block's need and margin (the capture's packets come a period apart and its
// level drops by a whole packet at once when one crosses the wake): 9.5 ms.
std::uint32_t longestLatencyFrames(std::uint32_t period)
{
    return period == 48 ? 240 : 360 + period;
}

std::uint64_t impulseFrame(std::uint32_t k, std::uint32_t period)
{
    return kFirstImpulseFrame + 48000ull * k + (13ull * k) % period;
}

session::GraphSpec halvedMicrophone()
{
    session::GraphSpec spec;
    spec.sources.push_back({.id = kMicSource, .live = true});
    session::GraphChannel channel;
    channel.id = kMicChannel;
    channel.sourceIds = {kMicSource};
    session::EffectNodeSpec gain;
    gain.idHash = 4;
    gain.kind = session::EffectKind::Gain;
    gain.gain = 0.5f;
    channel.effects.push_back(gain);
    spec.channels.push_back(channel);
    spec.mixes.push_back({.id = kMicMix});
    session::GraphSend send;
    send.id = 5;
    send.channelId = kMicChannel;
    send.mixId = kMicMix;
    spec.sends.push_back(send);
    return spec;
}

bool runMicToDac(WasapiAudio::Data &data, int member, std::uint32_t period)
{
    const auto at = [member](int step) { return check::micToDacCheck(member, step); };
    InputGroupFixture microphone(data);
    if (!expect(microphone.build(QStringLiteral("synthetic-fast-mic"), {48000, 1, period}), at(check::kMicToDacFormat)))
        return false;
    microphone.addLane(kMicSource, 0, 0);
    InputCapture &group = microphone.group();
    group.pairingBlock = period; // paired with the monitor, as the engine pairs a fast monitor

    std::unique_ptr<session::SessionGraph> graph = session::SessionGraph::create(halvedMicrophone(), 48000, period);
    if (!expect(graph != nullptr, at(check::kMicToDacGraph)))
        return false;

    std::uint8_t privacy = 0;
    std::atomic<std::uint8_t> held{0};
    const std::unique_ptr<OutputPath> path = newFixtureOutputPath(&privacy, &held, OutputBindingEntry{});
    if (!expect(prepareFixtureOutputPath(*path, {48000, period, 4 * period, false}), at(check::kMicToDacFormat)))
        return false;
    if (!expect(prepareFixtureOwnership(path->ownershipWord, path->ownerState, kMicOwner), at(check::kMicToDacOwnership)))
        return false;
    path->monitorRole.store(1);
    path->pairingBlock.store(period);
    path->stream->ultraLowPeriod = period;
    path->prepareLaneTargets(period, 48000, false);

    WindowPeakRenderDevice device;
    for (std::uint32_t k = 0; k < device.windows.size(); ++k)
        device.windows[k].start = std::uint32_t(impulseFrame(k, period));
    device.padding = 4 * period;
    device.capacity = 4 * period;
    device.timelineBase = 0;

    std::vector<float> chunk(period);
    const std::uint64_t cpuBefore = threadCpuTime100ns();
    std::uint32_t nextImpulse = 0;
    for (std::uint64_t start = 0, index = 0; start < kRunFrames; start += period, ++index) {
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        while (nextImpulse < device.windows.size() && impulseFrame(nextImpulse, period) < start + period) {
            chunk[impulseFrame(nextImpulse, period) - start] = kImpulse;
            ++nextImpulse;
        }
        if (!expect(microphone.writeFrames(chunk.data(), period), at(check::kMicToDacCaptureWrite)))
            return false;
        microphone.gather(period);
        const session::SourceInput input{kMicSource, microphone.lane(0).block.data(), 1};
        if (!expect(graph->render(&input, 1, period, 0), at(check::kMicToDacRender)))
            return false;
        if (!expect(pushLaneFrames(*path, graph->mixOutputBuffer(kMicMix), period), at(check::kMicToDacPush)))
            return false;
        // The device wakes a period and a half after the chunk began, 4 frames later every other time.
        const std::uint64_t wake = start + period + period / 2 + (index % 2 == 1 ? kWakeJitterFrames : 0);
        const std::uint64_t played = wake - kWakeLeadFrames - device.timelineBase;
        if (!expect(index == 0 || device.padding >= played, at(check::kMicToDacUnderrun)))
            return false;
        device.padding = std::uint32_t(device.padding > played ? device.padding - played : 0);
        device.timelineBase = std::uint32_t(wake - kWakeLeadFrames);
        if (!expect(path->renderStep(device), at(check::kMicToDacRenderStep)))
            return false;
    }
    const std::uint64_t cpuAfter = threadCpuTime100ns();

    std::uint32_t shortest = 48000;
    std::uint32_t longest = 0;
    for (const WindowPeakRenderDevice::Window &window : device.windows) {
        if (!expect(window.peak > 0.04f && window.peak < 0.27f && window.peakFrame >= window.start,
                    at(check::kMicToDacWindows)))
            return false;
        shortest = std::min(shortest, window.peakFrame - window.start);
        longest = std::max(longest, window.peakFrame - window.start);
    }
    const double cpuShare = cpuAfter == 0 || cpuAfter < cpuBefore ? -1.0 : double(cpuAfter - cpuBefore) / 4000000.0;
    const OutputSupplyStats &output = path->supply;
    std::printf("FAST_MONITOR_MIC_TO_DAC periodFrames=%u impulses=%zu shortestMs=%.3f longestMs=%.3f wakeJitterFrames=2 "
                "captureMissing=%llu outputMissing=%llu captureRebuffers=%llu outputRebuffers=%llu "
                "syntheticOneCoreCpuPct=%.3f physicalDevices=0\n",
                period, device.windows.size(), double(std::min<std::uint32_t>(shortest, 48000)) / 48.0,
                double(longest) / 48.0, static_cast<unsigned long long>(group.supply.underrunFrames.load()),
                static_cast<unsigned long long>(output.starvedFrames.load()),
                static_cast<unsigned long long>(group.supply.rebufferCount.load()),
                static_cast<unsigned long long>(output.rebufferCount.load()), cpuShare);
    if (!expect(group.supply.underrunFrames.load() == 0 && output.starvedFrames.load() == 0
                    && group.supply.rebufferCount.load() == 0 && output.rebufferCount.load() == 0,
                at(check::kMicToDacClean)))
        return false;
    if (!expect(path->fillLimit.load() != 0 && path->fillLimit.load() < path->baseTarget.load(), at(check::kMicToDacTarget)))
        return false;
    return expect(longest < longestLatencyFrames(period), at(check::kMicToDacLatency));
}

} // namespace

bool runFastMonitorMicToDac(RunnerFixtures &fixtures)
{
    WasapiAudio::Data &data = fixtures.ringEngine->audio->data();
    return runMicToDac(data, 0, 48) && runMicToDac(data, 1, 96);
}

} // namespace zolv::engine::selftest
