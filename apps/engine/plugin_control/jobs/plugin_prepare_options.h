#pragma once

#include "plugins/isolation/prepare_options.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>

namespace zolv::engine {

// The fixed format a prepared plug-in runs at.
inline constexpr quint32 kPreparedSampleRate = 48000;
inline constexpr quint32 kPreparedMaxBurstFrames = 256;
inline constexpr quint32 kPreparedQuantumFrames = 64;
inline constexpr quint32 kPreparedControlTimeoutMs = 15000;

// What a "prepare" job asks of its isolated plug-in: the effect's "modulePath" and "classId", the
// restored state bytes, one initial parameter per member of "values" in key order (the key as a
// decimal 32-bit id, else 0; the value when it is a number, else 0), a sidechain when
// "sidechainChannelId" is a non-empty text, and the job's cancel and the run's fault flags. Pure.
plugins::PrepareOptions pluginPrepareOptions(const QJsonObject &parameters, const QString &workerPath,
                                             const QByteArray &state, const std::uint8_t *cancelFlag,
                                             std::shared_ptr<std::uint8_t> faultFlag);

} // namespace zolv::engine
