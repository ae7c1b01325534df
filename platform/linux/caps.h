// What the Linux platform asks before it changes anything: may this process change the kernel's
// network configuration (CAP_NET_ADMIN effective), and does the kernel answer nftables at all.
// Each check reads only; neither opens anything it keeps. Called once at start-up, from the
// main thread, before the kernel channel and the neighbour store are made.
#pragma once

#include <string>

namespace trelk {

struct CapsReport {
    bool net_admin = false;
    bool nftables = false;
    std::string net_admin_message;  // one line, empty when net_admin
    std::string nftables_message;   // one line, empty when nftables
    bool ok() const { return net_admin && nftables; }
    // The first complaint, for a start-up that must end with one clear message.
    const std::string& message() const { return !net_admin ? net_admin_message : nftables_message; }
};

// CAP_NET_ADMIN in the effective set of this process.
bool caps_net_admin(std::string* why);
// The ruleset generation is answered over a netfilter netlink socket.
bool caps_nftables(std::string* why);
CapsReport caps_check();

}  // namespace trelk
