#pragma once

namespace zolv::desktop {

// The program's version, as "--version" and the About page show it. The build reads it from here for
// the project's version, and so for the Debian package's.
inline constexpr char kProgramVersion[] = "1.0.12";

} // namespace zolv::desktop
