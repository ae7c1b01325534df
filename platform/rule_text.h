// Rules, pipes and queues as ipfw(8) command text, for people and for the tools that list
// what a kernel holds (trelk-ipfw --list and --list-pipes, trelk-sim show).
//
// A rule is read through the rule view (rule_view.h) and written as the words a person types
// after "ipfw add N": "set 2 pipe 1 ip from 10.0.0.5 to any". Those words compile back to the
// same record (counters, timestamp and the log budget aside, which are the kernel's running
// state): every instruction the command language can write is written in the form that
// yields it, and an instruction it cannot write appears in brackets, "[O_NAME len 1 arg1 0]",
// so that such a line does not compile at all rather than compile to something else. Names
// the compiler would have to resolve are written as numbers (ports, users, groups), and
// protocols by name only when the protocols database gives that name back for the number.
//
// A listing line puts the rule number (five digits), the packet and the byte counter before
// the text: "00100 12 3456 set 2 pipe 1 ip from 10.0.0.5 to any".
//
// A pipe or a queue is written as the configuration command that makes it as it stands, one
// line each, the number first:
//   pipe 1 config bw 1Mbit/s delay 0 queue 50
//   queue 1001 config pipe 1 weight 0 queue 16Kbytes mask src-ip 0xffffffff
// A pipe always shows bw (a rate, or the interface that clocks it), delay (ms) and queue; a
// queue always its pipe, weight and queue; a queue size with "Kbytes" or "bytes" counts bytes,
// a bare number slots. mask, plr, buckets, red/gred and noerror follow only when set.
//
// Pure functions of their arguments, except the protocol, user and group look-ups (the
// system's databases) and listing_*, which read a kernel channel; no state of their own. The
// caller serialises use of the channel, as for every other caller of it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/records.h"
#include "platform/rule_view.h"

namespace trelk {

struct RuleTextOptions {
    // The ALTQ queues, to write "altq NAME" for a queue id; without the name the instruction
    // is shown bracketed.
    const std::vector<AltqQueue>* altq = nullptr;
};

// The rule's words after "ipfw add N". *exact, when given, says whether they compile back to
// the same record as far as the printer can tell: false when an instruction has no form in the
// command language, sits where the compiler never puts it, or the record is malformed.
std::string rule_text(const RuleView& v, const RuleTextOptions& o = {}, bool* exact = nullptr);

// "00100 12 3456 " and the rule's words.
std::string rule_text_line(const RuleView& v, const RuleTextOptions& o = {});

// The configuration line of a pipe (pipe_nr set) or of a queue (a flow set).
std::string pipe_text(const dn_pipe& p);
std::string queue_text(const dn_flow_set& fs);

// The lines of an IP_DUMMYNET_GET answer, pipes and queues in dump order, each followed by a table
// of its flow queues (its live counters) when the kernel gives them. A record cut short,
// or of a kind the dump does not hold, ends the walk.
std::vector<std::string> pipe_text_dump(std::span<const uint8_t> dump);

// Reads a dump through k, growing the buffer while the kernel fills it to the brim: IP_FW_GET,
// IP_DUMMYNET_GET, or IP_FW_GET_RANGE for the rules numbered lo to hi. 0, or -1 with errno.
int listing_fetch(KernelChannel& k, int optname, std::vector<uint8_t>* out, uint32_t lo = 0, uint32_t hi = 0);

// The kernel's static rules as listing lines, each ending in a newline: all of them, or with
// ranged those numbered lo to hi (lo <= hi). 0, or -1 with errno from the kernel.
int listing_rules(KernelChannel& k, std::string* out, bool ranged = false, uint32_t lo = 0, uint32_t hi = 0);

// The kernel's pipes and queues as configuration lines, each ending in a newline.
int listing_pipes(KernelChannel& k, std::string* out);

// An address as the listings write it: IPv4 in network order, dotted; IPv6 from its 16 bytes.
std::string rule_text_ip4(uint32_t net);
std::string rule_text_ip6(const uint8_t* p);

}  // namespace trelk
