/*
 * Reads the small product file into a JSON object, giving an empty object on failure.
 */
#include "apps/desktop/backend/product_files/product_file.h"

#include <QFile>
#include <QJsonDocument>

namespace zolv::desktop {

namespace {

constexpr qint64 kMaxProductFileBytes = 4096;

} // namespace

QJsonObject readProductFile(const QString &productDirectory)
{
    QFile file(productDirectory + QStringLiteral("/zolv-product.json"));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxProductFileBytes)
        return {};
    // Asks for one byte over the limit, so a file that grew after the size check is still noticed.
    const QByteArray bytes = file.read(kMaxProductFileBytes + 1);
    if (bytes.size() > kMaxProductFileBytes)
        return {};
    return QJsonDocument::fromJson(bytes).object();
}

} // namespace zolv::desktop
