/*
 * Turns the three class descriptions a VST3 factory can give into one ClassInfo with UTF-8 text.
 * The constructors differ in which fields the source has and how its text is encoded; the class id
 * is copied byte for byte in all three and printed by classIdText().
 */
#include "apps/plugin-worker/hosting/class_info.h"

#include "apps/plugin-worker/hosting/sdk_text.h"

#include <cstring>

namespace zolv::plugin::hosting {

namespace {

ClassInfo::Id idFrom(const Steinberg::TUID cid)
{
    // A TUID parameter is really a pointer, so the length comes from the destination, which must
    // not be larger than the 16-byte TUID.
    ClassInfo::Id id;
    std::memcpy(id.data(), cid, id.size());
    return id;
}

} // namespace

// This oldest form has no flags, vendor, versions or subcategories, so those members keep their
// defaults.
ClassInfo::ClassInfo(const Steinberg::PClassInfo &info)
    : id_(idFrom(info.cid)),
      cardinality_(info.cardinality),
      category_(textFromUtf8(info.category, sizeof(info.category))),
      name_(textFromUtf8(info.name, sizeof(info.name)))
{
}

ClassInfo::ClassInfo(const Steinberg::PClassInfo2 &info)
    : id_(idFrom(info.cid)),
      cardinality_(info.cardinality),
      classFlags_(info.classFlags),
      category_(textFromUtf8(info.category, sizeof(info.category))),
      name_(textFromUtf8(info.name, sizeof(info.name))),
      vendor_(textFromUtf8(info.vendor, sizeof(info.vendor))),
      version_(textFromUtf8(info.version, sizeof(info.version))),
      sdkVersion_(textFromUtf8(info.sdkVersion, sizeof(info.sdkVersion))),
      subCategories_(textFromUtf8(info.subCategories, sizeof(info.subCategories)))
{
}

ClassInfo::ClassInfo(const Steinberg::PClassInfoW &info)
    : id_(idFrom(info.cid)),
      cardinality_(info.cardinality),
      classFlags_(info.classFlags),
      category_(textFromUtf8(info.category, sizeof(info.category))),
      name_(textFromUtf16(info.name, Steinberg::PClassInfo::kNameSize).toStdString()),
      vendor_(textFromUtf16(info.vendor, Steinberg::PClassInfoW::kVendorSize).toStdString()),
      version_(textFromUtf16(info.version, Steinberg::PClassInfoW::kVersionSize).toStdString()),
      sdkVersion_(textFromUtf16(info.sdkVersion, Steinberg::PClassInfoW::kVersionSize).toStdString()),
      subCategories_(textFromUtf8(info.subCategories, sizeof(info.subCategories)))
{
}

QString ClassInfo::idText() const
{
    return classIdText(id_);
}

// Writes two upper-case digits per byte in memory order, without separators: the bytes 0x3F, 0xA0
// give "3FA0".
QString classIdText(const ClassInfo::Id &id)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    QString text;
    text.reserve(32);
    for (const std::uint8_t byte : id) {
        // The high half comes first: 0x3F gives index 3, then 15, which is F.
        text.append(QLatin1Char(kDigits[byte >> 4]));
        text.append(QLatin1Char(kDigits[byte & 0x0F]));
    }
    return text;
}

} // namespace zolv::plugin::hosting
