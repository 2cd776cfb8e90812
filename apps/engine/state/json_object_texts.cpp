#include "apps/engine/state/json_object_texts.h"

namespace zolv::engine {

bool JsonObjectTexts::appendKept(QByteArray &out, const QJsonObject &object)
{
    for (const Kept &kept : m_kept) {
        // An empty slot holds no text; the same shared object compares at once, another stops at
        // its first different member.
        if (kept.text.isEmpty() || kept.object != object)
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
    slot.object = object;
    // The slot's text buffer is its own: it is written over in place.
    slot.text.truncate(0);
    slot.text.append(text);
}

} // namespace zolv::engine
