#include "tests/fuzz/fuzz_support.h"

#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/log.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"

using namespace trelk;

namespace {

bool g_resolver_fatal = false;
unsigned long g_resolver_calls = 0;

hostent* refuse_lookup(const char* name) {
    ++g_resolver_calls;
    if (g_resolver_fatal) {
        fprintf(stderr, "fuzz: the resolver was asked for \"%s\"\n", name ? name : "(null)");
        abort();
    }
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

}  // namespace

// These definitions take the place of the C library's (and of the sanitizers' interceptors,
// which are weak), so no input can make a fuzz target send a DNS query, whatever the
// machine's resolver configuration. Nothing else in the linked code resolves names.
extern "C" hostent* gethostbyname(const char* name) { return refuse_lookup(name); }
extern "C" hostent* gethostbyname2(const char* name, int) { return refuse_lookup(name); }
extern "C" int getaddrinfo(const char* node, const char*, const addrinfo*, addrinfo** res) {
    refuse_lookup(node);
    if (res) *res = nullptr;
    return EAI_NONAME;
}

namespace {

std::string g_line;

// What libstdc++'s exceptions say (their what()), as the interpreter logs it after its name,
// and not a word of the line quoted back.
bool std_exception_text(const char* msg) {
    static const char* const kTexts[] = {"basic_string",        "_M_range_check",     "map::at", "vector::",
                                         "bad_optional_access", "bad_variant_access", "std::"};
    for (const char* t : kTexts)
        if (strstr(msg, t) != nullptr && g_line.find(t) == std::string::npos) return true;
    // std::stoi and its kin throw with the function's name alone.
    const char* colon = strrchr(msg, ':');
    if (colon == nullptr || colon[1] != ' ') return false;
    std::string tail(colon + 2);
    return tail.size() <= 5 && tail.rfind("sto", 0) == 0 && g_line.find(tail) == std::string::npos;
}

void watch_sink(int type, const char* msg) {
    if (type == LOG_TYPE_ERR && std_exception_text(msg)) {
        fprintf(stderr, "fuzz: a standard-library exception escaped a handler: %s\n", msg);
        abort();
    }
}

}  // namespace

void fuzz_watch_std_exceptions() { log_set_sink(watch_sink); }

void fuzz_watch_line(const std::string& line) { g_line = line; }

void fuzz_resolver_fatal(bool fatal) { g_resolver_fatal = fatal; }
unsigned long fuzz_resolver_calls() { return g_resolver_calls; }

void fuzz_quiet_log() {
    log_set_syslog(false);
    log_set_stderr(false);
}

void fuzz_fresh_host() {
    std::string err;
    if (platform_open("sim", &err) != 0) {
        fprintf(stderr, "fuzz: platform: %s\n", err.c_str());
        abort();
    }
}

std::vector<std::string> fuzz_lines(const uint8_t* data, size_t size) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

bool fuzz_harness_line(std::string_view line) {
    if (line.empty() || line[0] != '!') return false;
    std::istringstream in{std::string(line.substr(1))};
    std::string verb;
    in >> verb;
    SimControl* sim = platform_sim();
    if (sim == nullptr) return true;
    if (verb == "fault") {
        std::string name;
        int n = 1;
        in >> name >> n;
        if (n < 0 || n > 100) n = 1;
        sim->fault_refuse(name, n);
    } else if (verb == "inject") {
        SimPacket p;
        long bytes = 100;
        in >> p.src >> p.dst >> bytes;
        p.bytes = static_cast<uint32_t>(bytes < 0 || bytes > 65535 ? 100 : bytes);
        std::string verdict;
        sim->inject(p, &verdict);
    } else if (verb == "arp") {
        SimNeighbour n;
        in >> n.ip >> n.mac;
        sim->arp_add(n);
    }
    return true;
}
