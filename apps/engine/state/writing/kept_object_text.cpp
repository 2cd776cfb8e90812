/*
 * Compares an object with the last one written and writes its text again only when they differ.
 */
#include "apps/engine/state/writing/kept_object_text.h"

#include "apps/engine/state/writing/json_text_object.h"

namespace zolv::engine {

const QByteArray &KeptObjectText::text(const QJsonObject &object)
{
    // The count makes the first call write even for an empty object, which would equal the default
    // m_object.
    if (m_writes == 0 || object != m_object) {
        m_text = jsonValueText(object);
        m_object = object;
        ++m_writes;
    }
    return m_text;
}

} // namespace zolv::engine
