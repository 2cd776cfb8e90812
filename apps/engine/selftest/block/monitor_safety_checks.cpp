#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/shared_checks.h"
#include "core/audio/engine/commands/control_command.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/paths/engine_plans.h"
#include "core/audio/engine/reports/copy_policy_report.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/graph/engine_binding/graph_command_table.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/graph/session_graph.h"
#include "core/session/settings/mix_settings.h"

#include <QJsonObject>

#include <cstdio>
#include <memory>

// Group 2, MONITOR_SAFETY_CURRENT: the monitor copy policy flags as the engine itself drives them
// (the policy command through the applier, the copy bookkeeping of a block through processBlock),
// the report built from them, the report's equality with the status document's "monitorSafety",
// and a stop that clears the whole policy state. A copy that reaches the monitor through the
// installed graph is carried by the graph's source masks, so it never blocks the preview.

namespace zolv::engine::selftest {

namespace monitor_safety {

constexpr std::uint64_t kMicrophone = 1;
constexpr std::uint64_t kMusic = 2;
constexpr std::uint64_t kMonitorMix = 20;
constexpr std::uint32_t kBlockFrames = 240;

constexpr int kGraph = 201;
constexpr int kProtect = 202;
constexpr int kAllow = 203;
constexpr int kAdditional = 204;
constexpr int kCopyGone = 205;
constexpr int kReset = 206;
constexpr int kStopped = 207;
constexpr int kStatusEqual = 208;
constexpr int kCommand = 209;

session::GraphSpec monitorGraph()
{
    session::GraphSpec spec;
    spec.sources.push_back({.id = kMicrophone, .live = true});
    spec.sources.push_back({.id = kMusic, .live = false});
    session::GraphChannel channel;
    channel.id = 10;
    channel.sourceIds = {kMicrophone, kMusic};
    spec.channels.push_back(channel);
    session::GraphMix mix;
    mix.id = kMonitorMix;
    spec.mixes.push_back(mix);
    session::GraphSend send;
    send.id = 40;
    send.channelId = 10;
    send.mixId = kMonitorMix;
    spec.sends.push_back(send);
    return spec;
}

// The engine and what it lends the engine, detached before the engine is stopped and freed.
struct SafetyScenario {
    SafetyScenario()
    {
        data->graphCommands = &sessionGraphCommandOperations();
        data->graphBlock = &sessionGraphBlockOperations();
        data->voiceChain = std::make_shared<audio::VoiceChain>(48000);
        session::MixSettings settings;
        session::initVoiceChainDefaults(settings);
        settings.micMuted = false;
        settings.emergency = false;
        data->mixSettings = settings;
        data->voiceChain->applySettings(settings);
        data->microphoneSourceKey.store(kMicrophone);
        data->musicSourceKey.store(kMusic);
        data->monitorMixKey.store(kMonitorMix);
        data->liveMixKey.store(kMonitorMix);
        data->currentInputPlan = &inputPlan;
        managed = originalPlaybackManaged() ? 1 : 0;
    }
    ~SafetyScenario()
    {
        detach();
        audio.stop();
    }
    SafetyScenario(const SafetyScenario &) = delete;
    SafetyScenario &operator=(const SafetyScenario &) = delete;

    void detach()
    {
        data->installedGraph = nullptr;
        data->currentInputPlan = nullptr;
        data->musicSource = nullptr;
    }

    // The policy command through the engine's applier.
    bool setPolicy(bool allowCopy)
    {
        ControlCommand command;
        command.kind = CommandMonitorCopyPolicy;
        command.epoch = data->appliedGeneration.load();
        command.sequence = ++sequence;
        command.option = allowCopy ? 1 : 0;
        if (!data->commandRing.push(command))
            return false;
        data->applyControlCommands();
        return data->appliedSequence.load() == sequence;
    }

    // One block; the captured music reaches the monitor mix while `copy` holds.
    bool block(bool copy)
    {
        data->musicSource = copy ? &music : nullptr;
        return data->processBlock(kBlockFrames);
    }

    bool reports(int check, const char *policy, bool blocked, bool previewBlocked, bool additional, bool copyPresent)
    {
        QJsonObject expected;
        expectedMonitorCopyPolicy(&managed, expected, QString::fromLatin1(policy), blocked, previewBlocked, additional,
                                  copyPresent);
        return expect(audio.monitorCopyPolicyJson() == expected, check);
    }

    std::uint8_t privacy = 0;
    std::uint8_t managed = 0;
    EngineDataPtr data = makeEngineData(&privacy);
    WasapiAudio audio = WasapiAudio::borrow(*data);
    std::shared_ptr<session::SessionGraph> graph;
    ExternalMusic music;
    InputPlan inputPlan;
    std::uint64_t sequence = 0;
};

} // namespace monitor_safety

bool runMonitorSafetyCurrent(RunnerFixtures &)
{
    using namespace monitor_safety;
    SafetyScenario s;
    WasapiAudio::Data &data = *s.data;
    s.graph = session::SessionGraph::create(monitorGraph(), 48000, 1024);
    if (!expect(s.graph != nullptr, kGraph))
        return false;
    data.installedGraph = s.graph.get();

    if (!expect(s.setPolicy(false) && s.block(true), kCommand)
        || !s.reports(kProtect, "protect", false, false, false, true))
        return false;
    if (!expect(s.setPolicy(true), kCommand) || !s.reports(kAllow, "allow-copy", false, false, false, true))
        return false;
    data.additionalMonitorBlocked.exchange(1);
    if (!s.reports(kAdditional, "allow-copy", true, false, true, true))
        return false;
    // The copy gone: an additional monitor's block still reports "blocked" and "copyPresent".
    if (!expect(s.block(false), kCommand) || !s.reports(kCopyGone, "allow-copy", true, false, true, true))
        return false;
    for (auto *flag : {&data.copyPolicy, &data.copyPresent, &data.previewBlocked, &data.graphPresent,
                       &data.additionalMonitorBlocked})
        flag->exchange(0);
    if (!s.reports(kReset, "protect", false, false, false, false))
        return false;

    if (!expect(s.setPolicy(false) && s.block(true), kCommand))
        return false;
    data.additionalMonitorBlocked.exchange(1);
    s.detach();
    s.audio.stop();
    if (!s.reports(kStopped, "protect", false, false, false, false))
        return false;
    const QJsonObject status = s.audio.status().value(QStringLiteral("monitorSafety")).toObject();
    if (!expect(status == s.audio.monitorCopyPolicyJson(), kStatusEqual))
        return false;
    std::puts("MONITOR_SAFETY_CURRENT protect/allow/additional/reset/stop passed without native devices");
    return true;
}

} // namespace zolv::engine::selftest
