#pragma once

#include <QByteArray>

// A structural pass over JSON text that the JSON parser has already accepted: it refuses an object
// that names a member twice (escapes decoded, so "\u0066ormat" is "format") and values nested more
// than 128 levels below the top. Pure functions; any thread.

namespace zolv::desktop {

inline constexpr int kMaxPresetJsonDepth = 128;

struct JsonScanCursor
{
    const QByteArray &text;
    qsizetype position = 0;
};

// Moves past spaces, carriage returns, line feeds and tabs.
void skipJsonWhitespace(JsonScanCursor &cursor);

// Scans one value at the given depth (the top-level value has depth 0) and leaves the cursor
// behind it; false on a repeated member name or a value deeper than kMaxPresetJsonDepth.
bool scanJsonValue(JsonScanCursor &cursor, int depth);

} // namespace zolv::desktop
