#pragma once

#include <QMetaType>
#include <QVariant>

namespace zolv::engine {

// A stored bool may come back from the store as its text form; these accept exactly that spelling.

// A boolean true, or exactly the text "true".
inline bool isStoredTrue(const QVariant &value)
{
    if (value.metaType().id() == QMetaType::Bool)
        return value.toBool();
    return value.metaType().id() == QMetaType::QString && value.toString() == QLatin1String("true");
}

// A boolean, or exactly "true" or "false".
inline bool isStoredBoolean(const QVariant &value)
{
    return value.metaType().id() == QMetaType::Bool
        || (value.metaType().id() == QMetaType::QString
            && (value.toString() == QLatin1String("true") || value.toString() == QLatin1String("false")));
}

} // namespace zolv::engine
