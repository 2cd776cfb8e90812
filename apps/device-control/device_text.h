#pragma once

#include <QString>

#include <cstdint>

// Text helpers every command of the device-control program shares: its JSON strings and decimals,
// and the shapes of the instance ids and package names it accepts.
namespace zolv::devicecontrol {

struct DeviceKind;

// A JSON string literal of plain ASCII: every UTF-16 unit outside 0x20-0x7E as a lower-case \u
// escape (a line feed too), a quote and a backslash after a backslash, no short escapes.
QString jsonQuote(const QString &text);
QString signedDecimal(std::int32_t value);
QString unsignedDecimal(std::uint32_t value);

// The kind's exact instance id prefix followed by exactly four hexadecimal digits; letters of the
// prefix match in either case, its backslashes and digits exactly.
bool isExactManagedInstanceId(const QString &text, const DeviceKind &kind);
// "ROOT\" (any case) and two non-empty segments of letters, digits, '&', '-' and '_', 8 to 199
// characters in all.
bool isRootInstanceId(const QString &text);
// The name the driver store gives a published package: "oem", decimal digits, ".inf", 8 to 64
// characters, compared without regard to ASCII case.
bool isPublishedOemInfName(const QString &name);

} // namespace zolv::devicecontrol
