// The listing ("show", "list", "print"). It prints nothing: its one effect is the counter
// readout, storing the byte counter of the rule (or range of rules) named into the
// destination of the counter request that the entry point passes down.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "ipfw/ipfw.h"
#include "ipfw/ipfw_int.h"
#include "platform/records.h"
#include "platform/rule_view.h"

namespace trelk {

namespace {

// Beyond this the next growth step would not fit the kernel's length word.
constexpr socklen_t SOCKLEN_MAX_SAFE = 0x7fffffff;

struct RuleRange {
    uint32_t lo;
    uint32_t hi;
};

// "N" or "N-M", decimal, nothing after; anything else is not a range.
bool parse_range(const char* w, RuleRange* r) {
    auto number = [](const char*& p, uint32_t* out) {
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        uint64_t v = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + static_cast<uint64_t>(*p - '0');
            if (v > UINT32_MAX) v = UINT32_MAX;  // saturate; never matches a 16-bit number
            p++;
        }
        *out = static_cast<uint32_t>(v);
        return true;
    };
    const char* p = w;
    if (!number(p, &r->lo)) return false;
    r->hi = r->lo;
    if (*p == '-') {
        p++;
        if (!number(p, &r->hi)) return false;
    }
    return *p == '\0';
}

// Reads a dump into buf, growing it while the kernel fills it to the brim. With `range` the
// kernel is asked only for the rules in [range->lo, range->hi]. `what` is the option's name as a
// refusal names it.
void fetch_dump(const ipfw_ctx& ctx, int optname, const char* what, std::vector<uint8_t>& buf, size_t* nbytes,
                const RuleRange* range) {
    socklen_t nalloc = 1024;
    socklen_t got = nalloc;
    while (got >= nalloc) {
        if (nalloc > (SOCKLEN_MAX_SAFE - 200) / 2) {
            errno = ENOMEM;
            ipfw_err(EX_IPFW_OSERR, "realloc");
        }
        nalloc = nalloc * 2 + 200;
        got = nalloc;
        try {
            buf.resize(nalloc, 0);
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            ipfw_err(EX_IPFW_OSERR, "realloc");
        }
        if (range != nullptr) {
            uint32_t words[2] = {range->lo, range->hi};
            memcpy(buf.data(), words, sizeof words);
        }
        if (do_cmd(ctx, optname, buf.data(), reinterpret_cast<uintptr_t>(&got)) < 0)
            ipfw_err(EX_IPFW_OSERR, "getsockopt(%s)", what);
        // An answer longer than the buffer is no answer we can read.
        if (got > nalloc) got = nalloc;
    }
    *nbytes = got;
}

}  // namespace

void list(const ipfw_ctx& ctx, int ac, char** av, int show_counters, counter_request* req) {
    if (req != nullptr) req->stored = false;
    ac--;
    av++;

    std::vector<uint8_t> buf;
    size_t nbytes = 0;

    if (ctx.do_pipe) {
        // The shaper's dump holds pipes and flow sets, not rules: fetched as documented, but
        // there is no counter to read from it.
        fetch_dump(ctx, IP_DUMMYNET_GET, "IP_DUMMYNET_GET", buf, &nbytes, nullptr);
        return;
    }

    std::vector<RuleRange> ranges;
    for (int i = 0; i < ac; i++) {
        RuleRange r;
        if (parse_range(av[i], &r)) ranges.push_back(r);
    }

    // One ranged fetch covering every requested range finds the same records, in the same
    // order, as the whole dump would.
    RuleRange span{UINT32_MAX, 0};
    for (const RuleRange& r : ranges) {
        span.lo = std::min(span.lo, r.lo);
        span.hi = std::max(span.hi, r.hi);
    }
    bool ranged = req != nullptr && req->ranged && !ranges.empty() && span.lo <= span.hi && span.lo <= 65535;
    if (ranged) {
        if (span.hi > 65535) span.hi = 65535;
        fetch_dump(ctx, IP_FW_GET_RANGE, "IP_FW_GET", buf, &nbytes, &span);
    } else {
        fetch_dump(ctx, IP_FW_GET, "IP_FW_GET", buf, &nbytes, nullptr);
    }

    // The static rules: records up to and including the default rule, never past the bytes
    // the kernel reported.
    struct Rec {
        uint16_t rulenum;
        uint64_t bcnt;
    };
    std::vector<Rec> recs;
    recs.reserve(nbytes / ipfw_rulesize(1));  // at most one record per smallest record's size
    rule_dump_each(std::span<const uint8_t>(buf.data(), nbytes),
                   [&recs](std::span<const uint8_t>, const RuleHeader& h) {
                       recs.push_back({h.rulenum, h.bcnt});
                   });

    if (req == nullptr || req->data == nullptr) return;
    auto store = [req](uint64_t bcnt) {
        *req->data = bcnt;
        req->stored = true;
    };

    if (ac == 0) {
        for (const Rec& rec : recs) store(rec.bcnt);
        return;
    }
    for (int i = 0; i < ac; i++) {
        RuleRange r;
        if (!parse_range(av[i], &r)) continue;
        for (const Rec& rec : recs) {
            if (rec.rulenum > r.hi) break;
            if (rec.rulenum >= r.lo) store(rec.bcnt);
        }
    }
    (void)show_counters;
}

namespace {

// The static rules of a ranged answer of nbytes bytes, read through the rule view's header walk.
void walk_counts(const uint8_t* p, size_t nbytes, std::vector<ipfw_rule_count>* out) {
    out->clear();
    rule_dump_each(std::span<const uint8_t>(p, nbytes), [out](std::span<const uint8_t>, const RuleHeader& h) {
        ipfw_rule_count c;
        c.rulenum = h.rulenum;
        c.set = h.set;
        c.pcnt = h.pcnt;
        c.bcnt = h.bcnt;
        out->push_back(c);
    });
}

// The size the last take needed, so that a pass over the same table asks once. A memory of the
// kernel's table kept across calls on purpose, not state of one: any value only costs or saves
// a refused first ask, never changes what a take answers.
socklen_t take_hint = 4096;

}  // namespace

void pipe_readout(const ipfw_ctx& ctx, std::vector<ipfw_pipe_info>* out, uint32_t lo, uint32_t hi) {
    std::vector<uint8_t> buf;
    size_t nbytes = 0;
    // The objects only: their traffic is not read.
    if (lo <= hi) {
        const RuleRange range{lo, hi};
        fetch_dump(ctx, IP_DUMMYNET_GET_CONFIG_RANGE, "IP_DUMMYNET_GET_CONFIG_RANGE", buf, &nbytes, &range);
    } else {
        fetch_dump(ctx, IP_DUMMYNET_GET_CONFIG, "IP_DUMMYNET_GET_CONFIG", buf, &nbytes, nullptr);
    }
    size_t off = 0;
    while (off + sizeof(uint32_t) <= nbytes) {
        uint32_t kind;
        memcpy(&kind, buf.data() + off, sizeof kind);
        int32_t flows = 0;
        ipfw_pipe_info info;
        if (kind == DN_IS_PIPE && off + sizeof(dn_pipe) <= nbytes) {
            dn_pipe p;
            memcpy(&p, buf.data() + off, sizeof p);
            info.nr = p.pipe_nr;
            info.bandwidth = p.bandwidth;
            flows = p.fs.rq_elements;
            off += sizeof p;
        } else if (kind == DN_IS_QUEUE && off + sizeof(dn_flow_set) <= nbytes) {
            dn_flow_set fs;
            memcpy(&fs, buf.data() + off, sizeof fs);
            info.queue = true;
            info.nr = fs.fs_nr;
            info.parent = fs.parent_nr;
            flows = fs.rq_elements;
            off += sizeof fs;
        } else {
            break;
        }
        out->push_back(info);
        // The flow queues under a pipe or flow set are its traffic, not shaper objects.
        if (flows < 0 || static_cast<size_t>(flows) > (nbytes - off) / sizeof(dn_flow_queue)) break;
        off += static_cast<size_t>(flows) * sizeof(dn_flow_queue);
    }
}

void range_counters(const ipfw_ctx& ctx, uint32_t lo, uint32_t hi, bool take, bool remove,
                    std::vector<ipfw_rule_count>* out) {
    std::vector<uint8_t> buf;
    if (!take) {
        size_t nbytes = 0;
        RuleRange r{lo, hi};
        fetch_dump(ctx, IP_FW_GET_RANGE, "IP_FW_GET_RANGE", buf, &nbytes, &r);
        walk_counts(buf.data(), nbytes, out);
        return;
    }
    // The take never answers cut short: a buffer too small is refused with the size it needs,
    // and nothing was zeroed. Rules added meanwhile by another writer may ask for more again.
    socklen_t nalloc = take_hint;
    for (int tries = 0;; ++tries) {
        if (nalloc > SOCKLEN_MAX_SAFE - 4096) {
            errno = ENOMEM;
            ipfw_err(EX_IPFW_OSERR, "realloc");
        }
        try {
            buf.assign(nalloc, 0);
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            ipfw_err(EX_IPFW_OSERR, "realloc");
        }
        uint32_t words[3] = {lo, hi, remove ? IP_FW_TAKE_DELETE : 0u};
        memcpy(buf.data(), words, sizeof words);
        socklen_t got = nalloc;
        if (do_cmd(ctx, IP_FW_GET_ZERO_RANGE, buf.data(), reinterpret_cast<uintptr_t>(&got)) == 0) {
            if (got > nalloc) got = nalloc;
            walk_counts(buf.data(), got, out);
            return;
        }
        if (errno != ENOMEM || got <= nalloc || tries == 4)
            ipfw_err(EX_IPFW_UNAVAILABLE, "getsockopt(IP_FW_GET_ZERO_RANGE)");
        nalloc = got + 1024;
        take_hint = nalloc;
    }
}

}  // namespace trelk
