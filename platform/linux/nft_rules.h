// How one ipfw2 rule record reads on nftables: the translation the Linux data plane
// (nft_plane.h) runs for every rule the kernel model hands it. It reads the record through the
// typed rule view only and answers either the nftables rules that carry the record out exactly,
// or a refusal naming the first instruction this platform cannot carry out ("O_NAT"), which the
// data plane turns into EINVAL and an ERR line. Nothing is approximated: an instruction is either
// translated to what the kernel does with it or refused.
//
// A rule's matching part becomes a disjunction of disjoint conjunctions (each conjunction one
// nftables rule), so a packet satisfies at most one of them and the rule's counter and action run
// at most once per packet whatever the or-blocks and negations were. Fragments never reach the
// hooks (the table turns connection tracking on, which reassembles them first), so every port,
// flag and type test sees a whole packet.
//
// Pure functions over plain data; callable from any thread. Names of the objects a rule refers
// to (its counter, its sets, lookup-table maps, segment chains) come from the caller.
#pragma once

#include "platform/linux/nft.h"
#include "platform/records.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace trelk {

namespace nftplane {

// A named set a rule needs, made with it and deleted with it.
struct RuleSet {
    nft::SetSpec spec;
    std::vector<nft::Element> elements;
};

// The shape of the rules the daemon adds by the thousand: one exact IPv4 address, as source or
// destination, and a plain action. These fold into address-keyed maps (see nft_plane.h).
enum class FoldKind : uint8_t { shape, count, allow, deny };
struct FoldForm {
    FoldKind kind;
    bool src;       // the address is the source (else the destination)
    uint32_t addr;  // network order
    bool queue;     // shape: a queue rather than a pipe
    uint16_t nr;    // shape: the pipe or queue number
};

// What the translation needs from the data plane.
struct RuleContext {
    std::string counter;     // the rule's named counter
    std::string set_prefix;  // the rule's own sets are named set_prefix + "0", "1" ...
    bool one_pass = true;    // net.inet.ip.fw.one_pass: a pipe or queue ends the pass
    uint32_t state_tag = 0;  // keep-state: the connection mark its states carry
    std::string states_map;  // verdict map ct mark -> the state chain of the parent rule
    // The chain a skipto target begins (the segment that starts at that number).
    std::function<std::string(uint16_t)> segment_chain;
    // The map that holds lookup table N (interval map address -> value).
    std::function<std::string(uint16_t)> table_map;
    // Guard expressions every rule starts with (the set of the rule enabled).
    std::vector<nft::Expr> guard;
};

struct RuleTranslation {
    // The rules, in order, each a whole expression list (guard, match, counter, action).
    std::vector<std::vector<nft::Expr>> rules;
    std::vector<RuleSet> sets;        // to be made before the rules
    std::vector<uint16_t> tables;     // lookup tables the rule reads (their maps must exist)
    std::optional<uint16_t> skip_to;  // a skipto whose target must begin a segment
    // keep-state: what a packet of a state the rule made does (counter and action), the rules
    // of the state chain the states map leads to.
    bool keep_state = false;
    std::vector<std::vector<nft::Expr>> state_rules;
};

// Where the rule's pipe or queue sends a packet: the 32-bit skb priority the shaper's class is
// found by (the data plane asks the shaper: a pipe's is a function of its number, a queue flow's is
// handed out), or, for a queue hashed by its mask, `buckets` consecutive priorities from `prio`,
// picked by a hash of the packet's fields under `mask` (IPv4 addresses, ports, protocol).
struct ShapeTarget {
    uint32_t prio = 0;
    uint32_t buckets = 0;  // 0: prio itself
    ipfw_flow_id mask{};
};
using PriorityFn = std::function<ShapeTarget(bool queue, uint16_t nr)>;

// Translates one record (header and instructions, as the model hands it to rule_add). Answers
// 0, or EINVAL with *refused naming what cannot be carried out ("O_NAT", "O_LOG with a log
// limit" ...).
int translate_rule(std::span<const uint8_t> rec, const RuleContext& ctx, const PriorityFn& prio,
                   RuleTranslation* out, std::string* refused);

// The record's fold form, when it has one.
std::optional<FoldForm> fold_form(std::span<const uint8_t> rec);

// The opcodes translate_rule carries out, by name, for the documentation and the tests.
std::vector<const char*> supported_opcodes();

// Interval elements for a list of [lo, hi] ranges of key_len-byte big-endian values: the
// ranges merged, each a start element and (unless it runs to the top) an end element.
std::vector<nft::Element> interval_elements(std::vector<std::pair<uint64_t, uint64_t>> ranges,
                                            size_t key_len);

}  // namespace nftplane

}  // namespace trelk
