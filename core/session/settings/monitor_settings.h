#pragma once

#include "core/session/settings/mix_settings.h"

#include <QJsonValue>
#include <QString>

// Checked edits of the live mix settings by settings path: a global member by its bare name
// ("micMuted"), a target member as target.member ("monitor.duckThresholdDb") and a voice-chain
// member as target.voice.member ("live.voice.thresholdDb"). Callers edit a copy and publish it
// whole; plain functions, any thread.

namespace zolv::session {

// Stores value at path. A refusal returns false with the error text replaced and the record
// unchanged; success leaves the error text alone.
bool applyMonitorSettings(const QString &path, const QJsonValue &value, MixSettings &settings,
                          QString &error);

// A finite JSON number within [low, high] is stored; otherwise "数值超出范围：<path>".
bool readBoundedSetting(const QJsonValue &value, float &target, double low, double high, QString &error,
                        const QString &path);

// A JSON boolean is stored; otherwise "需要布尔值：<path>".
bool readBoolSetting(const QJsonValue &value, bool &target, QString &error, const QString &path);

} // namespace zolv::session
