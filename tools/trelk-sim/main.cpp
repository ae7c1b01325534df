// trelk-sim: serve a simulated FreeBSD 7 host over a Unix socket, and look into one that is
// served (by this tool or by a daemon running on "sim:PATH"): its state, its rules and pipes as
// ipfw(8) text, packets through its rules, refusals on chosen calls, ALTQ queues, neighbour
// entries and interface routes.
//
// Exit status: 0 done, 1 refused or unreachable (message on standard error), 2 bad usage.
#include "core/version.h"
#include "platform/rule_text.h"
#include "platform/sim/sim.h"
#include "platform/sim/host.h"
#include "platform/sim/wire.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace trelk {

namespace {

// Returns the exit status as well as printing, so a caller can end with "return fail(...)". Status
// 1 is for a host that refused or could not be reached.
int fail(const std::string& msg) {
    std::cerr << "trelk-sim: " << msg << "\n";
    return 1;
}

// The counterpart of fail for mistakes in the command line itself, which end with status 2.
int usage(const std::string& msg) {
    std::cerr << "trelk-sim: " << msg << "\n";
    return 2;
}

// Base 0 lets the user write decimal, 0x hex or octal with a leading 0, so "0x10" is 16 and "010"
// is 8. A leading sign is refused up front because strtoul would accept "-1" and wrap it to a huge
// value. On failure *out is left as it was.
bool parse_uint(const std::string& s, unsigned long max, unsigned long* out) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    // strtoul reports overflow only through errno and does not clear it on success, so an old
    // error would make a good number look bad.
    errno = 0;
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    // A character left at end means trailing text, as in "12x" or in "08", where octal reading
    // stops at the 8.
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

// Tries a number up to 255 first, then the built-in names, then the system's protocol database.
// Names in the table are matched in lower case only.
bool parse_proto(const std::string& s, int* out) {
    unsigned long v;
    if (parse_uint(s, 255, &v)) {
        *out = static_cast<int>(v);
        return true;
    }
    // These names resolve without the system's protocol database, so they work on a machine that
    // has none.
    static const std::pair<const char*, int> known[] = {
        {"ip", 0},   {"icmp", 1}, {"igmp", 2}, {"tcp", 6},        {"udp", 17},   {"ipv6", 41},
        {"gre", 47}, {"esp", 50}, {"ah", 51},  {"ipv6-icmp", 58}, {"icmp6", 58}, {"sctp", 132},
    };
    for (const auto& [name, num] : known)
        if (s == name) {
            *out = num;
            return true;
        }
    if (const protoent* p = getprotobyname(s.c_str())) {
        *out = p->p_proto;
        return true;
    }
    return false;
}

// Takes either the whole flag byte as a number or names joined by commas: "syn,ack" gives 0x02 |
// 0x10 = 0x12. *out is written only when every item is known.
bool parse_tcpflags(const std::string& list, uint8_t* out) {
    unsigned long v;
    if (parse_uint(list, 255, &v)) {
        *out = static_cast<uint8_t>(v);
        return true;
    }
    static const std::pair<const char*, uint8_t> names[] = {
        {"fin", 0x01}, {"syn", 0x02}, {"rst", 0x04}, {"psh", 0x08}, {"ack", 0x10}, {"urg", 0x20},
    };
    uint8_t f = 0;
    std::stringstream ss(list);
    std::string item;
    // A repeated name changes nothing, as its bit is already set. An empty item between two commas
    // matches no name and refuses the list.
    while (std::getline(ss, item, ',')) {
        bool found = false;
        for (const auto& [n, bit] : names)
            if (item == n) {
                f |= bit;
                found = true;
            }
        if (!found) return false;
    }
    *out = f;
    return true;
}

// A null result means the complaint is already printed and *rc holds the exit status: 2 for a
// missing path, 1 for a failed connection. On success *rc is not touched.
std::shared_ptr<SimClient> connect_or_complain(const std::string& path, int* rc) {
    if (path.empty()) {
        *rc = usage("--socket PATH is required");
        return nullptr;
    }
    std::string err;
    auto c = SimClient::connect(path, &err);
    if (!c) *rc = fail(err);
    return c;
}

// Runs until one of four signals arrives and then returns 0, whichever it was. The order matters:
// umask before the socket is created, signals blocked before the server starts, and the server
// released only after the wait.
int serve(const std::string& path, const std::string& group) {
    // The socket is made the owner's alone (or its group's) whatever umask was inherited.
    umask(077);
    // Block the ending signals before any thread starts, then wait for one of them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    // Threads inherit the mask of the thread that creates them, so none started by the server can
    // receive these signals. Unblocked, a signal's default action would end the process before the
    // socket file is removed. One that arrives during startup stays pending until sigwait takes
    // it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::string err;
    auto server = SimServer::start(std::make_shared<SimHost>(), path, &err, group);
    if (!server) return fail(err);
    int sig = 0;
    sigwait(&set, &sig);
    server.reset();  // removes the socket file
    return 0;
}

}  // namespace

}  // namespace trelk

using namespace trelk;

// Options are bound to local variables, filled in by the parse, and then one branch per command
// checks its values and returns the exit status. serve is handled first because it needs no
// connection; the other commands share the one opened after it.
int main(int argc, char** argv) {
    CLI::App app{"Serve or inspect a simulated FreeBSD 7 host"};
    app.require_subcommand(1);
    std::string path;
    std::string group;
    app.add_option("--socket", path, "Unix socket of the simulated host");
    // Subcommands copy this setting from their parent when they are created, so it has to be set
    // before the first add_subcommand.
    app.fallthrough();  // "--socket PATH" may also follow the command words
    app.set_version_flag("-V,--version", std::string("trelk-sim ") + TRELK_VERSION,
                         "print the version and exit");

    auto* serve_cmd = app.add_subcommand("serve", "serve a simulated host until signalled");
    // Writes to the same variable as the top-level option, so the path reaches serve from either
    // position.
    serve_cmd->add_option("--socket", path, "Unix socket to serve at");
    serve_cmd->add_option("--group", group, "group that may use the socket besides its owner (mode 0660)");

    auto* state_cmd = app.add_subcommand("state", "print the host's state as JSON");
    auto* show_cmd = app.add_subcommand(
        "show", "print the host's rules (with their counters), pipes and queues as ipfw(8) text");

    auto* fault_cmd = app.add_subcommand("fault", "refuse chosen kernel calls");
    fault_cmd->require_subcommand(1);
    auto* refuse_cmd = fault_cmd->add_subcommand("refuse", "the next COUNT calls fail with EINVAL");
    std::string fault_name;
    // Signed, so that a negative COUNT gets through the parse and is refused with this tool's own
    // message.
    int fault_count = 1;
    refuse_cmd->add_option("OPTNAME", fault_name, "option name, e.g. IP_FW_ADD")->required();
    refuse_cmd->add_option("COUNT", fault_count, "how many calls (default 1)");
    auto* clear_cmd = fault_cmd->add_subcommand("clear", "refuse nothing any more");

    auto* altq_cmd = app.add_subcommand("altq", "ALTQ queues");
    altq_cmd->require_subcommand(1);
    auto* altq_add_cmd = altq_cmd->add_subcommand("add", "add a queue");
    std::string altq_name, altq_qid;
    altq_add_cmd->add_option("NAME", altq_name)->required();
    altq_add_cmd->add_option("QID", altq_qid)->required();

    auto* inject_cmd = app.add_subcommand("inject", "pass packets through the rules");
    SimPacket pkt;
    // Numeric options are kept as text until after the parse. An empty string then means the
    // option was not given, and range mistakes can name the option.
    std::string proto = "udp", tcpflags, sport, dport, bytes, count, ttl, icmptype;
    inject_cmd->add_option("--src", pkt.src)->required();
    inject_cmd->add_option("--dst", pkt.dst)->required();
    inject_cmd->add_option("--proto", proto);
    inject_cmd->add_option("--sport", sport);
    inject_cmd->add_option("--dport", dport);
    inject_cmd->add_option("--bytes", bytes);
    inject_cmd->add_option("--count", count);
    inject_cmd->add_flag("--out", pkt.out);
    inject_cmd->add_option("--recv", pkt.recv);
    inject_cmd->add_option("--xmit", pkt.xmit);
    inject_cmd->add_option("--tcpflags", tcpflags);
    inject_cmd->add_option("--ttl", ttl);
    inject_cmd->add_option("--icmptype", icmptype);

    auto* arp_cmd = app.add_subcommand("arp", "neighbour entries");
    arp_cmd->require_subcommand(1);
    auto* arp_add_cmd = arp_cmd->add_subcommand("add", "plant an entry");
    SimNeighbour nb;
    // The defaults are text too, so they pass through the same checks as values the user types.
    std::string ifindex = "1", iftype = "6";
    arp_add_cmd->add_option("IP", nb.ip)->required();
    arp_add_cmd->add_option("MAC", nb.mac, "MAC address, or \"incomplete\"")->required();
    arp_add_cmd->add_option("--ifindex", ifindex);
    arp_add_cmd->add_option("--iftype", iftype);
    arp_add_cmd->add_flag("--static", nb.is_static);
    arp_add_cmd->add_flag("--published", nb.published);
    auto* arp_del_cmd = arp_cmd->add_subcommand("del", "remove the entries of an address");
    std::string del_ip;
    arp_del_cmd->add_option("IP", del_ip)->required();
    auto* arp_list_cmd = arp_cmd->add_subcommand("list", "list the entries");

    auto* route_cmd = app.add_subcommand("route", "interface routes");
    route_cmd->require_subcommand(1);
    auto* route_add_cmd = route_cmd->add_subcommand("add", "add an interface route");
    std::string route_prefix, route_if;
    route_add_cmd->add_option("PREFIX", route_prefix, "A.B.C.D/LEN")->required();
    route_add_cmd->add_option("IFINDEX", route_if)->required();

    auto* rule_cmd = app.add_subcommand("rule", "rule records");
    rule_cmd->require_subcommand(1);
    auto* rule_add_cmd = rule_cmd->add_subcommand("add", "hand one rule record (hex) to IP_FW_ADD");
    std::string rule_hex;
    rule_add_cmd->add_option("HEX", rule_hex, "the whole record, header first")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; its own return code is dropped in favour of the usage
        // status 2.
        app.exit(e);
        return 2;
    }

    if (*serve_cmd) {
        if (path.empty()) return usage("serve needs --socket PATH");
        return serve(path, group);
    }

    int rc = 0;
    auto c = connect_or_complain(path, &rc);
    if (!c) return rc;
    std::string err;

    if (*state_cmd) {
        std::string s;
        if (c->state(&s, &err) != 0) return fail(err);
        std::cout << s << "\n";
        return 0;
    }
    if (*show_cmd) {
        std::string text;
        // The listings report failure through errno, not err. Nothing is printed until both have
        // succeeded, so a refused pipe listing leaves no partial output.
        if (listing_rules(*c, &text) != 0) return fail(std::string("IP_FW_GET: ") + std::strerror(errno));
        if (listing_pipes(*c, &text) != 0)
            return fail(std::string("IP_DUMMYNET_GET: ") + std::strerror(errno));
        std::cout << text;
        return 0;
    }
    if (*refuse_cmd) {
        if (fault_count < 0) return usage("COUNT must not be negative");
        return c->fault_refuse(fault_name, fault_count, &err) == 0 ? 0 : fail(err);
    }
    if (*clear_cmd) return c->fault_clear(&err) == 0 ? 0 : fail(err);
    if (*altq_add_cmd) {
        unsigned long qid;
        // The limit is the largest 32-bit value, so the cast below loses nothing.
        if (!parse_uint(altq_qid, 0xffffffffUL, &qid)) return usage("bad queue id " + altq_qid);
        return c->altq_add(altq_name, static_cast<uint32_t>(qid), &err) == 0 ? 0 : fail(err);
    }
    if (*inject_cmd) {
        unsigned long v;
        if (!parse_proto(proto, &pkt.proto)) return usage("unknown protocol " + proto);
        // Each row refers to an option's text and gives its largest value and its name for the
        // complaint. The order of the rows must match vals and the assignments after the loop,
        // which go by index.
        struct {
            const std::string& text;
            unsigned long max;
            const char* what;
        } nums[] = {
            {sport, 65535, "--sport"},        {dport, 65535, "--dport"}, {bytes, 0xffffffffUL, "--bytes"},
            {count, 1000000000UL, "--count"}, {ttl, 255, "--ttl"},       {icmptype, 255, "--icmptype"}};
        // Defaults in row order: ports 0, 100 bytes, one packet, ttl 64 and ICMP type 8. With only
        // "--sport 53" given, vals[0] becomes 53 and the rest stay.
        unsigned long vals[6] = {0, 0, 100, 1, 64, 8};
        for (int i = 0; i < 6; ++i) {
            if (nums[i].text.empty()) continue;
            if (!parse_uint(nums[i].text, nums[i].max, &v))
                return usage(std::string("bad value for ") + nums[i].what + ": " + nums[i].text);
            vals[i] = v;
        }
        // parse_uint checks only the upper limit, so a count of zero has to be refused separately.
        if (vals[3] == 0) return usage("--count must be at least 1");
        // The narrowing casts keep every value whole because the loop has held each one to its
        // row's limit.
        pkt.sport = static_cast<uint16_t>(vals[0]);
        pkt.dport = static_cast<uint16_t>(vals[1]);
        pkt.bytes = static_cast<uint32_t>(vals[2]);
        pkt.count = static_cast<uint32_t>(vals[3]);
        pkt.ttl = static_cast<int>(vals[4]);
        pkt.icmptype = static_cast<int>(vals[5]);
        // Without the option, the packet keeps the flags it was constructed with.
        if (!tcpflags.empty() && !parse_tcpflags(tcpflags, &pkt.tcpflags))
            return usage("bad --tcpflags " + tcpflags + " (fin,syn,rst,psh,ack,urg)");
        std::string verdict;
        if (c->inject(pkt, &verdict, &err) != 0) return fail(err);
        std::cout << verdict << "\n";
        return 0;
    }
    if (*arp_add_cmd) {
        unsigned long v;
        // Indexes run from 1 to 65535. The zero test comes second because v is set only when the
        // parse succeeds.
        if (!parse_uint(ifindex, 65535, &v) || v == 0) return usage("bad --ifindex " + ifindex);
        nb.ifindex = static_cast<int>(v);
        if (!parse_uint(iftype, 255, &v)) return usage("bad --iftype " + iftype);
        nb.iftype = static_cast<int>(v);
        return c->arp_add(nb, &err) == 0 ? 0 : fail(err);
    }
    if (*arp_del_cmd) return c->arp_del(del_ip, &err) == 0 ? 0 : fail(err);
    if (*arp_list_cmd) {
        std::vector<SimNeighbour> l;
        if (c->arp_list(&l, &err) != 0) return fail(err);
        for (const auto& n : l) {
            std::cout << n.ip << " " << (n.mac.empty() ? "incomplete" : n.mac) << " ifindex " << n.ifindex
                      << " iftype " << n.iftype << (n.is_static ? " static" : "")
                      << (n.published ? " published" : "") << "\n";
        }
        return 0;
    }
    if (*route_add_cmd) {
        auto slash = route_prefix.find('/');
        unsigned long len, idx;
        if (slash == std::string::npos || !parse_uint(route_prefix.substr(slash + 1), 32, &len))
            return usage("route needs PREFIX/LEN: " + route_prefix);
        if (!parse_uint(route_if, 65535, &idx) || idx == 0) return usage("bad interface index " + route_if);
        return c->route_add(route_prefix.substr(0, slash), static_cast<int>(len), static_cast<int>(idx),
                            &err) == 0
                   ? 0
                   : fail(err);
    }
    if (*rule_add_cmd) {
        std::vector<uint8_t> rec;
        if (rule_hex.size() % 2 != 0) return usage("HEX needs an even number of digits");
        // Each pair of digits makes one byte: "1f" is read as "0x1f" and gives 31. The casts to
        // unsigned char are needed because isxdigit is undefined for negative values.
        for (size_t i = 0; i < rule_hex.size(); i += 2) {
            unsigned long b;
            if (!std::isxdigit(static_cast<unsigned char>(rule_hex[i])) ||
                !std::isxdigit(static_cast<unsigned char>(rule_hex[i + 1])) ||
                !parse_uint("0x" + rule_hex.substr(i, 2), 255, &b))
                return usage("bad hex digits in the record");
            rec.push_back(static_cast<uint8_t>(b));
        }
        socklen_t len = static_cast<socklen_t>(rec.size());
        // The record is handed over through get, whose buffer the call can write to, so rec may
        // differ afterwards from what the user typed.
        if (c->get(IP_FW_ADD, rec.data(), &len) != 0)
            return fail(std::string("IP_FW_ADD: ") + std::strerror(errno));
        // Prints bytes 12 and 13 as they stand after the call, low byte first: e8 03 gives 1000.
        // The shift binds tighter than the or. A record under 14 bytes has no such pair and prints
        // 0.
        std::cout << (rec.size() >= 14 ? rec[12] | rec[13] << 8 : 0) << "\n";
        return 0;
    }
    // The parser already insists on a command and each one returns above, so this only gives main
    // a status on the remaining path.
    return usage("nothing to do");
}
