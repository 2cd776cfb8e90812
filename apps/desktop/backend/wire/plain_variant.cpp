/*
 * Converts QML values into plain variants by walking maps, hashes and lists, and writes a value
 * into nested maps along a path. Both functions work recursively on copies of the containers and
 * put each changed copy back.
 */
#include "apps/desktop/backend/wire/plain_variant.h"

#include <QJSValue>

namespace zolv::desktop {

QVariant toPlainVariant(const QVariant &value)
{
    // The converted result goes through this function again, so script values nested inside it are
    // converted too.
    if (value.metaType() == QMetaType::fromType<QJSValue>())
        return toPlainVariant(value.value<QJSValue>().toVariant(QJSValue::ConvertJSObjects));
    if (value.metaType() == QMetaType::fromType<QVariantMap>()) {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = toPlainVariant(it.value());
        return map;
    }
    if (value.metaType() == QMetaType::fromType<QVariantHash>()) {
        QVariantHash hash = value.toHash();
        for (auto it = hash.begin(); it != hash.end(); ++it)
            it.value() = toPlainVariant(it.value());
        return hash;
    }
    if (value.metaType() == QMetaType::fromType<QVariantList>()) {
        QVariantList list = value.toList();
        for (QVariant &element : list)
            element = toPlainVariant(element);
        return list;
    }
    return value;
}

void setNestedValue(QVariantMap &map, const QStringList &segments, const QVariant &value)
{
    if (segments.isEmpty())
        return;
    const QString &head = segments.front();
    if (segments.size() == 1) {
        map.insert(head, value);
        return;
    }
    // `child` is a copy, so it must be inserted again after the recursive write. With path a, b
    // and value 5, {a: {c: 1}} becomes {a: {b: 5, c: 1}}; were a the number 7, it would become {a:
    // {b: 5}}.
    const QVariant current = map.value(head);
    QVariantMap child = current.metaType() == QMetaType::fromType<QVariantMap>() ? current.toMap() : QVariantMap();
    setNestedValue(child, segments.mid(1), value);
    map.insert(head, child);
}

} // namespace zolv::desktop
