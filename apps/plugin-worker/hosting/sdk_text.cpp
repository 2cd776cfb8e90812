/*
 * Turns fixed-size character arrays into strings, testing the capacity before each read so that an
 * array without a closing zero is not read past its end.
 */
#include "apps/plugin-worker/hosting/sdk_text.h"

namespace zolv::plugin::hosting {

QString textFromUtf16(const Steinberg::char16 *text, qsizetype capacity)
{
    qsizetype length = 0;
    while (length < capacity && text[length] != 0)
        ++length;
    return QString::fromUtf16(text, length);
}

std::string textFromUtf8(const Steinberg::char8 *text, std::size_t capacity)
{
    std::size_t length = 0;
    while (length < capacity && text[length] != 0)
        ++length;
    return std::string(text, length);
}

} // namespace zolv::plugin::hosting
