// The kernel model's socket options, sysctls and ALTQ list. Each refusal uses the errno the
// FreeBSD 7 kernel gives for it, because the interpreter's messages and exit statuses are chosen
// from that errno.
#include "platform/model/kernel_model.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>
#include <tuple>

namespace trelk {

namespace {

// The operations that run() calls answer 0 or a positive errno value, and this turns such a value
// into -1 with errno set for the outside caller. Keeping the two apart lets run() look at an
// EAGAIN and try again before anyone else sees it.
int fail(int e) {
    errno = e;
    return -1;
}

// Puts a log instruction's budget back to its limit, as the kernel does to the record it hands
// back from IP_FW_ADD.
void reset_log(uint8_t* rec, size_t size) {
    // An offset of 0 means that the record has no log instruction, so there is nothing to put
    // back. The header comes first in a record, which is why 0 can't be a real offset.
    if (size_t off = ipfw_rule_log_offset(rec, size))
        rec_put<uint32_t>(rec, off + offsetof(ipfw_insn_log, log_left),
                          rec_get<uint32_t>(rec, off + offsetof(ipfw_insn_log, max_log)));
}

// Writes what the data plane counted into a record as a dump carries it.
void put_counters(uint8_t* rec, size_t size, const RuleCounters& c) {
    rec_put<uint64_t>(rec, offsetof(ip_fw, pcnt), c.pcnt);
    rec_put<uint64_t>(rec, offsetof(ip_fw, bcnt), c.bcnt);
    rec_put<uint32_t>(rec, offsetof(ip_fw, timestamp), c.timestamp);
    if (size_t off = ipfw_rule_log_offset(rec, size))
        rec_put<uint32_t>(rec, off + offsetof(ipfw_insn_log, log_left), c.log_left);
}

uint8_t set_of(const std::vector<uint8_t>& rec) { return rec[offsetof(ip_fw, set)]; }

// The mask is in host order. A length of 24 gives ~((1 << 8) - 1) = 0xffffff00. The two ends are
// handled apart because a length of 0 would shift a 32-bit value by 32, which is undefined.
uint32_t prefix_mask(int len) { return len <= 0 ? 0 : len >= 32 ? 0xffffffffu : ~((1u << (32 - len)) - 1); }

// Besides the starting values, this is the list of names that exist: sysctl_locked() answers
// ENOENT for a name that is not in the copy made from it, except kern.clockrate, which it handles
// itself. A new sysctl therefore needs an entry here.
const std::map<std::string, int>& fresh_sysctls() {
    static const std::map<std::string, int> s = {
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
    return s;
}

// Just the names matter here, as the lookup asks whether a name is present; the zeros are
// placeholders. A write to one of these is refused with EPERM before its length is looked at.
const std::map<std::string, int>& readonly_sysctls() {
    static const std::map<std::string, int> ro = {
        {"net.inet.ip.fw.static_count", 0},
        {"net.inet.ip.fw.dyn_count", 0},
        {"net.inet.ip.fw.default_rule", 0},
        {"net.inet.ip.fw.curr_dyn_buckets", 0},
    };
    return ro;
}

// Into a map by number, from a list that comes in number order: each goes at the end without a
// search (a list in another order is taken too, at the cost of the search).
template <class Map, class Value>
void put_by_number(Map& m, typename Map::key_type k, const Value& v) {
    // The empty test has to come first, since there is no last element to look at in an empty map.
    // With 1 and 5 in the map, 8 goes straight to the end, while 3 takes the searching branch. A
    // number that comes twice keeps the later value.
    if (m.empty() || std::prev(m.end())->first < k)
        m.emplace_hint(m.end(), k, v);
    else
        m[k] = v;
}

// How many times a call is run again when the kernel keeps moving under it.
constexpr int RELOAD_TRIES = 5;

}  // namespace

// The data plane is told the starting sysctls before its state is read, and a refusal is passed
// over. The generation is noted after rebuild(), because rebuild() may itself add the default
// rule.
KernelModel::KernelModel(DataPlane& dp) : dp_(dp), sysctls_(fresh_sysctls()) {
    MutexLock g(&mu_);
    for (const auto& [name, v] : sysctls_) (void)dp_.sysctl_changed(name, v);
    // A data plane that cannot be read now is read again by the first call.
    if (rebuild() == 0) {
        seen_ = dp_.generation();
        stale_ = false;
    }
}

KernelModel::~KernelModel() = default;

// ---------------------------------------------------------------------------------------------
// Keeping up with the data plane.

int KernelModel::sync() {
    // This is the cheap path: while the generation is the one last noted, the copy held here is
    // taken as current and nothing is loaded. stale_ forces a reload whatever the generation says.
    if (!stale_ && dp_.generation() == seen_) return 0;
    if (int e = rebuild()) return e;
    seen_ = dp_.generation();
    stale_ = false;
    return 0;
}

int KernelModel::rebuild() {
    KernelImage img;
    // The image is loaded in full before anything is cleared, so a failed load leaves the previous
    // copy as it was. Sysctls and the ALTQ list are not part of the image and keep their values
    // through a reload.
    if (int e = dp_.load(&img)) return e;
    rules_.clear();
    for (auto& r : img.rules) {
        uint16_t num = rec_get<uint16_t>(r.rec.data(), offsetof(ip_fw, rulenum));
        // Rules may share a number, and their order among themselves matters. The hint at the end
        // keeps equal numbers in the order of the image. The number was read out beforehand
        // because the record is moved away here.
        rules_.emplace_hint(rules_.end(), num, Rule{r.id, std::move(r.rec)});
    }
    set_disable_ = img.disabled_sets;
    pipes_.clear();
    for (const auto& p : img.pipes) put_by_number(pipes_, p.pipe_nr, p);
    flowsets_.clear();
    for (const auto& fs : img.queues) put_by_number(flowsets_, fs.fs_nr, fs);
    tables_.clear();
    // A table exists in tables_ just while it has entries, since this insertion is what creates
    // it. table_op() keeps to the same rule when it removes the last entry.
    for (const auto& e : img.table_entries) tables_[e.tbl][{e.addr, e.masklen}] = e.value;
    // A kernel nobody has programmed yet: its default rule comes with it.
    if (rules_.empty()) return add_default_rule();
    return 0;
}

// An operation calls this once the data plane has accepted its change. run() then notes the new
// generation, so that the model's own change doesn't look like another writer's and cause a full
// reload at the next call.
void KernelModel::changed() { touched_ = true; }

// Runs one call: up to date with the data plane first, again after a reload when the data plane
// says the kernel moved under the change, and with the new generation noted after a change.
template <class Op>
int KernelModel::run(Op op) {
    // An operation may be run several times for one call, so it must leave the model and the
    // caller's buffer untouched until the data plane has agreed. That is why the methods below ask
    // the data plane first and update their maps and the answer afterwards.
    for (int attempt = 1;; ++attempt) {
        if (int e = sync()) {
            // Another writer committed while the data plane was being read: read it again, once
            // that writer is likely done.
            if (e == EAGAIN && attempt < RELOAD_TRIES) {
                // The wait grows with the attempt: 5, 10, 15 and 20 milliseconds. If the fifth
                // attempt meets EAGAIN too, the caller gets it. The mutex stays held while
                // sleeping, so other calls into the model wait as well.
                std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
                continue;
            }
            return fail(e);
        }
        // sync() may have set the flag by adding the default rule, and it has already noted the
        // generation that followed. Clearing it here leaves the flag to speak for the operation
        // alone.
        touched_ = false;
        int e = op();
        if (touched_) {
            seen_ = dp_.generation();
            touched_ = false;
        }
        if (e == EAGAIN && attempt < RELOAD_TRIES) {
            // The operation was refused because it worked from an outdated copy, so the next turn
            // must reload before trying again. There is no wait on this path.
            stale_ = true;
            continue;
        }
        return e ? fail(e) : 0;
    }
}

// The smallest complete rule: a header and one instruction. act_ofs 0 says that the action is the
// first instruction, and cmd_len 1 that it takes one 32-bit word. The reserved set is what keeps
// the rule through fw_flush().
int KernelModel::add_default_rule() {
    std::vector<uint8_t> rec(ipfw_rulesize(1), 0);
    rec_put<uint16_t>(rec.data(), offsetof(ip_fw, act_ofs), 0);
    rec_put<uint16_t>(rec.data(), offsetof(ip_fw, cmd_len), 1);
    rec_put<uint16_t>(rec.data(), offsetof(ip_fw, rulenum), IPFW_DEFAULT_RULE);
    rec[offsetof(ip_fw, set)] = RESVD_SET;
    rec[IPFW_RULE_HEADER] = O_ACCEPT;
    // An instruction starts with its opcode byte, followed by a byte with its length in 32-bit
    // words.
    rec[IPFW_RULE_HEADER + 1] = 1;
    RuleId id = NO_RULE;
    RuleId after = rules_.empty() ? NO_RULE : std::prev(rules_.end())->second.id;
    if (int e = dp_.rule_add(rec.data(), rec.size(), after, NO_RULE, &id)) return e;
    changed();
    rules_.emplace_hint(rules_.end(), IPFW_DEFAULT_RULE, Rule{id, std::move(rec)});
    return 0;
}

int KernelModel::sysctl_int(const std::string& name, int dflt) const {
    auto it = sysctls_.find(name);
    return it == sysctls_.end() ? dflt : it->second;
}

// A failed sync is passed over, so the count is then that of the copy held here. Unlike the calls
// that go through run(), this one does not try again.
size_t KernelModel::rule_count() {
    MutexLock g(&mu_);
    (void)sync();
    return rules_.size();
}

bool KernelModel::has_sysctl(const std::string& name) {
    MutexLock g(&mu_);
    return name == "kern.clockrate" || sysctls_.count(name) > 0;
}

// ---------------------------------------------------------------------------------------------
// Socket options.

int KernelModel::set(int optname, const void* buf, size_t len) {
    MutexLock g(&mu_);
    // A null buffer of length 0 is let through because some options need no argument: a flush
    // takes none, and fw_zero() reads its absence as every rule. The others check the length for
    // themselves.
    if (len > 0 && buf == nullptr) return fail(EFAULT);
    return run([&]() -> int {
        mu_.assert_held();  // the lambda runs inside run(), under the lock taken above
        switch (optname) {
        case IP_FW_DEL:
            return fw_del(buf, len);
        case IP_FW_FLUSH:
            return fw_flush();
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
            return dn_flush();
        default:
            // Options that are read, NAT (not modelled) and numbers the kernel does not know.
            return EINVAL;
        }
    });
}

int KernelModel::get(int optname, void* buf, socklen_t* len) {
    MutexLock g(&mu_);
    // len carries the buffer's capacity in and the size of the answer out, so it can't be null
    // even for an empty buffer.
    if (len == nullptr || (*len > 0 && buf == nullptr)) return fail(EFAULT);
    return run([&]() -> int {
        mu_.assert_held();  // the lambda runs inside run(), under the lock taken above
        switch (optname) {
        // Adding a rule is a get rather than a set because the answer matters: the rule comes back
        // with the number it was given.
        case IP_FW_ADD:
            return fw_add(buf, len);
        case IP_FW_GET:
            return fw_get(buf, len, false);
        case IP_FW_GET_RANGE:
            return fw_get(buf, len, true);
        case IP_FW_GET_ZERO_RANGE:
            return fw_take(buf, len);
        case IP_FW_TABLE_GETSIZE:
        case IP_FW_TABLE_LIST:
            return table_get(optname, buf, len);
        case IP_DUMMYNET_GET:
            return dn_get(buf, len, true);
        case IP_DUMMYNET_GET_CONFIG:
            return dn_get(buf, len, false);
        case IP_DUMMYNET_GET_CONFIG_RANGE: {
            uint32_t words[2];
            if (*len < sizeof words) return EINVAL;
            std::memcpy(words, buf, sizeof words);
            if (words[0] > words[1]) return EINVAL;
            // The bounds arrive as unsigned words and are widened, so a high bound of 0xffffffff
            // stays above every pipe number instead of turning into -1. They were copied out first
            // because the answer is written over them in the same buffer.
            return dn_get(buf, len, false, static_cast<int64_t>(words[0]), static_cast<int64_t>(words[1]));
        }
        default:
            return EINVAL;
        }
    });
}

int KernelModel::fw_add(void* buf, socklen_t* len) {
    size_t size = *len;
    auto* user = static_cast<uint8_t*>(buf);
    if (int e = ipfw_check_rule(user, size)) return e;
    // The work is done on a copy, and the caller's record is written after success alone. If run()
    // repeats the call after a reload, a rule sent with number 0 still has 0 and gets a fresh
    // number from the reloaded chain.
    std::vector<uint8_t> rec(user, user + size);
    rec_put<uint32_t>(rec.data(), offsetof(ip_fw, next), 0);
    rec_put<uint32_t>(rec.data(), offsetof(ip_fw, next_rule), 0);
    uint16_t num = rec_get<uint16_t>(rec.data(), offsetof(ip_fw, rulenum));
    if (num == 0) {
        // The highest number before the default rule, plus the step while that stays below it.
        auto it = rules_.lower_bound(IPFW_DEFAULT_RULE);
        int high = it == rules_.begin() ? 0 : std::prev(it)->first;
        int step = sysctl_int("net.inet.ip.fw.autoinc_step", 100);
        // With 300 as the highest number and a step of 100 the new rule gets 400, and in a chain
        // holding just the default rule it gets 100. With 65500 and the default rule at 65535,
        // 65500 is not below 65435, so the number stays 65500 and the rule goes after those
        // already there.
        if (high < IPFW_DEFAULT_RULE - step) high += step;
        num = static_cast<uint16_t>(high);
        rec_put<uint16_t>(rec.data(), offsetof(ip_fw, rulenum), num);
    }
    // A rule starts uncounted, and a logging rule with its whole budget.
    rec_put<uint64_t>(rec.data(), offsetof(ip_fw, pcnt), 0);
    rec_put<uint64_t>(rec.data(), offsetof(ip_fw, bcnt), 0);
    rec_put<uint32_t>(rec.data(), offsetof(ip_fw, timestamp), 0);
    reset_log(rec.data(), rec.size());
    // After every rule of the same number.
    auto pos = rules_.upper_bound(num);
    // The data plane is told both neighbours. With rules 100a, 100b and 200, a new rule 100 goes
    // after 100b and before 200. NO_RULE stands for an end of the chain.
    RuleId after = pos == rules_.begin() ? NO_RULE : std::prev(pos)->second.id;
    RuleId before = pos == rules_.end() ? NO_RULE : pos->second.id;
    RuleId id = NO_RULE;
    if (int e = dp_.rule_add(rec.data(), rec.size(), after, before, &id)) return e;
    changed();
    // pos is still the first rule with a higher number, so the hint puts the new rule behind its
    // equals, the same place the data plane was given.
    rules_.emplace_hint(pos, num, Rule{id, std::move(rec)});
    // The kernel hands the rule back with its number and its log budget.
    rec_put<uint16_t>(user, offsetof(ip_fw, rulenum), num);
    reset_log(user, size);
    return 0;
}

// All the rules go to the data plane in one call, and a refusal leaves the model whole. Erasing
// from the chain invalidates just the erased element's iterator, so the rest of the list stays
// usable during the loop.
int KernelModel::erase_rules(std::vector<Chain::iterator> its) {
    if (its.empty()) return 0;
    std::vector<RuleId> ids;
    ids.reserve(its.size());
    for (auto it : its) ids.push_back(it->second.id);
    if (int e = dp_.rules_delete(ids)) return e;
    changed();
    for (auto it : its) rules_.erase(it);
    return 0;
}

int KernelModel::fw_flush() {
    // Rules of the reserved set (the default rule among them) survive a flush.
    std::vector<Chain::iterator> doomed;
    for (auto it = rules_.begin(); it != rules_.end(); ++it)
        if (set_of(it->second.rec) != RESVD_SET) doomed.push_back(it);
    return erase_rules(std::move(doomed));
}

int KernelModel::fw_del(const void* buf, size_t len) {
    if (len < 4) return EINVAL;
    if (len >= 8) {
        // Two masks: sets to disable, then sets to enable; the reserved set stays enabled.
        uint32_t dis = rec_get<uint32_t>(buf, 0), en = rec_get<uint32_t>(buf, 4);
        // Enabling wins when a set is named in both masks. With set 0 disabled (0x1), a disable
        // mask of 0x6 and an enable mask of 0x3, the result is 0x7 & ~0x3 = 0x4, so set 2 alone is
        // disabled.
        uint32_t mask = (set_disable_ | dis) & ~en & ~(1u << RESVD_SET);
        if (int e = dp_.sets_disable(mask)) return e;
        changed();
        set_disable_ = mask;
        return 0;
    }
    if (len != 4) return EINVAL;
    // The four-byte form packs a command in the top byte, a set in the next and a rule or set
    // number in the low half. 0x02050064 is command 2, set 5, number 100: the rules numbered 100
    // move to set 5.
    uint32_t arg = rec_get<uint32_t>(buf, 0);
    uint16_t num = arg & 0xffff;
    uint8_t new_set = (arg >> 16) & 0xff;
    uint8_t cmd = (arg >> 24) & 0xff;
    if (cmd > 5 || new_set > RESVD_SET) return EINVAL;
    // For these commands num is a rule number, and the default rule's own number is refused so
    // that it can't be deleted or moved. For the others num names a set.
    if (cmd == 0 || cmd == 2 || cmd == 5) {
        if (num >= IPFW_DEFAULT_RULE) return EINVAL;
    } else if (num > RESVD_SET) {
        return EINVAL;
    }
    std::vector<Chain::iterator> doomed;
    std::vector<std::pair<Chain::iterator, uint8_t>> moved;
    switch (cmd) {
    case 0: {  // the rules with this number
        auto [b, e] = rules_.equal_range(num);
        if (b == e) return EINVAL;
        for (; b != e; ++b) doomed.push_back(b);
        break;
    }
    case 1:  // every rule of set num
        // The reserved set may be named here, so its members below the default number are deleted
        // too. The bound on the number, not the set, is what keeps the default rule.
        for (auto it = rules_.begin(); it != rules_.end() && it->first < IPFW_DEFAULT_RULE; ++it)
            if (set_of(it->second.rec) == num) doomed.push_back(it);
        break;
    case 2: {  // the rules with this number move to new_set
        auto [b, e] = rules_.equal_range(num);
        for (; b != e; ++b) moved.emplace_back(b, new_set);
        break;
    }
    case 3:  // every rule of set num moves to new_set
        for (auto it = rules_.begin(); it != rules_.end() && it->first < IPFW_DEFAULT_RULE; ++it)
            if (set_of(it->second.rec) == num) moved.emplace_back(it, new_set);
        break;
    case 4:  // swap sets num and new_set
        // The moves are collected now and applied after the scan, and each rule is tested once
        // against its old set. A rule that goes from num to new_set is therefore not sent back
        // again.
        for (auto it = rules_.begin(); it != rules_.end() && it->first < IPFW_DEFAULT_RULE; ++it) {
            uint8_t s = set_of(it->second.rec);
            if (s == num)
                moved.emplace_back(it, new_set);
            else if (s == new_set)
                moved.emplace_back(it, static_cast<uint8_t>(num));
        }
        break;
    case 5: {  // the rules with this number that belong to new_set
        auto [b, e] = rules_.equal_range(num);
        if (b == e) return EINVAL;
        for (; b != e; ++b)
            if (set_of(b->second.rec) == new_set) doomed.push_back(b);
        break;
    }
    }
    if (!doomed.empty()) return erase_rules(std::move(doomed));
    // Nothing to do counts as success. A set without rules ends here, as does command 5 when the
    // number exists but none of its rules is in the set, and command 2 when the number doesn't
    // exist at all.
    if (moved.empty()) return 0;
    std::vector<std::pair<RuleId, uint8_t>> moves;
    moves.reserve(moved.size());
    for (const auto& [it, s] : moved) moves.emplace_back(it->second.id, s);
    if (int e = dp_.rules_move(moves)) return e;
    changed();
    for (const auto& [it, s] : moved) it->second.rec[offsetof(ip_fw, set)] = s;
    return 0;
}

// Without an argument the word stays 0, which means command 0 and every rule. 0x01030000 is
// command 1, set 3, number 0: every rule of set 3. An unknown rule number is EINVAL, while a set
// that matches nothing succeeds.
int KernelModel::fw_zero(const void* buf, size_t len, bool log_only) {
    uint32_t arg = 0;
    if (len > 0) {
        if (len < 4) return EINVAL;
        arg = rec_get<uint32_t>(buf, 0);
    }
    uint16_t num = arg & 0xffff;
    uint8_t set = (arg >> 16) & 0xff;
    uint8_t cmd = (arg >> 24) & 0xff;
    if (cmd > 1 || set > RESVD_SET) return EINVAL;
    auto from = rules_.begin(), to = rules_.end();
    if (num != 0) {
        std::tie(from, to) = rules_.equal_range(num);
        if (from == to) return EINVAL;
    }
    std::vector<RuleId> ids;
    for (auto it = from; it != to; ++it)
        if (cmd == 0 || set_of(it->second.rec) == set) ids.push_back(it->second.id);
    if (ids.empty()) return 0;
    // The records kept here need no change, because put_counters() writes the data plane's figures
    // over them in every dump.
    if (int e = dp_.counters_zero(ids, log_only)) return e;
    changed();
    return 0;
}

int KernelModel::read_counters(Chain::const_iterator from, Chain::const_iterator to,
                               std::vector<RuleCounters>* out) {
    // ids_ is a member so that its storage is reused from call to call, which the model's mutex
    // allows. Result i belongs to the i-th rule of the range, and callers rely on that order.
    ids_.clear();
    for (auto it = from; it != to; ++it) ids_.push_back(it->second.id);
    out->assign(ids_.size(), RuleCounters{});
    return ids_.empty() ? 0 : dp_.counters_read(ids_, out->data());
}

int KernelModel::fw_get(void* buf, socklen_t* len, bool ranged) {
    auto* out = static_cast<uint8_t*>(buf);
    size_t cap = *len;
    auto from = rules_.begin(), to = rules_.end();
    if (ranged) {
        if (cap < 8) return EINVAL;
        uint32_t lo = rec_get<uint32_t>(buf, 0), hi = rec_get<uint32_t>(buf, 4);
        if (lo > hi) return EINVAL;
        // This check also guards the casts to 16 bits below: a low bound of 65636 would otherwise
        // wrap to 100 and select the wrong rules.
        if (lo > IPFW_DEFAULT_RULE) {
            *len = 0;
            return 0;
        }
        from = rules_.lower_bound(static_cast<uint16_t>(lo));
        to = hi >= IPFW_DEFAULT_RULE ? rules_.end() : rules_.upper_bound(static_cast<uint16_t>(hi));
    }
    // Only the records that start inside the buffer are copied, and only they need counters.
    ids_.clear();
    recs_.clear();
    // The test is on where a record starts. With a buffer of 100 bytes and records of 60, those
    // starting at 0 and 60 are gathered and the one at 120 is not.
    for (size_t room = 0; from != to && room < cap; ++from) {
        ids_.push_back(from->second.id);
        recs_.push_back(&from->second.rec);
        room += from->second.rec.size();
    }
    counts_.assign(ids_.size(), RuleCounters{});
    if (!ids_.empty())
        if (int e = dp_.counters_read(ids_, counts_.data())) return e;
    put_dump(out, cap, len);
    return 0;
}

int KernelModel::fw_take(void* buf, socklen_t* len) {
    size_t cap = *len;
    if (cap < 12) return EINVAL;
    uint32_t lo = rec_get<uint32_t>(buf, 0), hi = rec_get<uint32_t>(buf, 4),
             flags = rec_get<uint32_t>(buf, 8);
    if (lo > hi || (flags & ~IP_FW_TAKE_DELETE) != 0) return EINVAL;
    const bool remove = (flags & IP_FW_TAKE_DELETE) != 0;
    // The default rule must stay, so a range that reaches it can be read and zeroed but not
    // deleted.
    if (remove && hi >= IPFW_DEFAULT_RULE) return EINVAL;
    if (lo > IPFW_DEFAULT_RULE) {
        *len = 0;
        return 0;
    }
    auto from = rules_.lower_bound(static_cast<uint16_t>(lo));
    auto to = hi >= IPFW_DEFAULT_RULE ? rules_.end() : rules_.upper_bound(static_cast<uint16_t>(hi));
    ids_.clear();
    recs_.clear();
    std::vector<Chain::iterator> taken;
    size_t need = 0;
    for (auto it = from; it != to; ++it) {
        ids_.push_back(it->second.id);
        recs_.push_back(&it->second.rec);
        if (remove) taken.push_back(it);
        need += it->second.rec.size();
    }
    // A cut answer would zero counters the caller never sees: it is all or nothing.
    if (need > cap) {
        *len = static_cast<socklen_t>(need);
        // No counter has been taken yet, so the caller can come back with a buffer of the size
        // left in *len and lose no count.
        return ENOMEM;
    }
    counts_.assign(ids_.size(), RuleCounters{});
    if (!ids_.empty()) {
        // Reading and removing go in one call. A separate read followed by a delete would lose
        // whatever was counted in between.
        if (int e = dp_.counters_take(ids_, counts_.data(), remove)) return e;
        if (remove) changed();
    }
    // recs_ points at the records inside the chain, so the dump has to be written before the rules
    // are erased.
    put_dump(static_cast<uint8_t*>(buf), cap, len);
    for (auto it : taken) rules_.erase(it);
    return 0;
}

void KernelModel::put_dump(uint8_t* out, size_t cap, socklen_t* len) {
    // Copy record after record while they fit; a record that does not fit whole is cut, and
    // the answer then fills the buffer exactly, which tells the caller to grow it.
    size_t pos = 0;
    for (size_t i = 0; i < recs_.size(); ++i) {
        const auto& rec = *recs_[i];
        // The record that does not fit is put together whole first, so that it is cut where the
        // kernel would cut it.
        bool cut = rec.size() > cap - pos;
        uint8_t* dst = out + pos;
        if (cut) {
            // The counters are written at fixed offsets that may lie past the end of the caller's
            // buffer, so a cut record is completed in scratch space. With 100 bytes and records of
            // 60, the first is copied whole, then 40 bytes of the second, and pos ends at 100.
            scratch_.assign(rec.begin(), rec.end());
            dst = scratch_.data();
        } else {
            std::memcpy(dst, rec.data(), rec.size());
        }
        // In a dump this field is not a link: each record carries the mask of disabled sets in it.
        rec_put<uint32_t>(dst, offsetof(ip_fw, next_rule), set_disable_);
        put_counters(dst, rec.size(), counts_[i]);
        size_t n = cut ? cap - pos : rec.size();
        if (cut) std::memcpy(out + pos, dst, n);
        pos += n;
    }
    *len = static_cast<socklen_t>(pos);
}

// ---------------------------------------------------------------------------------------------
// Lookup tables.

int KernelModel::table_op(int optname, const void* buf, size_t len) {
    if (optname == IP_FW_TABLE_FLUSH) {
        if (len < sizeof(uint16_t)) return EINVAL;
        uint16_t tbl = rec_get<uint16_t>(buf, 0);
        if (tbl >= IPFW_TABLES_MAX) return EINVAL;
        if (int e = dp_.table_flush(tbl)) return e;
        changed();
        tables_.erase(tbl);
        return 0;
    }
    if (len < sizeof(ipfw_table_entry)) return EINVAL;
    ipfw_table_entry ent;
    std::memcpy(&ent, buf, sizeof ent);
    if (ent.tbl >= IPFW_TABLES_MAX || ent.masklen > 32) return EINVAL;
    uint32_t addr = ntohl(ent.addr) & prefix_mask(ent.masklen);
    auto key = std::make_pair(addr, ent.masklen);
    TableEntry te{ent.tbl, ent.masklen, addr, ent.value};
    if (optname == IP_FW_TABLE_ADD) {
        auto t = tables_.find(ent.tbl);
        if (t != tables_.end() && t->second.count(key)) return EEXIST;
        if (int e = dp_.table_add(te)) return e;
        changed();
        tables_[ent.tbl][key] = ent.value;
        return 0;
    }
    auto t = tables_.find(ent.tbl);
    if (t == tables_.end() || !t->second.count(key)) return ESRCH;
    if (int e = dp_.table_delete(te)) return e;
    changed();
    t->second.erase(key);
    // An emptied table is dropped, which leaves the map as a reload would build it.
    if (t->second.empty()) tables_.erase(t);
    return 0;
}

int KernelModel::table_get(int optname, void* buf, socklen_t* len) {
    if (optname == IP_FW_TABLE_GETSIZE) {
        if (*len < sizeof(uint32_t)) return EINVAL;
        uint32_t tbl = rec_get<uint32_t>(buf, 0);
        if (tbl >= IPFW_TABLES_MAX) return EINVAL;
        auto t = tables_.find(static_cast<uint16_t>(tbl));
        rec_put<uint32_t>(buf, 0, t == tables_.end() ? 0 : static_cast<uint32_t>(t->second.size()));
        *len = sizeof(uint32_t);
        return 0;
    }
    if (*len < sizeof(ipfw_table)) return EINVAL;
    uint16_t tbl = rec_get<uint16_t>(buf, offsetof(ipfw_table, tbl));
    if (tbl >= IPFW_TABLES_MAX) return EINVAL;
    uint32_t room = static_cast<uint32_t>((*len - sizeof(ipfw_table)) / sizeof(ipfw_table_entry));
    uint32_t cnt = 0;
    auto t = tables_.find(tbl);
    if (t != tables_.end()) {
        for (const auto& [key, value] : t->second) {
            // A short buffer is not an error: the list stops at the entries that fit. With room
            // for 2 of 3 entries, size and cnt both come back as 2, so a caller that must have
            // them all asks for the count first.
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
// Dummynet. Pipes and flow sets keep the parameters as configured, so a dump shows exactly what
// the interpreter asked for.

int KernelModel::dn_configure(const void* buf, size_t len) {
    if (len < sizeof(dn_pipe)) return EINVAL;
    dn_pipe p;
    std::memcpy(&p, buf, sizeof p);
    // These fields hold pointers or kernel state, so whatever the caller had in them is cleared
    // before the record is kept and handed out again.
    p.next = p.head = p.tail = p.ifp = 0;
    p.fs.next = p.fs.pipe = p.fs.rq = p.fs.w_q_lookup = 0;
    if (p.pipe_nr == 0 && p.fs.fs_nr == 0) return EINVAL;
    // Exactly one of the two numbers must be set, as it decides whether the record configures a
    // pipe or a queue.
    if (p.pipe_nr != 0 && p.fs.fs_nr != 0) return EINVAL;
    if (p.pipe_nr != 0) {
        p.if_name[IFNAMSIZ_BSD - 1] = '\0';
        if (int e = dp_.pipe_configure(p)) return e;
        changed();
        pipes_[p.pipe_nr] = p;
        return 0;
    }
    dn_flow_set fs = p.fs;
    auto it = flowsets_.find(fs.fs_nr);
    if (it == flowsets_.end()) {
        if (fs.parent_nr == 0)  // a new queue needs its pipe
            return EINVAL;
    } else {
        // A queue cannot move to another pipe; it must be deleted and made again.
        if (fs.parent_nr != 0 && fs.parent_nr != it->second.parent_nr) return EINVAL;
        // A caller may leave out the parent when it reconfigures a queue. For a queue on pipe 1, a
        // parent of 0 becomes 1 and a parent of 2 was refused above. Without this the stored
        // record would lose its pipe.
        if (fs.parent_nr == 0) fs.parent_nr = it->second.parent_nr;
    }
    if (int e = dp_.queue_configure(fs)) return e;
    changed();
    flowsets_[fs.fs_nr] = fs;
    return 0;
}

int KernelModel::dn_delete(const void* buf, size_t len) {
    if (len < sizeof(dn_pipe)) return EINVAL;
    dn_pipe p;
    std::memcpy(&p, buf, sizeof p);
    if (p.pipe_nr == 0 && p.fs.fs_nr == 0) return EINVAL;
    if (p.pipe_nr != 0 && p.fs.fs_nr != 0) return EINVAL;
    if (p.pipe_nr != 0) {
        if (!pipes_.count(p.pipe_nr)) return ENOENT;
        if (int e = dp_.pipe_delete(p.pipe_nr)) return e;
        changed();
        pipes_.erase(p.pipe_nr);
        return 0;
    }
    if (!flowsets_.count(p.fs.fs_nr)) return ENOENT;
    if (int e = dp_.queue_delete(p.fs.fs_nr)) return e;
    changed();
    flowsets_.erase(p.fs.fs_nr);
    return 0;
}

int KernelModel::dn_flush() {
    if (int e = dp_.shaper_flush()) return e;
    changed();
    pipes_.clear();
    flowsets_.clear();
    return 0;
}

int KernelModel::dn_get(void* buf, socklen_t* len, bool with_flows, int64_t lo, int64_t hi) {
    auto* out = static_cast<uint8_t*>(buf);
    size_t cap = *len, pos = 0;
    auto put = [&](const void* rec, size_t n) {
        // A record that does not fit is cut, and once the buffer is full later calls copy nothing.
        // The answer then fills the buffer exactly, which is the sign that it may be incomplete.
        size_t k = std::min(n, cap - pos);
        std::memcpy(out + pos, rec, k);
        pos += k;
    };
    // Each pipe and flow set is followed by its flow queues: what went through it, as the data
    // plane counts it, gathered by (flow set?, number) in one walk. The configuration alone asks
    // the data plane for none of it.
    std::vector<FlowStats> stats;
    // Flow figures are an extra: if they can't be read, the dump still lists the pipes and queues,
    // with no flows behind them.
    if (with_flows && dp_.flow_stats(&stats) != 0) stats.clear();
    std::map<std::pair<bool, int32_t>, std::vector<dn_flow_queue>> flows;
    for (const FlowStats& f : stats) {
        dn_flow_queue q{};
        q.id.src_ip = ntohl(f.src);
        q.id.dst_ip = ntohl(f.dst);
        q.hash_slot = f.bucket;
        q.len = f.backlog_packets;
        q.len_bytes = f.backlog_bytes;
        q.tot_pkts = f.packets;
        q.tot_bytes = f.bytes;
        q.drops = f.drops;
        // The flag in the key keeps pipe 1 and queue 1 apart, as the two kinds are numbered
        // independently.
        flows[{f.queue, f.nr}].push_back(q);
    }
    const std::vector<dn_flow_queue> none;
    auto flows_of = [&](bool queue, int32_t nr) -> const std::vector<dn_flow_queue>& {
        auto it = flows.find({queue, nr});
        return it == flows.end() ? none : it->second;
    };
    const auto in_range = [&](int32_t nr) { return nr >= lo && nr <= hi; };
    // The lower bound is raised to INT32_MIN before it is narrowed, so a very low 64-bit value
    // can't wrap. The maps are in number order, so the first number above hi ends the walk.
    for (auto it = pipes_.lower_bound(static_cast<int32_t>(std::max<int64_t>(lo, INT32_MIN)));
         it != pipes_.end() && in_range(it->first); ++it) {
        const auto& [nr, p] = *it;
        if (pos >= cap) break;
        dn_pipe r = p;
        // next carries a mark for the kind of record, and rq_elements the number of flow records
        // that follow, which lets a reader walk a buffer of mixed records.
        r.next = DN_IS_PIPE;
        const auto& v = flows_of(false, nr);
        r.fs.rq_elements = static_cast<int32_t>(v.size());
        put(&r, sizeof r);
        for (const auto& q : v) put(&q, sizeof q);
    }
    for (auto it = flowsets_.lower_bound(static_cast<int32_t>(std::max<int64_t>(lo, INT32_MIN)));
         it != flowsets_.end() && in_range(it->first); ++it) {
        const auto& [nr, fs] = *it;
        if (pos >= cap) break;
        dn_flow_set r = fs;
        r.next = DN_IS_QUEUE;
        const auto& v = flows_of(true, nr);
        r.rq_elements = static_cast<int32_t>(v.size());
        put(&r, sizeof r);
        for (const auto& q : v) put(&q, sizeof q);
    }
    *len = static_cast<socklen_t>(pos);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Sysctls and ALTQ.

int KernelModel::sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
    MutexLock g(&mu_);
    if (name == nullptr) return fail(EINVAL);
    return run([&] {
        mu_.assert_held();
        return sysctl_locked(name, oldp, oldlenp, newp, newlen); });
}

int KernelModel::sysctl_locked(const char* name, void* oldp, size_t* oldlenp, const void* newp,
                               size_t newlen) {
    std::string n(name);
    if (n == "kern.clockrate") {
        if (newp) return EPERM;
        clockinfo ci{1000, 1000, 0, 128, 1024};
        // A null oldp asks for the size alone. A buffer that is too small gives ENOMEM and leaves
        // *oldlenp as it was.
        if (oldlenp) {
            if (oldp) {
                if (*oldlenp < sizeof ci) return ENOMEM;
                std::memcpy(oldp, &ci, sizeof ci);
            }
            *oldlenp = sizeof ci;
        }
        return 0;
    }
    auto it = sysctls_.find(n);
    if (it == sysctls_.end()) return ENOENT;
    // The count is worked out when it is asked for, after run() has brought the chain up to date,
    // so adding and deleting rules need not maintain it.
    if (n == "net.inet.ip.fw.static_count") it->second = static_cast<int>(rules_.size());
    // The old value is copied out before any write, so one call can read the previous value and
    // set a new one. An old-value buffer that is too small ends the call before the write.
    int value = it->second;
    if (oldlenp) {
        if (oldp) {
            if (*oldlenp < sizeof value) return ENOMEM;
            std::memcpy(oldp, &value, sizeof value);
        }
        *oldlenp = sizeof value;
    }
    if (newp) {
        if (readonly_sysctls().count(n)) return EPERM;
        if (newlen != sizeof(int)) return EINVAL;
        int v;
        std::memcpy(&v, newp, sizeof v);
        // The value is brought into range rather than refused: 0 becomes 1 and 5000 becomes 1000.
        // A step of 0 would give every automatically numbered rule the number of the last one. The
        // data plane is told the adjusted value.
        if (n == "net.inet.ip.fw.autoinc_step") v = std::clamp(v, 1, 1000);
        if (int e = dp_.sysctl_changed(n, v)) return e;
        changed();
        it->second = v;
    }
    return 0;
}

int KernelModel::altq_list(std::vector<AltqQueue>& out) {
    MutexLock g(&mu_);
    // The ALTQ list lives in the model alone, so there is no sync with the data plane first.
    out = altq_;
    return 0;
}

int KernelModel::altq_enable(bool on) {
    MutexLock g(&mu_);
    if (on == altq_running_) return fail(on ? EEXIST : ENOENT);
    altq_running_ = on;
    return 0;
}

int KernelModel::repair(std::vector<std::string>* repaired) {
    MutexLock g(&mu_);
    // The data plane's answer is handed back as it stands, without errno. The generation is not
    // noted here, so if the repair moved it the next call reloads.
    return dp_.repair(repaired);
}

int KernelModel::retire() {
    MutexLock g(&mu_);
    return dp_.retire();
}

void KernelModel::altq_define(const std::string& name, uint32_t qid) {
    MutexLock g(&mu_);
    altq_.push_back({name, qid});
}

// ---------------------------------------------------------------------------------------------

KernelSnapshot KernelModel::snapshot() {
    MutexLock g(&mu_);
    KernelSnapshot s;
    (void)sync();
    std::vector<RuleCounters> counts;
    // When the counters can't be read the snapshot is still made, with zeros in their place. The
    // list must have one element per rule, because the loop below steps through both together.
    if (read_counters(rules_.begin(), rules_.end(), &counts) != 0) counts.assign(rules_.size(), {});
    size_t i = 0;
    for (const auto& [num, r] : rules_) {
        // The counters go into a copy, so the records in the chain stay as they are.
        std::vector<uint8_t> rec = r.rec;
        put_counters(rec.data(), rec.size(), counts[i++]);
        s.rules.push_back(std::move(rec));
    }
    s.disabled_sets = set_disable_;
    for (const auto& [nr, p] : pipes_) s.pipes.push_back(p);
    for (const auto& [nr, fs] : flowsets_) s.queues.push_back(fs);
    for (const auto& [tbl, entries] : tables_)
        for (const auto& [key, value] : entries)
            s.table_entries.push_back({tbl, key.second, key.first, value});
    s.sysctls = sysctls_;
    // The stored value is refreshed just when that sysctl is read, so the snapshot works it out
    // again from the chain.
    s.sysctls["net.inet.ip.fw.static_count"] = static_cast<int>(rules_.size());
    s.altq = altq_;
    s.altq_running = altq_running_;
    return s;
}

}  // namespace trelk
