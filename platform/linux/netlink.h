// What every netlink session of the Linux platform (nftables, rtnetlink, tc) reads the same
// way: the kernel's error answers with their extended-ack text, and one request's answers.
// Plain functions over a caller's socket and buffer; no state of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace trelk {

namespace netlink {

// The errno of an NLMSG_ERROR answer (0 for an acknowledgement), with the kernel's message text
// in *text when it sent one (NLMSGERR_ATTR_MSG).
int error_of(const nlmsghdr* nlh, std::string* text);

// Sends req (numbered seq) and reads its answers into rbuf, calling each for every message of it
// until the dump's NLMSG_DONE, an NLMSG_ERROR (its errno, the text into *last), a dump the kernel
// interrupted (EINTR), or, for a request that is not a dump, its one answer (with wait_for_ack,
// until the acknowledgement). 0 or an errno; each's own non-zero answer ends the read with it.
int exchange(mnl_socket* nl, std::vector<char>& rbuf, nlmsghdr* req, uint32_t seq, bool wait_for_ack,
             const std::function<int(const nlmsghdr*)>& each, std::string* last);

}  // namespace netlink

}  // namespace trelk
