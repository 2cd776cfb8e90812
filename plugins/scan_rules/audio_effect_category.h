#pragma once

#include <QByteArrayView>

namespace zolv::plugins {

// The factory class category of every processor class a host creates.
inline constexpr char kAudioModuleClassCategory[] = "Audio Module Class";
// The longest sub-category list a class may carry.
inline constexpr qsizetype kSubCategoriesLimit = 128;

// Whether a factory class is an audio effect that may be scanned and hosted: the class category is
// exactly "Audio Module Class" and the sub-category list (its pieces joined with "|", 1 to 128
// bytes) splits into pieces that, trimmed of spaces, are non-empty printable ASCII, at least one of
// them "Fx" and none "Instrument" (either compared without regard to case). Both texts are UTF-8.
bool isAudioEffectCategory(QByteArrayView classCategory, QByteArrayView subCategories);

} // namespace zolv::plugins
