#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// One preset document: the manifest check, the legacy panels' settings check and the migration of
// version 3 to version 4. Pure function; any thread.

namespace zolv::desktop {

inline constexpr char kPresetFormat[] = "zolv-preset";

// True with the document (version 3 comes out as version 4 with every missing panel member at its
// default; other versions unchanged); false with one message in error.
bool readPresetDocument(const QByteArray &bytes, QJsonObject &document, QString &error);

// The document's `version` read as a whole number (a JSON number; 0 otherwise).
int presetVersion(const QJsonObject &document);

// The document as compact JSON: the bytes that are stored, sent and written to files.
QByteArray presetDocumentBytes(const QJsonObject &document);

} // namespace zolv::desktop
