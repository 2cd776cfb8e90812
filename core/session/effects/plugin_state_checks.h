#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>

// Checks of a hosted plug-in's saved state as the session document keeps it: inline as a JSON
// string of two Base64 streams, or as a reference record into the per-user plug-in state store.
// Shared by the engine and the desktop program. Each check first makes a non-null error text a
// null text, then returns true, or false with the text of the first rule that fails. Pure
// functions; any thread.

namespace zolv::session {

// A plug-in class id: 32 hexadecimal digits (upper case where a state reference names it).
inline constexpr qsizetype kPluginClassIdLength = 32;

// An inline state and each of its streams stays within 512 KiB.
inline constexpr qsizetype kInlinePluginStateLimit = 524288;
// Decoded bytes of one inline stream: 3 x (512 KiB - 32) / 4.
inline constexpr qsizetype kInlinePluginStreamDecodedLimit = 393192;
// Largest stored state payload: two maximal stream texts plus the 32 characters of the object.
inline constexpr std::int64_t kPluginStatePayloadLimit = 44739280;

// Strict Base64 (standard alphabet, closing pads, no line breaks) that decodes to at most
// decodedLimit bytes and encodes back to exactly the same text. Also the check of the store's
// state payload streams.
bool isCanonicalBase64(const QString &text, qsizetype decodedLimit);

// The inline form: empty, or at most 512 KiB (UTF-16 units and UTF-8 bytes) of a JSON object
// whose streams pass checkPluginStateStreams.
bool checkPluginStateSize(const QString &text, QString &error);

// The streams of an inline state: exactly "component" and "controller", each a string of at
// most 512 KiB in canonical Base64 decoding to at most 393192 bytes, together at most 512 KiB
// of compact JSON.
bool checkPluginStateStreams(const QJsonObject &state, QString &error);

// The six-member reference record (byteLength, classId, kind, purpose, sha256, version).
bool checkPluginStateReference(const QJsonObject &reference, QString &error);

} // namespace zolv::session
