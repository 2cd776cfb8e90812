#pragma once

#include <cstdint>

namespace zolv::platform::host {

// The desktop's top-level windows as the application scan walks them: each window is offered to a
// callback that answers whether to go on, and its facts are read by handle. Every read may fail.
//
// Thread use: any thread; the callback runs on the walking thread and must not allocate.

using WindowHandle = std::uint64_t;

inline constexpr std::uint32_t kWindowStyleChild = 0x40000000;
inline constexpr std::uint32_t kWindowExStyleToolWindow = 0x00000080;

class TopLevelWindows
{
public:
    using Visitor = bool (*)(WindowHandle window, void *context);

    virtual ~TopLevelWindows() = default;
    // Offers every top-level window until the visitor answers false; false when the walk failed
    // (a walk the visitor stopped is not a failure).
    virtual bool walk(Visitor visitor, void *context) const = 0;
    virtual bool ownerPid(WindowHandle window, std::uint32_t &pid) const = 0;
    virtual bool visible(WindowHandle window) const = 0;
    virtual bool hasOwnerWindow(WindowHandle window) const = 0;
    virtual bool style(WindowHandle window, std::uint32_t &style) const = 0;
    virtual bool extendedStyle(WindowHandle window, std::uint32_t &style) const = 0;
};

} // namespace zolv::platform::host
