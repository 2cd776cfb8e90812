#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace zolv::engine {

// Compact JSON text of one number or string appended to `out`, byte for byte what Qt's writer gives
// for the same value inside a document: an integral number that fits 64 bits as an integer, other
// finite numbers in their shortest form, NaN and the infinities as null; strings quoted and escaped
// as Qt does.
void appendJsonInteger(QByteArray &out, qint64 value);
void appendJsonNumber(QByteArray &out, double value);
void appendJsonString(QByteArray &out, const QString &value);

} // namespace zolv::engine
