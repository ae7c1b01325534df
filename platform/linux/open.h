// The Linux platform's row of the opener table (platform/platform.cpp): "linux", the kernel model
// over the nftables data plane as the kernel channel, and the rtnetlink neighbour table. Called
// by platform_open only, under its lock, from the main thread at start-up.
//
// Before anything is made it checks that this process may change the kernel (CAP_NET_ADMIN) and
// that the kernel answers nftables; otherwise it refuses with one line saying which is missing,
// and nothing in the kernel has been touched.
#pragma once

#include "platform/platform.h"

#include <string>
#include <string_view>

namespace trelk {

int linux_open(std::string_view spec, const PlatformOptions& opts, PlatformHandles* out, std::string* err);

}  // namespace trelk
