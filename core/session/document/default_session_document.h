#pragma once

#include <QJsonObject>

namespace zolv::session {

// The default session document (schema 5): the sources and channels "mic", "music", "system"
// and "effects", the mixes "mix-monitor", "mix-capture" and "mix-live", and one send from each
// channel into the monitor and the live mix, the microphone sends carrying a default "voice"
// effect. Levels follow the engine's initial mix target settings (taken as 32-bit floats before
// they become dB). Never fails; any thread.
QJsonObject buildDefaultSessionDocument();

// The same document; the name the rest of the system starts its documents from.
QJsonObject defaultSessionDocument();

} // namespace zolv::session
