// Internals of the firewall command interpreter, shared by its sections: the front end
// (frontend.cpp), the listing (list.cpp), pipe and queue configuration (pipe.cpp), the
// maintenance commands (maint.cpp), the rule compiler (compile.cpp, compile_options.cpp,
// rule_builder.cpp) and its operand parsers (operands.cpp); and by the helpers those sections
// stand on.
//
// Calls run one way: the front end calls the sections, the sections call the helpers, and a
// helper calls only other helpers. No helper or section calls back into the front end.
//
// What one call knows (its mode, its set, the options its line gave) is an ipfw_ctx that the
// entry point makes for that call and hands down; nothing of a call is left in a global for the
// next one. What does outlive a call is named where it lives: the option flags, which are
// settings of the process (frontend.cpp), and caches of kernel and system
// databases (altq.cpp, list.cpp, operands.cpp). Those make the interpreter not reentrant: the
// callers of ipfw_exec/ipfw_counter serialise all calls (the daemon holds LockUTable around
// each one).
//
// Errors: a fatal complaint is an ipfw_fatal exception, thrown where the complaint arises by
// ipfw_err/ipfw_errx and caught only by the interpreter's entry points (ipfw_exec,
// ipfw_counter), which write "<program>: <message>" to standard error, log the message as an
// ERR entry and return the status. A handler therefore never cleans up by hand after a
// complaint: everything it owns must be held by RAII. Warnings (ipfw_warn/ipfw_warnx) write the
// same form and return.
//
// Who owns what:
//   front end
//   frontend.cpp     ipfw_exec, ipfw_counter, ipfw_exec_counter, the ranged readouts,
//                    ipfw_main (word copy, option scanner, mode, dispatcher), free_args, the
//                    process's option flags, ipfw_reset_flags
//   sections
//   list.cpp         list, range_counters, pipe_readout
//   pipe.cpp         config_pipe
//   maint.cpp        delete_handler, zero, flush, sets_handler, table_handler, sysctl_handler
//   compile.cpp      add: header, action, rule body (the compiler engineer); compile_int.h
//                    the stages' shared state, compile_options.cpp the options, rule_builder.h
//                    the record under construction and its assembly
//   operands.cpp     the compiler's operand parsers (the compiler engineer)
//   helpers
//   diag.cpp         the complaints: ipfw_err, ipfw_errx, ipfw_exit, ipfw_warn, ipfw_warnx,
//                    ipfw_write_complaint, ipfw_progname
//   words.cpp        the keyword matchers, ipfw_strtoul
//   kernel_call.cpp  do_cmd, ipfw_sysctlbyname
//   addresses.cpp    lookup_host, lookup_host6, n2mask
//   altq.cpp         altq_set_enabled, altq_fetch, altq_name_to_qid, fill_altq_qid, altq_forget
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace trelk {

// ---------------------------------------------------------------------------------------------
// Helpers: the complaints (diag.cpp).

// Exit statuses of the platform's sysexits set that the interpreter uses.
inline constexpr int EX_IPFW_USAGE = 64;
inline constexpr int EX_IPFW_DATAERR = 65;
inline constexpr int EX_IPFW_NOHOST = 68;
inline constexpr int EX_IPFW_UNAVAILABLE = 69;
inline constexpr int EX_IPFW_OSERR = 71;

// A fatal complaint. `message` is the complete text after "<program>: " (err-style complaints
// already carry ": <strerror>"); it may end in "\n" where the documented message does, and the
// line written to standard error then ends in two newlines, as errx(3) would write it.
// An empty message with `silent` set ends the command with `status` and writes nothing more
// (delete and zero end that way after their warnings).
struct ipfw_fatal {
    int status;
    std::string message;
    bool silent = false;
};

// errx(3)/err(3): throw an ipfw_fatal; err appends ": " and strerror(errno) taken at the call.
[[noreturn]] void ipfw_errx(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void ipfw_err(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Ends the command with `status` without a message of its own.
[[noreturn]] void ipfw_exit(int status);
// warnx(3)/warn(3): "<program>: <message>[: <strerror>]\n" on standard error; returns.
void ipfw_warnx(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ipfw_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The name complaints are prefixed with (the running program's short name, as err(3) uses).
const char* ipfw_progname();
// "<program>: <text>\n" on standard error in one write, standard output flushed first: the
// line of every warning, and of the complaint an entry point catches.
void ipfw_write_complaint(const std::string& text);

// ---------------------------------------------------------------------------------------------
// Helpers: reading words (words.cpp).

// Keyword tables: a table ends at the first row whose s is null; order matters (first match
// wins, match_value answers the first row with the value).
struct _s_x {
    const char* s;
    int x;
};

// Exact, case-sensitive match of the whole word; -1 when none (or the word is empty).
int match_token(const _s_x* table, const char* string);
// The keyword of the first row whose token is `value`; null when none.
const char* match_value(const _s_x* p, int value);
// 0 when str1 (the user's word) is a prefix of str2 (the keyword), warning when it is shorter;
// 1 otherwise. An empty word matches every keyword.
int _substrcmp(const char* str1, const char* str2);
// 0 when str1 begins with str2 (the shortest accepted form), warning unless str1 is exactly
// str3 (the full keyword); 1 otherwise.
int _substrcmp2(const char* str1, const char* str2, const char* str3);

// An unsigned number as strtoul reads it on the 32-bit platform: base prefix by strtoul's
// rules, saturating at 2^32-1 (a minus sign negates in 32 bits), *end (when given) behind the
// characters used.
uint32_t ipfw_strtoul(const char* s, char** end, int base);

// The interpreter's keyword tokens, in the order the grammar documents them; the values are
// part of the contract (TOK_PIPE 7, TOK_PLR 64, TOK_FLOWID 93, ...).
enum tokens {
    TOK_NULL = 0,

    TOK_OR,
    TOK_NOT,
    TOK_STARTBRACE,
    TOK_ENDBRACE,

    TOK_ACCEPT,
    TOK_COUNT,
    TOK_PIPE,   // 7
    TOK_QUEUE,  // 8
    TOK_DIVERT,
    TOK_TEE,
    TOK_NETGRAPH,
    TOK_NGTEE,
    TOK_FORWARD,
    TOK_SKIPTO,
    TOK_DENY,
    TOK_REJECT,
    TOK_RESET,
    TOK_UNREACH,
    TOK_CHECKSTATE,
    TOK_NAT,

    TOK_ALTQ,
    TOK_LOG,
    TOK_TAG,
    TOK_UNTAG,

    TOK_TAGGED,
    TOK_UID,
    TOK_GID,
    TOK_JAIL,
    TOK_IN,
    TOK_LIMIT,
    TOK_KEEPSTATE,
    TOK_LAYER2,
    TOK_OUT,
    TOK_DIVERTED,
    TOK_DIVERTEDLOOPBACK,
    TOK_DIVERTEDOUTPUT,
    TOK_XMIT,
    TOK_RECV,
    TOK_VIA,
    TOK_FRAG,
    TOK_IPOPTS,
    TOK_IPLEN,
    TOK_IPID,
    TOK_IPPRECEDENCE,
    TOK_IPTOS,
    TOK_IPTTL,
    TOK_IPVER,
    TOK_ESTAB,
    TOK_SETUP,
    TOK_TCPDATALEN,
    TOK_TCPFLAGS,
    TOK_TCPOPTS,
    TOK_TCPSEQ,
    TOK_TCPACK,
    TOK_TCPWIN,
    TOK_ICMPTYPES,
    TOK_MAC,
    TOK_MACTYPE,
    TOK_VERREVPATH,
    TOK_VERSRCREACH,
    TOK_ANTISPOOF,
    TOK_IPSEC,
    TOK_COMMENT,

    TOK_PLR,       // 64
    TOK_NOERROR,   // 65
    TOK_BUCKETS,   // 66
    TOK_DSTIP,     // 67
    TOK_SRCIP,     // 68
    TOK_DSTPORT,   // 69
    TOK_SRCPORT,   // 70
    TOK_ALL,       // 71
    TOK_MASK,      // 72
    TOK_BW,        // 73
    TOK_DELAY,     // 74
    TOK_RED,       // 75
    TOK_GRED,      // 76
    TOK_DROPTAIL,  // 77
    TOK_PROTO,     // 78
    TOK_WEIGHT,    // 79

    // The kernel NAT configuration keywords keep their places in the numbering although this
    // interpreter has no "nat" configuration command.
    TOK_IP,
    TOK_IF,
    TOK_ALOG,
    TOK_DENY_INC,
    TOK_SAME_PORTS,
    TOK_UNREG_ONLY,
    TOK_RESET_ADDR,
    TOK_ALIAS_REV,
    TOK_PROXY_ONLY,
    TOK_REDIR_ADDR,
    TOK_REDIR_PORT,
    TOK_REDIR_PROTO,

    TOK_IPV6,        // 92
    TOK_FLOWID,      // 93
    TOK_ICMP6TYPES,  // 94
    TOK_EXT6HDR,     // 95
    TOK_DSTIP6,      // 96
    TOK_SRCIP6,      // 97

    TOK_IPV4,      // 98
    TOK_UNREACH6,  // 99
    TOK_RESET6,    // 100
};

// ---------------------------------------------------------------------------------------------
// What one call knows.

// The option flags a line can give. The other option letters only shape listings that this
// interpreter does not print, so they set nothing. Unlike the rest of a call's context these
// outlive the call: a flag once given holds for every later line (frontend.cpp says why).
struct ipfw_options {
    int do_force = 0;   // -f, or standard input not a terminal
    int do_quiet = 0;   // -q
    int test_only = 0;  // -n: do_cmd touches no kernel
};

// The state of one call: made by the entry point for its line (zero mode and set, the option
// flags the process holds), filled in by the dispatcher from the line, read by the handlers.
struct ipfw_ctx {
    int do_pipe = 0;  // 0 rules, 1 "pipe", 2 "queue"
    int use_set = 0;  // 0, or the set prefix's number plus 1
    ipfw_options opt;
};

// What a listing is asked to read back. The entry point that runs a counter readout makes one
// for its line and hands it through the dispatcher to list(), which answers in `stored`; a line
// run through ipfw_exec carries none (null), and its listing stores nothing. The rule numbers
// themselves travel in the line's words, as for every command.
struct counter_request {
    uint64_t* data = nullptr;  // the byte counter goes here (overwritten, never added to)
    bool ranged = false;       // ask the kernel only for the named rules (our channel's
                               // IP_FW_GET_RANGE); the readout is the same as from the whole dump
    bool stored = false;       // answer: the listing stored into *data
};

// ---------------------------------------------------------------------------------------------
// Helpers: the kernel channel (kernel_call.cpp).

// The one road to the kernel. For the options that read kernel state (IP_FW_GET,
// IP_DUMMYNET_GET, IP_FW_ADD, IP_FW_TABLE_LIST, IP_FW_TABLE_GETSIZE and the NAT reads)
// `optlen` carries the address of an in/out socklen_t; for the others it is the buffer length.
// Returns 0, or -1 with errno. With the call's test_only set it returns 0, sends nothing and
// writes nothing into optval; a read's length comes back 0 (no bytes), so no reader loops on it.
// The platform's kernel channel is always at hand, so the raw socket's "socket" complaint
// cannot arise here.
int do_cmd(const ipfw_ctx& ctx, int optname, void* optval, uintptr_t optlen);

// sysctlbyname(3) through the platform's kernel channel (0, or -1 with errno).
int ipfw_sysctlbyname(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen);

// ---------------------------------------------------------------------------------------------
// Helpers: host names and masks (addresses.cpp).

// 0 with the IPv4 address at *ipaddr when `host` is a numeric address (inet_aton) or a name
// that resolves (first address); -1 otherwise.
int lookup_host(char* host, struct in_addr* ipaddr);
// 0 with the IPv6 address stored, -1 when `host` is neither numeric nor a name that resolves.
int lookup_host6(const char* host, struct in6_addr* ip6addr);

// First n bits of the 16-byte mask set, most significant bit of byte 0 first (n 0..128).
void n2mask(struct in6_addr* mask, int n);

// ---------------------------------------------------------------------------------------------
// Helpers: ALTQ (altq.cpp).

void altq_set_enabled(int enabled);
void altq_fetch();
uint32_t altq_name_to_qid(const char* name);
void fill_altq_qid(uint32_t* qid, const char* av);
// Drops the cached queue list (ipfw_reset_flags calls it).
void altq_forget();

// ---------------------------------------------------------------------------------------------
// Handlers; each gets the words starting at its command word, and the call's context where it
// reads it.
// compile.cpp
void add(const ipfw_ctx& ctx, int ac, char** av);
// pipe.cpp
void config_pipe(const ipfw_ctx& ctx, int ac, char** av);
// list.cpp
void list(const ipfw_ctx& ctx, int ac, char** av, int show_counters, counter_request* req);
// maint.cpp
void delete_handler(const ipfw_ctx& ctx, int ac, char** av);  // "delete" (a C++ keyword)
void zero(const ipfw_ctx& ctx, int ac, char** av, int optname);
// Asks first unless ctx.opt.do_force or ctx.opt.do_quiet.
void flush(const ipfw_ctx& ctx);
void sets_handler(const ipfw_ctx& ctx, int ac, char** av);
void table_handler(const ipfw_ctx& ctx, int ac, char** av);
void sysctl_handler(int ac, char** av, int which);

// The ranged readouts behind ipfw_read_counters and ipfw_take_counters (list.cpp): the rules
// numbered lo..hi (0 <= lo <= hi <= 65535) with their counters; take zeroes them in the same
// kernel operation, remove (with take) deletes them in it. Complaints propagate as ipfw_fatal.
struct ipfw_rule_count;
struct ipfw_pipe_info;
// The shaper's dump read as pipes and flow sets (ipfw_read_pipes).
// With lo <= hi, the pipes and flow sets numbered lo..hi only (IP_DUMMYNET_GET_CONFIG_RANGE).
void pipe_readout(const ipfw_ctx& ctx, std::vector<ipfw_pipe_info>* out, uint32_t lo = 1, uint32_t hi = 0);
void range_counters(const ipfw_ctx& ctx, uint32_t lo, uint32_t hi, bool take, bool remove,
                    std::vector<ipfw_rule_count>* out);

// ---------------------------------------------------------------------------------------------
// Front end.

// The dispatcher: `oldac` words after the line's first word, the call's context (its mode, set
// and options are set here from the line) and the counter request of a listing (or null).
// Returns 0 when the command ran, 1 when there was nothing to run or an option was refused;
// fatal complaints propagate as ipfw_fatal.
int ipfw_main(ipfw_ctx& ctx, int oldac, char** oldav, counter_request* req);
// Frees words 0..ac-1 (allocated with new char[]) and the array (new char*[]).
void free_args(int ac, char** av);

// Forgets the option flags that earlier lines gave and the ALTQ queue list. Nothing in the
// interpreter calls it; tests and tools that need a fresh interpreter within one process do.
void ipfw_reset_flags();

}  // namespace trelk
