#include "core/session/common/string_hash.h"

#include <QByteArray>

namespace zolv::session {

namespace {

constexpr quint64 kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr quint64 kFnvPrime = 0x100000001b3ULL;

} // namespace

quint64 fnv1a64(QStringView text)
{
    const QByteArray utf8 = text.toUtf8();
    quint64 hash = kFnvOffsetBasis;
    for (const char byte : utf8) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= kFnvPrime;
    }
    return hash;
}

} // namespace zolv::session
