/*
 * Gives the readers and writers of session documents and operation requests one spelling for each
 * shared string. The constants are QString objects rather than compile-time values, so another
 * static initialiser may use one only if this header is included ahead of it.
 */
#pragma once

#include <QString>

// Keys, fixed ids and texts of the session document that several of its readers and writers share.
namespace zolv::session {

// Collections and their members
inline const QString kSourcesKey = QStringLiteral("sources");
inline const QString kChannelsKey = QStringLiteral("channels");
inline const QString kSendsKey = QStringLiteral("sends");
inline const QString kMixesKey = QStringLiteral("mixes");
inline const QString kEffectsKey = QStringLiteral("effects");
inline const QString kIdKey = QStringLiteral("id");
inline const QString kNameKey = QStringLiteral("name");
inline const QString kIconKey = QStringLiteral("icon");
inline const QString kTypeKey = QStringLiteral("type");
// A level in decibels, not a linear factor: the default document stores a linear 0.5 as about
// -6.02.
inline const QString kGainKey = QStringLiteral("gainDb");
inline const QString kMutedKey = QStringLiteral("muted");
inline const QString kEnabledKey = QStringLiteral("enabled");
inline const QString kModeKey = QStringLiteral("mode");
inline const QString kVoiceKey = QStringLiteral("voice");
inline const QString kDuckKey = QStringLiteral("duck");
inline const QString kTriggerKey = QStringLiteral("triggerChannelId");
inline const QString kSourceIdsKey = QStringLiteral("sourceIds");
inline const QString kExcludedKey = QStringLiteral("excludedSourceIds");
inline const QString kParametersKey = QStringLiteral("parameters");
inline const QString kLockedKey = QStringLiteral("lockedParameterIds");
inline const QString kOwnershipKey = QStringLiteral("eqOwnership");
// A member of the "eqOwnership" object, not of the effect itself. True lets the chain upkeep
// switch the equaliser on again once no enabled matcher is left.
inline const QString kPausedKey = QStringLiteral("pausedByMatcher");

// Operations
inline const QString kItemKey = QStringLiteral("item");
inline const QString kPatchKey = QStringLiteral("patch");
inline const QString kIndexKey = QStringLiteral("index");
inline const QString kAddAction = QStringLiteral("add");
inline const QString kUpdateAction = QStringLiteral("update");
inline const QString kRemoveAction = QStringLiteral("remove");
inline const QString kMoveAction = QStringLiteral("move");
// Object kinds are singular while the collection keys above are plural; collectionForObject leads
// from one to the other.
inline const QString kSourceObject = QStringLiteral("source");
inline const QString kChannelObject = QStringLiteral("channel");

// Fixed ids and types
inline const QString kSystemSourceId = QStringLiteral("source-system");
inline const QString kMicrophoneChannelId = QStringLiteral("channel-mic");
inline const QString kMonitorMixId = QStringLiteral("mix-monitor");
inline const QString kCaptureMixId = QStringLiteral("mix-capture");
inline const QString kFreeEqualizerType = QStringLiteral("free.equalizer8");
inline const QString kLspEqualizerType = QStringLiteral("oss.equalizer");
// Adding an effect of this type is refused, and the add operation needs the name to give that
// refusal its own message.
inline const QString kPitchType = QStringLiteral("pitch");
inline const QString kSmartTuningOrigin = QStringLiteral("smartTuning");

// Messages
inline const QString kDocumentSizeMessage = QStringLiteral("配置超过 1 MiB 上限");

} // namespace zolv::session
