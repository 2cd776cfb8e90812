#pragma once

#include "core/session/settings/mix_settings.h"

#include <QJsonObject>
#include <QString>

// Builders of the records of a session document (schema 5) with their defaults, and the
// Mix-minus test shared by validation and editing. None fails; any thread.

namespace zolv::session {

// {"id", "name", "kind": "device", "identity": "", "microphone": false}
QJsonObject makeSourceRecord(const QString &id, const QString &name);

// {"id", "name", "icon": "input", "sourceIds": [], "gainDb": 0, "muted": false, "effects": []}
QJsonObject makeChannelRecord(const QString &id, const QString &name);

// {"id", "channelId": "", "mixId": "", "enabled": true, "gainDb": 0, "muted": false, "effects": []};
// the caller names the channel and the mix.
QJsonObject makeSendRecord(const QString &id);

// A mix with unity level, the default protection and the default duck: off, triggered by
// "channel-mic", lowering music but not system sound.
QJsonObject makeMixRecord(const QString &id, const QString &name);

// {"enabled": true, "ceilingDb": -1, "releaseMs": 80, "truePeak": true, "lookaheadMs": 2}
QJsonObject defaultMixProtection();

// The duck timing and detector members of a new mix, "mode" 0 and "onlyVoice" false.
QJsonObject defaultDuckTuning();

// The twelve-member duck record of a mix target's settings (no "mode", no "onlyVoice"),
// triggered by "channel-mic"; numbers are the target's floats widened to double.
QJsonObject duckFromMixSettings(const MixTargetSettings &target);

// The first of the channel's "sourceIds", in the channel's order, that the mix's
// "excludedSourceIds" lists; empty when none (also when either list is missing). A send from
// that channel into that mix would break Mix-minus.
QString firstExcludedSource(const QJsonObject &channel, const QJsonObject &mix);

} // namespace zolv::session
