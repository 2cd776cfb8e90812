#pragma once

#include <QString>

namespace zolv::platform::host {

// The texts users read name the system they run: Windows where the program runs on Windows, and a
// neutral "系统" wording elsewhere, where Windows' volume mixer, power notices or playback settings
// do not exist.
inline QString systemWording([[maybe_unused]] const QString &windowsText, [[maybe_unused]] const QString &otherText)
{
#ifdef _WIN32
    return windowsText;
#else
    return otherText;
#endif
}

} // namespace zolv::platform::host
