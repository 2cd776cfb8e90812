#pragma once

#include <QAudioDevice>
#include <QJsonObject>
#include <QList>
#include <QString>

// The input probe: a diagnostic that captures one input through Qt Multimedia for two seconds,
// meters what arrives at 48000 Hz stereo and reports it. It opens no output and records nothing.
//
// Thread use: a thread with a QCoreApplication; blocks that thread in a local event loop.

namespace zolv::engine {

// The first device whose id bytes, in standard Base64 read as Latin-1, equal id exactly, or whose
// sound-server endpoint id ("pulse:source:" or "pulse:sink:" and Qt's id) does; a null device when
// none does.
QAudioDevice findAudioDeviceByBase64Id(const QList<QAudioDevice> &devices, const QString &id);

// {"ok", "inputId", "outputOpened", "recorded"[, "error"][, "name", "format"][, the meter keys]}.
// deviceId is an inventory "id". The regression fixture lists no input, so nothing is opened there.
QJsonObject probeInput(const QString &deviceId);

} // namespace zolv::engine
