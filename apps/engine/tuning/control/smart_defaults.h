#pragma once

#include <QJsonObject>
#include <QString>

namespace zolv::engine {

// The document with the smart defaults of one microphone channel restored: the first compressor's
// threshold back at its module default (unless locked) and every automatically owned equaliser back
// at its catalog defaults, keeping its ownership. On true `output` holds the normalised document and
// the error is a null string; on false `output` is empty. Reads the document only.
bool restoreSmartDefaults(const QJsonObject &document, const QString &channelId, QJsonObject &output, QString &error);

} // namespace zolv::engine
