/*
 * Opens and configures libmnl sockets, decodes the errno in the kernel's closing answers, and
 * carries one request through to its last answer. A caller gets a bound socket from open_socket
 * and passes it with its own receive buffer to exchange, which hands an NLMSG_ERROR to error_of
 * and an NLMSG_DONE to done_error. Failures come back as positive errno values, with 0 for
 * success.
 */
#include "platform/linux/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <tuple>

namespace trelk {

namespace netlink {

void SocketClose::operator()(mnl_socket* s) const { mnl_socket_close(s); }

int open_socket(int bus, const SocketOptions& opts, Socket& out) {
    out.reset(mnl_socket_open2(bus, SOCK_CLOEXEC | (opts.nonblocking ? SOCK_NONBLOCK : 0)));
    if (!out) return errno;
    auto fail = [&out] {
        // errno is saved first, since closing the socket inside reset() may overwrite it.
        int e = errno;
        out.reset();
        return e;
    };
    if (mnl_socket_bind(out.get(), opts.groups, MNL_SOCKET_AUTOPID) < 0) return fail();
    int group = static_cast<int>(opts.group);
    if (group != 0 && mnl_socket_setsockopt(out.get(), NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0)
        return fail();
    if (opts.acks) {
        int one = 1;
        // Both results are ignored: without these options errors still arrive, only without text
        // or with the whole request repeated.
        mnl_socket_setsockopt(out.get(), NETLINK_EXT_ACK, &one, sizeof one);
        mnl_socket_setsockopt(out.get(), NETLINK_CAP_ACK, &one, sizeof one);
    }
    const int fd = mnl_socket_get_fd(out.get());
    for (auto [size, force, plain] : {std::tuple{opts.rcvbuf, SO_RCVBUFFORCE, SO_RCVBUF},
                                      std::tuple{opts.sndbuf, SO_SNDBUFFORCE, SO_SNDBUF}}) {
        if (size <= 0) continue;
        // The forced variant needs CAP_NET_ADMIN; the plain one is held to the system's maximum.
        if (setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) < 0)
            setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
    }
    return 0;
}

int error_of(const nlmsghdr* nlh, std::string* text) {
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EBADMSG;
    auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
    int err = -e->error;
    if (text && err != 0 && (nlh->nlmsg_flags & NLM_F_ACK_TLVS)) {
        size_t off = sizeof(nlmsgerr);
        // An uncapped error repeats the whole request. Its header is already counted in nlmsgerr,
        // so a 60-byte request adds 60 - 16 = 44 bytes.
        if (!(nlh->nlmsg_flags & NLM_F_CAPPED)) off += e->msg.nlmsg_len - sizeof(nlmsghdr);
        const char* p = reinterpret_cast<const char*>(e) + off;
        const char* end = reinterpret_cast<const char*>(nlh) + nlh->nlmsg_len;
        while (p + sizeof(nlattr) <= end) {
            auto* a = reinterpret_cast<const nlattr*>(p);
            // A length below the header's size would stall the walk, and one past the end would
            // read outside the message.
            if (a->nla_len < sizeof(nlattr) || p + a->nla_len > end) break;
            if ((a->nla_type & NLA_TYPE_MASK) == NLMSGERR_ATTR_MSG)
                text->assign(p + NLA_HDRLEN, strnlen(p + NLA_HDRLEN, a->nla_len - NLA_HDRLEN));
            p += NLA_ALIGN(a->nla_len);
        }
    }
    return err;
}

int done_error(const nlmsghdr* nlh) {
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(int))) return 0;
    int v;
    std::memcpy(&v, mnl_nlmsg_get_payload(nlh), sizeof v);
    return v < 0 ? -v : 0;
}

int exchange(mnl_socket* nl, std::vector<char>& rbuf, nlmsghdr* req, uint32_t seq, bool wait_for_ack,
             const std::function<int(const nlmsghdr*)>& each, std::string* last) {
    req->nlmsg_seq = seq;
    // NLM_F_DUMP is made of two bits, so both must be set.
    const bool is_dump = (req->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    if (mnl_socket_sendto(nl, req, req->nlmsg_len) < 0) return errno;
    for (;;) {
        ssize_t got = mnl_socket_recvfrom(nl, rbuf.data(), rbuf.size());
        if (got < 0) return errno;
        int n = static_cast<int>(got);
        for (auto* nlh = reinterpret_cast<const nlmsghdr*>(rbuf.data()); mnl_nlmsg_ok(nlh, n);
             nlh = mnl_nlmsg_next(nlh, &n)) {
            // Skips answers left over from an earlier request.
            if (nlh->nlmsg_seq != seq) continue;
            if (nlh->nlmsg_type == NLMSG_ERROR) return error_of(nlh, last);
            if (nlh->nlmsg_type == NLMSG_DONE) return netlink::done_error(nlh);
            if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) return EINTR;
            if (int e = each(nlh)) return e;
            if (!is_dump && !wait_for_ack) return 0;
        }
    }
}

}  // namespace netlink

}  // namespace trelk
