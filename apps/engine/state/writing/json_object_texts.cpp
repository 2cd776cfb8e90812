#include "apps/engine/state/writing/json_object_texts.h"

#include <algorithm>

namespace zolv::engine {

bool JsonObjectTexts::appendKept(QByteArray &out, const QJsonObject &object)
{
    // The newest first: an object is mostly met again soon after it was written. The same shared
    // object compares at once, another stops at its first different member.
    for (std::size_t age = 1; age <= m_count; ++age) {
        const Kept &kept = m_kept[(m_next + m_kept.size() - age) % m_kept.size()];
        if (kept.object != object)
            continue;
        out.append(kept.text);
        ++m_reuses;
        return true;
    }
    return false;
}

void JsonObjectTexts::keep(const QJsonObject &object, QByteArrayView text)
{
    Kept &slot = m_kept[m_next];
    m_next = (m_next + 1) % m_kept.size();
    m_count = std::min(m_count + 1, m_kept.size());
    slot.object = object;
    // The slot's text buffer is its own: it is written over in place.
    slot.text.truncate(0);
    slot.text.append(text);
}

void JsonObjectTexts::clear()
{
    for (Kept &kept : m_kept)
        kept.object = QJsonObject();
    m_count = 0;
}

} // namespace zolv::engine
