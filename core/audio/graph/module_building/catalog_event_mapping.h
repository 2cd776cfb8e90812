#pragma once

#include <QJsonObject>
#include <QJsonValue>

#include <cstdint>

// How a catalog parameter descriptor maps a parameter onto module event indexes: a scalar through
// "eventId", an array through "eventIdBase" + "eventStride" x element index for exactly "length"
// elements. Missing fields read as -1 (the length as 0), which no check accepts.
namespace zolv::session::catalog_events {

inline constexpr std::int64_t kMissing = -1;

struct ArrayMapping {
    std::int64_t base = kMissing;
    std::int64_t stride = kMissing;
    std::int64_t length = 0;

    bool usable() const { return base >= 0 && stride >= 1; }
    std::int64_t index(std::int64_t element) const { return base + stride * element; }
};

inline std::int64_t scalarEventId(const QJsonObject &descriptor)
{
    return descriptor.value(QLatin1StringView("eventId")).toInteger(kMissing);
}

inline bool isScalarDescriptor(const QJsonObject &descriptor)
{
    return descriptor.contains(QLatin1StringView("eventId"));
}

inline ArrayMapping arrayMapping(const QJsonObject &descriptor)
{
    return {descriptor.value(QLatin1StringView("eventIdBase")).toInteger(kMissing),
            descriptor.value(QLatin1StringView("eventStride")).toInteger(kMissing),
            descriptor.value(QLatin1StringView("length")).toInteger(0)};
}

// A boolean as 1 or 0, a number as itself; anything else as 0 with `numeric` false.
inline double eventValue(const QJsonValue &value, bool *numeric = nullptr)
{
    if (numeric)
        *numeric = value.isBool() || value.isDouble();
    if (value.isBool())
        return value.toBool() ? 1.0 : 0.0;
    return value.toDouble(0.0);
}

} // namespace zolv::session::catalog_events
