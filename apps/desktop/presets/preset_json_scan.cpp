/*
 * Walks JSON text by mutual recursion: scanJsonValue looks at the first character and passes
 * objects and arrays to scanObject and scanArray, which call it back one level deeper for what
 * they hold. They share one cursor that only moves forward and refers to text owned by the caller,
 * which must outlive it. The scan relies on the parser having accepted the text and does not
 * validate the syntax itself; the first false ends the whole pass.
 */
#include "apps/desktop/presets/preset_json_scan.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QString>

namespace zolv::desktop {

namespace {

bool atEnd(const JsonScanCursor &cursor)
{
    return cursor.position >= cursor.text.size();
}

// Moves from an opening quote past its closing quote; a backslash skips the character after it.
void skipString(JsonScanCursor &cursor)
{
    ++cursor.position;
    while (!atEnd(cursor)) {
        const char c = cursor.text.at(cursor.position++);
        if (c == '\\')
            ++cursor.position;
        else if (c == '"')
            return;
    }
}

// The member name as the parser reads it: the quoted token parsed as a one-element array.
QString decodedName(const QByteArray &token)
{
    const QJsonDocument document = QJsonDocument::fromJson('[' + token + ']');
    return document.array().at(0).toString();
}

bool scanObject(JsonScanCursor &cursor, int depth)
{
    // Belongs to this object alone, so nested or neighbouring objects may reuse a name.
    QSet<QString> names;
    skipJsonWhitespace(cursor);
    if (!atEnd(cursor) && cursor.text.at(cursor.position) == '}') {
        ++cursor.position;
        return true;
    }
    for (;;) {
        skipJsonWhitespace(cursor);
        const qsizetype nameStart = cursor.position;
        skipString(cursor);
        const QString name = decodedName(cursor.text.mid(nameStart, cursor.position - nameStart));
        if (names.contains(name))
            return false;
        names.insert(name);
        skipJsonWhitespace(cursor);
        ++cursor.position; // the colon
        if (!scanJsonValue(cursor, depth + 1))
            return false;
        skipJsonWhitespace(cursor);
        if (atEnd(cursor))
            return false;
        // Steps past either the closing brace or the comma; after a comma the loop reads the next
        // name.
        if (cursor.text.at(cursor.position++) == '}')
            return true;
    }
}

bool scanArray(JsonScanCursor &cursor, int depth)
{
    skipJsonWhitespace(cursor);
    if (!atEnd(cursor) && cursor.text.at(cursor.position) == ']') {
        ++cursor.position;
        return true;
    }
    for (;;) {
        if (!scanJsonValue(cursor, depth + 1))
            return false;
        skipJsonWhitespace(cursor);
        if (atEnd(cursor))
            return false;
        if (cursor.text.at(cursor.position++) == ']')
            return true;
    }
}

} // namespace

void skipJsonWhitespace(JsonScanCursor &cursor)
{
    while (!atEnd(cursor)) {
        const char c = cursor.text.at(cursor.position);
        if (c != ' ' && c != '\r' && c != '\n' && c != '\t')
            return;
        ++cursor.position;
    }
}

bool scanJsonValue(JsonScanCursor &cursor, int depth)
{
    // Depth 128 passes and 129 is refused, so 129 nested arrays are accepted if the innermost is
    // empty. This also bounds the recursion.
    if (depth > kMaxPresetJsonDepth)
        return false;
    skipJsonWhitespace(cursor);
    if (atEnd(cursor))
        return false;
    const char c = cursor.text.at(cursor.position);
    if (c == '"') {
        skipString(cursor);
        return true;
    }
    if (c == '[') {
        ++cursor.position;
        return scanArray(cursor, depth);
    }
    if (c == '{') {
        ++cursor.position;
        return scanObject(cursor, depth);
    }
    // A number or literal runs to the next delimiter, or to the end at the top level. Whitespace
    // behind it is taken along, as in "12 ]", which stops at the bracket.
    while (!atEnd(cursor)) {
        const char next = cursor.text.at(cursor.position);
        if (next == ',' || next == ']' || next == '}')
            break;
        ++cursor.position;
    }
    return true;
}

} // namespace zolv::desktop
