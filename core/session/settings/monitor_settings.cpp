/*
 * Resolves a settings path to one field of the mix settings, checks the JSON value and stores it.
 * The whole path is first tried as a global name; if it is none, it is split at the dots, the
 * first piece picks the monitor or live target, and the rest names a target member or, after
 * "voice", a voice-chain member. In these steps the check comes before the store, so a refused
 * value leaves the field as it was.
 */
#include "core/session/settings/monitor_settings.h"

#include "core/session/common/field_checks.h"
#include "core/session/settings/mix_target_members.h"
#include "core/session/settings/voice_chain_parameters.h"

#include <QStringList>

namespace zolv::session {

namespace {

const QString kNoiseGateSwitchMessage = QStringLiteral("底噪保护需要开关值");
const QString kNoiseGateThresholdMessage = QStringLiteral("底噪阈值需在 -80 至 -20 dB 之间");
const QString kSwitchMessage = QStringLiteral("需要布尔值");
const QString kAuditionMessage = QStringLiteral("旁链监听模式应为 0 至 6 的整数");
const QString kAuditionLockedMessage = QStringLiteral("静音锁定期间不能开启旁链监听");
const QString kOutOfRangeMessage = QStringLiteral("数值超出范围：");
const QString kPathSwitchMessage = QStringLiteral("需要布尔值：");
const QString kDuckDetectorMessage = QStringLiteral("闪避检测器应为峰值 0 或 RMS 1");
const QString kUnknownPathMessage = QStringLiteral("未知参数：");

constexpr double kNoiseGateThresholdLowDb = -80.0;
constexpr double kNoiseGateThresholdHighDb = -20.0;

// Three results are needed because a refused global must end the edit at once. Treated as not
// found, it would go on to the path lookup and its own message would be replaced by the
// unknown-path one.
enum class GlobalOutcome { NotGlobal, Accepted, Refused };

bool storeSwitch(const QJsonValue &value, bool &target, QString &error, const QString &message)
{
    if (!checkBoolField(value, nullptr)) {
        return refuse(error, message);
    }
    target = value.toBool();
    return true;
}

GlobalOutcome applyGlobalSetting(const QString &path, const QJsonValue &value, MixSettings &settings,
                                 QString &error)
{
    const auto outcome = [](bool accepted) {
        return accepted ? GlobalOutcome::Accepted : GlobalOutcome::Refused;
    };
    if (path == QLatin1String("microphoneNoiseGate")) {
        return outcome(storeSwitch(value, settings.microphoneNoiseGate, error, kNoiseGateSwitchMessage));
    }
    if (path == QLatin1String("microphoneNoiseGateThresholdDb")) {
        if (!checkNumberField(value, kNoiseGateThresholdLowDb, kNoiseGateThresholdHighDb, nullptr)) {
            return outcome(refuse(error, kNoiseGateThresholdMessage));
        }
        settings.microphoneNoiseGateThresholdDb = static_cast<float>(value.toDouble());
        return GlobalOutcome::Accepted;
    }
    if (path == QLatin1String("outputMuted")) {
        return outcome(storeSwitch(value, settings.outputMuted, error, kSwitchMessage));
    }
    // This is the global microphone switch; "monitor.micMuted" does not match here and reaches the
    // target's own field. Unmuting does not bring an ended audition back.
    if (path == QLatin1String("micMuted")) {
        if (!storeSwitch(value, settings.micMuted, error, kSwitchMessage)) {
            return GlobalOutcome::Refused;
        }
        // A muted microphone ends any detector audition.
        if (settings.micMuted) {
            settings.sidechainAudition = SidechainAuditionOff;
        }
        return GlobalOutcome::Accepted;
    }
    if (path == QLatin1String("previewLive")) {
        return outcome(storeSwitch(value, settings.previewLive, error, kSwitchMessage));
    }
    if (path == QLatin1String("sidechainAudition")) {
        if (!checkNumberField(value, SidechainAuditionOff, SidechainAuditionLiveDeesser, nullptr, true)) {
            return outcome(refuse(error, kAuditionMessage));
        }
        const auto code = static_cast<std::int32_t>(value.toDouble());
        // Code 0 is accepted even while locked, so an audition can be ended at any time. Code 3
        // needs both the microphone mute and the emergency latch to be clear; in a default record
        // both are set, so it is refused.
        if (code != SidechainAuditionOff && (settings.micMuted || settings.emergency)) {
            return outcome(refuse(error, kAuditionLockedMessage));
        }
        settings.sidechainAudition = code;
        return GlobalOutcome::Accepted;
    }
    return GlobalOutcome::NotGlobal;
}

bool applyTargetMember(MixTargetSettings &target, const QString &member, const QString &path,
                       const QJsonValue &value, QString &error)
{
    for (const TargetLevelMember &level : kTargetLevelMembers) {
        if (member == QLatin1String(level.name)) {
            return readBoundedSetting(value, target.*level.member, level.low, level.high, error, path);
        }
    }
    for (const TargetSwitchMember &toggle : kTargetSwitchMembers) {
        if (member == QLatin1String(toggle.name)) {
            return readBoolSetting(value, target.*toggle.member, error, path);
        }
    }
    if (member == QLatin1String("duck")) {
        // Ducking is switched on by other means; through a settings path it can only go off.
        bool ignored = false;
        // The value is only checked for its type: true and false both succeed and both clear the
        // whole duck byte.
        if (!readBoolSetting(value, ignored, error, path)) {
            return false;
        }
        target.duck = 0;
        return true;
    }
    if (member == QLatin1String("duckDetector")) {
        // The range is tested before the cast, since converting a double that does not fit the
        // integer type is undefined.
        if (!checkNumberField(value, 0.0, 1.0, nullptr, true)) {
            return refuse(error, kDuckDetectorMessage);
        }
        target.duckDetector = static_cast<std::int32_t>(value.toDouble());
        return true;
    }
    // The full path goes into the message, while the lookups above compare the member name alone.
    return refuse(error, kUnknownPathMessage + path);
}

} // namespace

bool readBoundedSetting(const QJsonValue &value, float &target, double low, double high, QString &error,
                        const QString &path)
{
    if (!checkNumberField(value, low, high, nullptr)) {
        return refuse(error, kOutOfRangeMessage + path);
    }
    // The range was checked in double precision. A value right at a limit narrows to the same
    // float that the normalisation gets from that limit, so the later clamp leaves it unchanged.
    target = static_cast<float>(value.toDouble());
    return true;
}

bool readBoolSetting(const QJsonValue &value, bool &target, QString &error, const QString &path)
{
    return storeSwitch(value, target, error, kPathSwitchMessage + path);
}

bool applyMonitorSettings(const QString &path, const QJsonValue &value, MixSettings &settings,
                          QString &error)
{
    // Globals are matched against the whole path, so this has to run before the split.
    switch (applyGlobalSetting(path, value, settings, error)) {
    case GlobalOutcome::Accepted:
        return true;
    case GlobalOutcome::Refused:
        return false;
    case GlobalOutcome::NotGlobal:
        break;
    }

    // Empty pieces are kept so that a malformed path fails: "monitor..mic" gives three pieces and
    // is refused, whereas dropping the empty one would turn it into "monitor.mic".
    const QStringList pieces = path.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    MixTargetSettings *target = nullptr;
    // A bare "monitor" has one piece, leaves the target null and is refused as unknown.
    if (pieces.size() >= 2) {
        if (pieces.at(0) == QLatin1String("monitor")) {
            target = &settings.monitor;
        } else if (pieces.at(0) == QLatin1String("live")) {
            target = &settings.live;
        }
    }
    if (target == nullptr) {
        return refuse(error, kUnknownPathMessage + path);
    }
    if (pieces.size() == 2) {
        return applyTargetMember(*target, pieces.at(1), path, value, error);
    }
    if (pieces.size() == 3 && pieces.at(1) == QLatin1String("voice")) {
        // Voice-chain messages name the member alone.
        return applyProcessingPatch(target->voice, pieces.at(2), value, error);
    }
    // Reached by paths such as "live.other.gain" or "live.voice.gain.x".
    return refuse(error, kUnknownPathMessage + path);
}

} // namespace zolv::session
