#pragma once

#include <QJsonObject>
#include <QLatin1StringView>
#include <QString>

// Predicates over single inventory entries: whether the engine may route an entry at all,
// what kind of voice input an input is, and whether an output is a speaker. Pure functions;
// any thread.

namespace zolv::engine {

// Ranks inputs wherever they compete: a higher value wins.
enum class InputClass { None = 0, LineLevel = 1, Microphone = 2 };

// The minimum channel counts the engine needs of an input and of an output.
inline constexpr int kMinimumInputChannels = 1;
inline constexpr int kMinimumOutputChannels = 2;
inline constexpr int kMaximumEndpointChannels = 32;

// A routable endpoint: a non-empty id, a confirmed engine format with minimumChannels to 32
// channels, a connected jack when the jack is known, and neither virtual, linked to a recording
// endpoint, nor blocked. Virtual endpoints are chosen by the live choice instead.
bool isEngineUsableEndpoint(const QJsonObject &entry, int minimumChannels);

// A known platform role always beats the name; names are read only for role-less inputs.
// Software-enumerated inputs (and those whose enumeration is unknown) and loopback inputs are
// never voice inputs.
InputClass classifyInput(const QJsonObject &input);

bool isSpeakerOutput(const QJsonObject &output);

// "roleKnown" is true and "deviceRole" equals role exactly.
bool hasKnownRole(const QJsonObject &entry, QLatin1StringView role);

} // namespace zolv::engine
