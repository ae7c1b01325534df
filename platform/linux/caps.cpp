/*
 * Answers two start-up questions by asking the kernel directly: the capget system call for this
 * process's privilege, and a ruleset generation request for nftables. Each check writes its
 * message only on failure, and the combined report runs both whatever the first one says.
 */
#include "platform/linux/caps.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/nft.h"

namespace trelk {

bool caps_net_admin(std::string* why) {
    __user_cap_header_struct hdr{};
    // Version 3 describes capabilities in two 32-bit words, so the array needs both elements; pid
    // 0 means the caller.
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    hdr.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &hdr, data) != 0) {
        if (why) *why = std::string("cannot read this process's capabilities: ") + strerror(errno);
        return false;
    }
    // CAP_NET_ADMIN is number 12, so this tests bit 0x1000 of word 0.
    const bool has = data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN);
    if (!has && why)
        *why =
            "the Linux platform changes the kernel's firewall and neighbour table and needs CAP_NET_ADMIN: "
            "run as root";
    return has;
}

bool caps_nftables(std::string* why) {
    nft::Session s;
    if (int e = s.open()) {
        if (why)
            *why =
                std::string("nftables is not available: no netfilter netlink socket (") + strerror(e) + ")";
        return false;
    }
    uint32_t gen = 0;
    if (int e = s.generation(gen)) {
        if (why) {
            // Opening the socket can succeed without privilege, so a refusal may first show here.
            if (e == EPERM)
                *why = "nftables cannot be reached without CAP_NET_ADMIN";
            else
                *why = std::string("nftables is not available in this kernel (") + strerror(e) + ")";
        }
        return false;
    }
    return true;
}

CapsReport caps_check() {
    CapsReport r;
    r.net_admin = caps_net_admin(&r.net_admin_message);
    r.nftables = caps_nftables(&r.nftables_message);
    return r;
}

}  // namespace trelk
