#include "core/audio/engine/reports/json_members.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

namespace zolv::engine {

namespace {

constexpr std::size_t kExpectedMembers = 40;
// Layouts kept per thread before they are all forgotten: far more than the reports have.
constexpr std::size_t kMostLayouts = 256;

// One list of keys and the object last made from it, with each member's position there.
struct Layout {
    std::vector<QString> keys;
    std::vector<qsizetype> positions;
    QJsonObject object;
};

using Members = JsonMembers::Members;

// Keys written as literals share their text from one report to the next: the text's address
// stands for the key, and the hash only picks the layout the keys are then compared with.
std::size_t keysHash(const Members &members)
{
    std::size_t hash = members.size();
    for (const auto &member : members)
        hash = hash * 1099511628211u ^ std::hash<const void *>{}(member.first.constData());
    return hash;
}

bool sameKeys(const Layout &layout, const Members &members)
{
    if (layout.keys.size() != members.size())
        return false;
    for (std::size_t index = 0; index < members.size(); ++index)
        if (layout.keys[index] != members[index].first)
            return false;
    return true;
}

Layout layoutOf(const Members &members)
{
    Layout layout;
    for (const auto &[key, value] : members)
        layout.object.insert(key, value);
    layout.keys.reserve(members.size());
    layout.positions.reserve(members.size());
    for (const auto &member : members) {
        layout.keys.push_back(member.first);
        layout.positions.push_back(std::distance(layout.object.constBegin(), layout.object.constFind(member.first)));
    }
    return layout;
}

// This thread's member lists not in use, with their storage.
std::vector<Members> &spareMembers()
{
    thread_local std::vector<Members> spare;
    return spare;
}

} // namespace

JsonMembers::JsonMembers()
{
    std::vector<Members> &spare = spareMembers();
    if (!spare.empty()) {
        m_members = std::move(spare.back());
        spare.pop_back();
    }
    m_members.reserve(kExpectedMembers);
}

JsonMembers::~JsonMembers()
{
    m_members.clear();
    spareMembers().push_back(std::move(m_members));
}

QJsonObject JsonMembers::object() const
{
    thread_local std::unordered_map<std::size_t, Layout> layouts;
    const std::size_t hash = keysHash(m_members);
    auto found = layouts.find(hash);
    if (found == layouts.end() || !sameKeys(found->second, m_members)) {
        if (layouts.size() >= kMostLayouts)
            layouts.clear();
        Layout &layout = layouts[hash] = layoutOf(m_members);
        return layout.object;
    }
    Layout &layout = found->second;
    // Every key of the object is among the members: each value is set again.
    QJsonObject object = layout.object;
    const QJsonObject::iterator begin = object.begin();
    for (std::size_t index = 0; index < m_members.size(); ++index)
        (begin + layout.positions[index]).value() = m_members[index].second;
    return object;
}

} // namespace zolv::engine
