// The Linux platform's DriftWatch: the ruleset's announcements (what `nft monitor` reads) and the
// link and tc notifications of rtnetlink, in the namespace the daemon runs in.
//
// What counts as another process's change:
//   - a commit that touched the daemon's table, made by a process other than this one (the
//     generation's announcement names the process that committed): `nft flush ruleset`, `nft
//     delete table inet trelk`, an operator's `trelk-ipfw`;
//   - a link of the daemon's (an IFB device trelk-ifb…) or a shaping interface that went, came or
//     changed state (deleted and made again, a link flap);
//   - a qdisc or filter deleted from any interface (the clsact of a shaping interface, the root of
//     an IFB device). The daemon deletes those itself only when it takes its shaping away.
// Lost notifications (a full socket) count as a change. The daemon's own adds, dels and pins are
// not heard, so a fill of the table never sets it off.
#pragma once

#include "platform/platform.h"

#include <memory>
#include <string>
#include <vector>

namespace trelk {

// interfaces: where the shaper works (empty: every interface but loopbacks counts). Null with the
// reason in *err when the sockets cannot be opened.
std::unique_ptr<DriftWatch> linux_drift_watch(const std::string& table, const std::vector<std::string>& interfaces,
                                              std::string* err);

}  // namespace trelk
