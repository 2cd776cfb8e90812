#pragma once

#include "pluginterfaces/base/ftypes.h"

#include <QString>

#include <string>

// Texts of the VST 3 interfaces: fixed arrays that end at their first zero character or fill the
// whole array. Pure helpers, any thread.
namespace zolv::plugin::hosting {

// UTF-16 text of at most `capacity` units, up to its first zero unit.
QString textFromUtf16(const Steinberg::char16 *text, qsizetype capacity);

// 8-bit (UTF-8) text of at most `capacity` bytes, up to its first zero byte.
std::string textFromUtf8(const Steinberg::char8 *text, std::size_t capacity);

} // namespace zolv::plugin::hosting
