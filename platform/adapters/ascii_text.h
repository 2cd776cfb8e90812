#pragma once

#include <string>
#include <string_view>

// Device ids, filter names and hardware ids are compared ignoring the case of ASCII letters only.

namespace zolv::platform {

inline char16_t asciiUpper(char16_t unit)
{
    return unit >= u'a' && unit <= u'z' ? char16_t(unit - u'a' + u'A') : unit;
}

inline std::u16string asciiUpper(std::u16string_view text)
{
    std::u16string upper(text);
    for (char16_t &unit : upper)
        unit = asciiUpper(unit);
    return upper;
}

inline bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t index = 0; index < a.size(); ++index) {
        if (asciiUpper(a[index]) != asciiUpper(b[index]))
            return false;
    }
    return true;
}

inline bool startsWithIgnoringAsciiCase(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// A text whose stored length equals its length up to the first NUL.
inline bool hasEmbeddedNul(std::u16string_view text)
{
    return text.find(u'\0') != std::u16string_view::npos;
}

} // namespace zolv::platform
