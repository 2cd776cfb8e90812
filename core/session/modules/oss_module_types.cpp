/*
 * Keeps the built-in type ids in one static list and derives the lookup set from it.
 */
#include "core/session/modules/oss_module_types.h"

#include <QSet>

namespace zolv::session {

const QStringList &ossModuleTypeIds()
{
    static const QStringList ids{
        QStringLiteral("oss.denoise"),    QStringLiteral("oss.autogain"),
        QStringLiteral("oss.equalizer"),  QStringLiteral("oss.compressor"),
        QStringLiteral("oss.deesser"),    QStringLiteral("oss.reverb"),
        QStringLiteral("oss.limiter"),    QStringLiteral("oss.matcher"),
    };
    return ids;
}

bool isOssModuleType(const QString &typeId)
{
    // Both iterators must belong to one list, which holds because ossModuleTypeIds returns a
    // reference.
    static const QSet<QString> types(ossModuleTypeIds().cbegin(), ossModuleTypeIds().cend());
    return types.contains(typeId);
}

} // namespace zolv::session
