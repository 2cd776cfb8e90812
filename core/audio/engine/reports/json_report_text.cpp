/*
 * Turns keys and values, gathered one at a time, into compact JSON text plus a small QJsonObject
 * holding only the viewed members. A scalar insert appends its text to one shared buffer and
 * records where it lies, while nested objects and arrays keep their finished texts. object() then
 * finds the layout for the list of keys, sizes the result and copies the pieces into it. Layouts
 * and kept long strings stay with the thread after a writer is gone.
 */
#include "core/audio/engine/reports/json_report_text.h"

#include "core/audio/engine/reports/json_members.h"
#include "core/audio/engine/reports/json_scalar_text.h"
#include "core/audio/engine/reports/spare_text_buffers.h"

#include <QJsonValue>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstddef>
#include <functional>
#include <numeric>
#include <type_traits>
#include <unordered_map>

namespace zolv::engine {

namespace {

// Layouts kept per thread before they are all forgotten: far more than the reports have.
constexpr std::size_t kMostTextLayouts = 256;

// One list of keys: the members written, in Qt's order (the last of a key named twice), each with
// its `"key":` text.
struct TextLayout {
    // Indexed by insertion position, repeated keys included. The other lists run by written
    // position, and order[i] leads back to the inserted member.
    std::vector<QString> keys;
    std::vector<std::size_t> order;
    std::vector<QByteArray> keyTexts;
    // Per written member: whether the view holds it.
    std::vector<bool> viewed;
    bool anyViewed = false;
};

// Equal keys stored at different addresses may hash apart, which costs a second layout but never
// gives a wrong text.
template <typename Members>
std::size_t textKeysHash(const Members &members)
{
    // Keys written as literals share their text from one report to the next: the text's address
    // stands for the key, and the hash only picks the layout the keys are then compared with.
    std::size_t hash = members.size();
    for (const auto &member : members)
        hash = hash * 1099511628211u ^ std::hash<const void *>{}(member.key.constData());
    return hash;
}

// The layout's own QString normally keeps the characters at that address alive and unchanged, so
// equal address and size mean equal text without reading it.
template <typename Members>
bool sameTextKeys(const TextLayout &layout, const Members &members)
{
    if (layout.keys.size() != members.size())
        return false;
    for (std::size_t index = 0; index < members.size(); ++index) {
        const QString &kept = layout.keys[index];
        const QString &key = members[index].key;
        // The same literal text, else compared.
        if ((kept.constData() != key.constData() || kept.size() != key.size()) && kept != key)
            return false;
    }
    return true;
}

template <typename Members>
TextLayout textLayoutOf(const Members &members)
{
    TextLayout layout;
    layout.keys.reserve(members.size());
    for (const auto &member : members)
        layout.keys.push_back(member.key);
    std::vector<std::size_t> sorted(members.size());
    std::iota(sorted.begin(), sorted.end(), std::size_t(0));
    // Stable, so equal keys stay in insertion order and the last of a run is the last inserted.
    // Keys b, a, b sort to positions 1, 0, 2; position 0 is skipped because the next key equals
    // it, leaving 1, 2.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](std::size_t left, std::size_t right) { return layout.keys[left] < layout.keys[right]; });
    for (std::size_t index = 0; index < sorted.size(); ++index) {
        // Of a key named more than once, the last one stands.
        if (index + 1 < sorted.size() && layout.keys[sorted[index]] == layout.keys[sorted[index + 1]])
            continue;
        layout.order.push_back(sorted[index]);
        QByteArray keyText;
        appendJsonString(keyText, layout.keys[sorted[index]]);
        keyText.append(':');
        layout.keyTexts.push_back(keyText);
        const bool viewed = JsonReportText::viewed(layout.keys[sorted[index]]);
        layout.viewed.push_back(viewed);
        layout.anyViewed = layout.anyViewed || viewed;
    }
    return layout;
}

// A key added here must be shorter than 64 characters: viewedLengths() shifts by the length, and
// viewed() turns longer keys away.
const QString kViewedKeys[] = {
    QStringLiteral("outputs"),   QStringLiteral("inputs"),   QStringLiteral("virtualOutputFailed"),
    QStringLiteral("processedFrames"), QStringLiteral("hresult"), QStringLiteral("deviceId"),
    QStringLiteral("left"),      QStringLiteral("right"),    QStringLiteral("monitor"),
    QStringLiteral("localMonitor"), QStringLiteral("connected"), QStringLiteral("mix"),
    QStringLiteral("processedUs"), QStringLiteral("submittedFrames"), QStringLiteral("source"),
    QStringLiteral("peak"),
};

// Bit n set: some viewed key is n characters long.
std::uint64_t viewedLengths()
{
    std::uint64_t lengths = 0;
    for (const QString &key : kViewedKeys)
        lengths |= std::uint64_t(1) << key.size();
    return lengths;
}


// The slot of a table of 2^bits slots for the address of a string's characters (Fibonacci hashing:
// the literals lie close together).
std::size_t slotOf(const void *address, int bits)
{
    // The product's top bits are the slot: with 6 bits the shift is 58 and the result lies in 0 to
    // 63, matching the table of 64. bits must be at least 1, since a shift by 64 is undefined.
    return std::size_t((std::uint64_t(reinterpret_cast<std::uintptr_t>(address)) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

// Long strings are mostly the reports' fixed descriptions: their texts are kept by the address of
// their characters, a slot holding its string so that those stay as they are while it stands.
constexpr qsizetype kKeptStringLength = 32;

void appendString(QByteArray &out, const QString &value)
{
    if (value.size() < kKeptStringLength) {
        appendJsonString(out, value);
        return;
    }
    struct Kept {
        QString value;
        QByteArray text;
    };
    thread_local std::array<Kept, 64> kept;
    Kept &slot = kept[slotOf(value.constData(), 6)];
    // An unused slot holds an empty string, whose size never matches a value of 32 or more
    // characters. Strings that share a slot push each other out, so a clash only costs a new
    // conversion.
    if (slot.value.constData() != value.constData() || slot.value.size() != value.size()) {
        slot.value = value;
        slot.text.clear();
        appendJsonString(slot.text, value);
    }
    out.append(slot.text);
}

template <typename Value>
QJsonValue viewValue(const Value &value)
{
    return std::visit(
        [](const auto &held) -> QJsonValue {
            if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>)
                return QJsonValue();
            else
                return QJsonValue(held);
        },
        value);
}

} // namespace

JsonReportText::JsonReportText()
{
    // A spare list arrives emptied but with its capacity, so the reserves allocate only when it is
    // new or too small.
    SpareTextBuffers<Member>::take(m_members, m_values);
    m_members.reserve(48);
    m_values.reserve(1024);
}

JsonReportText::~JsonReportText()
{
    SpareTextBuffers<Member>::give(m_members, m_values);
}

bool JsonReportText::viewed(const QString &key)
{
    // The mask turns away a key whose length no listed key has, before any comparison. The test
    // against 64 comes first because a longer shift is undefined.
    static const std::uint64_t lengths = viewedLengths();
    return key.size() < 64 && (lengths >> key.size() & 1) != 0
        && std::find(std::begin(kViewedKeys), std::end(kViewedKeys), key) != std::end(kViewedKeys);
}

void JsonReportText::Array::append(const Object &element)
{
    // Both lists grow together: an element without viewed members still adds an empty object, so
    // positions in the view match those in the text.
    m_elements.push_back(element.text);
    m_view.append(element.view);
}

namespace {

qsizetype elementsSize(const std::vector<QByteArray> &elements)
{
    // Two brackets and n - 1 commas: [1,2.5] takes 2 + 1 + 1 + 3 = 7 bytes. Without the empty case
    // the count would be 1, though copyElements writes both brackets.
    qsizetype size = 2 + (elements.empty() ? 0 : qsizetype(elements.size()) - 1);
    for (const QByteArray &element : elements)
        size += element.size();
    return size;
}

char *copyElements(char *cursor, const std::vector<QByteArray> &elements)
{
    *cursor++ = '[';
    for (std::size_t index = 0; index < elements.size(); ++index) {
        if (index > 0)
            *cursor++ = ',';
        std::memcpy(cursor, elements[index].constData(), std::size_t(elements[index].size()));
        cursor += elements[index].size();
    }
    *cursor++ = ']';
    return cursor;
}

} // namespace

QByteArray JsonReportText::Array::text() const
{
    QByteArray text(elementsSize(m_elements), Qt::Uninitialized);
    copyElements(text.data(), m_elements);
    return text;
}

void JsonReportText::begin(const QString &key)
{
    // begin and end start equal, so a nested object or array, which never calls end(), owns no
    // bytes of the buffer. Offsets are kept because the buffer may move as it grows.
    m_members.push_back({key, m_values.size(), m_values.size(), {}, {}, false, {}});
}

void JsonReportText::insert(const QString &key, double value)
{
    begin(key);
    appendJsonNumber(m_values, value);
    end();
    m_members.back().value = value;
}

void JsonReportText::insert(const QString &key, int value)
{
    begin(key);
    appendJsonInteger(m_values, value);
    end();
    // Widened because the variant's integer alternative is qint64.
    m_members.back().value = qint64(value);
}

void JsonReportText::insert(const QString &key, qint64 value)
{
    // A QJsonValue holds a 64-bit integer as it is.
    begin(key);
    appendJsonInteger(m_values, value);
    end();
    m_members.back().value = value;
}

void JsonReportText::insert(const QString &key, bool value)
{
    begin(key);
    m_values.append(value ? "true" : "false");
    end();
    m_members.back().value = value;
}

void JsonReportText::insert(const QString &key, const QString &value)
{
    begin(key);
    appendString(m_values, value);
    end();
    m_members.back().value = value;
}

void JsonReportText::insert(const QString &key, const Object &value)
{
    begin(key);
    // A text that is not null is how object() recognises a nested object, so the value should come
    // from object(), whose text is at least {}.
    m_members.back().object = value.text;
    m_members.back().value = value.view;
}

void JsonReportText::insert(const QString &key, const Array &value)
{
    begin(key);
    m_members.back().elements = value.m_elements;
    // The flag is needed because an empty array has no elements to tell it by, and must still be
    // written as [].
    m_members.back().array = true;
    m_members.back().value = value.view();
}

JsonReportText::Array JsonReportText::pair(double left, double right)
{
    Array array;
    QByteArray text;
    appendJsonNumber(text, left);
    array.m_elements.push_back(text);
    text.clear();
    appendJsonNumber(text, right);
    array.m_elements.push_back(text);
    array.m_view = QJsonArray{left, right};
    return array;
}

JsonReportText::Object JsonReportText::object() const
{
    thread_local std::unordered_map<std::size_t, TextLayout> layouts;
    const std::size_t hash = textKeysHash(m_members);
    auto found = layouts.find(hash);
    // A matching hash alone proves nothing, so the keys are compared too. Two lists with one hash
    // replace each other's layout and are rebuilt in turn.
    if (found == layouts.end() || !sameTextKeys(found->second, m_members)) {
        if (layouts.size() >= kMostTextLayouts)
            layouts.clear();
        found = layouts.insert_or_assign(hash, textLayoutOf(m_members)).first;
    }
    const TextLayout &layout = found->second;
    // One allocation and plain copies: the size is known before the first byte.
    qsizetype size = 2 + qsizetype(layout.order.size());
    // A value replaced by a later one of the same key still lies in m_values, but is neither
    // counted nor copied.
    for (std::size_t index = 0; index < layout.order.size(); ++index) {
        const Member &member = m_members[layout.order[index]];
        size += layout.keyTexts[index].size();
        if (member.array)
            size += elementsSize(member.elements);
        else if (!member.object.isNull())
            size += member.object.size();
        else
            size += member.end - member.begin;
    }
    Object made;
    // One comma was counted per member, but n members need n - 1. For {"a":1} the count is 2 + 1 +
    // 4 + 1 = 8, less one is 7; no members leaves just the braces.
    made.text.resize(layout.order.empty() ? 2 : size - 1);
    char *cursor = made.text.data();
    *cursor++ = '{';
    const char *values = m_values.constData();
    for (std::size_t index = 0; index < layout.order.size(); ++index) {
        if (index > 0)
            *cursor++ = ',';
        const QByteArray &key = layout.keyTexts[index];
        std::memcpy(cursor, key.constData(), std::size_t(key.size()));
        cursor += key.size();
        const Member &member = m_members[layout.order[index]];
        // These tests must match those of the size loop: a different choice here would write past
        // the text or leave part of it unfilled.
        if (member.array) {
            cursor = copyElements(cursor, member.elements);
        } else if (!member.object.isNull()) {
            std::memcpy(cursor, member.object.constData(), std::size_t(member.object.size()));
            cursor += member.object.size();
        } else {
            std::memcpy(cursor, values + member.begin, std::size_t(member.end - member.begin));
            cursor += member.end - member.begin;
        }
    }
    *cursor = '}';
    // Nested values enter as their own views, so a deep member is reachable only if each key on
    // the way to it is viewed.
    if (layout.anyViewed) {
        JsonMembers view;
        for (std::size_t index = 0; index < layout.order.size(); ++index)
            if (layout.viewed[index])
                view.insert(layout.keys[layout.order[index]], viewValue(m_members[layout.order[index]].value));
        made.view = view.object();
    }
    return made;
}

} // namespace zolv::engine
