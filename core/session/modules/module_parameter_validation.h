#pragma once

#include <QJsonObject>
#include <QString>

// The check of an open-source module's parameter object against the module's descriptors.
// Pure function over caller-owned values; any thread.

namespace zolv::session {

// Whether an "oss.*" parameter object fits its module's parameter descriptors: exactly their
// members, booleans as JSON booleans, numbers finite within [min, max] (whole for integer
// descriptors). An "oss.denoise" object without residualAttenuationDb is checked as if it held
// 0; the caller's object never changes. Refuses "效果器参数类型、范围或字段无效", leaves error
// untouched on success.
bool validateModuleParameters(const QString &type, const QJsonObject &parameters, QString &error);

} // namespace zolv::session
