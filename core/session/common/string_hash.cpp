#include "core/session/common/string_hash.h"

#include <QByteArray>

#include <algorithm>

namespace zolv::session {

namespace {

constexpr quint64 kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr quint64 kFnvPrime = 0x100000001b3ULL;

} // namespace

quint64 fnv1a64(QStringView text)
{
    quint64 hash = kFnvOffsetBasis;
    // Identifiers are ASCII, whose UTF-8 bytes are the code units themselves: no conversion.
    const bool ascii = std::all_of(text.begin(), text.end(), [](QChar unit) { return unit.unicode() < 0x80; });
    if (ascii) {
        for (const QChar unit : text) {
            hash ^= unit.unicode();
            hash *= kFnvPrime;
        }
        return hash;
    }
    const QByteArray utf8 = text.toUtf8();
    for (const char byte : utf8) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= kFnvPrime;
    }
    return hash;
}

} // namespace zolv::session
