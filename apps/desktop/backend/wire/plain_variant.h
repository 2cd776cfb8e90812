#pragma once

#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace zolv::desktop {

// Turns a value handed over by QML into plain variants: JS objects become maps and arrays lists,
// recursively, so that it can be stored or sent as JSON.
QVariant toPlainVariant(const QVariant &value);

// Writes value into map at the dotted path given as segments; a missing or non-map member on the way
// becomes a map.
void setNestedValue(QVariantMap &map, const QStringList &segments, const QVariant &value);

} // namespace zolv::desktop
