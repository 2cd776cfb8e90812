#pragma once

#include "pluginterfaces/base/ipluginbase.h"

#include <QString>

#include <array>
#include <cstdint>
#include <string>

// One entry of a plug-in factory's class list, read through the newest class-info structure the
// factory offers. Texts are UTF-8. Value type, any thread.
namespace zolv::plugin::hosting {

class ClassInfo {
public:
    using Id = std::array<std::uint8_t, 16>;

    ClassInfo() = default;
    explicit ClassInfo(const Steinberg::PClassInfo &info);
    explicit ClassInfo(const Steinberg::PClassInfo2 &info);
    explicit ClassInfo(const Steinberg::PClassInfoW &info);

    const Id &id() const { return id_; }
    // The 32 upper-case hexadecimal digits of the id's 16 bytes in memory order. Here (no COM)
    // those are the four 32-bit words the plug-in declares, each most significant byte first.
    QString idText() const;
    // The class's category ("Audio Module Class" for an audio effect or instrument).
    const std::string &category() const { return category_; }
    const std::string &name() const { return name_; }
    const std::string &vendor() const { return vendor_; }
    const std::string &version() const { return version_; }
    const std::string &sdkVersion() const { return sdkVersion_; }
    // The sub-categories as the factory reports them, joined with "|".
    const std::string &subCategories() const { return subCategories_; }
    std::int32_t cardinality() const { return cardinality_; }
    std::uint32_t classFlags() const { return classFlags_; }

private:
    Id id_{};
    std::int32_t cardinality_ = 0;
    std::uint32_t classFlags_ = 0;
    std::string category_;
    std::string name_;
    std::string vendor_;
    std::string version_;
    std::string sdkVersion_;
    std::string subCategories_;
};

// The text of a class id as ClassInfo::idText writes it.
QString classIdText(const ClassInfo::Id &id);

} // namespace zolv::plugin::hosting
