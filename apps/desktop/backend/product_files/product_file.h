#pragma once

#include <QJsonObject>
#include <QString>

namespace zolv::desktop {

// The product file "zolv-product.json" in the program's folder: a JSON object of at most 4096 bytes
// that names the release repository ("updateRepository") and the support page ("supportUrl") of a
// packaged build. A missing, larger, unreadable or non-object file reads as an empty object, as does
// a source build, which has none.
QJsonObject readProductFile(const QString &productDirectory);

} // namespace zolv::desktop
