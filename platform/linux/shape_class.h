// Which tc class a pipe or queue's packets go to: the skb priority the firewall's pipe and queue
// rules write (meta priority set), read by the shaper's HTB qdiscs to pick the class. Owned by the
// shaping side of the Linux platform; the rule translation (nft_rules.h) calls it for every pipe
// and queue action, from the kernel channel's thread. Pure: no state, no lock.
//
// Until the shaping code assigns classes, the mapping is fixed: pipe N is class 1:N, queue N is
// class 2:N (major in the upper 16 bits, minor in the lower, as tc writes class ids). A pipe or
// queue taken from a lookup table ("pipe tablearg") is computed in the kernel from the table's
// value, so a mapping must stay "major of the kind, minor = the number" for those rules; the
// translation checks that and refuses tablearg otherwise.
#pragma once

#include <cstdint>

namespace trelk {

uint32_t shape_class_priority(bool queue, uint16_t nr);

}  // namespace trelk
