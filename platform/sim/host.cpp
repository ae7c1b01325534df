// The simulated kernel's socket options, sysctls, ALTQ list and faults.
// Each refusal uses the errno the FreeBSD 7 kernel gives for it, because the interpreter's
// messages and exit statuses are chosen from that errno.
#include "platform/sim/host.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t OFF_ACT_OFS = 8, OFF_CMD_LEN = 10, OFF_RULENUM = 12, OFF_SET = 14;
constexpr size_t OFF_PCNT = 16, OFF_BCNT = 24, OFF_TIMESTAMP = 32;

int fail(int e) {
    errno = e;
    return -1;
}

bool is_action(uint8_t op) {
    switch (op) {
    case O_CHECK_STATE:
    case O_ACCEPT:
    case O_DENY:
    case O_REJECT:
    case O_COUNT:
    case O_SKIPTO:
    case O_PIPE:
    case O_QUEUE:
    case O_DIVERT:
    case O_TEE:
    case O_FORWARD_IP:
    case O_NAT:
    case O_NETGRAPH:
    case O_NGTEE:
    case O_UNREACH6:
    case O_SETFIB:
        return true;
    default:
        return false;
    }
}

// Puts a log instruction's budget back to its limit, as zeroing and resetlog do.
void reset_log(std::vector<uint8_t>& rec) {
    uint16_t act_ofs = rec_get<uint16_t>(rec.data(), OFF_ACT_OFS);
    size_t off = IPFW_RULE_HEADER + 4u * act_ofs;
    if (off + sizeof(ipfw_insn_log) <= rec.size() && rec[off] == O_LOG)
        rec_put<uint32_t>(rec.data(), off + 8, rec_get<uint32_t>(rec.data(), off + 4));
}

void reset_log_user(uint8_t* rec, size_t size) {
    uint16_t act_ofs = rec_get<uint16_t>(rec, OFF_ACT_OFS);
    size_t off = IPFW_RULE_HEADER + 4u * act_ofs;
    if (off + sizeof(ipfw_insn_log) <= size && rec[off] == O_LOG)
        rec_put<uint32_t>(rec, off + 8, rec_get<uint32_t>(rec, off + 4));
}

void clear_counters(std::vector<uint8_t>& rec, bool log_only) {
    if (!log_only) {
        rec_put<uint64_t>(rec.data(), OFF_PCNT, 0);
        rec_put<uint64_t>(rec.data(), OFF_BCNT, 0);
        rec_put<uint32_t>(rec.data(), OFF_TIMESTAMP, 0);
    }
    reset_log(rec);
}

uint32_t prefix_mask(int len) { return len <= 0 ? 0 : len >= 32 ? 0xffffffffu : ~((1u << (32 - len)) - 1); }

const std::map<std::string, int>& readonly_sysctls() {
    static const std::map<std::string, int> ro = {
        {"net.inet.ip.fw.static_count", 0},
        {"net.inet.ip.fw.dyn_count", 0},
        {"net.inet.ip.fw.default_rule", 0},
        {"net.inet.ip.fw.curr_dyn_buckets", 0},
    };
    return ro;
}

}  // namespace

SimHost::SimHost() {
    sysctls_ = {
        {"net.inet.ip.fw.enable", 1},
        {"net.inet.ip.fw.one_pass", 1},
        {"net.inet.ip.fw.debug", 1},
        {"net.inet.ip.fw.verbose", 0},
        {"net.inet.ip.fw.verbose_limit", 0},
        {"net.inet.ip.fw.dyn_keepalive", 1},
        {"net.inet.ip.fw.autoinc_step", 100},
        {"net.inet.ip.fw.dyn_max", 4096},
        {"net.inet.ip.fw.dyn_buckets", 256},
        {"net.inet.ip.fw.curr_dyn_buckets", 256},
        {"net.inet.ip.fw.dyn_count", 0},
        {"net.inet.ip.fw.static_count", 1},
        {"net.inet.ip.fw.default_rule", IPFW_DEFAULT_RULE},
        {"net.inet.ip.dummynet.red_lookup_depth", 256},
        {"net.inet.ip.dummynet.red_avg_pkt_size", 512},
        {"net.inet.ip.dummynet.red_max_pkt_size", 1500},
        {"net.inet.ip.dummynet.hash_size", 64},
        {"net.inet.ip.dummynet.max_chain_len", 16},
        {"net.inet.ip.dummynet.expire", 1},
        {"net.inet.ip.dummynet.io_fast", 0},
        {"net.inet.ip.dummynet.debug", 0},
        {"net.inet.ip.dummynet.pipe_slot_limit", 100},
        {"net.inet.ip.dummynet.pipe_byte_limit", 1024 * 1024},
    };
    ifaces_ = {{"em0", htonl(0x0a000001)}, {"lo0", htonl(0x7f000001)}};
    add_default_rule();
}

SimHost::~SimHost() = default;

void SimHost::add_default_rule() {
    Rule r;
    r.rec.assign(ipfw_rulesize(1), 0);
    rec_put<uint16_t>(r.rec.data(), OFF_ACT_OFS, 0);
    rec_put<uint16_t>(r.rec.data(), OFF_CMD_LEN, 1);
    rec_put<uint16_t>(r.rec.data(), OFF_RULENUM, IPFW_DEFAULT_RULE);
    r.rec[OFF_SET] = RESVD_SET;
    r.rec[IPFW_RULE_HEADER] = O_ACCEPT;
    r.rec[IPFW_RULE_HEADER + 1] = 1;
    static_len_ += r.rec.size();
    rules_.emplace(IPFW_DEFAULT_RULE, std::move(r));
}

size_t SimHost::rule_count() {
    std::lock_guard<std::mutex> g(mu_);
    return rules_.size();
}

bool SimHost::fault_hit(int optname) {
    auto it = faults_.find(optname);
    if (it == faults_.end() || it->second <= 0) return false;
    if (--it->second == 0) faults_.erase(it);
    return true;
}

int SimHost::sysctl_int(const std::string& name, int dflt) {
    auto it = sysctls_.find(name);
    return it == sysctls_.end() ? dflt : it->second;
}

// ---------------------------------------------------------------------------------------------
// Socket options.

int SimHost::set(int optname, const void* buf, size_t len) {
    std::lock_guard<std::mutex> g(mu_);
    if (fault_hit(optname)) return fail(EINVAL);
    if (len > 0 && buf == nullptr) return fail(EFAULT);
    switch (optname) {
    case IP_FW_DEL:
        return fw_del(buf, len);
    case IP_FW_FLUSH:
        flush_rules();
        return 0;
    case IP_FW_ZERO:
        return fw_zero(buf, len, false);
    case IP_FW_RESETLOG:
        return fw_zero(buf, len, true);
    case IP_FW_TABLE_ADD:
    case IP_FW_TABLE_DEL:
    case IP_FW_TABLE_FLUSH:
        return table_op(optname, buf, len);
    case IP_DUMMYNET_CONFIGURE:
        return dn_configure(buf, len);
    case IP_DUMMYNET_DEL:
        return dn_delete(buf, len);
    case IP_DUMMYNET_FLUSH:
        pipes_.clear();
        flowsets_.clear();
        return 0;
    default:
        // Options that are read, NAT (not modelled) and numbers the kernel does not know.
        return fail(EINVAL);
    }
}

int SimHost::get(int optname, void* buf, socklen_t* len) {
    std::lock_guard<std::mutex> g(mu_);
    // The ranged dump is a narrower IP_FW_GET: a refusal planted for the dump refuses it too.
    if (fault_hit(optname) || (optname == IP_FW_GET_RANGE && fault_hit(IP_FW_GET))) return fail(EINVAL);
    if (len == nullptr || (*len > 0 && buf == nullptr)) return fail(EFAULT);
    switch (optname) {
    case IP_FW_ADD:
        return fw_add(buf, len);
    case IP_FW_GET:
        return fw_get(buf, len, false);
    case IP_FW_GET_RANGE:
        return fw_get(buf, len, true);
    case IP_FW_TABLE_GETSIZE:
    case IP_FW_TABLE_LIST:
        return table_get(optname, buf, len);
    case IP_DUMMYNET_GET:
        return dn_get(buf, len);
    default:
        return fail(EINVAL);
    }
}

// The kernel's sanity check of a rule handed to IP_FW_ADD: the sizes of the record and of
// every instruction, one action and that last. Returns 0 or the errno.
int SimHost::check_rule(const uint8_t* rec, size_t size) {
    if (size < IPFW_RULE_HEADER + 4) return EINVAL;
    uint16_t cmd_len = rec_get<uint16_t>(rec, OFF_CMD_LEN);
    uint16_t act_ofs = rec_get<uint16_t>(rec, OFF_ACT_OFS);
    if (ipfw_rulesize(cmd_len) != size) return EINVAL;
    if (act_ofs >= cmd_len) return EINVAL;
    if (rec_get<uint16_t>(rec, OFF_RULENUM) > IPFW_DEFAULT_RULE - 1) return EINVAL;
    // Sets are bits of a 32-bit mask: a number past the reserved set names no set at all.
    if (rec[OFF_SET] > RESVD_SET) return EINVAL;
    bool have_action = false;
    size_t off = IPFW_RULE_HEADER;
    for (unsigned l = cmd_len; l > 0;) {
        uint8_t op = rec[off];
        unsigned len = F_LEN(rec[off + 1]);
        uint16_t arg1 = rec_get<uint16_t>(rec, off + 2);
        if (len == 0 || len > l) return EINVAL;
        bool ok = true;
        switch (op) {
        case O_PROBE_STATE:
        case O_KEEP_STATE:
        case O_PROTO:
        case O_IP_SRC_ME:
        case O_IP_DST_ME:
        case O_LAYER2:
        case O_IN:
        case O_FRAG:
        case O_DIVERTED:
        case O_IPOPT:
        case O_IPTOS:
        case O_IPPRECEDENCE:
        case O_IPVER:
        case O_TCPWIN:
        case O_TCPFLAGS:
        case O_TCPOPTS:
        case O_ESTAB:
        case O_VERREVPATH:
        case O_VERSRCREACH:
        case O_ANTISPOOF:
        case O_IPSEC:
        case O_IP6_SRC_ME:
        case O_IP6_DST_ME:
        case O_EXT_HDR:
        case O_IP6:
        case O_IP4:
        case O_TAG:
        case O_FIB:
            ok = len == 1;
            break;
        case O_UID:
        case O_GID:
        case O_JAIL:
        case O_IP_SRC:
        case O_IP_DST:
        case O_TCPSEQ:
        case O_TCPACK:
        case O_PROB:
        case O_ICMPTYPE:
        case O_LIMIT:
        case O_ALTQ:
            ok = len == 2;
            break;
        case O_LOG:
            ok = len == F_INSN_SIZE(ipfw_insn_log);
            break;
        case O_IP_SRC_LOOKUP:
        case O_IP_DST_LOOKUP:
            if (arg1 >= IPFW_TABLES_MAX) return EINVAL;
            ok = len == 1 || len == 2;
            break;
        case O_MACADDR2:
            ok = len == F_INSN_SIZE(ipfw_insn_mac);
            break;
        case O_NOP:
        case O_IPID:
        case O_IPTTL:
        case O_IPLEN:
        case O_TCPDATALEN:
        case O_TAGGED:
            ok = len <= 31;
            break;
        case O_MAC_TYPE:
        case O_IP_SRCPORT:
        case O_IP_DSTPORT:
            ok = len >= 2 && len <= 31;
            break;
        case O_RECV:
        case O_XMIT:
        case O_VIA:
            ok = len == F_INSN_SIZE(ipfw_insn_if);
            break;
        case O_IP_SRC_MASK:
        case O_IP_DST_MASK:
            ok = (len & 1) && len <= 31;
            break;
        case O_IP_SRC_SET:
        case O_IP_DST_SET:
            if (arg1 == 0 || arg1 > 256) return EINVAL;
            ok = len == 2u + (arg1 + 31u) / 32u;
            break;
        case O_IP6_SRC:
        case O_IP6_DST:
            ok = len == 5;
            break;
        case O_IP6_SRC_MASK:
        case O_IP6_DST_MASK:
            ok = (len & 1) && len >= 9;
            break;
        case O_FLOW6ID:
            ok = len == 2u + arg1;
            break;
        case O_ICMP6TYPE:
            ok = len == F_INSN_SIZE(ipfw_insn_icmp6);
            break;
        case O_FORWARD_IP:
            ok = len == F_INSN_SIZE(ipfw_insn_sa);
            break;
        case O_NAT:
            ok = len == F_INSN_SIZE(ipfw_insn_nat);
            break;
        case O_CHECK_STATE:
        case O_ACCEPT:
        case O_DENY:
        case O_REJECT:
        case O_COUNT:
        case O_SKIPTO:
        case O_PIPE:
        case O_QUEUE:
        case O_DIVERT:
        case O_TEE:
        case O_NETGRAPH:
        case O_NGTEE:
        case O_UNREACH6:
        case O_SETFIB:
            ok = len == 1;
            break;
        default:  // O_FORWARD_MAC, O_LIMIT_PARENT and unknown opcodes
            return EINVAL;
        }
        if (!ok) return EINVAL;
        if (is_action(op)) {
            if (have_action || l != len) return EINVAL;
            have_action = true;
        }
        l -= len;
        off += 4u * len;
    }
    return have_action ? 0 : EINVAL;
}

int SimHost::fw_add(void* buf, socklen_t* len) {
    size_t size = *len;
    auto* user = static_cast<uint8_t*>(buf);
    if (int e = check_rule(user, size)) return fail(e);
    Rule r;
    r.rec.assign(user, user + size);
    rec_put<uint32_t>(r.rec.data(), 0, 0);
    rec_put<uint32_t>(r.rec.data(), 4, 0);
    uint16_t num = rec_get<uint16_t>(r.rec.data(), OFF_RULENUM);
    if (num == 0) {
        // The highest number before the default rule, plus the step while that stays below it.
        auto it = rules_.lower_bound(IPFW_DEFAULT_RULE);
        int high = it == rules_.begin() ? 0 : std::prev(it)->first;
        int step = sysctl_int("net.inet.ip.fw.autoinc_step", 100);
        if (high < IPFW_DEFAULT_RULE - step) high += step;
        num = static_cast<uint16_t>(high);
        rec_put<uint16_t>(r.rec.data(), OFF_RULENUM, num);
        rec_put<uint16_t>(user, OFF_RULENUM, num);
    }
    clear_counters(r.rec, false);  // a logging rule also starts with its whole budget
    reset_log_user(user, size);    // which the kernel hands back too
    static_len_ += size;
    rules_.emplace(num, std::move(r));  // after any rule of the same number
    flat_dirty_ = true;
    return 0;
}

void SimHost::flush_rules() {
    flat_dirty_ = true;
    // Rules of the reserved set (the default rule among them) survive a flush.
    for (auto it = rules_.begin(); it != rules_.end();) {
        if (it->second.rec[OFF_SET] != RESVD_SET) {
            static_len_ -= it->second.rec.size();
            it = rules_.erase(it);
        } else {
            ++it;
        }
    }
}

int SimHost::fw_del(const void* buf, size_t len) {
    if (len < 4) return fail(EINVAL);
    if (len >= 8) {
        // Two masks: sets to disable, then sets to enable; the reserved set stays enabled.
        uint32_t dis = rec_get<uint32_t>(buf, 0), en = rec_get<uint32_t>(buf, 4);
        set_disable_ = (set_disable_ | dis) & ~en & ~(1u << RESVD_SET);
        return 0;
    }
    if (len != 4) return fail(EINVAL);
    uint32_t arg = rec_get<uint32_t>(buf, 0);
    uint16_t num = arg & 0xffff;
    uint8_t new_set = (arg >> 16) & 0xff;
    uint8_t cmd = (arg >> 24) & 0xff;
    flat_dirty_ = true;
    if (cmd > 5 || new_set > RESVD_SET) return fail(EINVAL);
    if (cmd == 0 || cmd == 2 || cmd == 5) {
        if (num >= IPFW_DEFAULT_RULE) return fail(EINVAL);
    } else if (num > RESVD_SET) {
        return fail(EINVAL);
    }
    auto erase = [this](std::multimap<uint16_t, Rule>::iterator it) {
        static_len_ -= it->second.rec.size();
        return rules_.erase(it);
    };
    switch (cmd) {
    case 0: {  // the rules with this number
        auto [b, e] = rules_.equal_range(num);
        if (b == e) return fail(EINVAL);
        while (b != e) b = erase(b);
        break;
    }
    case 1:  // every rule of set num
        for (auto it = rules_.begin(); it != rules_.end() && it->first < IPFW_DEFAULT_RULE;)
            it = it->second.rec[OFF_SET] == num ? erase(it) : std::next(it);
        break;
    case 2: {  // the rules with this number move to new_set
        auto [b, e] = rules_.equal_range(num);
        for (; b != e; ++b) b->second.rec[OFF_SET] = new_set;
        break;
    }
    case 3:  // every rule of set num moves to new_set
        for (auto it = rules_.begin(); it != rules_.end() && it->first < IPFW_DEFAULT_RULE; ++it)
            if (it->second.rec[OFF_SET] == num) it->second.rec[OFF_SET] = new_set;
        break;
    case 4:  // swap sets num and new_set
        for (auto it = rules_.begin(); it != rules_.end() && it->first < IPFW_DEFAULT_RULE; ++it) {
            uint8_t& s = it->second.rec[OFF_SET];
            if (s == num)
                s = new_set;
            else if (s == new_set)
                s = static_cast<uint8_t>(num);
        }
        break;
    case 5: {  // the rules with this number that belong to new_set
        auto [b, e] = rules_.equal_range(num);
        if (b == e) return fail(EINVAL);
        while (b != e) b = b->second.rec[OFF_SET] == new_set ? erase(b) : std::next(b);
        break;
    }
    }
    return 0;
}

int SimHost::fw_zero(const void* buf, size_t len, bool log_only) {
    uint32_t arg = 0;
    if (len > 0) {
        if (len < 4) return fail(EINVAL);
        arg = rec_get<uint32_t>(buf, 0);
    }
    uint16_t num = arg & 0xffff;
    uint8_t set = (arg >> 16) & 0xff;
    uint8_t cmd = (arg >> 24) & 0xff;
    if (cmd > 1 || set > RESVD_SET) return fail(EINVAL);
    if (num == 0) {
        for (auto& [n, r] : rules_)
            if (cmd == 0 || r.rec[OFF_SET] == set) clear_counters(r.rec, log_only);
        return 0;
    }
    auto [b, e] = rules_.equal_range(num);
    if (b == e) return fail(EINVAL);
    for (; b != e; ++b)
        if (cmd == 0 || b->second.rec[OFF_SET] == set) clear_counters(b->second.rec, log_only);
    return 0;
}

int SimHost::fw_get(void* buf, socklen_t* len, bool ranged) {
    auto* out = static_cast<uint8_t*>(buf);
    size_t cap = *len;
    auto from = rules_.begin(), to = rules_.end();
    if (ranged) {
        if (cap < 8) return fail(EINVAL);
        uint32_t lo = rec_get<uint32_t>(buf, 0), hi = rec_get<uint32_t>(buf, 4);
        if (lo > hi) return fail(EINVAL);
        if (lo > IPFW_DEFAULT_RULE) {
            *len = 0;
            return 0;
        }
        from = rules_.lower_bound(static_cast<uint16_t>(lo));
        to = hi >= IPFW_DEFAULT_RULE ? rules_.end() : rules_.upper_bound(static_cast<uint16_t>(hi));
    }
    // Copy record after record while they fit; a record that does not fit whole is cut, and
    // the answer then fills the buffer exactly, which tells the caller to grow it.
    size_t pos = 0;
    uint8_t head[IPFW_RULE_HEADER];
    for (auto it = from; it != to && pos < cap; ++it) {
        const auto& rec = it->second.rec;
        std::memcpy(head, rec.data(), IPFW_RULE_HEADER);
        rec_put<uint32_t>(head, 4, set_disable_);
        size_t n = std::min(IPFW_RULE_HEADER, cap - pos);
        std::memcpy(out + pos, head, n);
        pos += n;
        size_t body = rec.size() - IPFW_RULE_HEADER;
        n = std::min(body, cap - pos);
        std::memcpy(out + pos, rec.data() + IPFW_RULE_HEADER, n);
        pos += n;
    }
    *len = static_cast<socklen_t>(pos);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Lookup tables.

int SimHost::table_op(int optname, const void* buf, size_t len) {
    if (optname == IP_FW_TABLE_FLUSH) {
        if (len < sizeof(uint16_t)) return fail(EINVAL);
        uint16_t tbl = rec_get<uint16_t>(buf, 0);
        if (tbl >= IPFW_TABLES_MAX) return fail(EINVAL);
        tables_.erase(tbl);
        return 0;
    }
    if (len < sizeof(ipfw_table_entry)) return fail(EINVAL);
    ipfw_table_entry ent;
    std::memcpy(&ent, buf, sizeof ent);
    if (ent.tbl >= IPFW_TABLES_MAX || ent.masklen > 32) return fail(EINVAL);
    uint32_t addr = ntohl(ent.addr) & prefix_mask(ent.masklen);
    auto key = std::make_pair(addr, ent.masklen);
    if (optname == IP_FW_TABLE_ADD) {
        auto& t = tables_[ent.tbl];
        if (t.count(key)) return fail(EEXIST);
        t[key] = ent.value;
        return 0;
    }
    auto t = tables_.find(ent.tbl);
    if (t == tables_.end() || !t->second.erase(key)) return fail(ESRCH);
    if (t->second.empty()) tables_.erase(t);
    return 0;
}

int SimHost::table_get(int optname, void* buf, socklen_t* len) {
    if (optname == IP_FW_TABLE_GETSIZE) {
        if (*len < sizeof(uint32_t)) return fail(EINVAL);
        uint32_t tbl = rec_get<uint32_t>(buf, 0);
        if (tbl >= IPFW_TABLES_MAX) return fail(EINVAL);
        auto t = tables_.find(static_cast<uint16_t>(tbl));
        rec_put<uint32_t>(buf, 0, t == tables_.end() ? 0 : static_cast<uint32_t>(t->second.size()));
        *len = sizeof(uint32_t);
        return 0;
    }
    if (*len < sizeof(ipfw_table)) return fail(EINVAL);
    uint16_t tbl = rec_get<uint16_t>(buf, offsetof(ipfw_table, tbl));
    if (tbl >= IPFW_TABLES_MAX) return fail(EINVAL);
    uint32_t room = static_cast<uint32_t>((*len - sizeof(ipfw_table)) / sizeof(ipfw_table_entry));
    uint32_t cnt = 0;
    auto t = tables_.find(tbl);
    if (t != tables_.end()) {
        for (const auto& [key, value] : t->second) {
            if (cnt == room) break;
            ipfw_table_entry e{};
            e.addr = htonl(key.first);
            e.masklen = key.second;
            e.tbl = tbl;
            e.value = value;
            std::memcpy(static_cast<uint8_t*>(buf) + sizeof(ipfw_table) + cnt * sizeof e, &e, sizeof e);
            ++cnt;
        }
    }
    rec_put<uint32_t>(buf, offsetof(ipfw_table, size), room);
    rec_put<uint32_t>(buf, offsetof(ipfw_table, cnt), cnt);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Dummynet. Pipes and flow sets keep the parameters as configured, so the state shows exactly
// what the interpreter asked for.

int SimHost::dn_configure(const void* buf, size_t len) {
    if (len < sizeof(dn_pipe)) return fail(EINVAL);
    dn_pipe p;
    std::memcpy(&p, buf, sizeof p);
    p.next = p.head = p.tail = p.ifp = 0;
    p.fs.next = p.fs.pipe = p.fs.rq = p.fs.w_q_lookup = 0;
    if (p.pipe_nr == 0 && p.fs.fs_nr == 0) return fail(EINVAL);
    if (p.pipe_nr != 0 && p.fs.fs_nr != 0) return fail(EINVAL);
    if (p.pipe_nr != 0) {
        p.if_name[IFNAMSIZ_BSD - 1] = '\0';
        pipes_[p.pipe_nr] = p;
        return 0;
    }
    dn_flow_set fs = p.fs;
    auto it = flowsets_.find(fs.fs_nr);
    if (it == flowsets_.end()) {
        if (fs.parent_nr == 0)  // a new queue needs its pipe
            return fail(EINVAL);
    } else {
        // A queue cannot move to another pipe; it must be deleted and made again.
        if (fs.parent_nr != 0 && fs.parent_nr != it->second.parent_nr) return fail(EINVAL);
        if (fs.parent_nr == 0) fs.parent_nr = it->second.parent_nr;
    }
    flowsets_[fs.fs_nr] = fs;
    return 0;
}

int SimHost::dn_delete(const void* buf, size_t len) {
    if (len < sizeof(dn_pipe)) return fail(EINVAL);
    dn_pipe p;
    std::memcpy(&p, buf, sizeof p);
    if (p.pipe_nr == 0 && p.fs.fs_nr == 0) return fail(EINVAL);
    if (p.pipe_nr != 0 && p.fs.fs_nr != 0) return fail(EINVAL);
    if (p.pipe_nr != 0) return pipes_.erase(p.pipe_nr) ? 0 : fail(ENOENT);
    return flowsets_.erase(p.fs.fs_nr) ? 0 : fail(ENOENT);
}

int SimHost::dn_get(void* buf, socklen_t* len) {
    auto* out = static_cast<uint8_t*>(buf);
    size_t cap = *len, pos = 0;
    auto put = [&](const void* rec, size_t n) {
        size_t k = std::min(n, cap - pos);
        std::memcpy(out + pos, rec, k);
        pos += k;
    };
    for (const auto& [nr, p] : pipes_) {
        if (pos >= cap) break;
        dn_pipe r = p;
        r.next = DN_IS_PIPE;
        put(&r, sizeof r);
    }
    for (const auto& [nr, fs] : flowsets_) {
        if (pos >= cap) break;
        dn_flow_set r = fs;
        r.next = DN_IS_QUEUE;
        put(&r, sizeof r);
    }
    *len = static_cast<socklen_t>(pos);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Sysctls and ALTQ.

int SimHost::sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
    std::lock_guard<std::mutex> g(mu_);
    if (name == nullptr) return fail(EINVAL);
    std::string n(name);
    auto f = sysctl_faults_.find(n);
    if (f != sysctl_faults_.end() && f->second > 0) {
        if (--f->second == 0) sysctl_faults_.erase(f);
        return fail(EINVAL);
    }
    if (n == "kern.clockrate") {
        if (newp) return fail(EPERM);
        clockinfo ci{1000, 1000, 0, 128, 1024};
        if (oldlenp) {
            if (oldp) {
                if (*oldlenp < sizeof ci) return fail(ENOMEM);
                std::memcpy(oldp, &ci, sizeof ci);
            }
            *oldlenp = sizeof ci;
        }
        return 0;
    }
    auto it = sysctls_.find(n);
    if (it == sysctls_.end()) return fail(ENOENT);
    if (n == "net.inet.ip.fw.static_count") it->second = static_cast<int>(rules_.size());
    int value = it->second;
    if (oldlenp) {
        if (oldp) {
            if (*oldlenp < sizeof value) return fail(ENOMEM);
            std::memcpy(oldp, &value, sizeof value);
        }
        *oldlenp = sizeof value;
    }
    if (newp) {
        if (readonly_sysctls().count(n)) return fail(EPERM);
        if (newlen != sizeof(int)) return fail(EINVAL);
        int v;
        std::memcpy(&v, newp, sizeof v);
        if (n == "net.inet.ip.fw.autoinc_step") v = std::clamp(v, 1, 1000);
        it->second = v;
    }
    return 0;
}

int SimHost::altq_list(std::vector<AltqQueue>& out) {
    std::lock_guard<std::mutex> g(mu_);
    out = altq_;
    return 0;
}

int SimHost::altq_enable(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    if (on == altq_running_) return fail(on ? EEXIST : ENOENT);
    altq_running_ = on;
    return 0;
}

int SimHost::altq_add(const std::string& name, uint32_t qid, std::string* err) {
    std::lock_guard<std::mutex> g(mu_);
    if (name.empty() || name.size() >= 64 || qid == 0) {
        if (err) *err = "altq queue needs a name of 1 to 63 characters and a non-zero id";
        return -1;
    }
    altq_.push_back({name, qid});
    return 0;
}

int SimHost::fault_refuse(const std::string& optname, int count, std::string* err) {
    std::lock_guard<std::mutex> g(mu_);
    if (count < 0) {
        if (err) *err = "fault count must not be negative";
        return -1;
    }
    int opt = ipfw_optname_num(optname);
    if (opt >= 0) {
        if (count == 0)
            faults_.erase(opt);
        else
            faults_[opt] = count;
        return 0;
    }
    if (sysctls_.count(optname) || optname == "kern.clockrate") {
        if (count == 0)
            sysctl_faults_.erase(optname);
        else
            sysctl_faults_[optname] = count;
        return 0;
    }
    if (err) *err = "unknown option name " + optname;
    return -1;
}

int SimHost::fault_clear(std::string* err) {
    std::lock_guard<std::mutex> g(mu_);
    faults_.clear();
    sysctl_faults_.clear();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Neighbour table operations of the simulator.

int SimHost::arp_add(const SimNeighbour& n, std::string* err) {
    SimNeighbourEntry e;
    in_addr a{};
    if (inet_pton(AF_INET, n.ip.c_str(), &a) != 1) {
        if (err) *err = "bad address " + n.ip;
        return -1;
    }
    e.addr = a.s_addr;
    if (!n.mac.empty() && n.mac != "incomplete") {
        std::array<uint8_t, 6> mac;
        if (!sim_parse_mac(n.mac, mac)) {
            if (err) *err = "bad MAC address " + n.mac;
            return -1;
        }
        e.mac = mac;
    }
    if (n.ifindex <= 0 || n.ifindex > 65535 || n.iftype < 0 || n.iftype > 255) {
        if (err) *err = "bad interface index or type";
        return -1;
    }
    e.ifindex = static_cast<uint16_t>(n.ifindex);
    e.iftype = static_cast<uint8_t>(n.iftype);
    e.is_static = n.is_static;
    e.published = n.published;
    if (neigh_.add_entry(e) != 0) {
        if (err) *err = std::string("arp add: ") + std::strerror(errno);
        return -1;
    }
    return 0;
}

int SimHost::arp_del(const std::string& ip, std::string* err) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) {
        if (err) *err = "bad address " + ip;
        return -1;
    }
    if (neigh_.del_entry(a.s_addr) != 0) {
        if (err) *err = "no entry for " + ip;
        return -1;
    }
    return 0;
}

int SimHost::arp_list(std::vector<SimNeighbour>* out, std::string* err) {
    out->clear();
    for (const auto& e : neigh_.entries()) {
        SimNeighbour n;
        char ip[INET_ADDRSTRLEN];
        in_addr a{e.addr};
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        n.ip = ip;
        n.mac = e.mac ? sim_mac_text(*e.mac) : "";
        n.ifindex = e.ifindex;
        n.iftype = e.iftype;
        n.is_static = e.is_static;
        n.published = e.published;
        out->push_back(std::move(n));
    }
    return 0;
}

int SimHost::route_add(const std::string& prefix, int len, int ifindex, std::string* err) {
    in_addr a{};
    if (inet_pton(AF_INET, prefix.c_str(), &a) != 1 || len < 0 || len > 32 || ifindex <= 0 ||
        ifindex > 65535) {
        if (err) *err = "bad route " + prefix + "/" + std::to_string(len);
        return -1;
    }
    uint32_t p = htonl(ntohl(a.s_addr) & prefix_mask(len));
    if (neigh_.add_route(p, len, static_cast<uint16_t>(ifindex)) != 0) {
        if (err) *err = std::string("route add: ") + std::strerror(errno);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------

namespace {

class SimKernelChannel : public KernelChannel {
public:
    explicit SimKernelChannel(std::shared_ptr<SimHost> h) : h_(std::move(h)) {}
    int set(int optname, const void* buf, size_t len) override { return h_->set(optname, buf, len); }
    int get(int optname, void* buf, socklen_t* len) override { return h_->get(optname, buf, len); }
    int sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) override {
        return h_->sysctl(name, oldp, oldlenp, newp, newlen);
    }
    int altq_list(std::vector<AltqQueue>& out) override { return h_->altq_list(out); }
    int altq_enable(bool on) override { return h_->altq_enable(on); }

private:
    std::shared_ptr<SimHost> h_;
};

}  // namespace

std::shared_ptr<KernelChannel> sim_kernel_channel(std::shared_ptr<SimHost> host) {
    return std::make_shared<SimKernelChannel>(std::move(host));
}
