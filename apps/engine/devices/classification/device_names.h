#pragma once

#include <QString>
#include <QStringList>

// Name rules for devices whose platform role is unknown. The tables are ordered and each entry
// carries its own case rule; they are kept in device_names.cpp so that one place says which
// names mean what. Pure functions; any thread.

namespace zolv::engine {

// Model tokens of desktop mixer interfaces. Their inputs are line-level mixes, never a bare
// microphone, and their outputs are no speakers. Matched case-sensitively; the one list every
// name rule reads.
const QStringList &desktopMixerModelTokens();
bool containsDesktopMixerModelToken(const QString &name);
// Tokens of the desktop mixer interface whose microphone input is one channel: a stereo binding on it
// saved by an earlier version is folded to its first channel once.
const QStringList &desktopMixerMonoMicrophoneTokens();

// Capture devices that record what the system plays (driver labels of "what you hear" inputs).
// Such inputs would feed the mix back into itself.
bool isLoopbackDeviceName(const QString &name);

// Whether the name reads as a device of the role "microphone" or "headphones"; any other role
// word gives false. A headset is both.
bool nameSuggestsRole(const QString &name, const QString &role);

// "Line In 2", "Line-In", "Input 1/2 (...)": the part before "(", hyphens as spaces, starts with a
// line name followed by nothing or a digit (ASCII or any Unicode decimal digit).
bool isLineLevelInputName(const QString &name);

// The same for outputs: lower-cased, hyphens kept ("line out 1/2", "speakers", ...).
bool isLineOutputName(const QString &name);

// Whether text begins with a decimal digit: '0'-'9' or any character of category Nd, including
// those outside the Basic Multilingual Plane.
bool startsWithDecimalDigit(const QString &text);

} // namespace zolv::engine
