#include "apps/engine/selftest/analyzer/analyzer_probe.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "core/audio/engine/commands/control_command.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/settings/mix_settings.h"

// Group 36, the analyzer's effect probe: the node whose effect key is inspected is measured (never
// the node whose own key matches), a +6 dB band at 1 kHz reads as more than 5 dB, a changed key
// hides the last result even when it comes back, and a silenced render captures nothing. Group 4,
// the result's invalidation: a mix-settings command that only mutes the microphone hides it, and so
// does each change of the inspected key. Both play the engine thread for the analyzer thread.

namespace zolv::engine::selftest {

namespace analyzer_probe_checks {

// Group 36.
constexpr int kProbeGraph = 3601;
constexpr int kProbeAnalyzer = 3602;
constexpr int kProbePublished = 3603;
constexpr int kProbeSized = 3604;
constexpr int kProbeBoost = 3605;
constexpr int kProbeOtherKeyHidden = 3606;
constexpr int kProbeNoKey = 3607;
constexpr int kProbeSameKeyAgain = 3608;
constexpr int kProbeMicSilence = 3609;
constexpr int kProbeStopSilence = 3610;
// Group 4.
constexpr int kInvalidationGraph = 401;
constexpr int kInvalidationAnalyzer = 402;
constexpr int kInvalidationPublished = 403;
constexpr int kInvalidationSized = 404;
constexpr int kInvalidationBoost = 405;
constexpr int kInvalidationRingFull = 406;
constexpr int kInvalidationMicMuted = 407;
constexpr int kInvalidationOtherKey = 408;
constexpr int kInvalidationSameKeyAgain = 409;

// Set-up, two published blocks, the analyzer stopped, and the spectrum's checks.
bool measured(AnalyzerProbeRun &run, bool opposite, const int (&checks)[5])
{
    if (!expect(run.createGraph(), checks[0]) || !expect(run.startAnalyzer(), checks[1]))
        return false;
    const std::vector<float> tone = probeTone(opposite);
    const bool published = run.publishBlock(tone, 1) && run.publishBlock(tone, 2);
    const ProbeSpectrum spectrum = readProbeSpectrum(run.pollSnapshot());
    run.stopAnalyzer();
    if (!expect(published && spectrum.available && spectrum.identified, checks[2])
        || !expect(spectrum.sized, checks[3]))
        return false;
    return expect(spectrum.peakAtTone && spectrum.loudEnough && spectrum.boosted, checks[4]);
}

} // namespace analyzer_probe_checks

bool runAnalyzerEffectProbe(RunnerFixtures &)
{
    using namespace analyzer_probe_checks;
    AnalyzerProbeRun run;
    if (!measured(run, false, {kProbeGraph, kProbeAnalyzer, kProbePublished, kProbeSized, kProbeBoost}))
        return false;
    run.inspect(kProbeOtherKey);
    if (!expect(!run.availableNow(), kProbeOtherKeyHidden))
        return false;
    run.inspect(0);
    if (!expect(!run.availableNow(), kProbeNoKey))
        return false;
    run.inspect(kProbeInspectedKey);
    if (!expect(!run.availableNow(), kProbeSameKeyAgain))
        return false;
    const std::vector<float> tone = probeTone(false);
    if (!expect(run.capturedFrames(tone, 1, 1) == 0, kProbeMicSilence))
        return false;
    return expect(run.capturedFrames(tone, 1, 1u << 8) == 0, kProbeStopSilence);
}

bool runAnalyzerInvalidation(RunnerFixtures &)
{
    using namespace analyzer_probe_checks;
    AnalyzerProbeRun run;
    if (!measured(run, true,
                  {kInvalidationGraph, kInvalidationAnalyzer, kInvalidationPublished, kInvalidationSized,
                   kInvalidationBoost}))
        return false;

    WasapiAudio::Data &data = *run.data;
    data.voiceChain = std::make_shared<audio::VoiceChain>(48000);
    session::MixSettings settings;
    session::initVoiceChainDefaults(settings);
    settings.micMuted = false;
    settings.emergency = false;
    data.voiceChain->applySettings(settings);
    ControlCommand command;
    command.kind = CommandMixSettings;
    command.epoch = data.appliedGeneration.load();
    command.sequence = 1;
    command.settings = settings;
    command.settings.micMuted = true;
    if (!expect(data.commandRing.push(command), kInvalidationRingFull))
        return false;
    data.applyControlCommands();
    if (!expect(!run.availableNow(), kInvalidationMicMuted))
        return false;
    run.inspect(kProbeOtherKey);
    if (!expect(!run.availableNow(), kInvalidationOtherKey))
        return false;
    run.inspect(kProbeInspectedKey);
    return expect(!run.availableNow(), kInvalidationSameKeyAgain);
}

} // namespace zolv::engine::selftest
