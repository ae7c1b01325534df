// Pipe and queue configuration ("pipe N config ...", "queue N config ..."): one dn_pipe record
// checked in full and handed to the kernel with IP_DUMMYNET_CONFIGURE.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ipfw/ipfw_int.h"
#include "platform/records.h"

namespace trelk {

namespace {

// Turns the words of a pipe or queue configuration line into one kernel record and sends it in a
// single call. config_pipe walks the words with a shared count and pointer, and the table below
// maps each option word to a token. Figures with units are collected in a wide side structure, and
// are range-checked and narrowed into the record only once the whole line has been read. RED's
// derived fields come last, because they depend on the bandwidth, which may stand anywhere on the
// line. A bad value ends in a fatal complaint before the record is sent.
const _s_x dummynet_params[] = {
    {"plr", TOK_PLR},
    {"noerror", TOK_NOERROR},
    {"buckets", TOK_BUCKETS},
    {"dst-ip", TOK_DSTIP},
    {"src-ip", TOK_SRCIP},
    {"dst-port", TOK_DSTPORT},
    {"src-port", TOK_SRCPORT},
    {"proto", TOK_PROTO},
    {"weight", TOK_WEIGHT},
    {"all", TOK_ALL},
    {"mask", TOK_MASK},
    {"droptail", TOK_DROPTAIL},
    {"red", TOK_RED},
    {"gred", TOK_GRED},
    {"bw", TOK_BW},
    {"bandwidth", TOK_BW},
    {"delay", TOK_DELAY},
    {"pipe", TOK_PIPE},
    {"queue", TOK_QUEUE},
    {"flow-id", TOK_FLOWID},
    {"dst-ipv6", TOK_DSTIP6},
    {"dst-ip6", TOK_DSTIP6},
    {"src-ipv6", TOK_SRCIP6},
    {"src-ip6", TOK_SRCIP6},
    {"dummynet-params", TOK_NULL},
    {nullptr, 0},
};

// Fraction bits of the fixed-point RED fields: 0.5 is stored as 32768, and 0.002 as 131, the
// remainder being cut off.
constexpr int SCALE_RED = 16;

// Kept wide so that a unit multiplier can never wrap a value past its option's range check.
struct Config {
    // Value-initialised, so a field that no option sets reaches the kernel as zero.
    dn_pipe p{};
    uint64_t bandwidth = 0;
    uint64_t delay = 0;
    uint64_t weight = 0;
    uint64_t qsize = 0;
};

// A value of a flow-mask term: "/n" is n itself for the IPv6 targets and the n low bits for
// the others; anything else is the number as written.
uint64_t mask_value(const char* w, bool ipv6) {
    char* end;
    if (w[0] == '/') {
        // For an IPv4, port, protocol or flow-id term "/24" gives 0xffffff and "/0" gives 0.
        // Widths of 64 and more are answered separately below, because shifting a 64-bit value
        // that far is undefined.
        uint64_t n = ipfw_strtoul(w + 1, &end, 0);
        if (ipv6) return n;
        if (n >= 64) return UINT64_MAX;
        return (n == 32) ? 0xffffffffu : ((uint64_t{1} << n) - 1);
    }
    return ipfw_strtoul(w, &end, 0);
}

// Consumes pairs of term and value until a word is no mask term, moving the caller's count and
// pointer along so that config_pipe continues at exactly that word. The mask is cleared first, so
// a second "mask" option replaces the values of the first instead of adding to them.
void read_mask(Config& c, int& ac, char**& av) {
    ipfw_flow_id& m = c.p.fs.flow_mask;
    memset(&m, 0, sizeof m);
    while (ac >= 1) {
        int tok = match_token(dummynet_params, av[0]);
        enum { T32, T16, T20, T8, T6 } kind;
        void* dst = nullptr;
        switch (tok) {
        // "all" takes no value and ends the mask at once. A term such as "dst-ip" behind it goes
        // back to the option loop, which refuses it as unrecognised.
        case TOK_ALL:
            ac--;
            av++;
            m.dst_ip = 0xffffffffu;
            m.src_ip = 0xffffffffu;
            m.dst_port = 0xffff;
            m.src_port = 0xffff;
            m.proto = 0xff;
            memset(&m.dst_ip6, 0xff, sizeof m.dst_ip6);
            memset(&m.src_ip6, 0xff, sizeof m.src_ip6);
            m.flow_id6 = 0xffffffffu;
            c.p.fs.flags_fs |= DN_HAVE_FLOW_MASK;
            return;
        case TOK_DSTIP:
            kind = T32;
            dst = &m.dst_ip;
            break;
        case TOK_SRCIP:
            kind = T32;
            dst = &m.src_ip;
            break;
        case TOK_DSTPORT:
            kind = T16;
            dst = &m.dst_port;
            break;
        case TOK_SRCPORT:
            kind = T16;
            dst = &m.src_port;
            break;
        case TOK_PROTO:
            kind = T8;
            dst = &m.proto;
            break;
        case TOK_FLOWID:
            kind = T20;
            dst = &m.flow_id6;
            break;
        case TOK_DSTIP6:
            kind = T6;
            dst = &m.dst_ip6;
            break;
        case TOK_SRCIP6:
            kind = T6;
            dst = &m.src_ip6;
            break;
        default:
            return;  // not a mask term: the option loop reads it again
        }
        ac--;
        av++;
        if (ac < 1) ipfw_errx(EX_IPFW_USAGE, "mask: value missing");
        // The target's kind has to be known before the value is read: "/64" is the width 64 for an
        // IPv6 address but a pattern of 64 one bits for the other targets, which then fails their
        // range checks.
        uint64_t a = mask_value(av[0], kind == T6);
        switch (kind) {
        case T32:
            // A width above 32 has no 32-bit mask.
            if (a > 0xffffffffu) ipfw_errx(EX_IPFW_DATAERR, "ip mask must be 32 bit");
            *static_cast<uint32_t*>(dst) = static_cast<uint32_t>(a);
            break;
        case T16:
            if (a > 0xffff) ipfw_errx(EX_IPFW_DATAERR, "port mask must be 16 bit");
            *static_cast<uint16_t*>(dst) = static_cast<uint16_t>(a);
            break;
        case T20:
            if (a > 0xfffff) ipfw_errx(EX_IPFW_DATAERR, "flow_id mask must be 20 bit");
            *static_cast<uint32_t*>(dst) = static_cast<uint32_t>(a & 0xfffff);
            break;
        case T6:
            if (a > 128) ipfw_errx(EX_IPFW_DATAERR, "in6addr invalid mask len");
            n2mask(static_cast<struct in6_addr*>(dst), static_cast<int>(a));
            break;
        case T8:
            if (a > 0xff) ipfw_errx(EX_IPFW_DATAERR, "proto mask must be 8 bit");
            *static_cast<uint8_t*>(dst) = static_cast<uint8_t>(a);
            break;
        }
        // A zero value selects no bits, so it does not by itself mark the record as having a flow
        // mask.
        if (a != 0) c.p.fs.flags_fs |= DN_HAVE_FLOW_MASK;
        ac--;
        av++;
    }
}

// A RED threshold: a number, times 1024 when followed by K or k.
int32_t red_threshold(const char* s) {
    char* end;
    uint32_t v = ipfw_strtoul(s, &end, 0);
    if (*end == 'K' || *end == 'k') v *= 1024;  // the record's int field, as the kernel reads it
    return static_cast<int32_t>(v);
}

// Splits "w_q/min_th/max_th/max_p" in place, overwriting the slashes in the argument word. Parts
// missing at the end leave their fields as they were. For "0.002/5/15/0.1" the record gets 131, 5,
// 15 and 6553.
void read_red(Config& c, char* value) {
    dn_flow_set& fs = c.p.fs;
    char* rest = value;
    char* part;
    if ((part = strsep(&rest, "/")) != nullptr) {
        double w_q = strtod(part, nullptr);
        // Written as a negated range so that NaN, for which every comparison is false, is refused
        // too.
        if (!(w_q > 0 && w_q <= 1)) ipfw_errx(EX_IPFW_DATAERR, "0 < w_q <= 1");
        fs.w_q = static_cast<int32_t>(w_q * (1 << SCALE_RED));
    }
    if ((part = strsep(&rest, "/")) != nullptr) fs.min_th = red_threshold(part);
    if ((part = strsep(&rest, "/")) != nullptr) fs.max_th = red_threshold(part);
    if ((part = strsep(&rest, "/")) != nullptr) {
        double max_p = strtod(part, nullptr);
        if (!(max_p > 0 && max_p <= 1)) ipfw_errx(EX_IPFW_DATAERR, "0 < max_p <= 1");
        fs.max_p = static_cast<int32_t>(max_p * (1 << SCALE_RED));
    }
}

void read_bandwidth(Config& c, const char* w) {
    // A lower-case first letter decides for an interface name; a number or any other word takes
    // the numeric path below.
    if (w[0] >= 'a' && w[0] <= 'z') {
        // The pipe is clocked by an interface.
        size_t l = sizeof c.p.if_name - 1;
        strncpy(c.p.if_name, w, l);
        // strncpy writes no terminator when the name fills the space, so a longer name is cut and
        // ended here.
        c.p.if_name[l] = '\0';
        c.bandwidth = 0;
        return;
    }
    // A numeric bandwidth cancels an interface named by an earlier "bw" on the same line.
    c.p.if_name[0] = '\0';
    char* end;
    uint64_t bw = ipfw_strtoul(w, &end, 0);
    // Every multiplier is checked against the field before it is applied, so no unit can wrap
    // a large figure into a small one; "G" is read too, so that "5000Gbit/s" is refused as too
    // large instead of being taken as 5000 bit/s.
    uint64_t unit = 1;
    if (*end == 'K' || *end == 'k') {
        end++;
        unit = 1000;
    } else if (*end == 'M') {
        end++;
        unit = 1000000;
    } else if (*end == 'G') {
        end++;
        unit = 1000000000;
    }
    // A capital B counts as bytes unless it begins "Bit/s". "100KByte/s" therefore has the unit
    // 1000 * 8 and becomes 800000 bit/s, while "100KBit/s" becomes 100000.
    if ((*end == 'B' && _substrcmp2(end, "Bi", "Bit/s") != 0) || _substrcmp2(end, "by", "bytes") == 0)
        unit *= 8;
    // The division rounds down: with the unit 1000000000 the limit is 2, so 2Gbit/s passes and
    // 3Gbit/s is refused. With gigabytes the limit is 0 and only a zero figure passes.
    if (bw > INT32_MAX / unit) ipfw_errx(EX_IPFW_DATAERR, "bandwidth too large");
    bw *= unit;
    c.bandwidth = bw;
}

int read_int_sysctl(const char* name) {
    int v = 0;
    size_t len = sizeof v;
    if (ipfw_sysctlbyname(name, &v, &len, nullptr, 0) == -1) ipfw_errx(1, "sysctlbyname(\"%s\")", name);
    return v;
}

// Derives lookup_step and lookup_weight from w_q, the bandwidth and three kernel settings. It must
// run after the option loop and the bandwidth range check, since it divides by the narrowed
// bandwidth.
void compute_red(Config& c) {
    dn_flow_set& fs = c.p.fs;
    // This also catches thresholds left out of the option: both are then 0, and 0 is not below 0.
    if (fs.min_th >= fs.max_th)
        ipfw_errx(EX_IPFW_DATAERR, "min_th %d must be < than max_th %d", fs.min_th, fs.max_th);
    // Reached with 0 only when min_th is negative, which happens when a large unsigned figure
    // turns negative in the signed field.
    if (fs.max_th == 0) ipfw_errx(EX_IPFW_DATAERR, "max_th must be > 0");

    int lookup_depth = read_int_sysctl("net.inet.ip.dummynet.red_lookup_depth");
    // The depth is a divisor further down, so zero has to stop here.
    if (lookup_depth == 0)
        ipfw_errx(EX_IPFW_DATAERR, "net.inet.ip.dummynet.red_lookup_depth must be greater than zero");
    int avg_pkt_size = read_int_sysctl("net.inet.ip.dummynet.red_avg_pkt_size");
    if (avg_pkt_size == 0)
        ipfw_errx(EX_IPFW_DATAERR, "net.inet.ip.dummynet.red_avg_pkt_size must be greater than zero");
    clockinfo ck{};
    size_t len = sizeof ck;
    if (ipfw_sysctlbyname("kern.clockrate", &ck, &len, nullptr, 0) == -1)
        ipfw_errx(1, "sysctlbyname(\"%s\")", "kern.clockrate");

    // Ticks to send a medium-sized packet, in the 32-bit integer arithmetic of the record's
    // fields; a queue (no bandwidth of its own) counts 0.
    double s = 0;
    int32_t bandwidth = static_cast<int32_t>(c.bandwidth);
    if (bandwidth != 0) {
        // Multiplied as unsigned so that an overflow wraps instead of being undefined. With hz
        // 1000, packets of 512 bytes and 1000000 bit/s this is 4096000 / 1000000, which integer
        // division makes 4 ticks.
        int32_t num =
            static_cast<int32_t>(static_cast<uint32_t>(ck.hz) * static_cast<uint32_t>(avg_pkt_size) * 8u);
        s = static_cast<double>(num / bandwidth);
    }
    double w_q = static_cast<double>(fs.w_q) / (1 << SCALE_RED);
    // Continuing with 4 ticks and a stored w_q of 131, idle is about 6003; a lookup depth of 256
    // then gives a step of 23. When w_q is 0 the result is infinity, or NaN if s is 0 as well.
    double idle = s * 3. / w_q;
    // A w_q that scaled to 0 gives no finite idle time; keep the conversion defined.
    int idle_ticks;
    if (std::isnan(idle))
        idle_ticks = 0;
    else if (idle >= static_cast<double>(INT_MAX))
        idle_ticks = INT_MAX;
    else if (idle <= static_cast<double>(INT_MIN))
        idle_ticks = INT_MIN;
    else
        idle_ticks = static_cast<int>(idle);
    // INT_MIN / -1 does not fit an int, so that one pair is answered without dividing.
    fs.lookup_step = (lookup_depth == -1 && idle_ticks == INT_MIN) ? INT_MAX : idle_ticks / lookup_depth;
    // A queue has s equal to 0 and so always ends up here with a step of 1.
    if (fs.lookup_step == 0) fs.lookup_step = 1;
    double weight = 1 - w_q;
    // Squares the weight once per step, which raises 1 - w_q to the power 2^lookup_step. With w_q
    // 0.5 and a step of 1 it goes from 0.5 to 0.25 and is stored as 16384. A negative step, from a
    // negative depth, skips the loop.
    for (int t = fs.lookup_step; t > 0; --t) {
        double next = weight * weight;
        // This also bounds the running time, since the step can be as large as INT_MAX when w_q
        // was stored as 0.
        if (next == weight) break;  // 0 and 1 are fixed points: nothing more changes
        weight = next;
    }
    fs.lookup_weight = static_cast<int32_t>(weight * (1 << SCALE_RED));
}

// The words of the configuration still to be read.
struct Args {
    int ac;
    char** av;

    char* next() {
        ac--;
        return *av++;
    }
    // The value of the option just read; fatal 64 with `missing` when none is left.
    char* value(const char* missing) {
        if (ac < 1) ipfw_errx(EX_IPFW_USAGE, "%s", missing);
        return next();
    }
};

void pipes_only(const ipfw_ctx& ctx, const char* refusal) {
    if (ctx.do_pipe != 1) ipfw_errx(EX_IPFW_DATAERR, "%s", refusal);
}

void queues_only(const ipfw_ctx& ctx, const char* refusal) {
    if (ctx.do_pipe == 1) ipfw_errx(EX_IPFW_DATAERR, "%s", refusal);
}

// The loss rate: 0..1 (clamped; NaN is 0) as a fraction of 2^31-1.
int32_t plr_value(const char* w) {
    double d = strtod(w, nullptr);
    if (std::isnan(d))
        d = 0;
    else if (d > 1)
        d = 1;
    else if (d < 0)
        d = 0;
    return static_cast<int32_t>(d * 0x7fffffff);
}

// A queue size in slots, or in bytes with "K" (times 1024), "B" or "bytes" behind the number.
void read_queue_size(Config& c, const char* w) {
    char* end;
    c.qsize = ipfw_strtoul(w, &end, 0);
    if (*end == 'K' || *end == 'k') {
        c.p.fs.flags_fs |= DN_QSIZE_IS_BYTES;
        c.qsize *= 1024;
    } else if (*end == 'B' || _substrcmp2(end, "by", "bytes") == 0) {
        c.p.fs.flags_fs |= DN_QSIZE_IS_BYTES;
    }
}

// The pipe's or queue's number, when the first word is one.
void read_number(const ipfw_ctx& ctx, Config& c, Args& a) {
    if (!a.ac || !isdigit(static_cast<unsigned char>(a.av[0][0]))) return;
    long n = strtol(a.next(), nullptr, 10);
    if (ctx.do_pipe == 1)
        c.p.pipe_nr = static_cast<int32_t>(n);
    else
        c.p.fs.fs_nr = static_cast<uint16_t>(n);
}

// One option, `word` its keyword (already read) and `tok` the keyword's token; its value words
// are taken from `a`.
void read_option(const ipfw_ctx& ctx, Config& c, int tok, const char* word, Args& a) {
    dn_flow_set& fs = c.p.fs;
    switch (tok) {
    case TOK_NOERROR:
        fs.flags_fs |= DN_NOERROR;
        break;
    case TOK_PLR:
        fs.plr = plr_value(a.value("plr needs argument 0..1\n"));
        break;
    case TOK_QUEUE:
        read_queue_size(c, a.value("queue needs queue size\n"));
        break;
    case TOK_BUCKETS:
        fs.rq_size = static_cast<int32_t>(ipfw_strtoul(a.value("buckets needs argument\n"), nullptr, 0));
        break;
    case TOK_MASK:
        if (a.ac < 1) ipfw_errx(EX_IPFW_USAGE, "mask needs mask specifier\n");
        read_mask(c, a.ac, a.av);
        break;
    case TOK_RED:
    case TOK_GRED: {
        char* w = a.value("red/gred needs w_q/min_th/max_th/max_p\n");
        fs.flags_fs |= DN_IS_RED;
        if (tok == TOK_GRED) fs.flags_fs |= DN_IS_GENTLE_RED;
        read_red(c, w);
        break;
    }
    case TOK_DROPTAIL:
        fs.flags_fs &= static_cast<uint16_t>(~(DN_IS_RED | DN_IS_GENTLE_RED));
        break;
    case TOK_BW: {
        const char* w = a.value("bw needs bandwidth or interface\n");
        pipes_only(ctx, "bandwidth only valid for pipes");
        read_bandwidth(c, w);
        break;
    }
    case TOK_DELAY:
        pipes_only(ctx, "delay only valid for pipes");
        c.delay = ipfw_strtoul(a.value("delay needs argument 0..10000ms\n"), nullptr, 0);
        break;
    case TOK_WEIGHT:
        queues_only(ctx, "weight only valid for queues");
        c.weight = ipfw_strtoul(a.value("weight needs argument 0..100\n"), nullptr, 0);
        break;
    case TOK_PIPE:
        queues_only(ctx, "pipe only valid for queues");
        fs.parent_nr = static_cast<uint16_t>(ipfw_strtoul(a.value("pipe needs pipe_number\n"), nullptr, 0));
        break;
    default:
        ipfw_errx(EX_IPFW_DATAERR, "unrecognised option ``%s''", word);
    }
}

// Every value within its documented range, so that each fits its field.
void check_ranges(const ipfw_ctx& ctx, const Config& c) {
    const dn_flow_set& fs = c.p.fs;
    if (ctx.do_pipe == 1) {
        if (c.p.pipe_nr == 0) ipfw_errx(EX_IPFW_DATAERR, "pipe_nr must be > 0");
        if (c.delay > 10000) ipfw_errx(EX_IPFW_DATAERR, "delay must be < 10000");
    } else {
        if (fs.parent_nr == 0) ipfw_errx(EX_IPFW_DATAERR, "pipe must be > 0");
        if (c.weight > 100) ipfw_errx(EX_IPFW_DATAERR, "weight must be <= 100");
    }
    if (fs.flags_fs & DN_QSIZE_IS_BYTES) {
        if (c.qsize > 1024 * 1024) ipfw_errx(EX_IPFW_DATAERR, "queue size must be < 1MB");
    } else {
        if (c.qsize > 100) ipfw_errx(EX_IPFW_DATAERR, "2 <= queue size <= 100");
    }
}

}  // namespace

void config_pipe(const ipfw_ctx& ctx, int ac, char** av) {
    Config c;
    dn_flow_set& fs = c.p.fs;
    Args a{ac - 1, av + 1};

    read_number(ctx, c, a);
    while (a.ac > 0) {
        char* word = a.next();
        read_option(ctx, c, match_token(dummynet_params, word), word, a);
    }
    check_ranges(ctx, c);

    c.p.bandwidth = static_cast<int32_t>(c.bandwidth);
    c.p.delay = static_cast<int32_t>(c.delay);
    fs.weight = static_cast<int32_t>(c.weight);
    fs.qsize = static_cast<int32_t>(c.qsize);

    if (fs.flags_fs & DN_IS_RED) compute_red(c);

    if (do_cmd(ctx, IP_DUMMYNET_CONFIGURE, &c.p, sizeof c.p) == -1)
        ipfw_err(1, "setsockopt(%s)", "IP_DUMMYNET_CONFIGURE");
}

}  // namespace trelk
