#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QString>

#include <cmath>
#include <cstdint>

namespace zolv::engine {

// Counters that must compare exactly travel as unsigned decimal text: a JSON number loses digits
// above 2^53.
inline QString decimalText(std::uint64_t value)
{
    return QString::number(value);
}

// A reading that is not finite is written as an explicit null; Qt would write NaN and the
// infinities as null anyway, and the interface treats null as "no reading".
inline QJsonValue finiteOrNull(double value)
{
    return std::isfinite(value) ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
}

inline QJsonArray pairJson(double left, double right)
{
    return QJsonArray{left, right};
}

} // namespace zolv::engine
