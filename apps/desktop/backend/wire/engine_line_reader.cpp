/*
 * Parses a line into a JSON object while reusing the values of state members whose bytes have not
 * changed. splitObject() cuts the line, and then its "state" object, into key and byte slices.
 * read() parses only the slices that differ from m_lastState and rebuilds the object from old and
 * new values. Whatever the splitter or a member's parse rejects goes to readWhole(), so the JSON
 * parser has the last word on odd or broken lines.
 */
#include "apps/desktop/backend/wire/engine_line_reader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>

#include <algorithm>

namespace zolv::desktop {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

qsizetype skipSpace(QByteArrayView text, qsizetype at)
{
    while (at < text.size() && isSpace(text.at(at)))
        ++at;
    return at;
}

// The end of the string whose opening quote is at `at` (one past its closing quote), or -1.
qsizetype stringEnd(QByteArrayView text, qsizetype at)
{
    for (qsizetype i = at + 1; i < text.size(); ++i) {
        const char c = text.at(i);
        // Skips the escaped character, so an escaped quote does not end the string: for "a\"b"
        // starting at 0 the result is 6.
        if (c == '\\')
            ++i;
        else if (c == '"')
            return i + 1;
    }
    return -1;
}

// The end of the value that starts at `at`, or -1. Only its extent is found here: what is inside
// is checked by the parser.
qsizetype valueEnd(QByteArrayView text, qsizetype at)
{
    if (at >= text.size())
        return -1;
    const char first = text.at(at);
    if (first == '"')
        return stringEnd(text, at);
    if (first == '{' || first == '[') {
        // Both bracket kinds share one depth count, so a mismatched pair such as [} still gets an
        // extent; parseValue() then rejects it.
        int depth = 0;
        for (qsizetype i = at; i < text.size(); ++i) {
            const char c = text.at(i);
            if (c == '"') {
                i = stringEnd(text, i);
                if (i < 0)
                    return -1;
                // stringEnd() gives the position after the closing quote; stepping back lets the
                // loop's ++i land there instead of skipping a character.
                --i;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0)
                    return i + 1;
            }
        }
        return -1;
    }
    // A number, true, false or null runs up to the next separator or space. An empty extent, as in
    // {"a":,}, is an error.
    qsizetype i = at;
    while (i < text.size()) {
        const char c = text.at(i);
        if (c == ',' || c == '}' || c == ']' || isSpace(c))
            break;
        ++i;
    }
    return i > at ? i : -1;
}

} // namespace

// The slices are views into `text` and hold only as long as its bytes do. Nothing is returned for
// any shape this splitter does not handle, which does not by itself mean the JSON is invalid.
std::optional<QList<EngineLineReader::Slice>> EngineLineReader::splitObject(QByteArrayView text)
{
    QList<Slice> members;
    QSet<QString> keys;
    qsizetype at = skipSpace(text, 0);
    if (at >= text.size() || text.at(at) != '{')
        return std::nullopt;
    at = skipSpace(text, at + 1);
    if (at < text.size() && text.at(at) == '}') {
        if (skipSpace(text, at + 1) != text.size())
            return std::nullopt;
        return members;
    }
    while (true) {
        if (at >= text.size() || text.at(at) != '"')
            return std::nullopt;
        const qsizetype keyEnd = stringEnd(text, at);
        if (keyEnd < 0)
            return std::nullopt;
        // Drops both quotes: for "id" at 5, keyEnd is 9 and the slice is the 2 bytes from 6.
        const QByteArrayView keyBytes = text.sliced(at + 1, keyEnd - at - 2);
        // With escapes and non-ASCII bytes refused, the raw bytes are the key itself and need no
        // decoding.
        for (const char c : keyBytes) {
            if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
                return std::nullopt;
        }
        const QString key = QString::fromLatin1(keyBytes);
        // A repeated key is left to the whole-line parse, so the parser decides which value
        // counts.
        if (keys.contains(key))
            return std::nullopt;
        keys.insert(key);
        at = skipSpace(text, keyEnd);
        if (at >= text.size() || text.at(at) != ':')
            return std::nullopt;
        at = skipSpace(text, at + 1);
        const qsizetype end = valueEnd(text, at);
        if (end < 0)
            return std::nullopt;
        members.append({key, text.sliced(at, end - at)});
        at = skipSpace(text, end);
        if (at >= text.size())
            return std::nullopt;
        if (text.at(at) == '}')
            break;
        if (text.at(at) != ',')
            return std::nullopt;
        // After a comma the loop demands a quote, so a trailing comma as in {"a":1,} is refused.
        at = skipSpace(text, at + 1);
    }
    if (skipSpace(text, at + 1) != text.size())
        return std::nullopt;
    return members;
}

std::optional<QJsonValue> EngineLineReader::parseValue(QByteArrayView bytes)
{
    // The brackets make any value, even a bare number, a document that fromJson() accepts.
    QByteArray wrapped;
    wrapped.reserve(bytes.size() + 2);
    wrapped.append('[');
    wrapped.append(bytes);
    wrapped.append(']');
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(wrapped, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
        return std::nullopt;
    return document.array().at(0);
}

std::optional<QJsonObject> EngineLineReader::readWhole(QByteArrayView line)
{
    // m_lastState is left alone: its bytes and values still belong together, so the next split
    // line can reuse them.
    m_parsedStateMembers = -1;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QJsonObject> EngineLineReader::read(QByteArrayView line)
{
    const auto members = splitObject(line);
    if (!members)
        return readWhole(line);
    const auto state = std::find_if(members->cbegin(), members->cend(), [](const Slice &member) {
        return member.key == QLatin1String("state");
    });
    if (state == members->cend())
        return readWhole(line);
    const auto stateMembers = splitObject(state->bytes);
    if (!stateMembers)
        return readWhole(line);

    QJsonObject message;
    for (const Slice &member : *members) {
        if (member.key == QLatin1String("state"))
            continue;
        const auto value = parseValue(member.bytes);
        if (!value)
            return readWhole(line);
        message.insert(member.key, *value);
    }
    int parsed = 0;
    // Built apart from m_lastState, so falling back to readWhole() halfway leaves the stored push
    // unchanged.
    QHash<QString, Member> next;
    next.reserve(stateMembers->size());
    QJsonObject document;
    for (const Slice &member : *stateMembers) {
        const auto last = m_lastState.constFind(member.key);
        // The comparison is on raw bytes: 1 and 1.0, or the same object with other spacing, count
        // as changed and are parsed again.
        if (last != m_lastState.cend() && last->bytes == member.bytes) {
            document.insert(member.key, last->value);
            next.insert(member.key, *last);
            continue;
        }
        const auto value = parseValue(member.bytes);
        if (!value)
            return readWhole(line);
        ++parsed;
        document.insert(member.key, *value);
        // The bytes are copied because the slice points into `line`, which need not outlive this
        // call.
        next.insert(member.key, {member.bytes.toByteArray(), *value});
    }
    message.insert(QStringLiteral("state"), document);
    // Replacing the whole table also forgets members that this push no longer carries.
    m_lastState = std::move(next);
    m_parsedStateMembers = parsed;
    return message;
}

void EngineLineReader::clear()
{
    m_lastState.clear();
    m_parsedStateMembers = -1;
}

} // namespace zolv::desktop
