// Operand parsers of the rule compiler and the compiler's own helpers that tests and the
// benchmark reach directly.
//
// Each parser is handed the instruction slot at which the compiler stands (a pointer to its
// header word inside the compiler's word buffers) and one operand word; it writes one
// instruction there and keeps F_NOT and F_OR as it finds them. A slot whose length bits are 0
// when a parser returns holds no instruction: the operand places no condition. Text a parser
// recognises but cannot accept is a fatal complaint (ipfw_errx); an answer of null or 0 means
// "not my operand" and the compiler decides what that costs.
//
// Called only from inside the interpreter (one call at a time, callers serialise); the
// parsers keep no state between calls apart from the services database being held open and
// the cache of its answers (strtoport).
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "ipfw/ipfw_int.h"
#include "platform/records.h"

namespace trelk {

// Ethernet type value lists and strtoport name lookups use this pseudo protocol.
inline constexpr int IPFW_PROTO_ETHERTYPE = 0x1000;

// Largest instruction the length byte can say (its low six bits).
inline constexpr int IPFW_INSN_MAXLEN = F_LEN_MASK;

// The Ethernet type names of MAC type lists, in their documented order.
extern const _s_x ether_types[];

// Rule body addresses: IPv6 when proto is 41, the word is "me6" or an IPv6 address (without
// its width), IPv4 otherwise. Null only when the word cannot be copied.
ipfw_insn* add_src(ipfw_insn* cmd, char* av, uint8_t proto);
ipfw_insn* add_dst(ipfw_insn* cmd, char* av, uint8_t proto);
ipfw_insn* add_srcip(ipfw_insn* cmd, char* av);
ipfw_insn* add_dstip(ipfw_insn* cmd, char* av);
ipfw_insn* add_srcip6(ipfw_insn* cmd, char* av);
ipfw_insn* add_dstip6(ipfw_insn* cmd, char* av);

// IPv4 operand: any, me, table(N[,V]), lists of addr[/width|:mask], address sets. Sets the
// length bits, and the opcode only for lookup tables and address sets. Cuts `av` in place.
void fill_ip(ipfw_insn* cmd, char* av);
// IPv6 operand: any, me, me6, lists of addr[/width]. Sets the length bits only. Returns 1.
int fill_ip6(ipfw_insn* cmd, char* av);

// Leading one bits of the `len`-bit string at p when every later bit is 0; -1 otherwise.
int contigmask(const uint8_t* p, int len);

// One value: a number (base `base`), a service name for protocol `proto` (any when 0), or an
// Ethernet type name when proto is IPFW_PROTO_ETHERTYPE. *end is left behind what was used,
// or at s when nothing was.
int strtoport(char* s, char** end, int base, int proto);

// A ","-separated list of values and lo-hi ranges as (lo, hi) pairs; the number of items, or
// 0 when the word is not such a list (the length bits then stay as they were).
int fill_newports(ipfw_insn* cmd, char* av, int proto);
// "any" (or a prefix of it): null. A list: the slot with `opcode`. Otherwise null.
ipfw_insn* add_ports(ipfw_insn* cmd, char* av, uint8_t proto, int opcode);

// Protocol words. add_proto_compat is the rule body's protocol position, add_proto the
// "proto" option, add_proto0 the protocol number or database name. Null when the word names
// no protocol; the protocol byte goes to *protop.
ipfw_insn* add_proto_compat(ipfw_insn* cmd, char* av, uint8_t* protop);
ipfw_insn* add_proto(ipfw_insn* cmd, char* av, uint8_t* protop);
ipfw_insn* add_proto0(ipfw_insn* cmd, char* av, uint8_t* protop);

// One MAC operand ("any", addr, addr/width, addr&mask) into 6 address and 6 mask bytes.
void get_mac_addr_mask(const char* p, uint8_t* addr, uint8_t* mask);
// The MAC pair: av[0] destination, av[1] source; ac words are left.
ipfw_insn* add_mac(ipfw_insn* cmd, int ac, char** av);
// A MAC type list; null for "any" and for a word that is not a list.
ipfw_insn* add_mactype(ipfw_insn* cmd, int ac, char* av);

// IPv6 flow labels, a ","-separated list of 20-bit numbers.
void fill_flow6(ipfw_insn* cmd, char* av);

// The value of tag, untag, limit and tagged: 1..65534, or a prefix of "tablearg" for the
// value a lookup table gives. `keyword` names the option in the messages.
uint16_t tag_number(const char* word, const char* keyword);

// ---------------------------------------------------------------------------------------------
// Compiler helper (rule_builder.cpp).

// A one-word instruction; a negation or or-flag already in the slot, or in `flags`, survives.
void fill_cmd(ipfw_insn* cmd, int opcode, int flags, uint16_t arg);

}  // namespace trelk
