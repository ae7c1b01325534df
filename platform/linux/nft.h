// nftables over netlink for the Linux data plane: one RAII session on a NETLINK_NETFILTER socket
// (libmnl) that builds its messages with libnftnl, confined to the daemon's own table (`inet trelk`
// unless another name is given at open). It owns the socket and nothing in the kernel: the kernel
// holds the table, its chains, rules (each with the user data the caller gives it), sets, maps and
// named counters, so another process opening a session sees exactly the same state.
//
// Changes go through a Batch: one transaction, sent with one write, applied as a whole or not at
// all; the kernel's answer to every message is kept, as an errno, by its index in the batch.
// Reads (rule lists with their counters, set elements, named counters, the generation number)
// are single requests or dumps on the same socket.
//
// Every call answers 0 or a positive errno value (never -1, errno untouched by success). A
// session is not thread-safe: the Linux kernel channel that owns it is entered only by do_cmd,
// which its callers serialise; the accounting pass reads counters through the same channel.
#pragma once

#include "platform/linux/netlink.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct mnl_socket;
struct iovec;
struct nlmsghdr;

namespace trelk {

namespace nft {

inline constexpr const char* kTable = "trelk";

// The kernel keeps at most this many bytes of user data with a rule (NFT_USERDATA_MAXLEN).
inline constexpr size_t kUserDataMax = 256;

using Bytes = std::vector<uint8_t>;

// User data is a list of type-length-value items, the layout nft itself reads: it shows the
// comment item, and ignores item types it does not know, so our own items survive an `nft list`.
// An item holds at most 255 bytes; items and their 2-byte headers together at most kUserDataMax.
inline constexpr uint8_t kUdataComment = 0;    // NUL-terminated text, shown by nft as the comment
inline constexpr uint8_t kUdataRecord = 0xc1;  // the rule record the daemon keeps in the kernel
struct UdataItem {
    uint8_t type = 0;
    Bytes value;
    bool operator==(const UdataItem&) const = default;
};
using UserData = std::vector<UdataItem>;
// EINVAL when an item or the whole exceeds the kernel's limits.
int udata_encode(const UserData& in, Bytes& out);
// EINVAL when the bytes are not a well-formed item list (a rule some other program wrote).
int udata_decode(std::span<const uint8_t> in, UserData& out);
// A comment item with the trailing NUL nft expects.
UdataItem udata_comment(std::string_view text);
// The value of the first item of `type`, or nullptr.
const Bytes* udata_find(const UserData& ud, uint8_t type);

// ---------------------------------------------------------------------------------------------
// Expressions. A rule is a list of these, evaluated in order by the kernel; the builders below
// are what a rule translator composes. Registers are the four 16-byte ones; Reg::verdict is the
// verdict register, the destination of a verdict-map lookup.

enum class Reg : uint8_t { verdict = 0, r1 = 1, r2 = 2, r3 = 3, r4 = 4 };
// The same register file seen as sixteen 4-byte registers (r1 is reg32(0) to reg32(3), r2 is
// reg32(4) to reg32(7) ...): where map values of several words land and concatenated keys are read.
constexpr Reg reg32(unsigned i) { return static_cast<Reg>(8 + i); }
enum class PayloadBase : uint8_t { link, network, transport };
enum class MetaKey : uint8_t {
    len,       // packet length (IP bytes at the inet hooks), host order u32
    nfproto,   // NFPROTO_IPV4 / NFPROTO_IPV6, u8
    l4proto,   // IPPROTO_*, u8
    priority,  // skb->priority, the tc class an HTB qdisc picks, host order u32
    mark,
    iif,  // interface index, host order u32
    oif,
    iifname,  // IFNAMSIZ bytes, NUL padded
    oifname,
    iiftype,  // ARPHRD_*, host order u16
    oiftype,
    pkttype,
};
enum class CmpOp : uint8_t { eq, neq, lt, lte, gt, gte };
enum class CtKey : uint8_t { state, direction, status, mark };
enum class VerdictKind : uint8_t { accept, drop, cont, ret, jump, go_to };

struct Verdict {
    VerdictKind kind = VerdictKind::accept;
    std::string chain;  // jump and go_to only
    bool operator==(const Verdict&) const = default;
};

namespace ex {
struct Payload {
    PayloadBase base;
    uint32_t offset, len;
    Reg dreg;
};
struct Meta {
    MetaKey key;
    Reg dreg;
};
struct MetaSet {
    MetaKey key;
    Reg sreg;
};
struct Cmp {
    Reg sreg;
    CmpOp op;
    Bytes data;
};
struct Bitwise {  // dreg = (sreg & mask) ^ xor_, over mask.size() bytes
    Reg sreg, dreg;
    Bytes mask, xor_;
};
struct Shift {  // dreg = sreg << bits, over len bytes taken as host-order 32-bit words
    Reg sreg, dreg;
    uint32_t len, bits;
};
struct Hash {  // dreg = jhash(len bytes at sreg, seed) % modulus + offset, host order u32
    Reg sreg, dreg;
    uint32_t len, modulus, seed, offset;
};
struct Range {  // from <= sreg <= to (big-endian compare), or outside it when negate
    Reg sreg;
    bool negate;
    Bytes from, to;
};
struct Lookup {  // set membership, or a map lookup into dreg (Reg::verdict for a verdict map)
    Reg sreg;
    std::string set;
    std::optional<Reg> dreg;
    bool negate;
};
struct Counter {  // an anonymous counter of this rule, read back with the rule
    uint64_t packets = 0, bytes = 0;
};
struct CounterRef {  // counts into the named counter object
    std::string name;
};
struct CounterMap {  // counts into the counter object a map names for the key in sreg
    Reg sreg;
    std::string map;
};
struct Immediate {
    Reg dreg;
    Bytes data;
};
struct ImmVerdict {
    Verdict verdict;
};
struct Ct {
    CtKey key;
    Reg dreg;
};
struct CtSet {  // writes the connection's field (ct mark) from sreg
    CtKey key;
    Reg sreg;
};
struct Fib {  // the route lookup's address type (RTN_LOCAL ...) of saddr or daddr, host order u32
    bool daddr;
    Reg dreg;
};
struct Numgen {  // a random number in [0, modulus), host order u32
    uint32_t modulus;
    Reg dreg;
};
struct Byteorder {  // host to network order of len bytes in size-byte words
    Reg sreg, dreg;
    uint32_t len, size;
};
struct Log {  // to the kernel log, with a prefix
    std::string prefix;
};
enum class RejectKind : uint8_t { icmp, tcp_reset, icmpx };
struct Reject {  // icmp: the family's own ICMP code; icmpx: NFT_REJECT_ICMPX_* for either family
    RejectKind kind;
    uint8_t code;
};
}  // namespace ex

using Expr =
    std::variant<ex::Payload, ex::Meta, ex::MetaSet, ex::Cmp, ex::Bitwise, ex::Shift, ex::Hash, ex::Range,
                 ex::Lookup, ex::Counter, ex::CounterRef, ex::CounterMap, ex::Immediate, ex::ImmVerdict,
                 ex::Ct, ex::CtSet, ex::Fib, ex::Numgen, ex::Byteorder, ex::Log, ex::Reject>;

// Byte strings as the kernel compares them.
Bytes be16(uint16_t v);
Bytes be32(uint32_t v);
Bytes host32(uint32_t v);
Bytes u8(uint8_t v);
Bytes ifname(std::string_view name);  // IFNAMSIZ bytes, NUL padded

inline Expr payload(PayloadBase base, uint32_t offset, uint32_t len, Reg dreg) {
    return ex::Payload{base, offset, len, dreg};
}
inline Expr meta(MetaKey key, Reg dreg) { return ex::Meta{key, dreg}; }
inline Expr meta_set(MetaKey key, Reg sreg) { return ex::MetaSet{key, sreg}; }
inline Expr cmp(Reg sreg, CmpOp op, Bytes data) { return ex::Cmp{sreg, op, std::move(data)}; }
inline Expr shift_left(Reg sreg, Reg dreg, uint32_t len, uint32_t bits) {
    return ex::Shift{sreg, dreg, len, bits};
}
inline Expr jhash(Reg sreg, Reg dreg, uint32_t len, uint32_t modulus, uint32_t seed, uint32_t offset) {
    return ex::Hash{sreg, dreg, len, modulus, seed, offset};
}
inline Expr bitwise(Reg sreg, Reg dreg, Bytes mask, Bytes xor_) {
    return ex::Bitwise{sreg, dreg, std::move(mask), std::move(xor_)};
}
inline Expr range(Reg sreg, Bytes from, Bytes to, bool negate = false) {
    return ex::Range{sreg, negate, std::move(from), std::move(to)};
}
inline Expr lookup(Reg sreg, std::string set, bool negate = false) {
    return ex::Lookup{sreg, std::move(set), std::nullopt, negate};
}
inline Expr map_lookup(Reg sreg, std::string map, Reg dreg) {
    return ex::Lookup{sreg, std::move(map), dreg, false};
}
inline Expr counter() { return ex::Counter{}; }
inline Expr counter_named(std::string name) { return ex::CounterRef{std::move(name)}; }
inline Expr counter_map(Reg sreg, std::string map) { return ex::CounterMap{sreg, std::move(map)}; }
inline Expr immediate(Reg dreg, Bytes data) { return ex::Immediate{dreg, std::move(data)}; }
inline Expr verdict(Verdict v) { return ex::ImmVerdict{std::move(v)}; }
inline Expr accept() { return ex::ImmVerdict{{VerdictKind::accept, {}}}; }
inline Expr drop() { return ex::ImmVerdict{{VerdictKind::drop, {}}}; }
inline Expr jump(std::string chain) { return ex::ImmVerdict{{VerdictKind::jump, std::move(chain)}}; }
inline Expr go_to(std::string chain) { return ex::ImmVerdict{{VerdictKind::go_to, std::move(chain)}}; }
inline Expr ct(CtKey key, Reg dreg) { return ex::Ct{key, dreg}; }
inline Expr ct_set(CtKey key, Reg sreg) { return ex::CtSet{key, sreg}; }
inline Expr fib_addrtype(bool daddr, Reg dreg) { return ex::Fib{daddr, dreg}; }
inline Expr numgen_random(uint32_t modulus, Reg dreg) { return ex::Numgen{modulus, dreg}; }
inline Expr hton(Reg sreg, Reg dreg, uint32_t len, uint32_t size) {
    return ex::Byteorder{sreg, dreg, len, size};
}
inline Expr log_prefix(std::string prefix) { return ex::Log{std::move(prefix)}; }
inline Expr reject(ex::RejectKind kind, uint8_t code) { return ex::Reject{kind, code}; }
// A copy of len bytes from one register to another.
inline Expr copy(Reg sreg, Reg dreg, size_t len) {
    return ex::Bitwise{sreg, dreg, Bytes(len, 0xff), Bytes(len, 0)};
}

// Fragments every IPv4 match starts from, in the inet family.
std::vector<Expr> is_ipv4();  // meta nfproto == ipv4
inline Expr ip_saddr(Reg dreg) { return payload(PayloadBase::network, 12, 4, dreg); }
inline Expr ip_daddr(Reg dreg) { return payload(PayloadBase::network, 16, 4, dreg); }
std::vector<Expr> priority_set(uint32_t prio);  // meta priority set prio (a tc class id)

// ---------------------------------------------------------------------------------------------
// Objects.

enum class Hook : uint8_t { input, forward, output };
enum class Policy : uint8_t { accept, drop };

// What a map's elements carry. Keys are IPv4 addresses (network order) for now; that is what the
// folded one-address rules are keyed by.
enum class MapData : uint8_t {
    none,      // a plain set
    verdict,   // accept / drop / jump / goto chain
    counter,   // the name of a counter object (objref map)
    priority,  // a tc class id for meta priority set, host order u32
    value32,   // any 32-bit value (big-endian as written)
    bytes,     // SetSpec::data_len bytes, as given (Element::data)
};
struct SetSpec {
    std::string name;
    MapData data = MapData::none;
    uint32_t size_hint = 0;  // 0: let the kernel choose
    // Keys other than one IPv4 address: their length in bytes (a concatenation takes 4 bytes per
    // field, the register width), and whether elements are intervals (a start element and an
    // end element flagged kElemIntervalEnd; a start without end runs to the top of the key space).
    uint32_t key_len = 4;
    bool interval = false;
    uint32_t data_len = 4;  // MapData::bytes
};
inline constexpr uint32_t kElemIntervalEnd = 1;
struct Element {
    uint32_t addr = 0;   // network order
    Verdict verdict;     // MapData::verdict
    std::string object;  // MapData::counter
    uint32_t value = 0;  // MapData::priority and MapData::value32, host order
    Bytes key{};         // when not empty, the key instead of addr (as many bytes as the set's key)
    Bytes data{};        // MapData::bytes
    uint32_t flags = 0;  // kElemIntervalEnd: the end of an interval, which carries no data
    bool operator==(const Element&) const = default;
};

struct Counts {
    uint64_t packets = 0, bytes = 0;
    bool operator==(const Counts&) const = default;
};
struct NamedCounts {
    std::string name;
    Counts counts;
    int error = 0;  // for a per-name read: 0, or the kernel's errno for this name (ENOENT …)
};

struct Rule {
    std::string chain;
    uint64_t handle = 0;
    uint64_t position = 0;          // handle of the rule before it in a dump, 0 for the first
    Bytes udata_raw;                // as the kernel holds it
    std::optional<UserData> udata;  // decoded, absent when not an item list
    std::vector<Counts> counters;   // every anonymous counter expression, in rule order
};

struct Chain {
    std::string name;
    uint64_t handle = 0;
    std::optional<Hook> hook;  // base chains only
    int32_t priority = 0;
    Policy policy = Policy::accept;
};

// Where a new rule goes relative to others of its chain.
enum class Where : uint8_t { append, prepend, after, before, replace };
struct Position {
    Where where = Where::append;
    uint64_t handle = 0;  // after / before / replace
};

struct BatchResult {
    int error = 0;                  // 0, or the errno of the first message refused: nothing applied
    std::vector<int> errors;        // one per message, 0 or errno
    std::vector<uint64_t> handles;  // one per message: the new rule's handle when asked to echo
    // The generation this commit made. When nothing was committed, or the batch opened with a
    // flush or a table deletion (whose echo is not asked for), the generation read just after
    // the answers instead, which may include another process's later commit.
    uint32_t generation = 0;
    bool generation_exact = false;  // it is this commit's own
    std::string message;            // the kernel's extended-ack text for the first refusal, if any
};

class Session;

// One transaction. Messages are added in order and sent at commit; each add answers the
// message's index into BatchResult::errors. A batch that cannot be built (an oversized user
// data, a message too large) commits to EINVAL/EMSGSIZE without sending anything.
class Batch {
public:
    explicit Batch(Session& s);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // The kernel refuses the whole batch (ERESTART) unless its generation is still `gen`: the
    // caller's view of the table was current when it built the batch.
    void require_generation(uint32_t gen);

    size_t add_table();  // no error when it exists
    size_t del_table();
    size_t flush_table();  // every rule of every chain; sets, maps and objects stay
    size_t add_base_chain(std::string_view name, Hook hook, int32_t priority, Policy policy);
    size_t add_chain(std::string_view name);
    size_t del_chain(std::string_view name);
    size_t flush_chain(std::string_view name);
    // echo: the kernel answers the new rule's handle in BatchResult::handles.
    size_t add_rule(std::string_view chain, std::span<const Expr> exprs, const UserData& ud = {},
                    Position pos = {}, bool echo = false);
    size_t del_rule(std::string_view chain, uint64_t handle);
    size_t add_set(const SetSpec& spec);
    size_t del_set(std::string_view name);
    size_t flush_set(std::string_view name);
    // One message for all of them; exclusive: an existing key is an error (EEXIST).
    size_t add_elements(std::string_view set, MapData data, std::span<const Element> elems,
                        bool exclusive = false);
    size_t del_elements(std::string_view set, std::span<const uint32_t> addrs);
    // Keys given whole (Element::key or addr, and flags for an interval's end).
    size_t del_elements(std::string_view set, std::span<const Element> keys);
    size_t add_counter(std::string_view name, Counts initial = {});
    size_t del_counter(std::string_view name);

    size_t size() const { return count_; }
    BatchResult commit();

private:
    size_t finish(const struct nlmsghdr* nlh, bool few_notices = true);
    size_t fail(int e);
    size_t table_msg(uint16_t type, uint16_t flags, bool few_notices = true);
    size_t chain_msg(uint16_t type, uint16_t flags, std::string_view name, const Hook* hook, int32_t prio,
                     Policy policy);
    size_t set_msg(uint16_t type, std::string_view name);
    size_t elems_msg(uint16_t type, uint16_t flags, std::string_view set, MapData data,
                     std::span<const Element> elems);
    size_t obj_msg(uint16_t type, uint16_t flags, std::string_view name, Counts initial);

    Session& s_;
    std::vector<char>& scratch_;  // the session's: one message is built here, then appended to buf_
    std::vector<char> buf_;       // the messages between the begin and end markers
    size_t count_ = 0;
    int build_error_ = 0;
    uint32_t set_id_ = 0;
    std::optional<uint32_t> required_gen_;
    bool first_few_notices_ = true;
    bool committed_ = false;
};

class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the socket; nothing in the kernel is touched. EPROTONOSUPPORT: no nfnetlink.
    int open(std::string_view table = kTable);
    bool is_open() const { return nl_ != nullptr; }
    const std::string& table() const { return table_; }

    int generation(uint32_t& out);
    int table_exists(bool& out);
    int list_chains(std::vector<Chain>& out);
    // reset: the counters are read and zeroed in the same kernel operation.
    int list_rules(std::string_view chain, bool reset, std::vector<Rule>& out);
    int list_elements(std::string_view set, MapData data, std::vector<Element>& out);
    // The names of every set and map of the table.
    int list_sets(std::vector<std::string>& out);

    int get_counter(std::string_view name, bool reset, Counts& out);
    // One request per name, many written before the answers are read. Each result carries its
    // own error (ENOENT for a name that does not exist); the call fails only when the socket does.
    int get_counters(std::span<const std::string> names, bool reset, std::vector<NamedCounts>& out);
    // One dump of every counter object of the table. When the kernel reports the table changed
    // during the dump, a plain read is retried; a reset read cannot be, and sets *interrupted.
    int dump_counters(bool reset, std::vector<NamedCounts>& out, bool* interrupted = nullptr);

    // The kernel's extended-ack text of the last refusal, if it sent one.
    const std::string& last_message() const { return last_message_; }

    // A second socket that hears every commit of the namespace's ruleset (the notifications nft
    // monitor reads), so that whether the ruleset moved can be told without asking the kernel.
    int watch_open();
    // Takes what was heard since the last call, without waiting: newest, the highest generation
    // a commit announced (0: none); touched, whether a commit past generation `after` changed
    // this session's table (a commit of other tables leaves it false); lost, when announcements
    // were dropped (the socket overflowed) and only generation() can tell.
    int watch_poll(uint32_t after, uint32_t& newest, bool& touched, bool& lost);

private:
    friend class Batch;
    using MsgFn = std::function<int(const struct nlmsghdr*)>;
    int send(std::span<const struct iovec> iov);
    int send(const void* buf, size_t len);
    int recv(size_t& len);  // one datagram into rbuf_
    int dump(const void* req, size_t len, uint32_t seq, const MsgFn& each, bool& interrupted);
    int request_one(const void* req, size_t len, uint32_t seq, const MsgFn& each);
    void grow_sndbuf(size_t len);

    netlink::Socket nl_;
    netlink::Socket watch_;
    std::string table_;
    uint32_t seq_ = 0;
    uint32_t portid_ = 0;
    size_t sndbuf_ = 0;
    size_t rcvbuf_ = 0;
    std::vector<char> rbuf_;
    std::vector<char> scratch_;  // where a batch builds each message, kept between batches
    std::string last_message_;
};

}  // namespace nft

}  // namespace trelk
