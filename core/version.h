// The daemon's version: what "sh ver" answers, what trelk -V and every tool's --version print,
// and what the package is numbered by (cmake/install.cmake reads it from this line).
#pragma once

namespace trelk {

inline constexpr const char* TRELK_VERSION = "0.3.11";

}  // namespace trelk
