#pragma once

#include <QString>
#include <QStringList>

namespace zolv::session {

// The eight effect types built on the open-source DSP modules, in catalog order.
const QStringList &ossModuleTypeIds();

// Whether the type id is one of the eight open-source module types (exact, case-sensitive).
// An "oss." id outside the set, such as "oss.duck", is not one. Any thread.
bool isOssModuleType(const QString &typeId);

} // namespace zolv::session
