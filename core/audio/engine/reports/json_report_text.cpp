#include "core/audio/engine/reports/json_report_text.h"

#include "core/audio/engine/reports/json_scalar_text.h"

#include <QJsonValue>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <numeric>
#include <unordered_map>

namespace zolv::engine {

namespace {

// Layouts kept per thread before they are all forgotten: far more than the reports have.
constexpr std::size_t kMostTextLayouts = 256;

// One list of keys: the members written, in Qt's order (the last of a key named twice), each with
// its `"key":` text.
struct TextLayout {
    std::vector<QString> keys;
    std::vector<std::size_t> order;
    std::vector<QByteArray> keyTexts;
};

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

template <typename Members>
bool sameTextKeys(const TextLayout &layout, const Members &members)
{
    if (layout.keys.size() != members.size())
        return false;
    for (std::size_t index = 0; index < members.size(); ++index)
        if (layout.keys[index] != members[index].key)
            return false;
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
    }
    return layout;
}

const QString kViewedKeys[] = {
    QStringLiteral("outputs"),   QStringLiteral("inputs"),   QStringLiteral("virtualOutputFailed"),
    QStringLiteral("processedFrames"), QStringLiteral("hresult"), QStringLiteral("deviceId"),
    QStringLiteral("left"),      QStringLiteral("right"),    QStringLiteral("monitor"),
    QStringLiteral("localMonitor"), QStringLiteral("connected"), QStringLiteral("mix"),
    QStringLiteral("processedUs"), QStringLiteral("submittedFrames"), QStringLiteral("source"),
    QStringLiteral("peak"),
};

} // namespace

bool JsonReportText::viewed(const QString &key)
{
    return std::find(std::begin(kViewedKeys), std::end(kViewedKeys), key) != std::end(kViewedKeys);
}

void JsonReportText::Array::append(const Object &element)
{
    if (!m_view.isEmpty())
        m_elements.append(',');
    m_elements.append(element.text);
    m_view.append(element.view);
}

QByteArray JsonReportText::Array::text() const
{
    QByteArray text;
    text.reserve(m_elements.size() + 2);
    text.append('[');
    text.append(m_elements);
    text.append(']');
    return text;
}

void JsonReportText::begin(const QString &key)
{
    m_members.push_back({key, m_values.size(), m_values.size()});
}

void JsonReportText::insert(const QString &key, double value)
{
    begin(key);
    appendJsonNumber(m_values, value);
    end();
    if (viewed(key))
        m_view.insert(key, value);
}

void JsonReportText::insert(const QString &key, int value)
{
    begin(key);
    appendJsonInteger(m_values, value);
    end();
    if (viewed(key))
        m_view.insert(key, value);
}

void JsonReportText::insert(const QString &key, qint64 value)
{
    // A QJsonValue holds a 64-bit integer as it is.
    begin(key);
    appendJsonInteger(m_values, value);
    end();
    if (viewed(key))
        m_view.insert(key, value);
}

void JsonReportText::insert(const QString &key, bool value)
{
    begin(key);
    m_values.append(value ? "true" : "false");
    end();
    if (viewed(key))
        m_view.insert(key, value);
}

void JsonReportText::insert(const QString &key, const QString &value)
{
    begin(key);
    appendJsonString(m_values, value);
    end();
    if (viewed(key))
        m_view.insert(key, value);
}

void JsonReportText::insert(const QString &key, const Object &value)
{
    begin(key);
    m_values.append(value.text);
    end();
    if (viewed(key))
        m_view.insert(key, value.view);
}

void JsonReportText::insert(const QString &key, const Array &value)
{
    begin(key);
    m_values.append(value.text());
    end();
    if (viewed(key))
        m_view.insert(key, value.view());
}

JsonReportText::Array JsonReportText::pair(double left, double right)
{
    Object first;
    appendJsonNumber(first.text, left);
    Object second;
    appendJsonNumber(second.text, right);
    Array array;
    array.m_elements = first.text + ',' + second.text;
    array.m_view = QJsonArray{left, right};
    return array;
}

JsonReportText::Object JsonReportText::object() const
{
    thread_local std::unordered_map<std::size_t, TextLayout> layouts;
    const std::size_t hash = textKeysHash(m_members);
    auto found = layouts.find(hash);
    if (found == layouts.end() || !sameTextKeys(found->second, m_members)) {
        if (layouts.size() >= kMostTextLayouts)
            layouts.clear();
        found = layouts.insert_or_assign(hash, textLayoutOf(m_members)).first;
    }
    const TextLayout &layout = found->second;
    Object made;
    made.text.reserve(m_values.size() + 24 * qsizetype(layout.order.size()) + 2);
    made.text.append('{');
    for (std::size_t index = 0; index < layout.order.size(); ++index) {
        if (index > 0)
            made.text.append(',');
        made.text.append(layout.keyTexts[index]);
        const Member &member = m_members[layout.order[index]];
        made.text.append(m_values.constData() + member.begin, member.end - member.begin);
    }
    made.text.append('}');
    made.view = m_view.object();
    return made;
}

} // namespace zolv::engine
