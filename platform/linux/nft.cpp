/*
 * Reads and changes one inet table of the kernel's nf_tables over netlink. Session owns the
 * sockets, the receive buffer and the sequence counter; its list and get methods build a request
 * with libnftnl and match answers by sequence number through dump or request_one. Batch collects
 * changes: each add builds a message in the scratch buffer, finish copies it into the batch, and
 * commit numbers all of them and sends them as a single transaction. open must succeed before
 * other requests, and a Batch can be committed once. Errors are positive errno values; a Batch
 * keeps build errors until commit.
 */
#include "platform/linux/nft.h"
#include "platform/linux/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/gen.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace trelk {

namespace nft {
namespace {

// Newer than the system's uapi headers; the running kernel knows it (6.4 on).
constexpr uint16_t kMsgGetRuleReset = 25;

// nft's own datatype numbers, kept in set definitions only so that `nft list` prints elements
// the way a person reads them; the kernel itself does not look at them.
constexpr uint32_t kTypeInteger = 4;
constexpr uint32_t kTypeIpAddr = 7;
constexpr uint32_t kTypeClassid = 23;

constexpr size_t kScratch = 1 << 16;  // the largest message one add can build
constexpr size_t kRecvBuf = 1 << 16;  // above the kernel's 32 KiB dump chunks
// 16 MiB (16,777,216 bytes), asked for on both the request socket and the watch socket.
constexpr int kRcvBufBytes = 16 << 20;
constexpr size_t kElemsPerMessage = 512;  // keeps one element message well inside kScratch

// Turns a free function into a stateless deleter type, so a unique_ptr using it needs no stored
// function pointer. The function is a template argument and must take a const T*, which is why the
// thin wrappers below exist.
template <typename T, void (*F)(const T*)>
struct Freer {
    void operator()(T* p) const { F(p); }
};
void table_free(const nftnl_table* p) { nftnl_table_free(p); }
void chain_free(const nftnl_chain* p) { nftnl_chain_free(p); }
void rule_free(const nftnl_rule* p) { nftnl_rule_free(p); }
void set_free(const nftnl_set* p) { nftnl_set_free(p); }
void obj_free(const nftnl_obj* p) { nftnl_obj_free(p); }
void gen_free(const nftnl_gen* p) { nftnl_gen_free(p); }
// The iterator destroy functions take a non-const pointer, while Freer passes a const one; the
// cast only bridges the two signatures.
void iter_free(const nftnl_expr_iter* p) { nftnl_expr_iter_destroy(const_cast<nftnl_expr_iter*>(p)); }
void elem_iter_free(const nftnl_set_elems_iter* p) {
    nftnl_set_elems_iter_destroy(const_cast<nftnl_set_elems_iter*>(p));
}
using TablePtr = std::unique_ptr<nftnl_table, Freer<nftnl_table, table_free>>;
using ChainPtr = std::unique_ptr<nftnl_chain, Freer<nftnl_chain, chain_free>>;
using RulePtr = std::unique_ptr<nftnl_rule, Freer<nftnl_rule, rule_free>>;
using SetPtr = std::unique_ptr<nftnl_set, Freer<nftnl_set, set_free>>;
using ObjPtr = std::unique_ptr<nftnl_obj, Freer<nftnl_obj, obj_free>>;
using GenPtr = std::unique_ptr<nftnl_gen, Freer<nftnl_gen, gen_free>>;
using ExprIterPtr = std::unique_ptr<nftnl_expr_iter, Freer<nftnl_expr_iter, iter_free>>;
using ElemIterPtr = std::unique_ptr<nftnl_set_elems_iter, Freer<nftnl_set_elems_iter, elem_iter_free>>;

// A full netlink message type has the subsystem in its high byte and the nf_tables message in its
// low byte: subsystem 10 with NFT_MSG_NEWGEN (15) gives 0x0a0f. It is needed when comparing
// received types; nftnl_nlmsg_build_hdr adds the subsystem to outgoing ones itself.
uint16_t msg_type(uint16_t nft_msg) { return static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | nft_msg); }

uint32_t hook_number(Hook h) {
    switch (h) {
    case Hook::input:
        return NF_INET_LOCAL_IN;
    case Hook::forward:
        return NF_INET_FORWARD;
    case Hook::output:
        return NF_INET_LOCAL_OUT;
    }
    return NF_INET_FORWARD;
}

// The reverse of hook_number, except that a hook outside these three, such as prerouting, gives
// nullopt instead of a substitute. list_chains then reports such a chain with its priority and
// policy but no hook.
std::optional<Hook> hook_from(uint32_t n) {
    switch (n) {
    case NF_INET_LOCAL_IN:
        return Hook::input;
    case NF_INET_FORWARD:
        return Hook::forward;
    case NF_INET_LOCAL_OUT:
        return Hook::output;
    default:
        return std::nullopt;
    }
}

// The switch has no default, so a compiler can warn when an enumerator is added without a case.
// The return after it serves only values outside the enum; cmp_op, ct_key, payload_base and
// verdict_code follow the same pattern.
uint32_t meta_key(MetaKey k) {
    switch (k) {
    case MetaKey::len:
        return NFT_META_LEN;
    case MetaKey::nfproto:
        return NFT_META_NFPROTO;
    case MetaKey::l4proto:
        return NFT_META_L4PROTO;
    case MetaKey::priority:
        return NFT_META_PRIORITY;
    case MetaKey::mark:
        return NFT_META_MARK;
    case MetaKey::iif:
        return NFT_META_IIF;
    case MetaKey::oif:
        return NFT_META_OIF;
    case MetaKey::iifname:
        return NFT_META_IIFNAME;
    case MetaKey::oifname:
        return NFT_META_OIFNAME;
    case MetaKey::iiftype:
        return NFT_META_IIFTYPE;
    case MetaKey::oiftype:
        return NFT_META_OIFTYPE;
    case MetaKey::pkttype:
        return NFT_META_PKTTYPE;
    }
    return NFT_META_LEN;
}

uint32_t cmp_op(CmpOp op) {
    switch (op) {
    case CmpOp::eq:
        return NFT_CMP_EQ;
    case CmpOp::neq:
        return NFT_CMP_NEQ;
    case CmpOp::lt:
        return NFT_CMP_LT;
    case CmpOp::lte:
        return NFT_CMP_LTE;
    case CmpOp::gt:
        return NFT_CMP_GT;
    case CmpOp::gte:
        return NFT_CMP_GTE;
    }
    return NFT_CMP_EQ;
}

uint32_t ct_key(CtKey k) {
    switch (k) {
    case CtKey::state:
        return NFT_CT_STATE;
    case CtKey::direction:
        return NFT_CT_DIRECTION;
    case CtKey::status:
        return NFT_CT_STATUS;
    case CtKey::mark:
        return NFT_CT_MARK;
    }
    return NFT_CT_STATE;
}

uint32_t payload_base(PayloadBase b) {
    switch (b) {
    case PayloadBase::link:
        return NFT_PAYLOAD_LL_HEADER;
    case PayloadBase::network:
        return NFT_PAYLOAD_NETWORK_HEADER;
    case PayloadBase::transport:
        return NFT_PAYLOAD_TRANSPORT_HEADER;
    }
    return NFT_PAYLOAD_NETWORK_HEADER;
}

// The NFT_ verdicts are negative numbers in the kernel's headers, while libnftnl takes them as
// unsigned: NFT_JUMP is -3 and becomes 0xfffffffd. verdict_kind needs the value cast back to
// int32_t to recognise it.
uint32_t verdict_code(VerdictKind k) {
    switch (k) {
    case VerdictKind::accept:
        return NF_ACCEPT;
    case VerdictKind::drop:
        return NF_DROP;
    case VerdictKind::cont:
        return static_cast<uint32_t>(NFT_CONTINUE);
    case VerdictKind::ret:
        return static_cast<uint32_t>(NFT_RETURN);
    case VerdictKind::jump:
        return static_cast<uint32_t>(NFT_JUMP);
    case VerdictKind::go_to:
        return static_cast<uint32_t>(NFT_GOTO);
    }
    return NF_ACCEPT;
}

// Verdicts this code has no kind for, such as NF_QUEUE, give nullopt, and list_elements then
// leaves the element's kind at its default.
std::optional<VerdictKind> verdict_kind(int32_t code) {
    switch (code) {
    case NF_ACCEPT:
        return VerdictKind::accept;
    case NF_DROP:
        return VerdictKind::drop;
    case NFT_CONTINUE:
        return VerdictKind::cont;
    case NFT_RETURN:
        return VerdictKind::ret;
    case NFT_JUMP:
        return VerdictKind::jump;
    case NFT_GOTO:
        return VerdictKind::go_to;
    default:
        return std::nullopt;
    }
}

// Used in both directions when building: a jump or goto without a chain is refused, and so is a
// chain name given with a plain verdict.
bool verdict_needs_chain(VerdictKind k) { return k == VerdictKind::jump || k == VerdictKind::go_to; }

uint32_t reg(Reg r) { return static_cast<uint32_t>(r); }

// Builds one expression; false when its operands cannot be encoded.
bool build_expr(nftnl_rule* rule, const Expr& e) {
    // A visitor with one overload per expression kind; std::visit does not compile if an
    // alternative lacks one. Each overload allocates before it checks its operands, so a false
    // result can leave a half-filled expression in the rule. The caller must then drop the whole
    // rule, as add_rule does.
    struct V {
        nftnl_rule* r;
        nftnl_expr* make(const char* name) {
            nftnl_expr* x = nftnl_expr_alloc(name);
            if (x) nftnl_rule_add_expr(r, x);  // the rule owns it from here
            return x;
        }
        bool operator()(const ex::Payload& p) {
            nftnl_expr* x = make("payload");
            // 16 bytes is the size of one full nf_tables register, the most a single load can
            // fill. The same bound applies to the operands of cmp, bitwise, range and immediate.
            if (!x || p.len == 0 || p.len > 16) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_PAYLOAD_DREG, reg(p.dreg));
            nftnl_expr_set_u32(x, NFTNL_EXPR_PAYLOAD_BASE, payload_base(p.base));
            nftnl_expr_set_u32(x, NFTNL_EXPR_PAYLOAD_OFFSET, p.offset);
            nftnl_expr_set_u32(x, NFTNL_EXPR_PAYLOAD_LEN, p.len);
            return true;
        }
        bool operator()(const ex::Meta& m) {
            nftnl_expr* x = make("meta");
            if (!x) return false;
            // The same kernel expression serves reading and writing: a destination register here
            // loads the key, while a source register, as for MetaSet, stores into the packet's
            // metadata. Ct and CtSet differ in the same way.
            nftnl_expr_set_u32(x, NFTNL_EXPR_META_KEY, meta_key(m.key));
            nftnl_expr_set_u32(x, NFTNL_EXPR_META_DREG, reg(m.dreg));
            return true;
        }
        bool operator()(const ex::MetaSet& m) {
            nftnl_expr* x = make("meta");
            if (!x) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_META_KEY, meta_key(m.key));
            nftnl_expr_set_u32(x, NFTNL_EXPR_META_SREG, reg(m.sreg));
            return true;
        }
        bool operator()(const ex::Cmp& c) {
            nftnl_expr* x = make("cmp");
            if (!x || c.data.empty() || c.data.size() > 16) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_CMP_SREG, reg(c.sreg));
            nftnl_expr_set_u32(x, NFTNL_EXPR_CMP_OP, cmp_op(c.op));
            nftnl_expr_set(x, NFTNL_EXPR_CMP_DATA, c.data.data(), c.data.size());
            return true;
        }
        bool operator()(const ex::Bitwise& b) {
            nftnl_expr* x = make("bitwise");
            // The kernel computes (value & mask) ^ xor, so both operands must cover the same
            // bytes. With mask 0x0f and xor 0x00, the byte 0x45 becomes 0x05.
            if (!x || b.mask.empty() || b.mask.size() > 16 || b.mask.size() != b.xor_.size()) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_BITWISE_SREG, reg(b.sreg));
            nftnl_expr_set_u32(x, NFTNL_EXPR_BITWISE_DREG, reg(b.dreg));
            nftnl_expr_set_u32(x, NFTNL_EXPR_BITWISE_LEN, static_cast<uint32_t>(b.mask.size()));
            nftnl_expr_set(x, NFTNL_EXPR_BITWISE_MASK, b.mask.data(), b.mask.size());
            nftnl_expr_set(x, NFTNL_EXPR_BITWISE_XOR, b.xor_.data(), b.xor_.size());
            return true;
        }
        bool operator()(const ex::Shift& b) {
            nftnl_expr* x = make("bitwise");
            // The kernel shifts in 32-bit words, so the length must be a whole number of words (4,
            // 8, 12 or 16 bytes) and the shift count must stay below 32.
            if (!x || b.len == 0 || b.len % 4 != 0 || b.len > 16 || b.bits >= 32) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_BITWISE_SREG, reg(b.sreg));
            nftnl_expr_set_u32(x, NFTNL_EXPR_BITWISE_DREG, reg(b.dreg));
            nftnl_expr_set_u32(x, NFTNL_EXPR_BITWISE_LEN, b.len);
            nftnl_expr_set_u32(x, NFTNL_EXPR_BITWISE_OP, NFT_BITWISE_LSHIFT);
            nftnl_expr_set(x, NFTNL_EXPR_BITWISE_DATA, &b.bits, sizeof b.bits);
            return true;
        }
        bool operator()(const ex::Hash& h) {
            nftnl_expr* x = make("hash");
            // The result lies in offset to offset + modulus - 1, so a modulus of 4 with offset 10
            // gives 10 to 13. A zero modulus would leave no possible result.
            if (!x || h.len == 0 || h.len > 64 || h.modulus == 0) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_HASH_SREG, reg(h.sreg));
            nftnl_expr_set_u32(x, NFTNL_EXPR_HASH_DREG, reg(h.dreg));
            nftnl_expr_set_u32(x, NFTNL_EXPR_HASH_LEN, h.len);
            nftnl_expr_set_u32(x, NFTNL_EXPR_HASH_MODULUS, h.modulus);
            nftnl_expr_set_u32(x, NFTNL_EXPR_HASH_SEED, h.seed);
            nftnl_expr_set_u32(x, NFTNL_EXPR_HASH_OFFSET, h.offset);
            nftnl_expr_set_u32(x, NFTNL_EXPR_HASH_TYPE, NFT_HASH_JENKINS);
            return true;
        }
        bool operator()(const ex::Range& g) {
            nftnl_expr* x = make("range");
            // Both bounds are inclusive and are compared bytewise as equally long values, so
            // values of more than one byte must be in network order for numeric ranges to work.
            if (!x || g.from.empty() || g.from.size() > 16 || g.from.size() != g.to.size()) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_RANGE_SREG, reg(g.sreg));
            nftnl_expr_set_u32(x, NFTNL_EXPR_RANGE_OP, g.negate ? NFT_RANGE_NEQ : NFT_RANGE_EQ);
            nftnl_expr_set(x, NFTNL_EXPR_RANGE_FROM_DATA, g.from.data(), g.from.size());
            nftnl_expr_set(x, NFTNL_EXPR_RANGE_TO_DATA, g.to.data(), g.to.size());
            return true;
        }
        bool operator()(const ex::Lookup& l) {
            nftnl_expr* x = make("lookup");
            if (!x || l.set.empty()) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_LOOKUP_SREG, reg(l.sreg));
            nftnl_expr_set_str(x, NFTNL_EXPR_LOOKUP_SET, l.set.c_str());
            // Only a map lookup has a destination, which receives the mapped value, or the verdict
            // itself when it is the verdict register. A plain set lookup just decides whether the
            // rule goes on matching.
            if (l.dreg) nftnl_expr_set_u32(x, NFTNL_EXPR_LOOKUP_DREG, reg(*l.dreg));
            if (l.negate) nftnl_expr_set_u32(x, NFTNL_EXPR_LOOKUP_FLAGS, NFT_LOOKUP_F_INV);
            return true;
        }
        bool operator()(const ex::Counter& c) {
            nftnl_expr* x = make("counter");
            if (!x) return false;
            nftnl_expr_set_u64(x, NFTNL_EXPR_CTR_PACKETS, c.packets);
            nftnl_expr_set_u64(x, NFTNL_EXPR_CTR_BYTES, c.bytes);
            return true;
        }
        bool operator()(const ex::CounterRef& c) {
            nftnl_expr* x = make("objref");
            if (!x || c.name.empty()) return false;
            // Names one fixed counter object, so each packet reaching this point is counted there.
            // CounterMap uses the same kernel expression but picks the counter by looking up the
            // register's value in a map.
            nftnl_expr_set_u32(x, NFTNL_EXPR_OBJREF_IMM_TYPE, NFT_OBJECT_COUNTER);
            nftnl_expr_set_str(x, NFTNL_EXPR_OBJREF_IMM_NAME, c.name.c_str());
            return true;
        }
        bool operator()(const ex::CounterMap& c) {
            nftnl_expr* x = make("objref");
            if (!x || c.map.empty()) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_OBJREF_SET_SREG, reg(c.sreg));
            nftnl_expr_set_str(x, NFTNL_EXPR_OBJREF_SET_NAME, c.map.c_str());
            return true;
        }
        bool operator()(const ex::Immediate& i) {
            nftnl_expr* x = make("immediate");
            // The verdict register does not hold raw bytes, so it is refused here; ImmVerdict
            // builds that form.
            if (!x || i.data.empty() || i.data.size() > 16 || i.dreg == Reg::verdict) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_IMM_DREG, reg(i.dreg));
            nftnl_expr_set(x, NFTNL_EXPR_IMM_DATA, i.data.data(), i.data.size());
            return true;
        }
        bool operator()(const ex::ImmVerdict& v) {
            nftnl_expr* x = make("immediate");
            // The comparison is true exactly when kind and chain disagree. A jump to "x" compares
            // true with false and passes; accept with chain "x" compares false with false and is
            // refused.
            if (!x || verdict_needs_chain(v.verdict.kind) == v.verdict.chain.empty()) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
            nftnl_expr_set_u32(x, NFTNL_EXPR_IMM_VERDICT, verdict_code(v.verdict.kind));
            if (!v.verdict.chain.empty())
                nftnl_expr_set_str(x, NFTNL_EXPR_IMM_CHAIN, v.verdict.chain.c_str());
            return true;
        }
        bool operator()(const ex::Ct& c) {
            nftnl_expr* x = make("ct");
            if (!x) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_CT_KEY, ct_key(c.key));
            nftnl_expr_set_u32(x, NFTNL_EXPR_CT_DREG, reg(c.dreg));
            return true;
        }
        bool operator()(const ex::CtSet& c) {
            nftnl_expr* x = make("ct");
            if (!x) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_CT_KEY, ct_key(c.key));
            nftnl_expr_set_u32(x, NFTNL_EXPR_CT_SREG, reg(c.sreg));
            return true;
        }
        bool operator()(const ex::Fib& f) {
            nftnl_expr* x = make("fib");
            if (!x) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_FIB_DREG, reg(f.dreg));
            // Asks the routing table for the kind of address (local, broadcast, multicast and so
            // on) rather than for an interface. The flag chooses whether the packet's destination
            // or source address is looked up.
            nftnl_expr_set_u32(x, NFTNL_EXPR_FIB_RESULT, NFT_FIB_RESULT_ADDRTYPE);
            nftnl_expr_set_u32(x, NFTNL_EXPR_FIB_FLAGS, f.daddr ? NFTA_FIB_F_DADDR : NFTA_FIB_F_SADDR);
            return true;
        }
        bool operator()(const ex::Numgen& n) {
            nftnl_expr* x = make("numgen");
            if (!x || n.modulus == 0) return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_NG_DREG, reg(n.dreg));
            nftnl_expr_set_u32(x, NFTNL_EXPR_NG_MODULUS, n.modulus);
            nftnl_expr_set_u32(x, NFTNL_EXPR_NG_TYPE, NFT_NG_RANDOM);
            // With a zero offset the random result lies in 0 to modulus - 1.
            nftnl_expr_set_u32(x, NFTNL_EXPR_NG_OFFSET, 0);
            return true;
        }
        bool operator()(const ex::Byteorder& b) {
            nftnl_expr* x = make("byteorder");
            // The swap is done in units of size bytes, so the length must hold whole units: 16
            // bytes in units of 4 pass, 6 bytes in units of 4 do not.
            if (!x || (b.size != 2 && b.size != 4 && b.size != 8) || b.len == 0 || b.len % b.size)
                return false;
            nftnl_expr_set_u32(x, NFTNL_EXPR_BYTEORDER_SREG, reg(b.sreg));
            nftnl_expr_set_u32(x, NFTNL_EXPR_BYTEORDER_DREG, reg(b.dreg));
            nftnl_expr_set_u32(x, NFTNL_EXPR_BYTEORDER_OP, NFT_BYTEORDER_HTON);
            nftnl_expr_set_u32(x, NFTNL_EXPR_BYTEORDER_LEN, b.len);
            nftnl_expr_set_u32(x, NFTNL_EXPR_BYTEORDER_SIZE, b.size);
            return true;
        }
        bool operator()(const ex::Log& l) {
            nftnl_expr* x = make("log");
            // The kernel's log prefix holds 128 bytes with its terminating zero, which leaves 127
            // for text. An empty prefix is left out of the message altogether.
            if (!x || l.prefix.size() > 127) return false;
            if (!l.prefix.empty()) nftnl_expr_set_str(x, NFTNL_EXPR_LOG_PREFIX, l.prefix.c_str());
            return true;
        }
        bool operator()(const ex::Reject& j) {
            nftnl_expr* x = make("reject");
            if (!x) return false;
            // Kinds other than icmp and tcp_reset become the ICMPX form, whose codes the kernel
            // translates to ICMP or ICMPv6 according to the packet. That suits an inet table,
            // where both families pass through one rule.
            uint32_t type = j.kind == ex::RejectKind::icmp        ? NFT_REJECT_ICMP_UNREACH
                            : j.kind == ex::RejectKind::tcp_reset ? NFT_REJECT_TCP_RST
                                                                  : NFT_REJECT_ICMPX_UNREACH;
            nftnl_expr_set_u32(x, NFTNL_EXPR_REJECT_TYPE, type);
            nftnl_expr_set_u8(x, NFTNL_EXPR_REJECT_CODE, j.code);
            return true;
        }
    };
    return std::visit(V{rule}, e);
}

// nfgenmsg header of a batch marker, with an optional generation the kernel must still be at.
size_t put_marker(char* buf, uint16_t type, uint32_t seq, std::optional<uint32_t> gen) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = seq;
    auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    nfg->nfgen_family = AF_UNSPEC;
    nfg->version = NFNETLINK_V0;
    // In a batch marker, res_id tells nfnetlink which subsystem the messages between the markers
    // belong to, in network byte order.
    nfg->res_id = htons(NFNL_SUBSYS_NFTABLES);
    // If the kernel's ruleset has moved to another generation, it refuses the batch with ERESTART,
    // answered under the begin marker's sequence number.
    if (gen) mnl_attr_put_u32(nlh, NFNL_BATCH_GENID, htonl(*gen));
    return nlh->nlmsg_len;
}

// Gives 0 when the message cannot be parsed, so a caller cannot tell that apart from a generation
// that really is 0.
uint32_t parse_gen(const nlmsghdr* nlh) {
    GenPtr g(nftnl_gen_alloc());
    if (!g || nftnl_gen_nlmsg_parse(nlh, g.get()) < 0) return 0;
    return nftnl_gen_get_u32(g.get(), NFTNL_GEN_ID);
}

// Each setter call replaces the whole flags word, so the interval bit is carried in base and
// combined with the map or object bit in a single write. A plain set without intervals gets no
// flags attribute. For counter maps the elements refer to named objects, which is why an object
// type is set instead of a data type.
void set_data_attrs(nftnl_set* s, const SetSpec& spec) {
    const uint32_t base = spec.interval ? NFT_SET_INTERVAL : 0;
    switch (spec.data) {
    case MapData::none:
        if (base) nftnl_set_set_u32(s, NFTNL_SET_FLAGS, base);
        break;
    case MapData::verdict:
        nftnl_set_set_u32(s, NFTNL_SET_FLAGS, base | NFT_SET_MAP);
        nftnl_set_set_u32(s, NFTNL_SET_DATA_TYPE, NFT_DATA_VERDICT);
        break;
    case MapData::counter:
        nftnl_set_set_u32(s, NFTNL_SET_FLAGS, base | NFT_SET_OBJECT);
        nftnl_set_set_u32(s, NFTNL_SET_OBJ_TYPE, NFT_OBJECT_COUNTER);
        break;
    case MapData::priority:
    case MapData::value32:
        nftnl_set_set_u32(s, NFTNL_SET_FLAGS, base | NFT_SET_MAP);
        nftnl_set_set_u32(s, NFTNL_SET_DATA_TYPE,
                          spec.data == MapData::priority ? kTypeClassid : kTypeInteger);
        nftnl_set_set_u32(s, NFTNL_SET_DATA_LEN, 4);
        break;
    case MapData::bytes:
        nftnl_set_set_u32(s, NFTNL_SET_FLAGS, base | NFT_SET_MAP);
        nftnl_set_set_u32(s, NFTNL_SET_DATA_TYPE, kTypeInteger);
        nftnl_set_set_u32(s, NFTNL_SET_DATA_LEN, spec.data_len);
        break;
    }
}

// Writes the key, the flags and the part of el that suits data. False means the element does not
// fit that kind of map, and elems_msg then fails the whole batch. A non-empty key takes precedence
// over addr.
bool fill_elem(nftnl_set_elem* e, MapData data, const Element& el) {
    if (!el.key.empty())
        nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, el.key.data(), static_cast<uint32_t>(el.key.size()));
    else
        nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, &el.addr, sizeof el.addr);
    if (el.flags) nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_FLAGS, el.flags);
    if (el.flags & kElemIntervalEnd) return true;  // an interval's end carries no data
    switch (data) {
    case MapData::none:
        return true;
    case MapData::verdict:
        if (verdict_needs_chain(el.verdict.kind) == el.verdict.chain.empty()) return false;
        nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_VERDICT, verdict_code(el.verdict.kind));
        if (!el.verdict.chain.empty())
            nftnl_set_elem_set_str(e, NFTNL_SET_ELEM_CHAIN, el.verdict.chain.c_str());
        return true;
    case MapData::counter:
        // An element of a counter map names an existing counter object; without a name there would
        // be nothing to refer to.
        if (el.object.empty()) return false;
        nftnl_set_elem_set_str(e, NFTNL_SET_ELEM_OBJREF, el.object.c_str());
        return true;
    case MapData::priority:
    case MapData::value32:
        nftnl_set_elem_set(e, NFTNL_SET_ELEM_DATA, &el.value, sizeof el.value);
        return true;
    case MapData::bytes:
        // 64 bytes is the most nf_tables stores as the data of one element.
        if (el.data.empty() || el.data.size() > 64) return false;
        nftnl_set_elem_set(e, NFTNL_SET_ELEM_DATA, el.data.data(), static_cast<uint32_t>(el.data.size()));
        return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// User data.

int udata_encode(const UserData& in, Bytes& out) {
    // Each item is written as a type byte, a length byte and the value. A value of 61 62 00 with
    // type t becomes t 03 61 62 00, five bytes in all. The order is kept, and repeated types are
    // allowed.
    out.clear();
    for (const auto& it : in) {
        // The length must fit its single byte.
        if (it.value.size() > 255) return EINVAL;
        out.push_back(it.type);
        out.push_back(static_cast<uint8_t>(it.value.size()));
        out.insert(out.end(), it.value.begin(), it.value.end());
    }
    // The limit applies to the encoded total, so the two header bytes of each item count towards
    // it. Nothing is left in out, so a caller cannot send a cut-off blob.
    if (out.size() > kUserDataMax) {
        out.clear();
        return EINVAL;
    }
    return 0;
}

// Reads the layout udata_encode writes, with an all-or-nothing result: a malformed item anywhere
// empties out. Empty input decodes to no items and succeeds.
int udata_decode(std::span<const uint8_t> in, UserData& out) {
    out.clear();
    size_t i = 0;
    while (i < in.size()) {
        // The first test must come first: it proves that in[i + 1] exists and keeps the
        // subtraction in the second from wrapping. For the bytes 05 03 61, 3 - 0 - 2 = 1 is less
        // than the stated 3, so the input is refused.
        if (in.size() - i < 2 || in.size() - i - 2 < in[i + 1]) {
            out.clear();
            return EINVAL;
        }
        out.push_back({in[i], Bytes(in.begin() + i + 2, in.begin() + i + 2 + in[i + 1])});
        // An item with no value still moves two bytes forward, so the loop cannot stall.
        i += 2 + in[i + 1];
    }
    return 0;
}

// The terminating zero is part of the stored value and counts towards its 255 bytes, so
// udata_encode accepts at most 254 bytes of text. A longer text is built here without complaint
// and refused there.
UdataItem udata_comment(std::string_view text) {
    UdataItem it{kUdataComment, Bytes(text.begin(), text.end())};
    it.value.push_back(0);
    return it;
}

// Returns the first item of that type, or null when there is none. The pointer leads into ud and
// stays good only while ud lives and is not changed.
const Bytes* udata_find(const UserData& ud, uint8_t type) {
    for (const auto& it : ud)
        if (it.type == type) return &it.value;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Expression helpers.

Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
// Network order whatever the machine: 0x0a000001 gives 0a 00 00 01, fit for comparing with
// addresses loaded from a packet.
Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
// Copies the value as it lies in memory, which is how nf_tables registers hold metadata such as
// the priority or mark. On a little-endian machine 0x0a000001 gives 01 00 00 0a, so mixing it up
// with be32 makes a comparison fail silently.
Bytes host32(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
Bytes u8(uint8_t v) { return {v}; }
// Pads to the full IFNAMSIZ (16) bytes, since the kernel loads an interface name into a register
// at that width. "eth0" becomes four letters and twelve zeros, so comparing all 16 bytes matches
// that name and not "eth01". At most 15 characters are copied, which keeps a final zero.
Bytes ifname(std::string_view name) {
    Bytes b(IFNAMSIZ, 0);
    std::memcpy(b.data(), name.data(), std::min(name.size(), size_t(IFNAMSIZ - 1)));
    return b;
}

// Chains of an inet table see both IPv4 and IPv6 packets. These two expressions belong before
// loads at IPv4 header offsets, or the same bytes of an IPv6 header would be matched. Register r1
// is overwritten.
std::vector<Expr> is_ipv4() {
    return {meta(MetaKey::nfproto, Reg::r1), cmp(Reg::r1, CmpOp::eq, u8(NFPROTO_IPV4))};
}

std::vector<Expr> priority_set(uint32_t prio) {
    // The value must be in the register before the meta expression stores it, so the order
    // matters. It uses r1, so a value kept there by earlier expressions is gone afterwards.
    return {immediate(Reg::r1, host32(prio)), meta_set(MetaKey::priority, Reg::r1)};
}

// ---------------------------------------------------------------------------------------------
// Session.

Session::Session() : rbuf_(kRecvBuf) {}
Session::~Session() = default;

// Opens the request socket and records the limits later sends and reads depend on. Methods that
// need the socket test nl_ and answer EBADF until this has succeeded.
int Session::open(std::string_view table) {
    // nf_tables names hold at most 255 characters plus a terminating zero.
    if (table.empty() || table.size() >= 256) return EINVAL;
    // Per-name counter reads write many requests before reading: their answers wait here.
    netlink::SocketOptions o;
    o.rcvbuf = kRcvBufBytes;
    if (int e = netlink::open_socket(NETLINK_NETFILTER, o, nl_)) return e;
    portid_ = mnl_socket_get_portid(nl_.get());
    const int fd = mnl_socket_get_fd(nl_.get());
    int cur = 0;
    socklen_t sl = sizeof cur;
    // Read back rather than assumed, because the requested size may have been reduced. Linux
    // reports twice the size it was given, to cover its own bookkeeping, so a fully granted 16 MiB
    // reads as 32 MiB.
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &cur, &sl) == 0) rcvbuf_ = static_cast<size_t>(cur);
    sl = sizeof cur;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &cur, &sl) == 0) sndbuf_ = static_cast<size_t>(cur);
    // Numbering starts from the clock and then only counts up. Answers are matched by equality or
    // unsigned difference, so wrapping past 2^32 does no harm.
    seq_ = static_cast<uint32_t>(time(nullptr));
    table_ = std::string(table);
    return 0;
}

void Session::grow_sndbuf(size_t len) {
    // The kernel takes one batch in one write, and refuses a write longer than the send buffer.
    if (len + 4096 <= sndbuf_ / 2) return;
    // A batch of 1,000,000 bytes asks for 2,065,536. The cap of 1 GiB keeps the value inside int.
    int want = static_cast<int>(std::min<size_t>(len * 2 + 65536, size_t(1) << 30));
    int fd = mnl_socket_get_fd(nl_.get());
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) < 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    int cur = 0;
    socklen_t sl = sizeof cur;
    // The size is read again because either call may have granted less than asked. If it is still
    // too small, sendmsg reports the error.
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &cur, &sl) == 0) sndbuf_ = static_cast<size_t>(cur);
}

// Sends all pieces as one datagram, which commit relies on to keep its markers and messages
// together. The zeroed address leaves nl_pid at 0, which is the kernel.
int Session::send(std::span<const iovec> iov) {
    sockaddr_nl dst{};
    dst.nl_family = AF_NETLINK;
    msghdr mh{};
    mh.msg_name = &dst;
    mh.msg_namelen = sizeof dst;
    // msg_iov is not const in msghdr, though sendmsg does not write through it.
    mh.msg_iov = const_cast<iovec*>(iov.data());
    mh.msg_iovlen = iov.size();
    size_t total = 0;
    for (const auto& v : iov) total += v.iov_len;
    // Must come before sendmsg, which would refuse a datagram larger than the buffer.
    grow_sndbuf(total);
    ssize_t n = sendmsg(mnl_socket_get_fd(nl_.get()), &mh, 0);
    if (n < 0) return errno;
    // A datagram goes out whole, so a different count is reported as EIO rather than continued
    // with a second write.
    return static_cast<size_t>(n) == total ? 0 : EIO;
}

int Session::send(const void* buf, size_t len) {
    iovec v{const_cast<void*>(buf), len};
    return send(std::span<const iovec>(&v, 1));
}

// Takes one datagram, which may hold several messages, and overwrites the previous one in rbuf_.
// libmnl reports a datagram longer than the buffer as an error instead of handing over a truncated
// one. len is set only on success.
int Session::recv(size_t& len) {
    ssize_t n = mnl_socket_recvfrom(nl_.get(), rbuf_.data(), rbuf_.size());
    if (n < 0) return errno;
    len = static_cast<size_t>(n);
    return 0;
}

// Reads the answers to one dump request, handing every object message to `each`.
int Session::dump(const void* req, size_t len, uint32_t seq, const MsgFn& each, bool& interrupted) {
    // interrupted reports that the ruleset changed during the dump, so the objects seen may not
    // belong to one generation. Dumping again is left to the caller, which knows whether the
    // request may be repeated and has to clear what it gathered.
    interrupted = false;
    if (int e = send(req, len)) return e;
    for (;;) {
        size_t n = 0;
        if (int e = recv(n)) return e;
        for (auto* nlh = reinterpret_cast<const nlmsghdr*>(rbuf_.data());
             mnl_nlmsg_ok(nlh, static_cast<int>(n)); nlh = mnl_nlmsg_next(nlh, reinterpret_cast<int*>(&n))) {
            if (nlh->nlmsg_seq != seq) continue;  // a late answer to an earlier request
            // Checked before the type, because the kernel can set this flag on the closing
            // NLMSG_DONE too.
            if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
            if (nlh->nlmsg_type == NLMSG_DONE) return netlink::done_error(nlh);
            if (nlh->nlmsg_type == NLMSG_ERROR) {
                last_message_.clear();
                int e = netlink::error_of(nlh, &last_message_);
                // An acknowledgement does not end a dump; only NLMSG_DONE or a real error does.
                if (e) return e;
                continue;
            }
            // Stopping here may leave the rest of the dump queued in the socket. The next request
            // has another sequence number and skips those messages.
            if (int e = each(nlh)) return e;
        }
    }
}

// One request with one answer (an object, or an error).
int Session::request_one(const void* req, size_t len, uint32_t seq, const MsgFn& each) {
    // The first message carrying this sequence number settles the request. An acknowledgement ends
    // it with 0 without calling each, so a caller must not take success as proof that an object
    // was seen. When an object comes first, an acknowledgement after it stays queued and is
    // skipped by later reads.
    if (int e = send(req, len)) return e;
    for (;;) {
        size_t n = 0;
        if (int e = recv(n)) return e;
        for (auto* nlh = reinterpret_cast<const nlmsghdr*>(rbuf_.data());
             mnl_nlmsg_ok(nlh, static_cast<int>(n)); nlh = mnl_nlmsg_next(nlh, reinterpret_cast<int*>(&n))) {
            if (nlh->nlmsg_seq != seq) continue;
            if (nlh->nlmsg_type == NLMSG_ERROR) {
                last_message_.clear();
                return netlink::error_of(nlh, &last_message_);
            }
            return each(nlh);
        }
    }
}

// Asks for the ruleset's current generation, the number that require_generation can later demand.
// out is left alone when the request itself fails.
int Session::generation(uint32_t& out) {
    if (!nl_) return EBADF;
    char buf[256];
    uint32_t seq = seq_++;
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf, NFT_MSG_GETGEN, AF_UNSPEC, 0, seq);
    return request_one(buf, nlh->nlmsg_len, seq, [&](const nlmsghdr* m) {
        out = parse_gen(m);
        return 0;
    });
}

// Uses a second socket, so that announcements of other commits do not mix with answers to
// requests. Acknowledgement options are off because nothing is sent on it. watch_poll compares
// names with table_, so open must have set it first.
int Session::watch_open() {
    netlink::SocketOptions o;
    o.nonblocking = true;
    o.group = NFNLGRP_NFTABLES;
    o.acks = false;
    o.rcvbuf = kRcvBufBytes;
    return netlink::open_socket(NETLINK_NETFILTER, o, watch_);
}

// Drains what is queued without waiting. newest is the highest generation announced, or 0 if there
// was none; touched tells whether a commit later than after changed this table. Passing the
// generation of one's own last commit as after keeps that commit from counting as a foreign
// change.
int Session::watch_poll(uint32_t after, uint32_t& newest, bool& touched, bool& lost) {
    newest = 0;
    touched = false;
    lost = false;
    if (!watch_) return EBADF;
    const int fd = mnl_socket_get_fd(watch_.get());
    // A commit's announcements come before the generation it made: what they touched is
    // known when that generation is announced.
    bool ours = false;
    for (;;) {
        ssize_t n = ::recv(fd, rbuf_.data(), rbuf_.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            if (errno == ENOBUFS) {
                // Announcements were dropped because the buffer overflowed. The kernel reports
                // this once and the socket stays usable, so reading goes on, but touched being
                // false no longer shows that the table is unchanged.
                lost = true;
                continue;
            }
            if (errno == EINTR) continue;
            return errno;
        }
        int left = static_cast<int>(n);
        for (auto* nlh = reinterpret_cast<const nlmsghdr*>(rbuf_.data()); mnl_nlmsg_ok(nlh, left);
             nlh = mnl_nlmsg_next(nlh, &left)) {
            // The high byte of the type is the nfnetlink subsystem; other kinds of message are
            // ignored.
            if ((nlh->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) continue;
            if (nlh->nlmsg_type == msg_type(NFT_MSG_NEWGEN)) {
                const uint32_t g = parse_gen(nlh);
                newest = std::max(newest, g);
                // The signed difference keeps working when the counter wraps: g = 2 with after =
                // 0xfffffffe gives 4, which counts as later. An equal generation gives 0 and does
                // not count.
                if (ours && static_cast<int32_t>(g - after) > 0) touched = true;
                // The next announcements belong to another commit, so the mark starts afresh even
                // when this one was too old to count.
                ours = false;
                continue;
            }
            if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) continue;
            auto* nfg = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
            // A table of the same name can exist in another family, such as ip, and is a different
            // table.
            if (nfg->nfgen_family != NFPROTO_INET) continue;
            // Every object's message names its table in its first attribute.
            const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
            for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg)));
                 mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)));
                 a = mnl_attr_next(a)) {
                if (mnl_attr_get_type(a) != 1) continue;
                const char* name = static_cast<const char*>(mnl_attr_get_payload(a));
                if (strnlen(name, mnl_attr_get_payload_len(a)) == table_.size() && table_ == name)
                    ours = true;
                break;
            }
        }
    }
}

// ENOENT is an answer here and not a failure, so it becomes false with a result of 0. On other
// errors out keeps its old value and must not be read.
int Session::table_exists(bool& out) {
    if (!nl_) return EBADF;
    char buf[512];
    uint32_t seq = seq_++;
    TablePtr t(nftnl_table_alloc());
    nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, table_.c_str());
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf, NFT_MSG_GETTABLE, NFPROTO_INET, NLM_F_ACK, seq);
    nftnl_table_nlmsg_build_payload(nlh, t.get());
    int e = request_one(buf, nlh->nlmsg_len, seq, [](const nlmsghdr*) { return 0; });
    if (e == ENOENT) {
        out = false;
        return 0;
    }
    if (e == 0) out = true;
    return e;
}

// Lists the chains of this table, repeating the dump from scratch when a commit interrupts it.
// Four dumps are tried at most (attempt 0 to 3), after which EINTR is returned. list_elements and
// list_sets work the same way.
int Session::list_chains(std::vector<Chain>& out) {
    if (!nl_) return EBADF;
    out.clear();
    for (int attempt = 0;; ++attempt) {
        char buf[512];
        uint32_t seq = seq_++;
        ChainPtr c(nftnl_chain_alloc());
        nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, table_.c_str());
        nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf, NFT_MSG_GETCHAIN, NFPROTO_INET, NLM_F_DUMP, seq);
        nftnl_chain_nlmsg_build_payload(nlh, c.get());
        bool intr = false;
        int e = dump(
            buf, nlh->nlmsg_len, seq,
            [&](const nlmsghdr* m) {
                ChainPtr ch(nftnl_chain_alloc());
                if (!ch || nftnl_chain_nlmsg_parse(m, ch.get()) < 0) return EBADMSG;
                const char* tbl = nftnl_chain_get_str(ch.get(), NFTNL_CHAIN_TABLE);
                // Family and table are checked here as well, so objects of other tables that the
                // dump may contain are dropped.
                if (!tbl || table_ != tbl ||
                    nftnl_chain_get_u32(ch.get(), NFTNL_CHAIN_FAMILY) != NFPROTO_INET)
                    return 0;
                Chain r;
                r.name = nftnl_chain_get_str(ch.get(), NFTNL_CHAIN_NAME);
                r.handle = nftnl_chain_get_u64(ch.get(), NFTNL_CHAIN_HANDLE);
                // Only base chains are attached to a hook. A regular chain has no such attribute
                // and keeps the default hook, priority and policy.
                if (nftnl_chain_is_set(ch.get(), NFTNL_CHAIN_HOOKNUM)) {
                    r.hook = hook_from(nftnl_chain_get_u32(ch.get(), NFTNL_CHAIN_HOOKNUM));
                    r.priority = nftnl_chain_get_s32(ch.get(), NFTNL_CHAIN_PRIO);
                    r.policy = nftnl_chain_get_u32(ch.get(), NFTNL_CHAIN_POLICY) == NF_DROP ? Policy::drop
                                                                                            : Policy::accept;
                }
                out.push_back(std::move(r));
                return 0;
            },
            intr);
        if (e || !intr || attempt == 3) return e ? e : (intr ? EINTR : 0);
        // The next attempt returns the chains anew, so keeping the interrupted result would
        // duplicate them.
        out.clear();
    }
}

// An empty chain name lists the rules of the whole table. With reset, the kernel zeroes the rules'
// counters as it reports them, so the counts returned exist nowhere else afterwards and the caller
// must add them up.
int Session::list_rules(std::string_view chain, bool reset, std::vector<Rule>& out) {
    if (!nl_) return EBADF;
    out.clear();
    const std::string ch(chain);
    for (int attempt = 0;; ++attempt) {
        char buf[1024];
        uint32_t seq = seq_++;
        RulePtr rq(nftnl_rule_alloc());
        nftnl_rule_set_str(rq.get(), NFTNL_RULE_TABLE, table_.c_str());
        if (!ch.empty()) nftnl_rule_set_str(rq.get(), NFTNL_RULE_CHAIN, ch.c_str());
        nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf, reset ? kMsgGetRuleReset : uint16_t(NFT_MSG_GETRULE),
                                              NFPROTO_INET, NLM_F_DUMP, seq);
        nftnl_rule_nlmsg_build_payload(nlh, rq.get());
        bool intr = false;
        int e = dump(
            buf, nlh->nlmsg_len, seq,
            [&](const nlmsghdr* m) {
                RulePtr r(nftnl_rule_alloc());
                if (!r || nftnl_rule_nlmsg_parse(m, r.get()) < 0) return EBADMSG;
                const char* tbl = nftnl_rule_get_str(r.get(), NFTNL_RULE_TABLE);
                if (!tbl || table_ != tbl || nftnl_rule_get_u32(r.get(), NFTNL_RULE_FAMILY) != NFPROTO_INET)
                    return 0;
                Rule x;
                x.chain = nftnl_rule_get_str(r.get(), NFTNL_RULE_CHAIN);
                // Needed when a single chain was asked for and the dump still contains others;
                // with an empty name every chain passes.
                if (!ch.empty() && x.chain != ch) return 0;
                x.handle = nftnl_rule_get_u64(r.get(), NFTNL_RULE_HANDLE);
                // In a dump this is the handle of the rule just before this one in its chain, so
                // the first rule has none.
                if (nftnl_rule_is_set(r.get(), NFTNL_RULE_POSITION))
                    x.position = nftnl_rule_get_u64(r.get(), NFTNL_RULE_POSITION);
                if (nftnl_rule_is_set(r.get(), NFTNL_RULE_USERDATA)) {
                    uint32_t ulen = 0;
                    auto* p =
                        static_cast<const uint8_t*>(nftnl_rule_get_data(r.get(), NFTNL_RULE_USERDATA, &ulen));
                    x.udata_raw.assign(p, p + ulen);
                }
                UserData ud;
                // The raw bytes are kept even if they do not follow the item layout, as with rules
                // written by another program; udata then stays empty and the rule is still listed.
                if (udata_decode(x.udata_raw, ud) == 0) x.udata = std::move(ud);
                ExprIterPtr it(nftnl_expr_iter_create(r.get()));
                for (nftnl_expr* ex = it ? nftnl_expr_iter_next(it.get()) : nullptr; ex;
                     ex = nftnl_expr_iter_next(it.get())) {
                    const char* name = nftnl_expr_get_str(ex, NFTNL_EXPR_NAME);
                    // Collects only counters built into the rule, in the order of its expressions.
                    // Counts held by named objects are read with the get_counter family instead.
                    if (name && std::strcmp(name, "counter") == 0)
                        x.counters.push_back({nftnl_expr_get_u64(ex, NFTNL_EXPR_CTR_PACKETS),
                                              nftnl_expr_get_u64(ex, NFTNL_EXPR_CTR_BYTES)});
                }
                out.push_back(std::move(x));
                return 0;
            },
            intr);
        // A reset dump already zeroed what it returned: it is never repeated.
        if (e || !intr || reset || attempt == 3) return e ? e : (intr && !reset ? EINTR : 0);
        out.clear();
    }
}

// data must be the kind the set was defined with: it decides which attribute of each element is
// read, and nothing here compares it with the kernel's definition. A large set arrives in several
// messages, and the callback appends the elements of each to out.
int Session::list_elements(std::string_view set, MapData data, std::vector<Element>& out) {
    if (!nl_) return EBADF;
    out.clear();
    const std::string name(set);
    for (int attempt = 0;; ++attempt) {
        char buf[1024];
        uint32_t seq = seq_++;
        SetPtr rq(nftnl_set_alloc());
        nftnl_set_set_str(rq.get(), NFTNL_SET_TABLE, table_.c_str());
        nftnl_set_set_str(rq.get(), NFTNL_SET_NAME, name.c_str());
        nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf, NFT_MSG_GETSETELEM, NFPROTO_INET, NLM_F_DUMP, seq);
        nftnl_set_elems_nlmsg_build_payload(nlh, rq.get());
        bool intr = false;
        int e = dump(
            buf, nlh->nlmsg_len, seq,
            [&](const nlmsghdr* m) {
                SetPtr s(nftnl_set_alloc());
                if (!s || nftnl_set_elems_nlmsg_parse(m, s.get()) < 0) return EBADMSG;
                ElemIterPtr it(nftnl_set_elems_iter_create(s.get()));
                // next() answers the current element and then moves on.
                while (nftnl_set_elem* el = it ? nftnl_set_elems_iter_next(it.get()) : nullptr) {
                    Element x;
                    uint32_t l = 0;
                    const void* k = nftnl_set_elem_get(el, NFTNL_SET_ELEM_KEY, &l);
                    // Four-byte keys land in addr and other lengths in key, which mirrors
                    // fill_elem, where an empty key means addr. A four-byte key that was added
                    // through key therefore comes back in addr.
                    if (k && l == 4) std::memcpy(&x.addr, k, 4);
                    if (k && l != 4)
                        x.key.assign(static_cast<const uint8_t*>(k), static_cast<const uint8_t*>(k) + l);
                    if (nftnl_set_elem_is_set(el, NFTNL_SET_ELEM_FLAGS))
                        x.flags = nftnl_set_elem_get_u32(el, NFTNL_SET_ELEM_FLAGS);
                    // The end of an interval marks only the first key past it and has no data to
                    // read.
                    if (x.flags & kElemIntervalEnd) {
                        out.push_back(std::move(x));
                        continue;
                    }
                    switch (data) {
                    case MapData::none:
                        break;
                    case MapData::verdict:
                        if (auto vk = verdict_kind(
                                static_cast<int32_t>(nftnl_set_elem_get_u32(el, NFTNL_SET_ELEM_VERDICT))))
                            x.verdict.kind = *vk;
                        if (nftnl_set_elem_is_set(el, NFTNL_SET_ELEM_CHAIN))
                            x.verdict.chain = nftnl_set_elem_get_str(el, NFTNL_SET_ELEM_CHAIN);
                        break;
                    case MapData::counter:
                        if (nftnl_set_elem_is_set(el, NFTNL_SET_ELEM_OBJREF))
                            x.object = nftnl_set_elem_get_str(el, NFTNL_SET_ELEM_OBJREF);
                        break;
                    case MapData::priority:
                    case MapData::value32: {
                        const void* d = nftnl_set_elem_get(el, NFTNL_SET_ELEM_DATA, &l);
                        // Data of another length is not copied, so value keeps its default.
                        if (d && l == 4) std::memcpy(&x.value, d, 4);
                        break;
                    }
                    case MapData::bytes: {
                        const void* d = nftnl_set_elem_get(el, NFTNL_SET_ELEM_DATA, &l);
                        if (d)
                            x.data.assign(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + l);
                        break;
                    }
                    }
                    out.push_back(std::move(x));
                }
                return 0;
            },
            intr);
        if (e || !intr || attempt == 3) return e ? e : (intr ? EINTR : 0);
        out.clear();
    }
}

// Maps are sets to the kernel, so their names are listed too. Elements are not included;
// list_elements reads them one set at a time.
int Session::list_sets(std::vector<std::string>& out) {
    if (!nl_) return EBADF;
    out.clear();
    for (int attempt = 0;; ++attempt) {
        char buf[512];
        uint32_t seq = seq_++;
        SetPtr rq(nftnl_set_alloc());
        nftnl_set_set_str(rq.get(), NFTNL_SET_TABLE, table_.c_str());
        nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf, NFT_MSG_GETSET, NFPROTO_INET, NLM_F_DUMP, seq);
        nftnl_set_nlmsg_build_payload(nlh, rq.get());
        bool intr = false;
        int e = dump(
            buf, nlh->nlmsg_len, seq,
            [&](const nlmsghdr* m) {
                SetPtr st(nftnl_set_alloc());
                if (!st || nftnl_set_nlmsg_parse(m, st.get()) < 0) return EBADMSG;
                const char* tbl = nftnl_set_get_str(st.get(), NFTNL_SET_TABLE);
                if (!tbl || table_ != tbl || nftnl_set_get_u32(st.get(), NFTNL_SET_FAMILY) != NFPROTO_INET)
                    return 0;
                out.emplace_back(nftnl_set_get_str(st.get(), NFTNL_SET_NAME));
                return 0;
            },
            intr);
        if (e || !intr || attempt == 3) return e ? e : (intr ? EINTR : 0);
        out.clear();
    }
}

namespace {
// Builds a counter request into buf and returns its length. A null name together with dump asks
// for every counter of the table; a name without dump asks for that one. The reset form makes the
// kernel zero each counter as it answers.
size_t build_getobj(char* buf, const std::string& table, const char* name, bool reset, uint32_t seq,
                    bool dump) {
    ObjPtr o(nftnl_obj_alloc());
    nftnl_obj_set_str(o.get(), NFTNL_OBJ_TABLE, table.c_str());
    if (name) nftnl_obj_set_str(o.get(), NFTNL_OBJ_NAME, name);
    nftnl_obj_set_u32(o.get(), NFTNL_OBJ_TYPE, NFT_OBJECT_COUNTER);
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf, reset ? NFT_MSG_GETOBJ_RESET : NFT_MSG_GETOBJ, NFPROTO_INET,
                                          dump ? NLM_F_DUMP : 0, seq);
    nftnl_obj_nlmsg_build_payload(nlh, o.get());
    return nlh->nlmsg_len;
}

// Overwrites name, counts and error, and leaves out untouched if the message cannot be parsed.
// get_counters saves its own name around the call for that reason.
int parse_counter(const nlmsghdr* m, NamedCounts& out) {
    ObjPtr o(nftnl_obj_alloc());
    if (!o || nftnl_obj_nlmsg_parse(m, o.get()) < 0) return EBADMSG;
    const char* n = nftnl_obj_get_str(o.get(), NFTNL_OBJ_NAME);
    out.name = n ? n : "";
    out.counts = {nftnl_obj_get_u64(o.get(), NFTNL_OBJ_CTR_PKTS),
                  nftnl_obj_get_u64(o.get(), NFTNL_OBJ_CTR_BYTES)};
    out.error = 0;
    return 0;
}
}  // namespace

// Reads one counter in one round trip. If the kernel refuses, for instance with ENOENT for an
// unknown name, that errno is returned and out keeps its old value.
int Session::get_counter(std::string_view name, bool reset, Counts& out) {
    if (!nl_) return EBADF;
    if (name.empty() || name.size() >= 256) return EINVAL;
    char buf[1024];
    const std::string n(name);
    uint32_t seq = seq_++;
    size_t len = build_getobj(buf, table_, n.c_str(), reset, seq, false);
    return request_one(buf, len, seq, [&](const nlmsghdr* m) {
        NamedCounts c;
        int e = parse_counter(m, c);
        out = c.counts;
        return e;
    });
}

// Reads many counters by name, one result per name in the same order. A refusal concerns only its
// own entry and is stored in that entry's error; the return value reports a bad name or a failed
// send or receive. Requests go out in windows, and each window is fully answered before the next
// is sent.
int Session::get_counters(std::span<const std::string> names, bool reset, std::vector<NamedCounts>& out) {
    if (!nl_) return EBADF;
    out.assign(names.size(), {});
    // As many requests in flight as their answers (one page-sized message each) fit in the
    // receive buffer; more would be dropped by the kernel (ENOBUFS) and lost.
    const size_t window = std::max<size_t>(16, std::min<size_t>(2048, rcvbuf_ / 8192));
    std::vector<char> req(std::min(window, names.size()) * 512);
    for (size_t base = 0; base < names.size(); base += window) {
        const size_t k = std::min(window, names.size() - base);
        const uint32_t seq0 = seq_;
        // Reserves k consecutive numbers, so an answer's distance from seq0 is the index of its
        // request within the window.
        seq_ += static_cast<uint32_t>(k);
        size_t off = 0;
        for (size_t i = 0; i < k; ++i) {
            out[base + i].name = names[base + i];
            if (names[base + i].empty() || names[base + i].size() >= 256) return EINVAL;
            // Requests lie back to back in one datagram, and the kernel expects each header at a
            // 4-byte boundary.
            off += NLMSG_ALIGN(build_getobj(req.data() + off, table_, names[base + i].c_str(), reset,
                                            seq0 + static_cast<uint32_t>(i), false));
        }
        if (int e = send(req.data(), off)) return e;
        size_t answered = 0;
        while (answered < k) {
            size_t n = 0;
            if (int e = recv(n)) return e;
            for (auto* nlh = reinterpret_cast<const nlmsghdr*>(rbuf_.data());
                 mnl_nlmsg_ok(nlh, static_cast<int>(n));
                 nlh = mnl_nlmsg_next(nlh, reinterpret_cast<int*>(&n))) {
                // One unsigned comparison rejects strays on both sides. With seq0 = 100 and k = 3,
                // an answer numbered 102 gives index 2, while a late 99 wraps to 4294967295 and is
                // skipped.
                const uint32_t i = nlh->nlmsg_seq - seq0;
                if (i >= k) continue;
                NamedCounts& r = out[base + i];
                if (nlh->nlmsg_type == NLMSG_ERROR) {
                    r.error = netlink::error_of(nlh, nullptr);
                } else {
                    // The entry keeps the name that was asked for, even when parsing replaces or
                    // fails to find it.
                    std::string keep = r.name;
                    r.error = parse_counter(nlh, r);
                    r.name = std::move(keep);
                }
                // Each request yields exactly one message, a counter or an error, because no
                // acknowledgement was asked for. Adding NLM_F_ACK to the requests would upset this
                // count.
                ++answered;
            }
        }
    }
    return 0;
}

// Reads all counters in one dump. A plain read is repeated like the other lists, but a reset read
// runs once and returns 0 even when interrupted; the optional interrupted flag is then the only
// sign that counters may be missing. It reflects the last attempt made.
int Session::dump_counters(bool reset, std::vector<NamedCounts>& out, bool* interrupted) {
    if (!nl_) return EBADF;
    out.clear();
    for (int attempt = 0;; ++attempt) {
        char buf[1024];
        uint32_t seq = seq_++;
        size_t len = build_getobj(buf, table_, nullptr, reset, seq, true);
        bool intr = false;
        int e = dump(
            buf, len, seq,
            [&](const nlmsghdr* m) {
                NamedCounts c;
                if (int pe = parse_counter(m, c)) return pe;
                out.push_back(std::move(c));
                return 0;
            },
            intr);
        if (interrupted) *interrupted = intr;
        if (e || !intr || reset || attempt == 3) return e ? e : (intr && !reset ? EINTR : 0);
        out.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Batch.

Batch::Batch(Session& s) : s_(s), scratch_(s.scratch_) {
    // Messages are built at the start of scratch_ before their length is known, so the full size
    // must be there before the first add.
    if (scratch_.size() < kScratch) scratch_.assign(kScratch, 0);
    buf_.reserve(4096);
}
Batch::~Batch() = default;

// Makes commit conditional on the ruleset still being at gen, so a decision based on an earlier
// read is not applied to a changed ruleset. The number travels in the begin marker, which an empty
// batch does not send.
void Batch::require_generation(uint32_t gen) { required_gen_ = gen; }

// Appends the message just built in scratch_ to the batch and returns its index, which is also its
// place in the errors and handles of BatchResult. It must run before the next add, which reuses
// scratch_ from the start.
size_t Batch::finish(const nlmsghdr* nlh, bool few_notices) {
    // Only the first message can carry the echo request that reveals the commit's exact
    // generation, so only its answer is remembered.
    if (count_ == 0) first_few_notices_ = few_notices;
    if (nlh->nlmsg_len > kScratch) {
        build_error_ = EMSGSIZE;  // already past the scratch buffer; the batch is never sent
    } else {
        // Padded to 4 bytes, since commit and the kernel step through buf_ in aligned lengths: a
        // message of 61 bytes takes up 64.
        const size_t len = NLMSG_ALIGN(nlh->nlmsg_len);
        buf_.insert(buf_.end(), scratch_.data(), scratch_.data() + len);
    }
    return count_++;
}

// Records that an add could not be built, keeping the first such error. The index is still used
// up, so callers can go on adding without checking each call; commit then returns the error and
// sends nothing.
size_t Batch::fail(int e) {
    if (!build_error_) build_error_ = e;
    return count_++;
}

size_t Batch::table_msg(uint16_t type, uint16_t flags, bool few_notices) {
    TablePtr t(nftnl_table_alloc());
    nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, s_.table_.c_str());
    // The sequence number is 0 for now in this and the other messages; commit fills it in.
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(scratch_.data(), type, NFPROTO_INET, flags, 0);
    nftnl_table_nlmsg_build_payload(nlh, t.get());
    return finish(nlh, few_notices);
}

// NLM_F_EXCL is not given, so a table that already exists is accepted and keeps its contents.
size_t Batch::add_table() { return table_msg(NFT_MSG_NEWTABLE, NLM_F_CREATE); }
// Deleting a table takes its contents along, and these can bring many notices, so the message does
// not qualify for the echo.
size_t Batch::del_table() { return table_msg(NFT_MSG_DELTABLE, 0, false); }

// A rule deletion that names neither a chain nor a handle removes the rules of all chains in the
// table. The chains, sets and counters stay.
size_t Batch::flush_table() {
    RulePtr r(nftnl_rule_alloc());
    nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, s_.table_.c_str());
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(scratch_.data(), NFT_MSG_DELRULE, NFPROTO_INET, 0, 0);
    nftnl_rule_nlmsg_build_payload(nlh, r.get());
    return finish(nlh, false);
}

// Shared by adding and deleting. A null hook means a regular chain, reached only by jump or goto;
// prio and policy are then not looked at. Only base chains carry a type and a policy.
size_t Batch::chain_msg(uint16_t type, uint16_t flags, std::string_view name, const Hook* hook, int32_t prio,
                        Policy policy) {
    if (name.empty() || name.size() >= 256) return fail(EINVAL);
    const std::string n(name);
    ChainPtr c(nftnl_chain_alloc());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, s_.table_.c_str());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, n.c_str());
    if (hook) {
        nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, hook_number(*hook));
        nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, prio);
        nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, "filter");
        nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, policy == Policy::drop ? NF_DROP : NF_ACCEPT);
    }
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(scratch_.data(), type, NFPROTO_INET, flags, 0);
    nftnl_chain_nlmsg_build_payload(nlh, c.get());
    return finish(nlh);
}

size_t Batch::add_base_chain(std::string_view name, Hook hook, int32_t priority, Policy policy) {
    return chain_msg(NFT_MSG_NEWCHAIN, NLM_F_CREATE, name, &hook, priority, policy);
}
size_t Batch::add_chain(std::string_view name) {
    return chain_msg(NFT_MSG_NEWCHAIN, NLM_F_CREATE, name, nullptr, 0, Policy::accept);
}
// The kernel refuses with EBUSY while a rule or map element still jumps to the chain, so those
// must go earlier in the same batch or before it.
size_t Batch::del_chain(std::string_view name) {
    return chain_msg(NFT_MSG_DELCHAIN, 0, name, nullptr, 0, Policy::accept);
}

// Differs from del_rule only in leaving out the handle, which makes the deletion apply to every
// rule of the chain. The chain itself and jumps to it remain.
size_t Batch::flush_chain(std::string_view name) {
    if (name.empty() || name.size() >= 256) return fail(EINVAL);
    const std::string n(name);
    RulePtr r(nftnl_rule_alloc());
    nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, s_.table_.c_str());
    nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, n.c_str());
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(scratch_.data(), NFT_MSG_DELRULE, NFPROTO_INET, 0, 0);
    nftnl_rule_nlmsg_build_payload(nlh, r.get());
    return finish(nlh, false);
}

// Encodes one rule and places it as pos says. Inputs that cannot be encoded fail the batch instead
// of adding a shortened rule, which could match more packets than intended. With echo, the new
// rule's handle is found in BatchResult::handles at the returned index.
size_t Batch::add_rule(std::string_view chain, std::span<const Expr> exprs, const UserData& ud, Position pos,
                       bool echo) {
    if (chain.empty() || chain.size() >= 256) return fail(EINVAL);
    Bytes raw;
    if (int e = udata_encode(ud, raw)) return fail(e);
    const std::string ch(chain);
    RulePtr r(nftnl_rule_alloc());
    nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, s_.table_.c_str());
    nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, ch.c_str());
    nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
    if (!raw.empty())
        nftnl_rule_set_data(r.get(), NFTNL_RULE_USERDATA, raw.data(), static_cast<uint32_t>(raw.size()));
    // The kernel reads the place from two things together. Without a position, NLM_F_APPEND means
    // the chain's end and its absence the start; with a position, it means after that rule and its
    // absence before it.
    uint16_t flags = NLM_F_CREATE;
    switch (pos.where) {
    case Where::append:
        flags |= NLM_F_APPEND;
        break;
    case Where::prepend:
        break;
    case Where::after:
        flags |= NLM_F_APPEND;
        nftnl_rule_set_u64(r.get(), NFTNL_RULE_POSITION, pos.handle);
        break;
    case Where::before:
        nftnl_rule_set_u64(r.get(), NFTNL_RULE_POSITION, pos.handle);
        break;
    case Where::replace:
        // Assigned and not or-ed, so NLM_F_CREATE is dropped. The rule to replace is named by its
        // handle attribute, not by a position.
        flags = NLM_F_REPLACE;
        nftnl_rule_set_u64(r.get(), NFTNL_RULE_HANDLE, pos.handle);
        break;
    }
    if (echo) flags |= NLM_F_ECHO;
    // The kernel runs expressions in this order, so a register must be loaded before an expression
    // that reads it. On failure the RulePtr frees the rule with the expressions already added.
    for (const auto& e : exprs)
        if (!build_expr(r.get(), e)) return fail(EINVAL);
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(scratch_.data(), NFT_MSG_NEWRULE, NFPROTO_INET, flags, 0);
    nftnl_rule_nlmsg_build_payload(nlh, r.get());
    return finish(nlh);
}

// The handle is what limits the deletion to one rule. Handles come from list_rules or from an
// echoed add_rule.
size_t Batch::del_rule(std::string_view chain, uint64_t handle) {
    if (chain.empty() || chain.size() >= 256) return fail(EINVAL);
    const std::string ch(chain);
    RulePtr r(nftnl_rule_alloc());
    nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, s_.table_.c_str());
    nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, ch.c_str());
    nftnl_rule_set_u64(r.get(), NFTNL_RULE_HANDLE, handle);
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(scratch_.data(), NFT_MSG_DELRULE, NFPROTO_INET, 0, 0);
    nftnl_rule_nlmsg_build_payload(nlh, r.get());
    return finish(nlh);
}

size_t Batch::add_set(const SetSpec& spec) {
    if (spec.name.empty() || spec.name.size() >= 256) return fail(EINVAL);
    SetPtr s(nftnl_set_alloc());
    nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, s_.table_.c_str());
    nftnl_set_set_str(s.get(), NFTNL_SET_NAME, spec.name.c_str());
    nftnl_set_set_u32(s.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
    if (spec.key_len == 0 || spec.key_len > 64) return fail(EINVAL);
    // Affects only how listings print the key: four bytes show as an IPv4 address, so a four-byte
    // key of another meaning looks like one too.
    nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_TYPE, spec.key_len == 4 ? kTypeIpAddr : kTypeInteger);
    nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_LEN, spec.key_len);
    // The kernel requires an id on each new set, distinct within the transaction. Elements added
    // here refer to the set by name instead.
    nftnl_set_set_u32(s.get(), NFTNL_SET_ID, ++set_id_);
    // Despite its name this also acts as a limit: the kernel refuses elements beyond the declared
    // size. Zero leaves the size undeclared.
    if (spec.size_hint) nftnl_set_set_u32(s.get(), NFTNL_SET_DESC_SIZE, spec.size_hint);
    set_data_attrs(s.get(), spec);
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(scratch_.data(), NFT_MSG_NEWSET, NFPROTO_INET, NLM_F_CREATE, 0);
    nftnl_set_nlmsg_build_payload(nlh, s.get());
    return finish(nlh);
}

// Serves both deleting a set and flushing it. Without an element list, NFT_MSG_DELSETELEM empties
// the set but keeps its definition, so rules that refer to it remain valid.
size_t Batch::set_msg(uint16_t type, std::string_view name) {
    if (name.empty() || name.size() >= 256) return fail(EINVAL);
    const std::string n(name);
    SetPtr s(nftnl_set_alloc());
    nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, s_.table_.c_str());
    nftnl_set_set_str(s.get(), NFTNL_SET_NAME, n.c_str());
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(scratch_.data(), type, NFPROTO_INET, 0, 0);
    // Element messages have their own attribute layout, in which the set's name and table are
    // numbered differently from a set message, so the matching builder is needed.
    if (type == NFT_MSG_DELSETELEM)
        nftnl_set_elems_nlmsg_build_payload(nlh, s.get());
    else
        nftnl_set_nlmsg_build_payload(nlh, s.get());
    // A flush can bring a notice for each element, so it does not qualify for the echo.
    return finish(nlh, type != NFT_MSG_DELSETELEM);
}

size_t Batch::del_set(std::string_view name) { return set_msg(NFT_MSG_DELSET, name); }
size_t Batch::flush_set(std::string_view name) { return set_msg(NFT_MSG_DELSETELEM, name); }

size_t Batch::elems_msg(uint16_t type, uint16_t flags, std::string_view set, MapData data,
                        std::span<const Element> elems) {
    // An empty list must be refused: a deletion without elements would reach the kernel as a flush
    // of the whole set.
    if (set.empty() || set.size() >= 256 || elems.empty()) return fail(EINVAL);
    // Larger lists are not split here; the caller must add them in groups of at most 512.
    if (elems.size() > kElemsPerMessage) return fail(EMSGSIZE);
    const std::string n(set);
    SetPtr s(nftnl_set_alloc());
    nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, s_.table_.c_str());
    nftnl_set_set_str(s.get(), NFTNL_SET_NAME, n.c_str());
    for (const auto& el : elems) {
        nftnl_set_elem* e = nftnl_set_elem_alloc();
        if (!e) return fail(ENOMEM);
        // Added to the set before it is filled, so the SetPtr frees it if fill_elem fails.
        nftnl_set_elem_add(s.get(), e);  // the set owns it from here
        if (!fill_elem(e, data, el)) return fail(EINVAL);
    }
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(scratch_.data(), type, NFPROTO_INET, flags, 0);
    nftnl_set_elems_nlmsg_build_payload(nlh, s.get());
    return finish(nlh);
}

// With exclusive, an element that already exists makes the kernel refuse the batch with EEXIST.
// Without it, one already present with the same data is accepted.
size_t Batch::add_elements(std::string_view set, MapData data, std::span<const Element> elems,
                           bool exclusive) {
    return elems_msg(NFT_MSG_NEWSETELEM, NLM_F_CREATE | (exclusive ? NLM_F_EXCL : 0), set, data, elems);
}

// For sets with four-byte keys: each address is wrapped in an Element with an empty key, so
// fill_elem takes the addr path.
size_t Batch::del_elements(std::string_view set, std::span<const uint32_t> addrs) {
    std::vector<Element> keys(addrs.size());
    for (size_t i = 0; i < addrs.size(); ++i) keys[i].addr = addrs[i];
    return elems_msg(NFT_MSG_DELSETELEM, 0, set, MapData::none, keys);
}

// Copies only what identifies an element. The flags matter in interval sets, where the start and
// the end of an interval are separate elements, and both have to be listed to remove it.
size_t Batch::del_elements(std::string_view set, std::span<const Element> keys) {
    std::vector<Element> k(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        k[i].addr = keys[i].addr;
        k[i].key = keys[i].key;
        k[i].flags = keys[i].flags;
    }
    return elems_msg(NFT_MSG_DELSETELEM, 0, set, MapData::none, k);
}

size_t Batch::obj_msg(uint16_t type, uint16_t flags, std::string_view name, Counts initial) {
    if (name.empty() || name.size() >= 256) return fail(EINVAL);
    const std::string n(name);
    ObjPtr o(nftnl_obj_alloc());
    nftnl_obj_set_str(o.get(), NFTNL_OBJ_TABLE, s_.table_.c_str());
    nftnl_obj_set_str(o.get(), NFTNL_OBJ_NAME, n.c_str());
    nftnl_obj_set_u32(o.get(), NFTNL_OBJ_TYPE, NFT_OBJECT_COUNTER);
    // Starting values make sense only for a new object; a deletion needs just the name and type.
    // They allow a recreated counter to go on from earlier totals.
    if (type == NFT_MSG_NEWOBJ) {
        nftnl_obj_set_u64(o.get(), NFTNL_OBJ_CTR_PKTS, initial.packets);
        nftnl_obj_set_u64(o.get(), NFTNL_OBJ_CTR_BYTES, initial.bytes);
    }
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(scratch_.data(), type, NFPROTO_INET, flags, 0);
    nftnl_obj_nlmsg_build_payload(nlh, o.get());
    return finish(nlh);
}

size_t Batch::add_counter(std::string_view name, Counts initial) {
    return obj_msg(NFT_MSG_NEWOBJ, NLM_F_CREATE, name, initial);
}
size_t Batch::del_counter(std::string_view name) { return obj_msg(NFT_MSG_DELOBJ, 0, name, {}); }

// Sends the collected messages as one transaction: the kernel applies all of them or, if it
// refuses any, none. errors and handles have one entry per add even on an early return, so
// indexing by an add's result is valid whatever happened.
BatchResult Batch::commit() {
    BatchResult r;
    r.errors.assign(count_, 0);
    r.handles.assign(count_, 0);
    if (committed_) {
        r.error = EALREADY;
        return r;
    }
    // Set before the remaining checks, so a commit that fails cannot be tried again; a new Batch
    // has to be built.
    committed_ = true;
    if (!s_.nl_) {
        r.error = EBADF;
        return r;
    }
    if (build_error_) {
        r.error = build_error_;
        return r;
    }
    // Sequence numbers are given only now, so reads on the session between adds do not matter.
    const uint32_t begin_seq = s_.seq_;
    const uint32_t first = begin_seq + 1;
    const uint32_t end_seq = first + static_cast<uint32_t>(count_);
    const uint32_t gen_seq = end_seq + 1;
    s_.seq_ = gen_seq + 1;
    {
        uint32_t seq = first;
        // Adding the aligned length follows the padding that finish wrote, so off lands on each
        // header in turn and the n-th message gets first + n.
        for (size_t off = 0; off < buf_.size();) {
            auto* nlh = reinterpret_cast<nlmsghdr*>(buf_.data() + off);
            nlh->nlmsg_seq = seq++;
            // The kernel announces a commit's generation to the sender when the batch's first
            // message asks for an echo, with that message's sequence number. The echo also
            // sends that message's own notices back, one per object it touched, so it is not
            // asked of a flush, whose notices could overflow the receive buffer.
            if (off == 0 && first_few_notices_) nlh->nlmsg_flags |= NLM_F_ECHO;
            off += NLMSG_ALIGN(nlh->nlmsg_len);
        }
    }
    // Nothing is acknowledged per message: the kernel answers only refusals (and, with echo, the
    // new rules), and the generation request written after the batch marks the end of the answers.
    // That keeps a batch of any size from overflowing the receive buffer with acknowledgements.
    char begin[128], end[128], genreq[128];
    size_t blen = 0, elen = 0;
    // With nothing to send, only the generation request goes out, so the result has no error and
    // reports the current generation.
    if (count_) {
        blen = put_marker(begin, NFNL_MSG_BATCH_BEGIN, begin_seq, required_gen_);
        elen = put_marker(end, NFNL_MSG_BATCH_END, end_seq, std::nullopt);
        // Both markers and all messages must go in the same datagram, since the kernel treats one
        // batch per write.
        iovec iov[3] = {{begin, blen}, {buf_.data(), buf_.size()}, {end, elen}};
        if (int e = s_.send(std::span<const iovec>(iov, 3))) {
            r.error = e;
            return r;
        }
    }
    nlmsghdr* g = nftnl_nlmsg_build_hdr(genreq, NFT_MSG_GETGEN, AF_UNSPEC, 0, gen_seq);
    if (int e = s_.send(genreq, g->nlmsg_len)) {
        r.error = e;
        return r;
    }
    for (bool done = false; !done;) {
        size_t n = 0;
        if (int e = s_.recv(n)) {
            r.error = e;  // the outcome is unknown: the caller must read the kernel's state again
            return r;
        }
        for (auto* nlh = reinterpret_cast<const nlmsghdr*>(s_.rbuf_.data());
             mnl_nlmsg_ok(nlh, static_cast<int>(n)); nlh = mnl_nlmsg_next(nlh, reinterpret_cast<int*>(&n))) {
            const uint32_t seq = nlh->nlmsg_seq;
            // Marks the end of the answers, whatever its type, because the kernel handles the
            // writes in order. The generation it carries is used only if the echo did not give
            // one: another process may have committed in between, which is why generation_exact
            // stays false then.
            if (seq == gen_seq) {
                if (nlh->nlmsg_type == msg_type(NFT_MSG_NEWGEN) && !r.generation_exact)
                    r.generation = parse_gen(nlh);
                done = true;
                continue;
            }
            if (nlh->nlmsg_type == NLMSG_ERROR) {
                std::string text;
                int e = netlink::error_of(nlh, &text);
                if (e == 0) continue;
                // A refusal of a marker, such as ERESTART under begin_seq, belongs to no message.
                // It sets r.error alone and leaves errors at zero.
                if (seq >= first && seq < end_seq) r.errors[seq - first] = e;
                if (seq == begin_seq || (seq >= first && seq <= end_seq)) {
                    // The kernel goes on checking after a refusal, so several errors can arrive.
                    // Each is kept at its own index, while error and message describe the first,
                    // as later ones may be mere consequences of it.
                    if (!r.error) {
                        r.error = e;
                        r.message = text;
                    }
                }
                continue;
            }
            if (seq == first && nlh->nlmsg_type == msg_type(NFT_MSG_NEWGEN)) {
                r.generation = parse_gen(nlh);  // this very commit's generation
                r.generation_exact = true;
                continue;
            }
            // Arrives only for rules sent with NLM_F_ECHO. Other entries of handles stay 0, which
            // means the handle was not reported.
            if (seq >= first && seq < end_seq && nlh->nlmsg_type == msg_type(NFT_MSG_NEWRULE)) {
                RulePtr rule(nftnl_rule_alloc());
                if (rule && nftnl_rule_nlmsg_parse(nlh, rule.get()) >= 0)
                    r.handles[seq - first] = nftnl_rule_get_u64(rule.get(), NFTNL_RULE_HANDLE);
            }
        }
    }
    // On success the message is empty, which also clears the text of an earlier failure.
    s_.last_message_ = r.message;
    return r;
}

}  // namespace nft

}  // namespace trelk
