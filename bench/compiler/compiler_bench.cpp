// Rules compiled per second (the daemon's four forms, and a mixed corpus of the grammar) and
// packets per second through the simulated kernel's matcher with 10, 1,000 and 20,000 rules.
//
// Compilation runs against a kernel channel that takes every rule without storing it, so the
// figure is the interpreter's own cost (splitting, dispatch, compiling, one services lookup
// per daemon rule), not the growth of a rule chain.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipfw/ipfw.h"
#include "ipfw/ipfw_int.h"
#include "platform/kernel.h"
#include "platform/platform.h"
#include "platform/records.h"
#include "platform/sim/host.h"

using namespace trelk;

namespace {

// Accepts every rule and answers the sysctls from a simulated host.
class SwallowingChannel : public KernelChannel {
public:
    explicit SwallowingChannel(std::shared_ptr<KernelChannel> inner) : inner_(std::move(inner)) {}
    int set(int optname, const void* buf, size_t len) override { return inner_->set(optname, buf, len); }
    int get(int optname, void* buf, socklen_t* len) override {
        if (optname == IP_FW_ADD) return 0;
        return inner_->get(optname, buf, len);
    }
    int sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) override {
        return inner_->sysctl(name, oldp, oldlenp, newp, newlen);
    }
    int altq_list(std::vector<AltqQueue>& out) override { return inner_->altq_list(out); }

private:
    std::shared_ptr<KernelChannel> inner_;
};

std::shared_ptr<SimHost> use_host(bool swallow) {
    ipfw_reset_flags();
    auto host = std::make_shared<SimHost>();
    auto channel = sim_kernel_channel(host);
    if (swallow)
        platform_set_kernel(std::make_shared<SwallowingChannel>(channel));
    else
        platform_set_kernel(channel);
    return host;
}

int exec(const std::string& line) {
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    return ipfw_exec(buf.data());
}

// A distinct client address for each i (up to 250^3), as the daemon writes them: four
// decimal octets, none of them 255.
std::string client_addr(int i) {
    return "10." + std::to_string((i / 62500) % 250) + "." + std::to_string((i / 250) % 250) + "." +
           std::to_string(1 + i % 250);
}

void BM_DaemonForms(benchmark::State& state) {
    auto host = use_host(true);
    char line[256];
    int n = 0;
    for (auto _ : state) {
        int f = 2 * (n % 20000);
        std::string a = client_addr(n);
        switch (n % 4) {
        case 0:
            snprintf(line, sizeof line, "ipfw -q add %d set %d pipe %d ip from %s to any", 1000 + f, 2, f + 1,
                     a.c_str());
            break;
        case 1:
            snprintf(line, sizeof line, "ipfw -q add %d set %d pipe %d ip from any to %s", 1001 + f, 2, f + 2,
                     a.c_str());
            break;
        case 2:
            snprintf(line, sizeof line, "ipfw -q add %d set %d queue %d ip from %s to any", 1000 + f, 2,
                     30001 + (n % 500), a.c_str());
            break;
        default:
            snprintf(line, sizeof line, "ipfw -q add %d set %d queue %d ip from any to %s", 1001 + f, 2,
                     30002 + (n % 500), a.c_str());
            break;
        }
        if (ipfw_exec(line) != 0) state.SkipWithError("daemon rule refused");
        n++;
    }
    state.counters["rules/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DaemonForms);

// Lines from every corner of the grammar; none needs the resolver.
const char* const kCorpus[] = {
    "ipfw add 100 allow tcp from any to any setup keep-state",
    "ipfw add 110 deny log logamount 5 ip from 10.0.0.0/8 to any",
    "ipfw add 120 allow ip from { 10.0.0.1 or 10.0.0.2 } to any",
    "ipfw add 130 deny tcp from any to any 80,443,8000-8100",
    "ipfw add 140 count ip from 1.2.3.0/24{1,5-7,100-120} to any",
    "ipfw add 150 skipto 1000 ip from table(3) to table(4,7)",
    "ipfw add 160 count ip6 from fe80::/64 to 2001:db8::/32,::1",
    "ipfw add 170 deny ip from any to any not in recv em0",
    "ipfw add 180 count MAC 00:11:22:33:44:55/20 any mac-type arp,0x8100",
    "ipfw add 190 prob 0.5 pipe 3 udp from any to any dst-port 53 src-port 1024-65535",
    "ipfw add 200 fwd 10.0.0.1,8080 tcp from any to any 80",
    "ipfw add 210 allow tcp from any to any limit src-addr dst-port 10",
    "ipfw add 220 count icmp from any to any icmptypes 0,8 iplen 100-1500 ipttl 1-64",
    "ipfw add 230 count tcp from any to any tcpflags syn,!ack tcpoptions mss,!sack",
    "ipfw add 240 count ip6 from any to any flow-id 1,2,3 ext6hdr frag,ah",
    "ipfw add 250 deny tag 5 ip from any to any // tagged traffic",
    "ipfw add 260 count ip from any to any tagged 1-5,7 uid root",
    "ipfw add 270 unreach port udp from me to not me",
    "ipfw add 280 queue 7 ip from 192.168.0.0:255.255.0.0 to any out xmit ppp*",
    "ipfw add 290 check-state",
};

void BM_MixedCorpus(benchmark::State& state) {
    auto host = use_host(true);
    const size_t n_lines = sizeof kCorpus / sizeof kCorpus[0];
    size_t i = 0;
    for (auto _ : state) {
        if (exec(kCorpus[i]) != 0) state.SkipWithError(kCorpus[i]);
        i = (i + 1) % n_lines;
    }
    state.counters["rules/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixedCorpus);

// The matcher with N of the daemon's rules (two per client, compiled through the interpreter)
// and a packet of the last client, so every rule is looked at before the match.
void BM_MatchDaemonRules(benchmark::State& state) {
    auto host = use_host(false);
    const int rules = static_cast<int>(state.range(0));
    const int clients = rules / 2;
    for (int c = 0; c < clients; c++) {
        std::string a = client_addr(c);
        int f = 2 * c;
        if (exec("ipfw -q add " + std::to_string(1000 + f) + " set 2 pipe " + std::to_string(f + 1) +
                 " ip from " + a + " to any") != 0 ||
            exec("ipfw -q add " + std::to_string(1001 + f) + " set 2 pipe " + std::to_string(f + 2) +
                 " ip from any to " + a) != 0) {
            state.SkipWithError("setup refused");
            return;
        }
    }
    SimPacket p;
    p.src = "192.0.2.1";
    p.dst = client_addr(clients - 1);
    p.proto = 6;
    p.bytes = 1500;
    std::string verdict, err;
    const std::string want = "pipe " + std::to_string(2 * (clients - 1) + 2);
    for (auto _ : state) {
        if (host->inject(p, &verdict, &err) != 0 || verdict != want) {
            state.SkipWithError(("unexpected verdict " + verdict + " " + err).c_str());
            break;
        }
    }
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MatchDaemonRules)->Arg(10)->Arg(1000)->Arg(5000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
