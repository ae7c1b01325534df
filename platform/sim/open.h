// The simulator's rows of the platform opener table (platform/platform.cpp): "sim", a host of
// this process, and "sim:PATH", the host served at PATH (served by this process when nobody
// serves it yet). Called by platform_open only, under its lock.
#pragma once

#include "platform/platform.h"

#include <string>
#include <string_view>

namespace trelk {

int sim_open_local(std::string_view spec, const PlatformOptions& opts, PlatformHandles* out,
                   std::string* err);
int sim_open_served(std::string_view spec, const PlatformOptions& opts, PlatformHandles* out,
                    std::string* err);

}  // namespace trelk
