#pragma once

#include "core/session/settings/voice_chain_settings.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <array>
#include <cstdint>

// The JSON form of a voice chain (a flat object of 65 members named like the record's members)
// and the checked edit of one member. Plain functions over caller-owned values; any thread.

namespace zolv::session {

// The 65 members of the record; floats are written widened to double, band members as arrays
// of six, band 0 first. Writes the record as it stands, without checks.
QJsonObject voiceChainParameters(const VoiceChainSettings &settings);

// Checks value against the member named key and stores it. Refuses "未知处理参数：<key>" or
// "参数类型或范围无效：<key>" and then leaves the record unchanged; on success the error text is
// left alone. The key is the member name alone, never a longer path.
bool applyProcessingPatch(VoiceChainSettings &settings, const QString &key, const QJsonValue &value,
                          QString &error);

// Decodes the whole JSON form: each member checked as applyProcessingPatch checks it, in the
// order the object keeps its names (ascending). complete is false, and nothing is read, when the
// object does not hold exactly the 65 members; otherwise a member that fails refuses as
// applyProcessingPatch does, leaving the record partly written.
bool readVoiceChainObject(const QJsonObject &object, VoiceChainSettings &settings, bool &complete, QString &error);

// Strict member readers: a finite JSON number within [low, high] (and, with wholeOnly, equal to
// its floor) is stored; anything else leaves the target untouched and returns false.
bool readBoundedFloat(const QJsonValue &value, float &target, double low, double high, bool wholeOnly);
bool readBoundedInt(const QJsonValue &value, std::int32_t &target, double low, double high,
                    bool wholeOnly);

// Band readers: a JSON array of exactly six elements that all pass; with slopesOnly each must
// also be 12, 24, 36 or 48. The six values are written together, or none.
bool readFloatBands(const QJsonValue &value, std::array<float, kEqualizerBandCount> &bands, double low,
                    double high, bool wholeOnly, bool slopesOnly);
bool readIntBands(const QJsonValue &value, std::array<std::int32_t, kEqualizerBandCount> &bands,
                  double low, double high, bool wholeOnly, bool slopesOnly);
bool readBoolBands(const QJsonValue &value, std::array<bool, kEqualizerBandCount> &bands);

} // namespace zolv::session
