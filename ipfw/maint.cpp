// The maintenance commands: delete, zero and resetlog, flush (with its prompt), the rule-set
// commands, lookup tables and the enable/disable switches.
#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ipfw/ipfw_int.h"
#include "platform/records.h"
#include "platform/rule_view.h"

namespace trelk {

namespace {

// The cast keeps bytes above 127 from reaching isdigit as negative values, which is undefined. An
// empty word answers false, since its first byte is the NUL.
bool begins_with_digit(const char* w) { return isdigit(static_cast<unsigned char>(w[0])) != 0; }

// The value of a word's leading decimal digits (as atoi reads a word that begins with one),
// saturating instead of overflowing so that a huge number stays huge.
uint64_t leading_number(const char* w) {
    // Reading stops at the first byte that is not a digit: "12ab" gives 12 and "ab" gives 0. A
    // result of 0 therefore doesn't prove there was a number; callers pair this with
    // begins_with_digit.
    uint64_t v = 0;
    for (const char* p = w; isdigit(static_cast<unsigned char>(*p)); p++) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // v is at most UINT32_MAX before each step, so the multiply cannot overflow 64 bits.
        // "4294967296" already returns UINT64_MAX, which fails the callers' upper limits.
        if (v > UINT32_MAX) return UINT64_MAX;
    }
    return v;
}

// A whole word as a decimal number from 0 to max (strtonum's test).
bool whole_number(const char* w, uint64_t max, uint64_t* out) {
    if (*w == '\0') return false;
    uint64_t v = 0;
    for (const char* p = w; *p != '\0'; p++) {
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing inside the loop stops a long word before v can wrap. With max 65535, "65536"
        // fails on its fifth digit, and *out is left untouched on every refusal.
        if (v > max) return false;
    }
    *out = v;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// delete

void delete_handler(const ipfw_ctx& ctx, int ac, char** av) {
    dn_pipe p{};
    int exitval = 0;
    int do_set = 0;

    av++;
    ac--;
    if (ac < 1) ipfw_errx(EX_IPFW_USAGE, "missing rule specification");
    if (ac > 0 && _substrcmp(*av, "set") == 0) {
        // "set N delete set M" has no meaning.
        if (ctx.use_set) ipfw_errx(EX_IPFW_DATAERR, "invalid syntax");
        do_set = 1;
        ac--;
        av++;
    }

    // The kernel's number fields are 16 bits wide: a larger number would name another rule,
    // pipe or queue, so it is refused before anything is deleted.
    for (int i = 0; i < ac && begins_with_digit(av[i]); i++) {
        if (leading_number(av[i]) <= 65535) continue;
        const char* what = do_set ? "set" : ctx.do_pipe == 1 ? "pipe" : ctx.do_pipe == 2 ? "queue" : "rule";
        ipfw_errx(EX_IPFW_DATAERR, "invalid %s number %s\n", what, av[i]);
    }

    while (ac && begins_with_digit(*av)) {
        uint32_t i = static_cast<uint32_t>(leading_number(*av));
        av++;
        ac--;
        if (ctx.do_pipe) {
            if (ctx.do_pipe == 1)
                p.pipe_nr = static_cast<int32_t>(i);
            else
                p.fs.fs_nr = static_cast<uint16_t>(i);
            if (do_cmd(ctx, IP_DUMMYNET_DEL, &p, sizeof p) != 0) {
                exitval = 1;
                ipfw_warn("rule %u: setsockopt(IP_DUMMYNET_DEL)", ctx.do_pipe == 1
                                                                      ? static_cast<unsigned>(p.pipe_nr)
                                                                      : static_cast<unsigned>(p.fs.fs_nr));
            }
        } else {
            uint32_t rulenum;
            if (ctx.use_set)
                rulenum = (i & 0xffff) | (5u << 24) | (static_cast<uint32_t>(ctx.use_set - 1) << 16);
            else
                rulenum = (i & 0xffff) | (static_cast<uint32_t>(do_set) << 24);
            if (do_cmd(ctx, IP_FW_DEL, &rulenum, sizeof rulenum) != 0) {
                exitval = EX_IPFW_UNAVAILABLE;
                ipfw_warn("rule %u: setsockopt(IP_FW_DEL)", i & 0xffff);
            }
        }
    }
    if (exitval != 0) ipfw_exit(exitval);
}

// ---------------------------------------------------------------------------------------------
// zero, resetlog

void zero(const ipfw_ctx& ctx, int ac, char** av, int optname) {
    const char* name = optname == IP_FW_ZERO ? "ZERO" : "RESETLOG";
    int failed = 0;

    av++;
    ac--;
    if (!ac) {
        if (do_cmd(ctx, optname, nullptr, 0) < 0) ipfw_err(EX_IPFW_UNAVAILABLE, "setsockopt(IP_FW_%s)", name);
        return;
    }
    while (ac) {
        if (!begins_with_digit(*av)) ipfw_errx(EX_IPFW_USAGE, "invalid rule number ``%s''", *av);
        uint64_t rulenum;
        if (!whole_number(*av, 0xffff, &rulenum)) ipfw_errx(EX_IPFW_DATAERR, "invalid rule number %s\n", *av);
        uint32_t arg = static_cast<uint32_t>(rulenum);
        if (ctx.use_set) arg |= (1u << 24) | (static_cast<uint32_t>(ctx.use_set - 1) << 16);
        av++;
        ac--;
        if (do_cmd(ctx, optname, &arg, sizeof arg) != 0) {
            ipfw_warn("rule %u: setsockopt(IP_FW_%s)", static_cast<unsigned>(rulenum), name);
            failed = EX_IPFW_UNAVAILABLE;
        }
    }
    if (failed) ipfw_exit(failed);
}

// ---------------------------------------------------------------------------------------------
// flush

void flush(const ipfw_ctx& ctx) {
    int cmd = ctx.do_pipe ? IP_DUMMYNET_FLUSH : IP_FW_FLUSH;

    if (!ctx.opt.do_force && !ctx.opt.do_quiet) {
        printf("Are you sure? [yn] ");
        fflush(stdout);
        int c;
        do {
            c = toupper(getc(stdin));
            while (c != '\n' && getc(stdin) != '\n')
                if (feof(stdin)) return;  // no answer: nothing is flushed
        } while (c != 'Y' && c != 'N');
        printf("\n");
        fflush(stdout);
        if (c == 'N') return;
    }
    if (ctx.use_set) {
        // "set N flush" empties that set only.
        uint32_t arg = (static_cast<uint32_t>(ctx.use_set - 1) & 0xffff) | (1u << 24);
        if (do_cmd(ctx, IP_FW_DEL, &arg, sizeof arg) < 0)
            ipfw_err(EX_IPFW_UNAVAILABLE, "setsockopt(IP_FW_DEL)");
    } else if (do_cmd(ctx, cmd, nullptr, 0) < 0) {
        ipfw_err(EX_IPFW_UNAVAILABLE, "setsockopt(IP_%s_FLUSH)", ctx.do_pipe ? "DUMMYNET" : "FW");
    }
}

// ---------------------------------------------------------------------------------------------
// set

namespace {

// "set show": the disabled sets, then the enabled ones, on one line.
void set_show(const ipfw_ctx& ctx) {
    socklen_t nbytes = sizeof(ip_fw) + sizeof(ipfw_insn);
    std::vector<uint8_t> data(nbytes, 0);
    if (do_cmd(ctx, IP_FW_GET, data.data(), reinterpret_cast<uintptr_t>(&nbytes)) < 0)
        ipfw_err(EX_IPFW_OSERR, "getsockopt(IP_FW_GET)");
    // A dump's first record carries the mask of disabled sets in its header.
    uint32_t set_disable = rule_header_read(data.data()).next_rule;

    std::string out;
    char item[32];
    const char* msg = "disable";
    for (int i = 0; i < RESVD_SET; i++)
        if (set_disable & (1u << i)) {
            snprintf(item, sizeof item, "%s %d", msg, i);
            out += item;
            msg = "";
        }
    msg = set_disable ? " enable" : "enable";
    for (int i = 0; i < RESVD_SET; i++)
        if (!(set_disable & (1u << i))) {
            snprintf(item, sizeof item, "%s %d", msg, i);
            out += item;
            msg = "";
        }
    out += "\n";
    fputs(out.c_str(), stdout);
    fflush(stdout);
}

// "set swap X Y"; `av` holds the words after "swap".
void set_swap(const ipfw_ctx& ctx, int ac, char** av) {
    if (ac != 2) ipfw_errx(EX_IPFW_USAGE, "set swap needs 2 set numbers\n");
    uint64_t a = leading_number(av[0]);
    uint64_t b = leading_number(av[1]);
    if (!begins_with_digit(av[0]) || a > RESVD_SET)
        ipfw_errx(EX_IPFW_DATAERR, "invalid set number %s\n", av[0]);
    if (!begins_with_digit(av[1]) || b > RESVD_SET)
        ipfw_errx(EX_IPFW_DATAERR, "invalid set number %s\n", av[1]);
    uint32_t mask = (4u << 24) | (static_cast<uint32_t>(b) << 16) | static_cast<uint32_t>(a);
    (void)do_cmd(ctx, IP_FW_DEL, &mask, sizeof mask);
}

// "set move [rule] X to Y"; `av` holds the words after "move".
void set_move(const ipfw_ctx& ctx, int ac, char** av) {
    uint32_t cmd;
    if (ac && _substrcmp(*av, "rule") == 0) {
        cmd = 2;
        ac--;
        av++;
    } else {
        cmd = 3;
    }
    if (ac != 3 || _substrcmp(av[1], "to") != 0) ipfw_errx(EX_IPFW_USAGE, "syntax: set move [rule] X to Y\n");
    uint64_t x = leading_number(av[0]);
    uint64_t y = leading_number(av[2]);
    // A rule number must fit the kernel's 16 bits, or another rule would move.
    if (!begins_with_digit(av[0]) || (cmd == 3 && x > RESVD_SET) || (cmd == 2 && x >= IPFW_DEFAULT_RULE))
        ipfw_errx(EX_IPFW_DATAERR, "invalid source number %s\n", av[0]);
    if (!begins_with_digit(av[2]) || y > RESVD_SET)
        ipfw_errx(EX_IPFW_DATAERR, "invalid dest. set %s\n", av[2]);
    uint32_t mask = (cmd << 24) | (static_cast<uint32_t>(y) << 16) | static_cast<uint32_t>(x);
    (void)do_cmd(ctx, IP_FW_DEL, &mask, sizeof mask);
}

// "set enable|disable N ... [enable|disable N ...]"; `which` is the first word's (1 enable),
// `av` holds the words after it.
void set_enable(const ipfw_ctx& ctx, int which, int ac, char** av) {
    uint32_t masks[2] = {0, 0};
    while (ac) {
        if (begins_with_digit(*av)) {
            uint64_t i = leading_number(*av);
            if (i > RESVD_SET)
                ipfw_errx(EX_IPFW_DATAERR, "invalid set number %d\n",
                          i > INT32_MAX ? INT32_MAX : static_cast<int>(i));
            masks[which] |= (1u << i);
        } else if (_substrcmp(*av, "disable") == 0) {
            which = 0;
        } else if (_substrcmp(*av, "enable") == 0) {
            which = 1;
        } else {
            ipfw_errx(EX_IPFW_DATAERR, "invalid set command %s\n", *av);
        }
        av++;
        ac--;
    }
    if ((masks[0] & masks[1]) != 0) ipfw_errx(EX_IPFW_DATAERR, "cannot enable and disable the same set\n");
    if (do_cmd(ctx, IP_FW_DEL, masks, sizeof masks) != 0)
        ipfw_warn("set enable/disable: setsockopt(IP_FW_DEL)");
}

}  // namespace

void sets_handler(const ipfw_ctx& ctx, int ac, char** av) {
    ac--;
    av++;
    if (!ac) ipfw_errx(EX_IPFW_USAGE, "set needs command");

    if (_substrcmp(*av, "show") == 0)
        set_show(ctx);
    else if (_substrcmp(*av, "swap") == 0)
        set_swap(ctx, ac - 1, av + 1);
    else if (_substrcmp(*av, "move") == 0)
        set_move(ctx, ac - 1, av + 1);
    else if (_substrcmp(*av, "disable") == 0 || _substrcmp(*av, "enable") == 0)
        set_enable(ctx, _substrcmp(*av, "enable") == 0 ? 1 : 0, ac - 1, av + 1);
    else
        ipfw_errx(EX_IPFW_USAGE, "invalid set command %s\n", *av);
}

// ---------------------------------------------------------------------------------------------
// enable, disable

void sysctl_handler(int ac, char** av, int which) {
    av++;
    ac--;
    // A missing or unknown keyword is a warning and a plain return, not a throw, so ipfw_main
    // still answers 0.
    if (ac == 0) {
        ipfw_warnx("missing keyword to enable/disable\n");
        return;
    }
    const char* name = nullptr;
    if (_substrcmp(*av, "firewall") == 0)
        name = "net.inet.ip.fw.enable";
    else if (_substrcmp(*av, "one_pass") == 0)
        name = "net.inet.ip.fw.one_pass";
    else if (_substrcmp(*av, "debug") == 0)
        name = "net.inet.ip.fw.debug";
    else if (_substrcmp(*av, "verbose") == 0)
        name = "net.inet.ip.fw.verbose";
    else if (_substrcmp(*av, "dyn_keepalive") == 0)
        name = "net.inet.ip.fw.dyn_keepalive";
    else if (_substrcmp(*av, "altq") == 0) {
        // ALTQ is switched through its own kernel call rather than a sysctl, so this branch
        // returns before the shared write below.
        altq_set_enabled(which);
        return;
    } else {
        ipfw_warnx("unrecognize enable/disable keyword: %s\n", *av);
        return;
    }
    // The sysctl takes its new value by address and size, so the switch is copied into a 32-bit
    // variable. The old value is not asked for, hence the two null pointers.
    int32_t value = which;
    (void)ipfw_sysctlbyname(name, nullptr, nullptr, &value, sizeof value);
}

// ---------------------------------------------------------------------------------------------
// table

namespace {

// The value of a table entry: a number, unless the word looks like an address (has a "." or no
// leading digit) and is read as one.
uint32_t table_value(char* w) {
    if (strchr(w, '.') == nullptr && begins_with_digit(w)) return ipfw_strtoul(w, nullptr, 0);
    struct in_addr v;
    if (lookup_host(w, &v) != 0) ipfw_errx(EX_IPFW_NOHOST, "hostname ``%s'' unknown", w);
    // Host order, so that values below 65536 stay apart from addresses.
    return ntohl(v.s_addr);
}

// "table N add addr[/width] [value]" and "table N delete addr[/width]"; `av` holds the words
// after the command word, `ent` the table's number.
void table_change(const ipfw_ctx& ctx, ipfw_table_entry& ent, bool do_add, int ac, char** av) {
    if (!ac) ipfw_errx(EX_IPFW_USAGE, "IP address required");
    char* slash = strchr(*av, '/');
    if (slash != nullptr) {
        *slash++ = '\0';
        int width = atoi(slash);
        if (width < 0 || width > 32) ipfw_errx(EX_IPFW_DATAERR, "bad width ``%s''", slash);
        ent.masklen = static_cast<uint8_t>(width);
    } else {
        ent.masklen = 32;
    }
    struct in_addr a;
    if (lookup_host(*av, &a) != 0) ipfw_errx(EX_IPFW_NOHOST, "hostname ``%s'' unknown", *av);
    memcpy(&ent.addr, &a, sizeof ent.addr);
    ac--;
    av++;
    ent.value = do_add && ac ? table_value(*av) : 0;

    if (do_cmd(ctx, do_add ? IP_FW_TABLE_ADD : IP_FW_TABLE_DEL, &ent, sizeof ent) < 0) {
        // Quietly, an existing entry on add or a missing one on delete is no error.
        if (!(ctx.opt.do_quiet && errno == (do_add ? EEXIST : ESRCH)))
            ipfw_err(EX_IPFW_OSERR, "setsockopt(IP_FW_TABLE_%s)", do_add ? "ADD" : "DEL");
        if (do_add) {
            // Quiet add replaces the entry.
            (void)do_cmd(ctx, IP_FW_TABLE_DEL, &ent, sizeof ent);
            if (do_cmd(ctx, IP_FW_TABLE_ADD, &ent, sizeof ent) < 0)
                ipfw_err(EX_IPFW_OSERR, "setsockopt(IP_FW_TABLE_ADD)");
        }
    }
}

void table_flush(const ipfw_ctx& ctx, uint16_t tbl) {
    if (do_cmd(ctx, IP_FW_TABLE_FLUSH, &tbl, sizeof tbl) < 0)
        ipfw_err(EX_IPFW_OSERR, "setsockopt(IP_FW_TABLE_FLUSH)");
}

// One entry of a table list as "addr/width value": a value above 65535 is an address.
std::string table_entry_line(const uint8_t* e) {
    struct in_addr addr;
    addr.s_addr = rec_get<uint32_t>(e, offsetof(ipfw_table_entry, addr));
    uint32_t tval = rec_get<uint32_t>(e, offsetof(ipfw_table_entry, value));
    unsigned masklen = rec_get<uint8_t>(e, offsetof(ipfw_table_entry, masklen));
    char abuf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, abuf, sizeof abuf);
    char line[128];
    if (tval > 0xffff) {
        struct in_addr v;
        v.s_addr = htonl(tval);
        char vbuf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &v, vbuf, sizeof vbuf);
        snprintf(line, sizeof line, "%s/%u %s\n", abuf, masklen, vbuf);
    } else {
        snprintf(line, sizeof line, "%s/%u %u\n", abuf, masklen, tval);
    }
    return line;
}

// "table N list": every entry, in the kernel's order, on standard output.
void table_list(const ipfw_ctx& ctx, uint16_t tbl) {
    uint32_t a = tbl;
    socklen_t l = sizeof a;
    if (do_cmd(ctx, IP_FW_TABLE_GETSIZE, &a, reinterpret_cast<uintptr_t>(&l)) < 0)
        ipfw_err(EX_IPFW_OSERR, "getsockopt(IP_FW_TABLE_GETSIZE)");
    // The entry count comes from the kernel; a count that cannot be held is no table.
    if (a > (0x7fffffffu - sizeof(ipfw_table)) / sizeof(ipfw_table_entry)) {
        errno = ENOMEM;
        ipfw_err(EX_IPFW_OSERR, "malloc");
    }
    l = static_cast<socklen_t>(sizeof(ipfw_table) + a * sizeof(ipfw_table_entry));
    std::vector<uint8_t> buf;
    try {
        buf.assign(l, 0);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        ipfw_err(EX_IPFW_OSERR, "malloc");
    }
    rec_put<uint16_t>(buf.data(), offsetof(ipfw_table, tbl), tbl);
    socklen_t room = l;
    if (do_cmd(ctx, IP_FW_TABLE_LIST, buf.data(), reinterpret_cast<uintptr_t>(&l)) < 0)
        ipfw_err(EX_IPFW_OSERR, "getsockopt(IP_FW_TABLE_LIST)");
    uint32_t cnt = rec_get<uint32_t>(buf.data(), offsetof(ipfw_table, cnt));
    uint32_t fits = static_cast<uint32_t>((room - sizeof(ipfw_table)) / sizeof(ipfw_table_entry));
    if (cnt > fits) cnt = fits;
    std::string out;
    for (uint32_t i = 0; i < cnt; i++)
        out += table_entry_line(buf.data() + sizeof(ipfw_table) + i * sizeof(ipfw_table_entry));
    fputs(out.c_str(), stdout);
    fflush(stdout);
}

}  // namespace

void table_handler(const ipfw_ctx& ctx, int ac, char** av) {
    ipfw_table_entry ent{};

    ac--;
    av++;
    if (ac && begins_with_digit(*av)) {
        ent.tbl = static_cast<uint16_t>(atoi(*av));
        ac--;
        av++;
    } else {
        ipfw_errx(EX_IPFW_USAGE, "table number required");
    }
    if (ac < 1) ipfw_errx(EX_IPFW_USAGE, "table needs command");

    if (_substrcmp(*av, "add") == 0 || _substrcmp(*av, "delete") == 0)
        table_change(ctx, ent, **av == 'a', ac - 1, av + 1);
    else if (_substrcmp(*av, "flush") == 0)
        table_flush(ctx, ent.tbl);
    else if (_substrcmp(*av, "list") == 0)
        table_list(ctx, ent.tbl);
    else
        ipfw_errx(EX_IPFW_USAGE, "invalid table command %s", *av);
}

}  // namespace trelk
