#pragma once

#include <QJsonArray>
#include <QJsonObject>

// The length in bytes of the compact JSON text that QJsonDocument writes for an object or an
// array, counted without writing the text: the size limits of documents and stored states are
// checked on every edit, and writing a whole document costs far more than counting it. Pure
// functions; any thread.

namespace zolv::session {

qsizetype compactJsonSize(const QJsonObject &object);
qsizetype compactJsonSize(const QJsonArray &array);

} // namespace zolv::session
