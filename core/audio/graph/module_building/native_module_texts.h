/*
 * Holds the UTF-16 error texts of the module build; the four that end in a colon are prefixes, to
 * which the builder appends a module's reason or the effect type, and the others stand alone.
 */
#pragma once

// The user texts of native module building, kept in one place.
namespace zolv::session::native_module_texts {

inline constexpr char16_t kSlotSourceMissing[] = u"音效原生效果的原始实例已不存在";
inline constexpr char16_t kIdentityUnresolved[] = u"原生效果实例身份无法解析";
inline constexpr char16_t kInstanceNotPrepared[] = u"原生效果实例尚未准备";
inline constexpr char16_t kUnknownFreeEffect[] = u"未知免费原生效果器：";
inline constexpr char16_t kEventIdOutOfRange[] = u"原生参数事件标识超出范围";
inline constexpr char16_t kArrayMappingInvalid[] = u"原生数组事件映射无效";
inline constexpr char16_t kModulePrefix[] = u"效果器准备失败：";
inline constexpr char16_t kFreeModulePrefix[] = u"原生效果器准备失败：";
inline constexpr char16_t kSmartVoicePrefix[] = u"智能人声准备失败：";

} // namespace zolv::session::native_module_texts
