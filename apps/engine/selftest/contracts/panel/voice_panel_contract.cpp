/*
 * Drives the voice settings of the monitor and live targets through the engine's control
 * operations and checks what is stored, what is refused and what a refusal leaves behind. VoiceRun
 * wraps the dispatching and the read-backs for all steps. They work on one runtime in a fixed
 * order: limits are set and read back, a preset restores them, bad values and patches are refused,
 * a full chain is stored on the monitor and copied to live, and last the panel scene is compared
 * around further refusals. Each step starts from the settings the one before left, so moving one
 * can change what the next proves.
 */
#include "apps/engine/selftest/contracts/panel/voice_panel_contract.h"

#include "apps/engine/runtime/runtime.h"
#include "apps/engine/scenes/panel_scene_document.h"
#include "core/session/settings/monitor_settings.h"

#include <QJsonArray>

#include <cmath>
#include <utility>
#include <vector>

namespace zolv::engine {

namespace contracts {

namespace {

using Row = std::pair<QString, QJsonValue>;
using Rows = std::vector<Row>;

QJsonArray numbers(std::initializer_list<double> values)
{
    QJsonArray array;
    for (double value : values)
        array.append(value);
    return array;
}

// Accepted limits.
Rows limitsAccepted()
{
    // Array keys cover both ends at once: eqDb runs from -18 to 18, eqHz from 20 to 21600 and eqQ
    // from 0.1 to 10. A single number tests one end, and valuesRefused steps past the same end
    // (gain 8 here, 8.01 there) or past the other (releaseMs 2000 here, 9 there).
    return {{QStringLiteral("eqDb"), numbers({-18, -6, 0, 3, 9, 18})},
            {QStringLiteral("eqHz"), numbers({20, 120, 500, 2000, 8000, 21600})},
            {QStringLiteral("eqQ"), numbers({0.1, 0.5, 1, 2, 5, 10})},
            {QStringLiteral("kneeDb"), 24},
            {QStringLiteral("makeupGain"), 8},
            {QStringLiteral("deessHz"), 21600},
            {QStringLiteral("reverbSeconds"), 6},
            {QStringLiteral("preDelayMs"), 80},
            {QStringLiteral("gain"), 8},
            {QStringLiteral("releaseMs"), 2000},
            {QStringLiteral("gateThresholdDb"), -10},
            {QStringLiteral("attackMs"), 0.1},
            {QStringLiteral("limiterCeilingDb"), -12},
            {QStringLiteral("limiterReleaseMs"), 1000}};
}

// Refused: just outside the limits, or of the wrong type.
Rows valuesRefused()
{
    // In the arrays only the last element is wrong, so one bad band has to refuse all six. For
    // eqHz the first five are in range and 21601 is one above the accepted 21600.
    return {{QStringLiteral("gain"), 8.01},
            {QStringLiteral("releaseMs"), 9},
            {QStringLiteral("gateThresholdDb"), -9},
            {QStringLiteral("kneeDb"), 25},
            {QStringLiteral("makeupGain"), 0.09},
            {QStringLiteral("deessHz"), 21601},
            {QStringLiteral("reverbSeconds"), 6.1},
            {QStringLiteral("preDelayMs"), 81},
            {QStringLiteral("eqHz"), numbers({40, 120, 500, 2000, 8000, 21601})},
            {QStringLiteral("eqQ"), numbers({1, 1, 1, 1, 1, 0.09})},
            {QStringLiteral("eqDb"), QJsonArray{1, 2, 3, 4, 5, QStringLiteral("bad")}},
            {QStringLiteral("limiterCeilingDb"), 0},
            {QStringLiteral("limiterReleaseMs"), 9}};
}

// One valid value for every further voice and duck key.
QJsonObject completeChain()
{
    // The patch is flat, but the keys are stored in two places: those starting with "duck" on the
    // target itself, the others in its "voice" object. completeChainReadsBack tells them apart by
    // that prefix, so a new key has to follow it.
    return QJsonObject{
        {QStringLiteral("gateRatio"), 8}, {QStringLiteral("gateRangeDb"), 50}, {QStringLiteral("gateKneeDb"), 8},
        {QStringLiteral("gateAttackMs"), 2}, {QStringLiteral("gateHoldMs"), 80}, {QStringLiteral("gateReleaseMs"), 300},
        {QStringLiteral("gateHysteresisDb"), 4}, {QStringLiteral("gateSidechainHPHz"), 90}, {QStringLiteral("gateSidechainLPHz"), 15000},
        {QStringLiteral("compressorDetector"), 1}, {QStringLiteral("compressorRmsMs"), 20},
        {QStringLiteral("compressorSidechainHPHz"), 100}, {QStringLiteral("compressorMix"), 0.75},
        {QStringLiteral("eqType"), numbers({0, 1, 2, 3, 4, 5})},
        {QStringLiteral("eqSlope"), numbers({12, 12, 12, 24, 48, 12})},
        {QStringLiteral("eqBandEnabled"), QJsonArray{true, false, true, true, true, false}},
        {QStringLiteral("eqDynamic"), QJsonArray{true, false, true, false, false, false}},
        {QStringLiteral("eqThresholdDb"), numbers({-30, -30, -30, -30, -30, -30})},
        {QStringLiteral("eqRangeDb"), numbers({-4, 3, -6, -4, -4, -4})},
        {QStringLiteral("eqRatio"), numbers({4, 4, 4, 4, 4, 4})},
        {QStringLiteral("eqAttackMs"), numbers({8, 8, 8, 8, 8, 8})},
        {QStringLiteral("eqReleaseMs"), numbers({200, 200, 200, 200, 200, 200})},
        {QStringLiteral("deessMode"), 1}, {QStringLiteral("deessBandwidthOct"), 1.5}, {QStringLiteral("deessThresholdDb"), -24},
        {QStringLiteral("deessRangeDb"), 9}, {QStringLiteral("deessRatio"), 3}, {QStringLiteral("deessAttackMs"), 2},
        {QStringLiteral("deessReleaseMs"), 90}, {QStringLiteral("reverbRoomSize"), 0.7}, {QStringLiteral("reverbDiffusion"), 0.8},
        {QStringLiteral("reverbDampingHz"), 7000}, {QStringLiteral("reverbLowCutHz"), 180}, {QStringLiteral("reverbHighCutHz"), 10000},
        {QStringLiteral("reverbEarlyMix"), 0.4}, {QStringLiteral("reverbWidth"), 1.5}, {QStringLiteral("limiterTruePeak"), true},
        {QStringLiteral("limiterLookaheadMs"), 3}, {QStringLiteral("duckMusic"), false}, {QStringLiteral("duckSystem"), true},
        {QStringLiteral("duckHysteresisDb"), 6}, {QStringLiteral("duckSidechainHPHz"), 120}, {QStringLiteral("duckDetector"), 1}};
}

// Refused patches that must leave the panel scene alone.
std::vector<QJsonObject> patchesRefused()
{
    // Most of these differ from completeChain in a single respect: slope 20 where 12, 24 and 48
    // pass, six dynamic bands where two pass, the number 1 where a boolean is needed. The reverb
    // pair is refused for its combination, a low cut that is not below the high cut.
    return {{{QStringLiteral("gateRatio"), 0}},
            {{QStringLiteral("compressorDetector"), 2}},
            {{QStringLiteral("eqSlope"), numbers({12, 12, 12, 20, 12, 12})}},
            {{QStringLiteral("eqDynamic"), QJsonArray{true, true, true, true, true, true}}},
            {{QStringLiteral("eqBandEnabled"), QJsonArray{true, true, true, true, true, 1}}},
            {{QStringLiteral("deessMode"), 3}},
            {{QStringLiteral("reverbLowCutHz"), 1000}, {QStringLiteral("reverbHighCutHz"), 1000}},
            {{QStringLiteral("limiterLookaheadMs"), 6}},
            {{QStringLiteral("duckSystem"), 1}}};
}

// Sent 0.1 is kept as a 32-bit float and comes back as about 0.1000000015, so comparing with the
// sent double would fail. Rounding the expected value the same way allows an exact comparison.
QJsonValue asStoredFloat(const QJsonValue &sent)
{
    return QJsonValue(double(float(sent.toDouble())));
}

// The read-back of a stored value: a number as the 32-bit float of the sent one, an array of six.
bool readsBackAsFloat(const QJsonValue &read, const QJsonValue &sent)
{
    // The type is tested before the value, so a number returned as a string does not pass.
    if (!sent.isArray())
        return read.isDouble() && read == asStoredFloat(sent);
    const QJsonArray values = read.toArray();
    const QJsonArray expected = sent.toArray();
    // Both sizes are checked before the loop, which then indexes six bands on either side.
    if (!read.isArray() || values.size() != 6 || expected.size() != 6)
        return false;
    for (qsizetype band = 0; band < 6; ++band)
        if (!values.at(band).isDouble() || values.at(band) != asStoredFloat(expected.at(band)))
            return false;
    return true;
}

bool sameByValue(const QJsonValue &read, const QJsonValue &sent)
{
    // The tolerance absorbs rounding to a 32-bit float: 0.7 becomes about 0.69999999, some 1e-8
    // away. Booleans take the exact comparison below, so a stored 1 does not pass for true.
    if (sent.isDouble())
        return read.isDouble() && std::fabs(read.toDouble() - sent.toDouble()) <= 1e-5;
    if (!sent.isArray())
        return read == sent;
    const QJsonArray values = read.toArray();
    const QJsonArray expected = sent.toArray();
    if (!read.isArray() || values.size() != expected.size())
        return false;
    // Elements go through the same function, so numbers in arrays get the tolerance and booleans
    // do not.
    for (qsizetype k = 0; k < values.size(); ++k)
        if (!sameByValue(values.at(k), expected.at(k)))
            return false;
    return true;
}

// Holds references only, so the calls and the runtime must outlive it. The JSON helpers build a
// new object on each call, which is why a result kept from before an operation can be compared
// with one taken after it.
struct VoiceRun {
    const ContractCalls &calls;
    Runtime &runtime;

    bool accepted(const QString &op, const QJsonObject &args)
    {
        // Only a boolean true under "ok" counts; a reply without that key reads as refused. Checks
        // that expect a refusal therefore also compare the settings.
        return calls.dispatch(runtime, op, args).value(QStringLiteral("ok")) == QJsonValue(true);
    }
    bool patch(const QString &bus, const QJsonObject &values)
    {
        return accepted(QStringLiteral("voicePatch"), {{QStringLiteral("bus"), bus}, {QStringLiteral("values"), values}});
    }
    QJsonObject snapshot() { return runtime.buildStateSnapshot(); }
    QJsonObject monitorJson() { return mixSettingsJson(runtime.mixSettings().monitor); }
    QJsonObject liveJson() { return mixSettingsJson(runtime.mixSettings().live); }
};

// Sets each limit by its dotted path, such as monitor.voice.gain, and reads it from the state
// snapshot rather than from the settings. The values stay in place, so both targets sit at their
// limits when the preset is taken.
bool limitsReadBack(VoiceRun &run)
{
    for (const QString target : {QStringLiteral("monitor"), QStringLiteral("live")}) {
        for (const auto &[key, value] : limitsAccepted()) {
            if (!run.accepted(QStringLiteral("set"), {{QStringLiteral("path"), target + QStringLiteral(".voice.") + key},
                                                       {QStringLiteral("value"), value}}))
                return false;
            const QJsonValue read =
                run.snapshot().value(target).toObject().value(QStringLiteral("voice")).toObject().value(key);
            if (!readsBackAsFloat(read, value))
                return false;
        }
    }
    return true;
}

// Tries each bad value on two roads: the settings function directly for the monitor, and a
// complete preset with the one value swapped in for live. The runtime must already match `before`
// on entry, which the caller ensures by restoring the preset first.
bool refusalsChangeNothing(VoiceRun &run, const QJsonObject &preset, const QJsonObject &before)
{
    for (const auto &[key, value] : valuesRefused()) {
        // The direct call works on a copy, so even a value wrongly accepted here would not reach
        // the runtime and blur the preset check below.
        session::MixSettings copy = run.runtime.mixSettings();
        const QJsonObject unchanged = mixSettingsJson(copy.monitor);
        QString error;
        if (session::applyMonitorSettings(QStringLiteral("monitor.voice.") + key, value, copy, error)
            || mixSettingsJson(copy.monitor) != unchanged)
            return false;
        // Qt's JSON objects are values, so editing the extracted voice leaves the preset alone.
        // The change has to be put back level by level, voice into live and live into the refused
        // preset.
        QJsonObject live = preset.value(QStringLiteral("live")).toObject();
        QJsonObject voice = live.value(QStringLiteral("voice")).toObject();
        voice.insert(key, value);
        live.insert(QStringLiteral("voice"), voice);
        QJsonObject refused = preset;
        refused.insert(QStringLiteral("live"), live);
        if (run.accepted(QStringLiteral("preset"), refused))
            return false;
        const QJsonObject after = run.snapshot();
        if (after.value(QStringLiteral("monitor")) != before.value(QStringLiteral("monitor"))
            || after.value(QStringLiteral("live")) != before.value(QStringLiteral("live")))
            return false;
    }
    return true;
}

bool patchesAreAtomic(VoiceRun &run, QJsonObject &liveBefore)
{
    const QJsonObject monitorBefore = run.monitorJson();
    // Handed out to the caller because duckLimits compares with it too: live must stay the same
    // across both groups of monitor patches.
    liveBefore = run.liveJson();
    const bool micMuted = run.runtime.mixSettings().micMuted;
    const bool emergency = run.runtime.mixSettings().emergency;
    const QString monitor = QStringLiteral("monitor");
    // attackMs 12 is valid and ratio 21 is not. If values were applied one by one, attackMs would
    // move from the 0.1 left by the limits to 12 before the refusal, and the comparison would show
    // it.
    if (run.patch(monitor, {{QStringLiteral("attackMs"), 12}, {QStringLiteral("ratio"), 21}}) || run.monitorJson() != monitorBefore)
        return false;
    // A voice patch must not reach the microphone mute, and "return" is not a bus it accepts, even
    // with a ratio that the monitor takes below.
    if (run.patch(monitor, {{QStringLiteral("micMuted"), false}}) || run.patch(QStringLiteral("return"), {{QStringLiteral("ratio"), 2}}))
        return false;
    if (!run.patch(monitor, {{QStringLiteral("attackMs"), 12}, {QStringLiteral("ratio"), 2}, {QStringLiteral("duck"), false}}))
        return false;
    const session::MixSettings &settings = run.runtime.mixSettings();
    // 12 and 2 are exact as floats, so == is right here. The two latches are compared with their
    // values from before the refused micMuted patch.
    return settings.monitor.voice.attackMs == 12.0f && settings.monitor.voice.ratio == 2.0f && run.liveJson() == liveBefore
        && settings.micMuted == micMuted && settings.emergency == emergency;
}

bool duckLimits(VoiceRun &run, const QJsonObject &liveBefore)
{
    const QJsonObject before = run.monitorJson();
    const QString monitor = QStringLiteral("monitor");
    // One value per patch, so a refusal can be traced to its key: hold 2001 and release 19 are
    // refused, while hold 0 and release 600 are taken below.
    for (const QJsonObject &values : {QJsonObject{{QStringLiteral("duckThresholdDb"), 1}}, QJsonObject{{QStringLiteral("duckAttenuationDb"), -31}},
                                      QJsonObject{{QStringLiteral("duckAttackMs"), 0}}, QJsonObject{{QStringLiteral("duckHoldMs"), 2001}},
                                      QJsonObject{{QStringLiteral("duckReleaseMs"), 19}}})
        if (run.patch(monitor, values) || run.monitorJson() != before)
            return false;
    if (!run.patch(monitor, {{QStringLiteral("duckThresholdDb"), -24}, {QStringLiteral("duckAttenuationDb"), -18},
                             {QStringLiteral("duckAttackMs"), 5}, {QStringLiteral("duckHoldMs"), 0}, {QStringLiteral("duckReleaseMs"), 600}}))
        return false;
    return run.monitorJson().value(QStringLiteral("duckAttenuationDb")).toDouble() == -18.0 && run.liveJson() == liveBefore;
}

// Sends all keys in one patch, so it also shows that they are valid together. The monitor keeps
// the chain, and the copyVoice check later depends on its eqType row and duckSystem being set.
bool completeChainReadsBack(VoiceRun &run)
{
    const QJsonObject chain = completeChain();
    if (!run.patch(QStringLiteral("monitor"), chain))
        return false;
    const QJsonObject stored = run.monitorJson();
    for (auto it = chain.begin(); it != chain.end(); ++it) {
        const QJsonValue read = it.key().startsWith(QLatin1String("duck"))
            ? stored.value(it.key())
            : stored.value(QStringLiteral("voice")).toObject().value(it.key());
        if (!sameByValue(read, it.value()))
            return false;
    }
    return true;
}

// Compares the whole scene document after each refusal, so a side effect outside the monitor
// target would show as well.
bool sceneUntouched(VoiceRun &run, const QJsonObject &liveTarget)
{
    const QJsonObject scene = run.runtime.panelSceneJson();
    for (const QJsonObject &values : patchesRefused())
        if (run.patch(QStringLiteral("monitor"), values) || run.runtime.panelSceneJson() != scene)
            return false;
    QJsonObject monitor = run.monitorJson();
    QJsonObject voice = monitor.value(QStringLiteral("voice")).toObject();
    // One missing key is enough to refuse a preset. Monitor is otherwise as stored and live is
    // complete, so the refusal comes from gateRatio alone.
    voice.remove(QStringLiteral("gateRatio"));
    monitor.insert(QStringLiteral("voice"), voice);
    if (run.accepted(QStringLiteral("preset"),
                     {{QStringLiteral("version"), 4}, {QStringLiteral("monitor"), monitor}, {QStringLiteral("live"), liveTarget}})
        || run.runtime.panelSceneJson() != scene)
        return false;
    // The audition mode cannot start under the mute lock, nor enter the scene.
    return !run.accepted(QStringLiteral("set"), {{QStringLiteral("path"), QStringLiteral("sidechainAudition")}, {QStringLiteral("value"), 1}})
        && !run.runtime.panelSceneJson().contains(QStringLiteral("sidechainAudition"));
}

bool voicePanelHolds(VoiceRun &run)
{
    const QJsonObject idle = run.snapshot().value(QStringLiteral("liveOutputStatus")).toObject();
    // The default of -1 keeps a missing counter from passing as the expected 0.
    if (idle.value(QStringLiteral("connected")) != QJsonValue(false) || idle.value(QStringLiteral("processedUs")).toDouble(-1) != 0.0
        || idle.value(QStringLiteral("submittedFrames")).toDouble(-1) != 0.0)
        return false;
    if (!limitsReadBack(run))
        return false;
    const QJsonObject before = run.snapshot();
    const QJsonObject preset{{QStringLiteral("version"), 4},
                             {QStringLiteral("monitor"), before.value(QStringLiteral("monitor"))},
                             {QStringLiteral("live"), before.value(QStringLiteral("live"))}};
    // The "chat" scene comes between taking the preset and applying it, so that the preset has
    // something to restore. The comparison that follows covers both targets in full.
    if (!run.accepted(QStringLiteral("scene"), {{QStringLiteral("name"), QStringLiteral("chat")}})
        || !run.accepted(QStringLiteral("preset"), preset))
        return false;
    const QJsonObject restored = run.snapshot();
    if (restored.value(QStringLiteral("monitor")) != before.value(QStringLiteral("monitor"))
        || restored.value(QStringLiteral("live")) != before.value(QStringLiteral("live")))
        return false;
    QJsonObject liveBefore;
    // The order matters: the refusals need the restored state, patchesAreAtomic fills liveBefore
    // for duckLimits, and the complete chain comes last because it overwrites the monitor. A
    // failure stops the steps after it.
    if (!refusalsChangeNothing(run, preset, before) || !patchesAreAtomic(run, liveBefore) || !duckLimits(run, liveBefore)
        || !completeChainReadsBack(run))
        return false;
    if (!run.accepted(QStringLiteral("copyVoice"), {{QStringLiteral("from"), QStringLiteral("monitor")}, {QStringLiteral("to"), QStringLiteral("live")}}))
        return false;
    const session::MixSettings &settings = run.runtime.mixSettings();
    // eqType lies in the voice settings and duckSystem beside them, so the two together show that
    // the copy takes the duck settings along.
    if (settings.live.voice.eqType != settings.monitor.voice.eqType || !run.liveJson().value(QStringLiteral("duckSystem")).toBool())
        return false;
    return sceneUntouched(run, run.liveJson());
}

} // namespace

bool runVoicePanelContract(const ContractCalls &calls)
{
    std::unique_ptr<Runtime> runtime = calls.makeRuntime();
    VoiceRun run{calls, *runtime};
    // The result is taken before the runtime goes, since run refers to it and must not be used
    // after the reset.
    const bool held = voicePanelHolds(run);
    runtime.reset();
    return held;
}

} // namespace contracts

bool runVoicePanelContract()
{
    return contracts::runVoicePanelContract(contracts::ContractCalls::engineOwn());
}

} // namespace zolv::engine
