// What every netlink session of the Linux platform (nftables, rtnetlink, tc) does the same way:
// opening its socket, reading the kernel's error answers with their extended-ack text, and one
// request's answers. Plain functions over a caller's socket and buffer; no state of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libmnl/libmnl.h>

#include <cstddef>

namespace trelk {

namespace netlink {

// Attributes of one message by type, as libmnl's parse callbacks collect them:
// mnl_attr_parse(m, offset, Attrs<IFLA_MAX>::cb, &tb), then tb[IFLA_IFNAME] ….
template <size_t N>
struct Attrs {
    const nlattr* tb[N + 1] = {};
    static int cb(const nlattr* a, void* data) {
        auto* self = static_cast<Attrs*>(data);
        const uint16_t t = mnl_attr_get_type(a);
        if (t <= N) self->tb[t] = a;
        return MNL_CB_OK;
    }
    const nlattr* operator[](size_t t) const { return t <= N ? tb[t] : nullptr; }
};

struct SocketClose {
    void operator()(mnl_socket* s) const;
};
using Socket = std::unique_ptr<mnl_socket, SocketClose>;

struct SocketOptions {
    bool nonblocking = false;
    unsigned groups = 0;  // multicast groups to bind to (a bit mask; a watch, not a session)
    unsigned group = 0;   // one more group to join by number (0: none)
    bool acks = true;     // extended acknowledgements with the kernel's text, capped
    int rcvbuf = 0;       // receive buffer of at least this many bytes (0: the system's)
    int sndbuf = 0;       // send buffer likewise
};

// A socket on the netlink bus (NETLINK_ROUTE, NETLINK_NETFILTER), bound, with the options; the
// buffers are forced past the system's limits where the process may. 0 or an errno, with out
// left empty.
int open_socket(int bus, const SocketOptions& opts, Socket& out);

// The errno of an NLMSG_ERROR answer (0 for an acknowledgement), with the kernel's message text
// in *text when it sent one (NLMSGERR_ATTR_MSG).
int error_of(const nlmsghdr* nlh, std::string* text);

// The errno a dump's NLMSG_DONE carries (0 when it ended well).
int done_error(const nlmsghdr* nlh);

// Sends req (numbered seq) and reads its answers into rbuf, calling each for every message of it
// until the dump's NLMSG_DONE, an NLMSG_ERROR (its errno, the text into *last), a dump the kernel
// interrupted (EINTR), or, for a request that is not a dump, its one answer (with wait_for_ack,
// until the acknowledgement). 0 or an errno; each's own non-zero answer ends the read with it.
int exchange(mnl_socket* nl, std::vector<char>& rbuf, nlmsghdr* req, uint32_t seq, bool wait_for_ack,
             const std::function<int(const nlmsghdr*)>& each, std::string* last);

}  // namespace netlink

}  // namespace trelk
