#pragma once

#include <QJsonValue>
#include <QString>
#include <QVariant>

namespace zolv::desktop {

// Value forms of the control channel. 64-bit identifiers travel as canonical decimal strings and are
// compared as strings, never through a double, so no digit is ever lost.

// The largest whole number a JSON number carries exactly (ids and revisions).
constexpr quint64 kMaxWholeNumber = 9007199254740991ULL;

// 1 to 20 digits, no leading zero unless the text is "0", fitting 64 unsigned bits.
bool isCanonicalDecimal(const QString &text);
bool isCanonicalDecimal(const QJsonValue &value);
// Numeric order of two canonical decimal strings: negative, zero or positive.
int compareCanonicalDecimal(const QString &left, const QString &right);

// A finite, non-negative, integral JSON number of at most 4294967295.
bool readUnsigned32(const QJsonValue &value, quint32 *result);
// The same for a variant handed over by QML.
bool readUnsigned32(const QVariant &value, quint32 *result);
// A finite integral JSON number from 1 to 2^53 - 1.
bool readWholeNumber(const QJsonValue &value, quint64 *result);

// Exactly 32 characters from 0-9 and a-f.
bool isEngineInstanceText(const QString &text);

} // namespace zolv::desktop
