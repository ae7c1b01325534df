// Kernel record layouts exchanged over the firewall and shaper socket options.
// These are the FreeBSD 7 i386 layouts, byte for byte, written out here in our own terms:
// little-endian, pointer fields carried as 4-byte integers, 64-bit counters on 4-byte
// boundaries (i386 aligns them so). The interpreter builds these records and the simulated
// kernel stores, answers and decodes them; nothing else should know their shape.
// Plain data only: no locks, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace trelk {

// ---------------------------------------------------------------------------------------------
// Socket options (level IPPROTO_IP) of the raw IPv4 socket.
inline constexpr int IP_FW_TABLE_ADD = 40;      // set: ipfw_table_entry
inline constexpr int IP_FW_TABLE_DEL = 41;      // set: ipfw_table_entry
inline constexpr int IP_FW_TABLE_FLUSH = 42;    // set: uint16_t table number
inline constexpr int IP_FW_TABLE_GETSIZE = 43;  // get: uint32_t table number in, entry count out
inline constexpr int IP_FW_TABLE_LIST = 44;     // get: ipfw_table with tbl set, entries out
inline constexpr int IP_FW_ADD = 50;            // get: rule in, rule (with its number) out
inline constexpr int IP_FW_DEL = 51;            // set: uint32_t command word, or two set masks
inline constexpr int IP_FW_FLUSH = 52;          // set: no argument
inline constexpr int IP_FW_ZERO = 53;           // set: none, or uint32_t rule/set word
inline constexpr int IP_FW_GET = 54;            // get: packed rule dump
inline constexpr int IP_FW_RESETLOG = 55;       // set: as IP_FW_ZERO
inline constexpr int IP_FW_NAT_CFG = 56;        // not modelled: refused with EINVAL
inline constexpr int IP_FW_NAT_DEL = 57;
inline constexpr int IP_FW_NAT_GET_CONFIG = 58;
inline constexpr int IP_FW_NAT_GET_LOG = 59;
inline constexpr int IP_DUMMYNET_CONFIGURE = 60;  // set: dn_pipe
inline constexpr int IP_DUMMYNET_DEL = 61;        // set: dn_pipe with pipe_nr or fs.fs_nr
inline constexpr int IP_DUMMYNET_FLUSH = 62;      // set: no argument
inline constexpr int IP_DUMMYNET_GET = 64;        // get: packed pipe and flow-set dump

// Our own kernel channel's private extension (no FreeBSD kernel knows this number).
// IP_FW_GET_RANGE is read with get, like IP_FW_GET. The caller puts two uint32_t words at the
// head of its buffer, the lowest and the highest rule number wanted (lo, hi); the answer
// overwrites the buffer exactly as IP_FW_GET would, but holds only the static rules whose
// numbers lie in [lo, hi] (the default rule 65535 only when hi reaches it), each with the
// disabled-set mask in its next_rule field, and no dynamic rules. When the answer does not
// fit, the buffer holds its first bytes and the reported length equals the buffer size, so a
// caller grows its buffer as for IP_FW_GET. A buffer shorter than 8 bytes, or lo > hi, is
// refused with EINVAL. This lets a "show N" readout fetch one rule instead of all of them.
inline constexpr int IP_FW_GET_RANGE = 120;
// IP_FW_GET_ZERO_RANGE is read with get as well: the accounting's read-and-zero. The caller puts
// three uint32_t words at the head of its buffer: lo, hi and a flags word (IP_FW_TAKE_DELETE, or
// 0). The answer is exactly what IP_FW_GET_RANGE answers for [lo, hi], with the counters as they
// were, and in the same kernel operation the counters of those rules are zeroed as IP_FW_ZERO
// zeroes them (packets, bytes and timestamp; a log instruction's budget refilled), so no packet is
// counted between the read and the zero. With IP_FW_TAKE_DELETE the rules read are deleted in that
// same operation instead, so no packet is counted on them after the read. The answer never comes
// cut short: when it does not fit, the call is refused with ENOMEM, nothing is zeroed or deleted,
// and the reported length is the size the answer needs. Refused with EINVAL: a buffer shorter than
// 12 bytes, lo > hi, an unknown flag, and IP_FW_TAKE_DELETE with hi reaching the default rule
// (which is never deleted). A range that holds no rule answers 0 bytes and changes nothing.
inline constexpr int IP_FW_GET_ZERO_RANGE = 121;
inline constexpr uint32_t IP_FW_TAKE_DELETE = 0x1;
// IP_DUMMYNET_GET_CONFIG is read with get: what IP_DUMMYNET_GET answers without the traffic, every
// pipe and flow set as configured with no flow queue after it (rq_elements 0). It reads nothing of
// the caller's buffer, and a cut answer is grown for as for IP_DUMMYNET_GET. For a caller that
// needs the shaper's objects and not what went through them: on a platform whose flow queues are
// read from the kernel one class at a time, that is most of the dump's cost.
inline constexpr int IP_DUMMYNET_GET_CONFIG = 122;
// IP_DUMMYNET_GET_CONFIG_RANGE is read with get: what IP_DUMMYNET_GET_CONFIG answers, for the
// pipes and flow sets numbered lo..hi only. The caller puts two uint32_t words at the head of its
// buffer, lo and hi, as for IP_FW_GET_RANGE; a cut answer is grown for as for IP_DUMMYNET_GET. A
// buffer shorter than 8 bytes, or lo > hi, is refused with EINVAL. It lets a caller that checks
// a few pipes at a time read those and not the whole shaper.
inline constexpr int IP_DUMMYNET_GET_CONFIG_RANGE = 123;

// Options the channel reads with getsockopt rather than writes with setsockopt.
constexpr bool ipfw_option_is_get(int optname) {
    switch (optname) {
    case IP_FW_GET:
    case IP_DUMMYNET_GET:
    case IP_FW_ADD:
    case IP_FW_TABLE_LIST:
    case IP_FW_TABLE_GETSIZE:
    case IP_FW_NAT_GET_CONFIG:
    case IP_FW_NAT_GET_LOG:
    case IP_FW_GET_RANGE:
    case IP_FW_GET_ZERO_RANGE:
    case IP_DUMMYNET_GET_CONFIG:
    case IP_DUMMYNET_GET_CONFIG_RANGE:
        return true;
    default:
        return false;
    }
}

struct ipfw_optname_row {
    int optname;
    const char* name;
};

inline constexpr ipfw_optname_row ipfw_optnames[] = {
    {IP_FW_TABLE_ADD, "IP_FW_TABLE_ADD"},
    {IP_FW_TABLE_DEL, "IP_FW_TABLE_DEL"},
    {IP_FW_TABLE_FLUSH, "IP_FW_TABLE_FLUSH"},
    {IP_FW_TABLE_GETSIZE, "IP_FW_TABLE_GETSIZE"},
    {IP_FW_TABLE_LIST, "IP_FW_TABLE_LIST"},
    {IP_FW_ADD, "IP_FW_ADD"},
    {IP_FW_DEL, "IP_FW_DEL"},
    {IP_FW_FLUSH, "IP_FW_FLUSH"},
    {IP_FW_ZERO, "IP_FW_ZERO"},
    {IP_FW_GET, "IP_FW_GET"},
    {IP_FW_RESETLOG, "IP_FW_RESETLOG"},
    {IP_FW_NAT_CFG, "IP_FW_NAT_CFG"},
    {IP_FW_NAT_DEL, "IP_FW_NAT_DEL"},
    {IP_FW_NAT_GET_CONFIG, "IP_FW_NAT_GET_CONFIG"},
    {IP_FW_NAT_GET_LOG, "IP_FW_NAT_GET_LOG"},
    {IP_DUMMYNET_CONFIGURE, "IP_DUMMYNET_CONFIGURE"},
    {IP_DUMMYNET_DEL, "IP_DUMMYNET_DEL"},
    {IP_DUMMYNET_FLUSH, "IP_DUMMYNET_FLUSH"},
    {IP_DUMMYNET_GET, "IP_DUMMYNET_GET"},
    {IP_FW_GET_RANGE, "IP_FW_GET_RANGE"},
    {IP_FW_GET_ZERO_RANGE, "IP_FW_GET_ZERO_RANGE"},
    {IP_DUMMYNET_GET_CONFIG, "IP_DUMMYNET_GET_CONFIG"},
    {IP_DUMMYNET_GET_CONFIG_RANGE, "IP_DUMMYNET_GET_CONFIG_RANGE"},
};

// "IP_FW_ADD" for 50; null for a number we do not know.
inline const char* ipfw_optname_str(int optname) {
    for (const auto& r : ipfw_optnames)
        if (r.optname == optname) return r.name;
    return nullptr;
}

// 50 for "IP_FW_ADD"; -1 for a name we do not know.
inline int ipfw_optname_num(std::string_view name) {
    for (const auto& r : ipfw_optnames)
        if (name == r.name) return r.optname;
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Rules.

inline constexpr uint16_t IPFW_DEFAULT_RULE = 65535;
inline constexpr uint8_t RESVD_SET = 31;           // the default rule's set; never disabled
inline constexpr uint16_t IP_FW_TABLEARG = 65535;  // action argument taken from a lookup table
inline constexpr int IPFW_TABLES_MAX = 128;        // lookup tables 0..127

// Opcodes in the order the FreeBSD 7 kernel numbers them.
enum ipfw_opcodes : uint8_t {
    O_NOP = 0,
    O_IP_SRC = 1,       // u32 address
    O_IP_SRC_MASK = 2,  // ip: address/mask pairs
    O_IP_SRC_ME = 3,
    O_IP_SRC_SET = 4,  // u32 base (host order), arg1 = set size, bitmap
    O_IP_DST = 5,
    O_IP_DST_MASK = 6,
    O_IP_DST_ME = 7,
    O_IP_DST_SET = 8,
    O_IP_SRCPORT = 9,  // u16 pairs (lo, hi)
    O_IP_DSTPORT = 10,
    O_PROTO = 11,     // arg1 = protocol
    O_MACADDR2 = 12,  // mac
    O_MAC_TYPE = 13,  // u16 pairs
    O_LAYER2 = 14,
    O_IN = 15,
    O_FRAG = 16,
    O_RECV = 17,  // if
    O_XMIT = 18,
    O_VIA = 19,
    O_IPOPT = 20,  // arg1 = set mask | clear mask << 8
    O_IPLEN = 21,  // arg1, or u16 pairs
    O_IPID = 22,
    O_IPTOS = 23,
    O_IPPRECEDENCE = 24,
    O_IPTTL = 25,
    O_IPVER = 26,
    O_UID = 27,  // u32
    O_GID = 28,
    O_ESTAB = 29,
    O_TCPFLAGS = 30,
    O_TCPWIN = 31,
    O_TCPSEQ = 32,  // u32, network order
    O_TCPACK = 33,
    O_ICMPTYPE = 34,  // u32 bitmap
    O_TCPOPTS = 35,
    O_VERREVPATH = 36,
    O_VERSRCREACH = 37,
    O_PROBE_STATE = 38,
    O_KEEP_STATE = 39,
    O_LIMIT = 40,         // limit
    O_LIMIT_PARENT = 41,  // a dynamic-rule kind, never in a static rule
    // Actions (and the instructions that sit in the action part).
    O_LOG = 42,   // log
    O_PROB = 43,  // u32: probability scaled to 0x7fffffff
    O_CHECK_STATE = 44,
    O_ACCEPT = 45,
    O_DENY = 46,
    O_REJECT = 47,  // arg1 = ICMP code, or 0x100 for a TCP reset
    O_COUNT = 48,
    O_SKIPTO = 49,
    O_PIPE = 50,   // arg1 = pipe
    O_QUEUE = 51,  // arg1 = flow set
    O_DIVERT = 52,
    O_TEE = 53,
    O_FORWARD_IP = 54,  // sa
    O_FORWARD_MAC = 55,
    O_NAT = 56,            // nat
    O_IPSEC = 57,          // arrived through IPsec
    O_IP_SRC_LOOKUP = 58,  // arg1 = table, optional u32 value
    O_IP_DST_LOOKUP = 59,
    O_ANTISPOOF = 60,
    O_JAIL = 61,
    O_ALTQ = 62,  // altq
    O_DIVERTED = 63,
    O_TCPDATALEN = 64,
    O_IP6_SRC = 65,  // ip6 address
    O_IP6_SRC_ME = 66,
    O_IP6_SRC_MASK = 67,  // ip6 address/mask pairs
    O_IP6_DST = 68,
    O_IP6_DST_ME = 69,
    O_IP6_DST_MASK = 70,
    O_FLOW6ID = 71,    // u32 list, arg1 = count
    O_ICMP6TYPE = 72,  // icmp6
    O_EXT_HDR = 73,
    O_IP6 = 74,
    O_NETGRAPH = 75,
    O_NGTEE = 76,
    O_IP4 = 77,
    O_UNREACH6 = 78,
    O_TAG = 79,
    O_TAGGED = 80,
    O_SETFIB = 81,
    O_FIB = 82,
    O_LAST_OPCODE = 83,  // not an opcode
};

static_assert(O_IP_SRC == 0x01 && O_IP_DST == 0x05 && O_PIPE == 0x32 && O_QUEUE == 0x33);

// Bits of an instruction's length byte.
inline constexpr uint8_t F_NOT = 0x80;
inline constexpr uint8_t F_OR = 0x40;
inline constexpr uint8_t F_LEN_MASK = 0x3f;
inline constexpr unsigned F_LEN(uint8_t len) { return len & F_LEN_MASK; }

#pragma pack(push, 4)

// One instruction word: every instruction starts with it.
struct ipfw_insn {
    uint8_t opcode;
    uint8_t len;  // length in 32-bit words, header included, plus F_NOT / F_OR
    uint16_t arg1;
};
static_assert(sizeof(ipfw_insn) == 4);
static_assert(offsetof(ipfw_insn, opcode) == 0 && offsetof(ipfw_insn, len) == 1);
static_assert(offsetof(ipfw_insn, arg1) == 2);

// Instruction length in words of a variant.
#define F_INSN_SIZE(t) (sizeof(t) / sizeof(uint32_t))

struct ipfw_insn_u16 {  // port, length, type lists: (lo, hi) pairs, one pair per word
    ipfw_insn o;
    uint16_t ports[2];
};
static_assert(sizeof(ipfw_insn_u16) == 8 && offsetof(ipfw_insn_u16, ports) == 4);

struct ipfw_insn_u32 {  // addresses, ids, bitmaps
    ipfw_insn o;
    uint32_t d[1];
};
static_assert(sizeof(ipfw_insn_u32) == 8 && offsetof(ipfw_insn_u32, d) == 4);

struct ipfw_insn_ip {  // address and mask, network order
    ipfw_insn o;
    uint32_t addr;
    uint32_t mask;
};
static_assert(sizeof(ipfw_insn_ip) == 12);
static_assert(offsetof(ipfw_insn_ip, addr) == 4 && offsetof(ipfw_insn_ip, mask) == 8);

struct ipfw_sockaddr_in {  // struct sockaddr_in as the BSD kernel lays it out
    uint8_t sin_len;
    uint8_t sin_family;
    uint16_t sin_port;
    uint32_t sin_addr;
    uint8_t sin_zero[8];
};
static_assert(sizeof(ipfw_sockaddr_in) == 16 && offsetof(ipfw_sockaddr_in, sin_addr) == 4);

struct ipfw_insn_sa {  // forward address
    ipfw_insn o;
    ipfw_sockaddr_in sa;
};
static_assert(sizeof(ipfw_insn_sa) == 20 && offsetof(ipfw_insn_sa, sa) == 4);

struct ipfw_insn_mac {  // destination then source, 6 bytes each
    ipfw_insn o;
    uint8_t addr[12];
    uint8_t mask[12];
};
static_assert(sizeof(ipfw_insn_mac) == 28);
static_assert(offsetof(ipfw_insn_mac, addr) == 4 && offsetof(ipfw_insn_mac, mask) == 16);

inline constexpr int IFNAMSIZ_BSD = 16;

struct ipfw_insn_if {  // interface by address (name empty) or by name / glob
    ipfw_insn o;
    union {
        uint32_t ip;   // network order
        int32_t glob;  // 1 when name is a shell pattern
    } p;
    char name[IFNAMSIZ_BSD];
};
static_assert(sizeof(ipfw_insn_if) == 24);
static_assert(offsetof(ipfw_insn_if, p) == 4 && offsetof(ipfw_insn_if, name) == 8);

struct ipfw_insn_altq {
    ipfw_insn o;
    uint32_t qid;
};
static_assert(sizeof(ipfw_insn_altq) == 8 && offsetof(ipfw_insn_altq, qid) == 4);

struct ipfw_insn_limit {
    ipfw_insn o;
    uint8_t _pad;
    uint8_t limit_mask;  // DYN_SRC_ADDR ...
    uint16_t conn_limit;
};
static_assert(sizeof(ipfw_insn_limit) == 8);
static_assert(offsetof(ipfw_insn_limit, limit_mask) == 5);
static_assert(offsetof(ipfw_insn_limit, conn_limit) == 6);

inline constexpr uint8_t DYN_SRC_ADDR = 0x01;
inline constexpr uint8_t DYN_SRC_PORT = 0x02;
inline constexpr uint8_t DYN_DST_ADDR = 0x04;
inline constexpr uint8_t DYN_DST_PORT = 0x08;

struct ipfw_insn_log {
    ipfw_insn o;
    uint32_t max_log;  // 0: the kernel puts net.inet.ip.fw.verbose_limit here
    uint32_t log_left;
};
static_assert(sizeof(ipfw_insn_log) == 12);
static_assert(offsetof(ipfw_insn_log, max_log) == 4 && offsetof(ipfw_insn_log, log_left) == 8);

struct ipfw_insn_nat {
    ipfw_insn o;
    uint32_t nat;  // kernel pointer; 0 from userland
};
static_assert(sizeof(ipfw_insn_nat) == 8);

struct ipfw_insn_pipe {
    ipfw_insn o;
    uint32_t pipe_ptr;  // kernel pointer; 0 from userland
};
static_assert(sizeof(ipfw_insn_pipe) == 8);

struct ipfw_in6_addr {
    uint8_t octets[16];  // not "s6_addr": netinet/in.h defines that name as a macro
};
static_assert(sizeof(ipfw_in6_addr) == 16);

struct ipfw_insn_ip6 {
    ipfw_insn o;
    ipfw_in6_addr addr6;
    ipfw_in6_addr mask6;
};
static_assert(sizeof(ipfw_insn_ip6) == 36);
static_assert(offsetof(ipfw_insn_ip6, addr6) == 4 && offsetof(ipfw_insn_ip6, mask6) == 20);

inline constexpr int IPFW_ICMP6_MAXTYPE = 201;

struct ipfw_insn_icmp6 {
    ipfw_insn o;
    uint32_t d[7];  // bit k of word k/32 for ICMPv6 type k
};
static_assert(sizeof(ipfw_insn_icmp6) == 32 && offsetof(ipfw_insn_icmp6, d) == 4);

// The rule header. The kernel links rules through next/next_rule; in a dump next_rule carries
// the mask of disabled sets instead. A record is 36 + 4 * cmd_len bytes: the instructions
// follow the header directly.
struct ip_fw {
    uint32_t next;       // kernel pointer
    uint32_t next_rule;  // kernel pointer; in IP_FW_GET answers: the disabled-set mask
    uint16_t act_ofs;    // words before the action part
    uint16_t cmd_len;    // instruction words
    uint16_t rulenum;
    uint8_t set;
    uint8_t _pad;
    uint64_t pcnt;       // packets
    uint64_t bcnt;       // bytes
    uint32_t timestamp;  // seconds of the last match
    // ipfw_insn cmd[cmd_len] follows
};
static_assert(sizeof(ip_fw) == 36);
static_assert(offsetof(ip_fw, next) == 0 && offsetof(ip_fw, next_rule) == 4);
static_assert(offsetof(ip_fw, act_ofs) == 8 && offsetof(ip_fw, cmd_len) == 10);
static_assert(offsetof(ip_fw, rulenum) == 12 && offsetof(ip_fw, set) == 14);
static_assert(offsetof(ip_fw, _pad) == 15 && offsetof(ip_fw, pcnt) == 16);
static_assert(offsetof(ip_fw, bcnt) == 24 && offsetof(ip_fw, timestamp) == 32);

inline constexpr size_t IPFW_RULE_HEADER = sizeof(ip_fw);

// Where each header field sits in a record, for code that reads records in place (dumps are
// packed, so a record is never accessed through an ip_fw pointer).
inline constexpr size_t IP_FW_OFF_NEXT_RULE = offsetof(ip_fw, next_rule);
inline constexpr size_t IP_FW_OFF_ACT_OFS = offsetof(ip_fw, act_ofs);
inline constexpr size_t IP_FW_OFF_CMD_LEN = offsetof(ip_fw, cmd_len);
inline constexpr size_t IP_FW_OFF_RULENUM = offsetof(ip_fw, rulenum);
inline constexpr size_t IP_FW_OFF_SET = offsetof(ip_fw, set);
inline constexpr size_t IP_FW_OFF_PAD = offsetof(ip_fw, _pad);
inline constexpr size_t IP_FW_OFF_PCNT = offsetof(ip_fw, pcnt);
inline constexpr size_t IP_FW_OFF_BCNT = offsetof(ip_fw, bcnt);
inline constexpr size_t IP_FW_OFF_TIMESTAMP = offsetof(ip_fw, timestamp);
inline constexpr size_t ipfw_rulesize(uint16_t cmd_len) { return IPFW_RULE_HEADER + 4u * cmd_len; }

// A dynamic rule as it follows the static rules in an IP_FW_GET dump (the simulated kernel
// creates none; the layout is here for readers of a dump).
struct ipfw_flow_id {
    uint32_t dst_ip;  // host order in flow masks
    uint32_t src_ip;
    uint16_t dst_port;
    uint16_t src_port;
    uint8_t proto;
    uint8_t flags;
    uint8_t addr_type;  // 4 or 6
    uint8_t _pad;
    ipfw_in6_addr dst_ip6;
    ipfw_in6_addr src_ip6;
    uint32_t flow_id6;
    uint32_t frag_id6;
};
static_assert(sizeof(ipfw_flow_id) == 56);
static_assert(offsetof(ipfw_flow_id, dst_ip) == 0 && offsetof(ipfw_flow_id, src_ip) == 4);
static_assert(offsetof(ipfw_flow_id, dst_port) == 8 && offsetof(ipfw_flow_id, src_port) == 10);
static_assert(offsetof(ipfw_flow_id, proto) == 12 && offsetof(ipfw_flow_id, addr_type) == 14);
static_assert(offsetof(ipfw_flow_id, dst_ip6) == 16 && offsetof(ipfw_flow_id, src_ip6) == 32);
static_assert(offsetof(ipfw_flow_id, flow_id6) == 48 && offsetof(ipfw_flow_id, frag_id6) == 52);

struct ipfw_dyn_rule {
    uint32_t next;
    uint32_t rule;
    uint32_t parent;
    uint64_t pcnt;
    uint64_t bcnt;
    ipfw_flow_id id;
    uint32_t expire;
    uint32_t bucket;
    uint32_t state;
    uint32_t ack_fwd;
    uint32_t ack_rev;
    uint16_t dyn_type;
    uint16_t count;
};
static_assert(sizeof(ipfw_dyn_rule) == 108);

// ---------------------------------------------------------------------------------------------
// Lookup tables.

struct ipfw_table_entry {
    uint32_t addr;  // network order
    uint32_t value;
    uint16_t tbl;
    uint8_t masklen;
    uint8_t _pad;
};
static_assert(sizeof(ipfw_table_entry) == 12);
static_assert(offsetof(ipfw_table_entry, addr) == 0 && offsetof(ipfw_table_entry, value) == 4);
static_assert(offsetof(ipfw_table_entry, tbl) == 8 && offsetof(ipfw_table_entry, masklen) == 10);

struct ipfw_table {
    uint32_t size;  // room for entries (the kernel derives it from the buffer length)
    uint32_t cnt;   // entries written
    uint16_t tbl;
    uint16_t _pad;
    // ipfw_table_entry ent[cnt] follows
};
static_assert(sizeof(ipfw_table) == 12);
static_assert(offsetof(ipfw_table, cnt) == 4 && offsetof(ipfw_table, tbl) == 8);

// ---------------------------------------------------------------------------------------------
// Dummynet.

inline constexpr uint16_t DN_HAVE_FLOW_MASK = 0x0001;
inline constexpr uint16_t DN_IS_RED = 0x0002;
inline constexpr uint16_t DN_IS_GENTLE_RED = 0x0004;
inline constexpr uint16_t DN_QSIZE_IS_BYTES = 0x0008;
inline constexpr uint16_t DN_NOERROR = 0x0010;

// In IP_DUMMYNET_GET answers the first word of each record says what it is.
inline constexpr uint32_t DN_IS_PIPE = 0x4444;
inline constexpr uint32_t DN_IS_QUEUE = 0x8888;

struct dn_heap_rec {  // the kernel's heap descriptor, opaque here
    int32_t size;
    int32_t elements;
    int32_t offset;
    uint32_t p;
};
static_assert(sizeof(dn_heap_rec) == 16);

struct dn_flow_set {
    uint32_t next;  // kernel pointer; DN_IS_QUEUE in a dump
    uint16_t fs_nr;
    uint16_t flags_fs;
    uint32_t pipe;  // kernel pointer
    uint16_t parent_nr;
    uint16_t _pad0;
    int32_t weight;
    int32_t qsize;  // slots, or bytes with DN_QSIZE_IS_BYTES
    int32_t plr;    // loss probability scaled to 0x7fffffff
    ipfw_flow_id flow_mask;
    int32_t rq_size;  // hash buckets
    int32_t rq_elements;
    uint32_t rq;  // kernel pointer
    uint32_t last_expired;
    int32_t backlogged;
    int32_t w_q;  // RED, scaled by 65536
    int32_t max_th;
    int32_t min_th;
    int32_t max_p;  // scaled by 65536
    uint32_t c_1;
    uint32_t c_2;
    uint32_t c_3;
    uint32_t c_4;
    uint32_t w_q_lookup;  // kernel pointer
    uint32_t lookup_depth;
    int32_t lookup_step;
    int32_t lookup_weight;
    int32_t avg_pkt_size;
    int32_t max_pkt_size;
};
static_assert(sizeof(dn_flow_set) == 160);
static_assert(offsetof(dn_flow_set, fs_nr) == 4 && offsetof(dn_flow_set, flags_fs) == 6);
static_assert(offsetof(dn_flow_set, pipe) == 8 && offsetof(dn_flow_set, parent_nr) == 12);
static_assert(offsetof(dn_flow_set, weight) == 16 && offsetof(dn_flow_set, qsize) == 20);
static_assert(offsetof(dn_flow_set, plr) == 24 && offsetof(dn_flow_set, flow_mask) == 28);
static_assert(offsetof(dn_flow_set, rq_size) == 84 && offsetof(dn_flow_set, rq_elements) == 88);
static_assert(offsetof(dn_flow_set, w_q) == 104 && offsetof(dn_flow_set, max_th) == 108);
static_assert(offsetof(dn_flow_set, min_th) == 112 && offsetof(dn_flow_set, max_p) == 116);
static_assert(offsetof(dn_flow_set, lookup_depth) == 140);
static_assert(offsetof(dn_flow_set, lookup_step) == 144);
static_assert(offsetof(dn_flow_set, lookup_weight) == 148);
static_assert(offsetof(dn_flow_set, avg_pkt_size) == 152);

struct dn_pipe {
    uint32_t next;  // kernel pointer; DN_IS_PIPE in a dump
    int32_t pipe_nr;
    int32_t bandwidth;  // bits per second
    int32_t delay;      // milliseconds
    uint32_t head;      // kernel pointers: the delay line
    uint32_t tail;
    dn_heap_rec scheduler_heap;
    dn_heap_rec not_eligible_heap;
    dn_heap_rec idle_heap;
    uint64_t V;
    int32_t sum;
    int64_t numbytes;
    uint64_t sched_time;
    char if_name[IFNAMSIZ_BSD];
    uint32_t ifp;  // kernel pointer
    int32_t ready;
    dn_flow_set fs;
};
static_assert(sizeof(dn_pipe) == 284);
static_assert(offsetof(dn_pipe, pipe_nr) == 4 && offsetof(dn_pipe, bandwidth) == 8);
static_assert(offsetof(dn_pipe, delay) == 12 && offsetof(dn_pipe, scheduler_heap) == 24);
static_assert(offsetof(dn_pipe, V) == 72 && offsetof(dn_pipe, numbytes) == 84);
static_assert(offsetof(dn_pipe, if_name) == 100 && offsetof(dn_pipe, ifp) == 116);
static_assert(offsetof(dn_pipe, fs) == 124);

// Flow queues follow their pipe or flow set in a dump (rq_elements of them); the simulated
// kernel keeps none, but a reader of a dump must know their size to step over them.
struct dn_flow_queue {
    uint32_t next;
    ipfw_flow_id id;
    uint32_t head;
    uint32_t tail;
    uint32_t len;
    uint32_t len_bytes;
    uint64_t numbytes;  // int64 in the kernel; unsigned here only for the layout
    uint64_t tot_pkts;
    uint64_t tot_bytes;
    uint32_t drops;
    int32_t hash_slot;
    int32_t avg;
    int32_t count;
    int32_t random;
    uint64_t q_time;
    uint32_t fs;
    int32_t heap_pos;
    uint64_t sched_time;
    uint64_t S;
    uint64_t F;
};
static_assert(sizeof(dn_flow_queue) == 160);

// ---------------------------------------------------------------------------------------------
// sysctl "kern.clockrate".
struct clockinfo {
    int32_t hz;
    int32_t tick;
    int32_t spare;
    int32_t stathz;
    int32_t profhz;
};
static_assert(sizeof(clockinfo) == 20);

#pragma pack(pop)

// Reads a value of type T at byte offset off of a record without assuming alignment.
template <class T>
inline T rec_get(const void* base, size_t off) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + off, sizeof v);
    return v;
}

template <class T>
inline void rec_put(void* base, size_t off, T v) {
    std::memcpy(static_cast<uint8_t*>(base) + off, &v, sizeof v);
}

}  // namespace trelk
