// Segmentation and receive offloads of one interface (GSO, TSO, GRO), read and set through the
// ethtool ioctls. The shaper turns them off on the interfaces it shapes, because a queue that
// counts packets holds whole aggregates when they are on (64 KiB each, not one frame), and a
// byte queue smaller than an aggregate drops it whole; it puts them back as it found them.
//
// Stateless: each call opens its own socket in the calling thread's network namespace and
// answers 0 or a positive errno value (EOPNOTSUPP when the driver has no such switch).
#pragma once

#include <string>

namespace trelk {

namespace offload {

struct State {
    bool gso = false, tso = false, gro = false;
    bool operator==(const State&) const = default;
};

int get(const std::string& ifname, State& out);
// Sets each switch to the value in `want`; a switch the driver cannot change is left alone
// when it already has that value, and otherwise answers its errno.
int set(const std::string& ifname, const State& want);

}  // namespace offload

}  // namespace trelk
