#include "platform/linux/watch.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/linux/netlink.h"

namespace trelk {

namespace {

std::string_view attr_text(const nlattr* a) {
    if (a == nullptr) return {};
    const char* p = static_cast<const char*>(mnl_attr_get_payload(a));
    return {p, strnlen(p, mnl_attr_get_payload_len(a))};
}

class LinuxDriftWatch : public DriftWatch {
public:
    LinuxDriftWatch(std::string table, std::vector<std::string> interfaces)
        : table_(std::move(table)), ifaces_(std::move(interfaces)), buf_(MNL_SOCKET_BUFFER_SIZE * 4) {}

    int open() {
        netlink::SocketOptions o;
        o.nonblocking = true;
        o.acks = false;
        o.group = NFNLGRP_NFTABLES;
        o.rcvbuf = 4 << 20;
        if (int e = netlink::open_socket(NETLINK_NETFILTER, o, nft_)) return e;
        netlink::SocketOptions r;
        r.nonblocking = true;
        r.acks = false;
        r.groups = RTMGRP_LINK | RTMGRP_TC;
        r.rcvbuf = 4 << 20;
        return netlink::open_socket(NETLINK_ROUTE, r, rt_);
    }

    bool wait(int timeout_ms) override {
        pollfd p[2] = {{mnl_socket_get_fd(nft_.get()), POLLIN, 0}, {mnl_socket_get_fd(rt_.get()), POLLIN, 0}};
        if (::poll(p, 2, timeout_ms) <= 0) return false;
        // Both are read to the end whatever the first says, so that old news never wake a later wait.
        const bool a = drain(nft_.get(), [this](const nlmsghdr* m) { return ruleset(m); });
        const bool b = drain(rt_.get(), [this](const nlmsghdr* m) { return link_or_tc(m); });
        return a || b;
    }

private:
    template <typename Fn>
    bool drain(mnl_socket* s, Fn each) {
        bool drift = false;
        for (;;) {
            const ssize_t n = ::recv(mnl_socket_get_fd(s), buf_.data(), buf_.size(), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == ENOBUFS) {  // notifications dropped: one of them may have been a change
                    drift = true;
                    continue;
                }
                return drift;
            }
            int left = static_cast<int>(n);
            for (auto* m = reinterpret_cast<const nlmsghdr*>(buf_.data()); mnl_nlmsg_ok(m, left);
                 m = mnl_nlmsg_next(m, &left))
                if (each(m)) drift = true;
        }
    }

    // A commit's messages come before the announcement of the generation it made, which names the
    // process that committed.
    bool ruleset(const nlmsghdr* m) {
        if ((m->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) return false;
        if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) return false;
        const int type = m->nlmsg_type & 0xff;
        if (type == NFT_MSG_NEWGEN) {
            netlink::Attrs<NFTA_GEN_MAX> tb;
            mnl_attr_parse(m, sizeof(nfgenmsg), netlink::Attrs<NFTA_GEN_MAX>::cb, &tb);
            const bool ours = touched_;
            touched_ = false;
            if (!ours) return false;
            // The announcement names the thread that committed; one of this process's is in its
            // own task list.
            if (!tb[NFTA_GEN_PROC_PID]) return true;
            const uint32_t tid = ntohl(mnl_attr_get_u32(tb[NFTA_GEN_PROC_PID]));
            return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0;
        }
        const auto* nfg = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(m));
        if (nfg->nfgen_family != NFPROTO_INET) return false;
        // Every object's message names its table in its first attribute.
        const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
        auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, sizeof(nfgenmsg)));
        if (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))) && mnl_attr_get_type(a) == 1 &&
            attr_text(a) == table_)
            touched_ = true;
        return false;
    }

    bool watched_link(std::string_view name) const {
        if (name.substr(0, 9) == "trelk-ifb") return true;
        if (ifaces_.empty()) return name != "lo";
        return std::find(ifaces_.begin(), ifaces_.end(), name) != ifaces_.end();
    }

    bool link_or_tc(const nlmsghdr* m) {
        switch (m->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK: {
            netlink::Attrs<IFLA_MAX> tb;
            mnl_attr_parse(m, sizeof(ifinfomsg), netlink::Attrs<IFLA_MAX>::cb, &tb);
            return watched_link(attr_text(tb[IFLA_IFNAME]));
        }
        case RTM_DELQDISC:
        case RTM_DELTFILTER: {
            // The daemon's own shaping replaces fifo leaves and u32 filters as pipes change; the
            // kinds that carry the shaping as a whole (the clsact hooks, the HTB roots and trees, the
            // bpf redirects and classifiers) go only when someone takes them away, or when the
            // daemon takes its shaping away, which a pass then finds in order.
            netlink::Attrs<TCA_MAX> tb;
            mnl_attr_parse(m, sizeof(tcmsg), netlink::Attrs<TCA_MAX>::cb, &tb);
            const std::string_view kind = attr_text(tb[TCA_KIND]);
            return kind == "clsact" || kind == "htb" || kind == "bpf";
        }
        default:
            return false;
        }
    }

    std::string table_;
    std::vector<std::string> ifaces_;
    netlink::Socket nft_, rt_;
    std::vector<char> buf_;
    bool touched_ = false;
};

}  // namespace

std::unique_ptr<DriftWatch> linux_drift_watch(const std::string& table, const std::vector<std::string>& interfaces,
                                              std::string* err) {
    auto w = std::make_unique<LinuxDriftWatch>(table, interfaces);
    if (int e = w->open()) {
        if (err) *err = std::string("cannot hear the kernel's notifications: ") + strerror(e);
        return nullptr;
    }
    return w;
}

}  // namespace trelk
