#pragma once

#include <QJsonObject>
#include <QString>

// Which capture input the engine binds by itself when it has to: at the first start, for an
// "initialize" or "replace" request that leaves the choice to it, and for a saved input whose
// device is gone. Never guesses between equals. Pure; any thread.

namespace zolv::engine {

// preferInterface asks for the USB interface step first. Empty when no input qualifies.
QString chooseAutomaticInput(const QJsonObject &inventory, bool preferInterface);

// A name that reads as a microphone for the first-match step (broader than nameSuggestsRole:
// "USB" with "Audio" counts, a headset does not).
bool isMicrophoneLikeName(const QString &name);

// A desktop mixer interface or a line input by name.
bool isInterfaceOrLineName(const QString &name);

} // namespace zolv::engine
