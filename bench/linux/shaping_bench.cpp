// What the Linux shaper does on the wire and how fast it is programmed, in a lab of its own
// (scripts/lab under a private prefix; needs root, iperf3, nft, ping):
//   accuracy  own pipes of 256 Kbit/s, 1, 10 and 100 Mbit/s, upload and download: the configured
//             rate beside the rate on the wire (the egress interface's byte counter over the
//             steady part of a 10 s iperf3 TCP run) and iperf3's goodput;
//   shares    2, 3 and 4 clients of one shared queue on a 10 Mbit/s pipe, downloading at once for
//             10 s: each one's rate, min/max, the sum; and one client alone;
//   latency   ping through an idle and through a saturated 10 Mbit/s pipe (default queue of 50
//             packets, and the daemon's 16 Kbytes);
//   program   30,000 own-pipe clients (60,000 pipes) through Shaper::configure_pipe one at a time
//             (total, per-pipe p50/p99, per-client p99), the same classes through one tc::Batch,
//             through `tc -batch`, and through one `tc` process per class.
//   repair    the check Shaper::repair makes each accounting pass with nothing missing, at 1,000 and
//             30,000 pipes (16 Kbyte queues, and a shared queue of 100 address flows), beside
//             `tc -s qdisc show` of the same IFB devices (one tc process per device) and beside
//             one dump of their classes and of their qdiscs in-process; and what the repair of an
//             IFB device deleted under it costs.
// Prints figures only; never part of the tests.
//
//   daemon    the accuracy and shares cases through the daemon (trelk and trelkctl), a mod under
//             traffic (how soon the wire carries the new rate), and what del and stop leave;
//
//   bench_linux_shaping [accuracy|shares|latency|program|repair|daemon|all] [--clients N]
//                       [--tc-processes N]
// ("all" is every case but daemon.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/linux/shaper.h"
#include "platform/linux/tc.h"
#include "tests/support/rule_record.h"

using namespace trelk;

using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string prefix() { return "tbench" + std::to_string(getpid()); }
std::string in(const char* role) { return "ip netns exec " + prefix() + "-" + role + " "; }
std::string lab() { return "TRELK_LAB_PREFIX=" + prefix() + " bash " TRELK_LAB_SCRIPT; }

int sh(const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()); }
std::string sh_out(const std::string& c) {
    std::string out;
    FILE* p = popen((c + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

void priorities(const std::string& rules) {
    sh(in("gw") + "nft delete table inet trelkbench");
    const std::string f =
        "table inet trelkbench { chain fw { type filter hook forward priority 0; " + rules + " }; }";
    if (sh("printf '%s\\n' '" + f + "' | " + in("gw") + "nft -f -") != 0)
        std::fprintf(stderr, "nft: %s\n", f.c_str());
}

uint64_t tx_bytes(const char* dev) {
    const std::string j = sh_out(in("gw") + "ip -s -j link show dev " + dev);
    const size_t t = j.find("\"tx\":");
    if (t == std::string::npos) return 0;
    const size_t b = j.find("\"bytes\":", t);
    return b == std::string::npos ? 0 : std::strtoull(j.c_str() + b + 8, nullptr, 10);
}

double goodput(const std::string& json) {
    const size_t at = json.find("\"sum_received\"");
    if (at == std::string::npos) return 0;
    const size_t v = json.find("\"bits_per_second\":", at);
    return v == std::string::npos ? 0 : std::strtod(json.c_str() + v + 18, nullptr);
}

// Every run has a port of its own: a one-off server of the run before may still be finishing.
int next_port() {
    static std::atomic<int> port{5200};
    return 5201 + (port++ - 5200) % 700;
}

bool serve(int port) {
    if (sh(in("srv") + "iperf3 -s -1 -D -p " + std::to_string(port)) != 0) return false;
    for (int i = 0; i < 100; ++i) {
        if (sh_out(in("srv") + "ss -Hltn sport = :" + std::to_string(port)).find("LISTEN") !=
            std::string::npos)
            return true;
        usleep(20000);
    }
    return false;
}

std::string iperf(const std::string& client, bool reverse, int seconds) {
    const int port = next_port();
    if (!serve(port)) return "";
    return sh_out(in("cl") + "timeout " + std::to_string(seconds + 15) + " iperf3 -J -c 10.77.2.2 -p " +
                  std::to_string(port) + " -B " + client + " -t " + std::to_string(seconds) +
                  (reverse ? " -R" : ""));
}

using rule_record::pipe_record;

// One row of an accuracy table: 10.77.1.10 sends (or, down, receives) for 10 s through whatever
// shapes it; the configured rate beside the wire's (the egress interface's bytes over seconds
// 2.5 to 9.5, past slow start) and iperf3's goodput, in bit/s.
void rate_row(int32_t bw, bool down) {
    const char* dev = down ? "lan0" : "wan0";
    std::string json;
    std::thread t([&] { json = iperf("10.77.1.10", down, 10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const uint64_t b0 = tx_bytes(dev);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(7));
    const uint64_t b1 = tx_bytes(dev);
    const double wire = double(b1 - b0) * 8 / secs(t0, Clock::now());
    t.join();
    const std::string name =
        bw >= 1000000 ? std::to_string(bw / 1000000) + "M" : std::to_string(bw / 1000) + "K";
    std::printf("%-10s %-9s %12d %12.0f %8.4f %12.0f\n", name.c_str(), down ? "download" : "upload", bw, wire,
                wire / bw, goodput(json));
    std::fflush(stdout);
}

void accuracy(shaper::Shaper& s) {
    std::printf("\n== accuracy: own pipe, iperf3 TCP 10 s; wire = egress bytes over seconds 2..9\n");
    std::printf("%-10s %-9s %12s %12s %8s %12s\n", "rate", "direction", "configured", "wire", "ratio",
                "goodput");
    const int32_t rates[] = {256000, 1000000, 10000000, 100000000};
    for (int32_t bw : rates) {
        for (bool down : {false, true}) {
            s.flush();
            s.configure_pipe(pipe_record(1, bw));
            priorities(std::string(down ? "ip daddr" : "ip saddr") + " 10.77.1.10 meta priority set " +
                       hex(shaper::Shaper::priority_for_pipe(1)) + ";");
            rate_row(bw, down);
        }
    }
}

// One row of a shares table: the first n addresses download at once for 10 s; each one's
// goodput, min/max, their sum, and the rate on the wire to the clients over the run.
void share_row(const char* const* addrs, int n) {
    std::vector<std::string> out(n);
    std::vector<std::thread> ts;
    const uint64_t b0 = tx_bytes("lan0");
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { out[i] = iperf(addrs[i], true, 10); });
    for (auto& t : ts) t.join();
    const double wire = double(tx_bytes("lan0") - b0) * 8 / secs(t0, Clock::now());
    double lo = 1e18, hi = 0, sum = 0;
    std::printf("%d active of 4: ", n);
    for (int i = 0; i < n; ++i) {
        const double g = goodput(out[i]);
        lo = std::min(lo, g), hi = std::max(hi, g), sum += g;
        std::printf("%.2f ", g / 1e6);
    }
    std::printf("Mbit/s goodput, min/max %.3f, sum %.2f Mbit/s; wire over the run %.2f Mbit/s\n",
                hi > 0 ? lo / hi : 0, sum / 1e6, wire / 1e6);
    std::fflush(stdout);
}

void shares(shaper::Shaper& s) {
    std::printf(
        "\n== shares: one shared queue (mask dst-ip, 16 Kbytes) on a 10 Mbit/s pipe, iperf3 -R 10 s\n");
    const char* addrs[] = {"10.77.1.10", "10.77.1.11", "10.77.1.12", "10.77.1.13"};
    for (int n : {1, 2, 3, 4}) {
        s.flush();
        s.configure_pipe(pipe_record(1001, 10000000, 16384, true));
        dn_flow_set q{};
        q.fs_nr = 1001;
        q.parent_nr = 1001;
        q.qsize = 16384;
        q.flags_fs = DN_QSIZE_IS_BYTES | DN_HAVE_FLOW_MASK;
        q.flow_mask.dst_ip = 0xffffffff;
        s.configure_queue(q);
        std::string rules;
        // Every client of the queue has its flow, active or not, as in the daemon.
        for (const char* a : addrs) {
            uint32_t p = 0;
            in_addr x{};
            inet_pton(AF_INET, a, &x);
            s.priority_for_queue_flow(1001, x.s_addr, p);
            rules += std::string("ip daddr ") + a + " meta priority set " + hex(p) + "; ";
        }
        priorities(rules);
        share_row(addrs, n);
    }
}

void latency(shaper::Shaper& s) {
    std::printf("\n== latency: ping from the client through its 10 Mbit/s download pipe\n");
    struct Case {
        const char* what;
        int32_t qsize;
        bool bytes;
    } cases[] = {{"queue 50 packets (default)", 0, false}, {"queue 16 Kbytes", 16384, true}};
    for (const auto& c : cases) {
        s.flush();
        s.configure_pipe(pipe_record(1, 10000000, c.qsize, c.bytes));
        priorities("ip daddr 10.77.1.10 meta priority set " + hex(shaper::Shaper::priority_for_pipe(1)) +
                   ";");
        auto rtt = [] {
            std::string o = sh_out(in("cl") + "ping -n -q -c 25 -i 0.2 -I 10.77.1.10 10.77.2.2");
            const size_t at = o.find("= ");
            return at == std::string::npos ? std::string("?") : o.substr(at + 2, o.find(" ms", at) - at - 2);
        };
        const std::string idle = rtt();
        std::string load;
        std::thread t([&] { iperf("10.77.1.10", true, 10); });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        load = rtt();
        t.join();
        std::printf("%-28s min/avg/max/mdev ms: idle %s  saturated %s\n", c.what, idle.c_str(), load.c_str());
        std::fflush(stdout);
    }
}

void program(shaper::Shaper& s, int clients, int tc_processes) {
    const int pipes = 2 * clients;
    std::printf("\n== program: %d own-pipe clients (%d pipes) on lan0 and wan0\n", clients, pipes);
    s.flush();
    std::vector<double> per_pipe, per_client;
    per_pipe.reserve(pipes);
    const auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c) {
        const auto a = Clock::now();
        const int e1 = s.configure_pipe(pipe_record(2 * c + 1, 512000));
        const auto m = Clock::now();
        const int e2 = s.configure_pipe(pipe_record(2 * c + 2, 2048000));
        const auto b = Clock::now();
        if (e1 || e2) {
            std::fprintf(stderr, "pipe %d: %s\n", 2 * c + 1, s.last_message().c_str());
            return;
        }
        per_pipe.push_back(secs(a, m));
        per_pipe.push_back(secs(m, b));
        per_client.push_back(secs(a, b));
    }
    const double ours = secs(t0, Clock::now());
    auto pct = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
    };
    std::printf(
        "Shaper::configure_pipe, one call per pipe: %.2f s; per pipe p50 %.0f us p99 %.0f us; per client "
        "p99 %.0f us\n",
        ours, pct(per_pipe, 0.5) * 1e6, pct(per_pipe, 0.99) * 1e6, pct(per_client, 0.99) * 1e6);
    std::fflush(stdout);

    // The same classes by other means, on the same devices and trees, made fresh each time (the
    // devices and trees themselves are not timed).
    const int trees = shaper::Shaper::tree_of_pipe(pipes) + 1;
    const int devices = shaper::Shaper::device_of_tree(trees - 1) + 1;
    auto fresh = [&] {
        s.flush();
        const std::string path = "/tmp/" + prefix() + ".setup";
        FILE* f = std::fopen(path.c_str(), "w");
        for (int d = 0; d < devices; ++d) {
            const std::string n = shaper::Shaper::device_name(d);
            sh(in("gw") + "ip link add " + n + " txqueuelen 50 type ifb");
            sh(in("gw") + "ip link set " + n + " up");
            std::fprintf(f, "qdisc add dev %s root handle %x: htb default ffff\n", n.c_str(),
                         shaper::Shaper::device_major(d));
        }
        for (int t = 0; t < trees; ++t) {
            const int d = shaper::Shaper::device_of_tree(t);
            const std::string n = shaper::Shaper::device_name(d);
            const unsigned dm = shaper::Shaper::device_major(d), tm = shaper::Shaper::tree_major(t);
            const unsigned slot = t % shaper::kTreesPerDevice + 1;
            std::fprintf(f, "class add dev %s parent %x: classid %x:%x htb rate 100gbit quantum 60000\n",
                         n.c_str(), dm, dm, slot);
            std::fprintf(f, "qdisc add dev %s parent %x:%x handle %x: htb default feff\n", n.c_str(), dm,
                         slot, tm);
        }
        std::fclose(f);
        sh(in("gw") + "tc -batch " + path);
        std::remove(path.c_str());
    };
    auto class_line = [](int nr) {
        const int t = shaper::Shaper::tree_of_pipe(nr);
        const unsigned tm = shaper::Shaper::tree_major(t);
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "class add dev %s parent %x: classid %x:%x htb rate %dkbit ceil %dkbit quantum 1600",
                      shaper::Shaper::device_name(shaper::Shaper::device_of_tree(t)).c_str(), tm, tm,
                      shaper::Shaper::minor_of_pipe(nr), nr % 2 ? 512 : 2048, nr % 2 ? 512 : 2048);
        return std::string(buf);
    };

    fresh();
    {
        tc::Session t;
        t.open();
        // The batch is built in the gateway's namespace (this process is in it).
        tc::Batch b(t);
        std::vector<int> idx(devices);
        for (int d = 0; d < devices; ++d) t.link_index(shaper::Shaper::device_name(d), idx[d]);
        for (int nr = 1; nr <= pipes; ++nr) {
            const int t = shaper::Shaper::tree_of_pipe(nr);
            const int d = shaper::Shaper::device_of_tree(t);
            tc::HtbClass c;
            c.classid = shaper::Shaper::priority_for_pipe(nr);
            c.parent = tc::handle(shaper::Shaper::tree_major(t), 0);
            c.rate = c.ceil = nr % 2 ? 64000 : 256000;
            b.add_class(idx[d], c);
        }
        const auto a = Clock::now();
        tc::BatchResult r = b.commit();
        std::printf("one tc::Batch of the %d class messages: %.2f s%s\n", pipes, secs(a, Clock::now()),
                    r.error ? " (refusals!)" : "");
        std::fflush(stdout);
    }

    fresh();
    {
        const std::string path = "/tmp/" + prefix() + ".tcbatch";
        FILE* f = std::fopen(path.c_str(), "w");
        for (int nr = 1; nr <= pipes; ++nr) std::fprintf(f, "%s\n", class_line(nr).c_str());
        std::fclose(f);
        const auto a = Clock::now();
        const int rc = sh(in("gw") + "tc -batch " + path);
        const double tb = secs(a, Clock::now());
        std::remove(path.c_str());
        std::printf("tc -batch of the same %d classes: %.2f s%s (%.1fx ours)\n", pipes, tb,
                    rc ? " (errors!)" : "", tb / ours);
        std::fflush(stdout);
    }

    fresh();
    {
        // One process per class, in number order, as a script calling tc would. With a sample
        // (--tc-processes K), every (pipes / K)-th class is made by its own timed process and the
        // classes between by an untimed tc -batch, so each timed one meets the kernel as full as
        // it would be; the total is the sample scaled.
        const int n = tc_processes > 0 ? std::min(tc_processes, pipes) : pipes;
        const int step = std::max(1, pipes / n);
        const std::string path = "/tmp/" + prefix() + ".pending";
        std::string pending;
        double timed = 0;
        int count = 0, errors = 0;
        for (int nr = 1; nr <= pipes; ++nr) {
            if (nr % step != 0) {
                pending += class_line(nr) + "\n";
                continue;
            }
            if (!pending.empty()) {
                FILE* f = std::fopen(path.c_str(), "w");
                std::fputs(pending.c_str(), f);
                std::fclose(f);
                sh(in("gw") + "tc -batch " + path);
                pending.clear();
            }
            const auto a = Clock::now();
            errors += sh("tc " + class_line(nr)) != 0;  // this process is in the gateway's namespace
            timed += secs(a, Clock::now());
            ++count;
        }
        std::remove(path.c_str());
        const double all = timed * pipes / count;
        std::printf("one tc process per class: %.2f s for %d of them%s", timed, count,
                    errors ? " (errors!)" : "");
        if (count < pipes) std::printf(", %.1f s for all %d scaled", all, pipes);
        std::printf(" (%.1fx ours)\n", all / ours);
    }
    s.flush();
}

// ---------------------------------------------------------------------------------------------
// The repair's check, each accounting pass.

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void repair_at(shaper::Shaper& s, int pipes) {
    s.flush();
    const auto t0 = Clock::now();
    for (int n = 1; n <= pipes; ++n)
        if (s.configure_pipe(pipe_record(n, 2048000, 16384, true))) {
            std::fprintf(stderr, "pipe %d: %s\n", n, s.last_message().c_str());
            return;
        }
    dn_flow_set q{};
    q.fs_nr = 1;
    q.parent_nr = 1;
    q.qsize = 16384;
    q.flags_fs = DN_QSIZE_IS_BYTES | DN_HAVE_FLOW_MASK;
    q.flow_mask.dst_ip = 0xffffffff;
    s.configure_queue(q);
    for (uint32_t i = 0; i < 100; ++i) {
        uint32_t prio = 0;
        s.priority_for_queue_flow(1, htonl(0x0a4d0100u + i), prio);
    }
    const double setup = secs(t0, Clock::now());
    const int devices = shaper::Shaper::device_of_tree(shaper::Shaper::tree_of_pipe(pipes)) + 1;
    std::vector<int> idx;
    std::string tc_cmd = in("gw") + "sh -c '";
    for (int d = 0; d < devices; ++d) {
        const std::string n = shaper::Shaper::device_name(d);
        idx.push_back(static_cast<int>(std::stoi(sh_out(in("gw") + "cat /sys/class/net/" + n + "/ifindex"))));
        tc_cmd += "tc -s qdisc show dev " + n + " >/dev/null; ";
    }
    tc_cmd += "'";
    const int runs = pipes > 10000 ? 15 : 51;
    std::vector<double> ours, ref, classes, qdiscs;
    std::vector<std::string> lines;
    size_t said = 0;
    tc::Session t;
    t.open();
    for (int i = 0; i < runs; ++i) {
        auto a = Clock::now();
        if (s.repair(&lines) != 0) std::fprintf(stderr, "repair: %s\n", s.last_message().c_str());
        said += lines.size();
        auto b = Clock::now();
        sh(tc_cmd);
        auto c = Clock::now();
        std::vector<tc::ClassInfo> cl;
        for (int x : idx) t.classes(x, cl);
        auto d = Clock::now();
        std::vector<tc::QdiscInfo> qd;
        for (int x : idx) t.qdiscs(x, qd);
        auto e = Clock::now();
        ours.push_back(secs(a, b));
        ref.push_back(secs(b, c));
        classes.push_back(secs(c, d));
        qdiscs.push_back(secs(d, e));
    }
    const double o = median(ours), r = median(ref);
    std::printf("%6d pipes on %d device%s (set up in %.1f s): repair check %.2f ms (%zu lines over %d runs); "
                "tc -s qdisc show of the devices %.2f ms, ratio %.2f; in-process dumps: classes %.2f ms, "
                "qdiscs %.2f ms\n",
                pipes, devices, devices == 1 ? "" : "s", setup, o * 1e3, said, runs, r * 1e3, o / r,
                median(classes) * 1e3, median(qdiscs) * 1e3);
    // What a pass costs when the first device was deleted under it: all of its pipes made again.
    sh(in("gw") + "ip link del " + shaper::Shaper::device_name(0));
    auto a = Clock::now();
    const int e = s.repair(&lines);
    const double rebuild = secs(a, Clock::now());
    a = Clock::now();
    std::vector<std::string> again;
    s.repair(&again);
    const double after = secs(a, Clock::now());
    std::printf("%6d pipes: trelk-ifb0 deleted, repair %.1f ms (%s, %zu lines: %s); the check after it %.2f ms, "
                "%zu lines\n",
                pipes, rebuild * 1e3, e ? std::strerror(e) : "ok", lines.size(),
                lines.empty() ? "" : lines[0].c_str(), after * 1e3, again.size());
    std::fflush(stdout);
}

void repair_cost(shaper::Shaper& s) {
    std::printf("\n== repair: the check of every pass with nothing missing (median), on lan0 and wan0\n");
    for (int pipes : {1000, 30000}) repair_at(s, pipes);
    s.flush();
}

// ---------------------------------------------------------------------------------------------
// The same cases through the daemon, as a new user drives it: trelk in the gateway on lan0 and
// wan0, clients added, changed and deleted with trelkctl.

class Daemon {
public:
    bool start() {
        dir_ = "/tmp/" + prefix() + ".d";
        sh("mkdir -p " + dir_);
        const std::string conf = dir_ + "/trelk.conf";
        FILE* f = std::fopen(conf.c_str(), "w");
        if (!f) return false;
        std::fprintf(f,
                     "trelk_mode = \"ttys\"\ntrelk_port = \"9890\"\ntrelk_listen = \"127.0.0.1\"\n"
                     "trelk_pidfile = \"%s/trelk.pid\"\ntrelk_platform = \"linux\"\n"
                     "trelk_interfaces = \"lan0 wan0\"\ntrelk_fwscript = \"/bin/true\"\n"
                     "trelk_staticarp = \"no\"\ntrelk_account_period = \"3600\"\ntrelk_maxusers = \"64\"\n"
                     "trelk_logfile = \"%s/trelk.log\"\n",
                     dir_.c_str(), dir_.c_str());
        std::fclose(f);
        sh(in("gw") + "sh -c '" TRELK_BINARY_DIR "/trelk -f " + conf + " </dev/null >" + dir_ +
           "/out 2>&1 &'");
        for (int i = 0; i < 100; ++i) {
            if (ctl("ping").find("pong") != std::string::npos) return true;
            usleep(50000);
        }
        return false;
    }
    void stop() {
        sh(in("gw") + "sh -c 'kill $(cat " + dir_ + "/trelk.pid)'");
        for (int i = 0; i < 100 && sh("test -e " + dir_ + "/trelk.pid") == 0; ++i) usleep(50000);
    }
    std::string ctl(const std::string& cmd) {
        return sh_out(in("gw") + TRELK_BINARY_DIR "/trelkctl -p 9890 " + cmd);
    }
    // trelkctl's status says whether the daemon answered +OK.
    bool ok(const std::string& cmd) {
        if (sh(in("gw") + TRELK_BINARY_DIR "/trelkctl -p 9890 " + cmd) == 0) return true;
        std::fprintf(stderr, "refused: %s\n", cmd.c_str());
        return false;
    }

private:
    std::string dir_;
};

void daemon_cases() {
    Daemon d;
    if (!d.start()) {
        std::fprintf(stderr, "the daemon did not start\n");
        return;
    }
    std::printf(
        "\n== the daemon: own-pipe clients added with trelkctl, iperf3 TCP 10 s; wire = egress "
        "bytes over seconds 2..9\n");
    std::printf("%-10s %-9s %12s %12s %8s %12s\n", "rate", "direction", "configured", "wire", "ratio",
                "goodput");
    int id = 1;
    for (int kbit : {256, 1000, 10000, 100000}) {
        const std::string line = std::to_string(id) + " c" + std::to_string(id) + " 10.77.1.10 3 1 " +
                                 std::to_string(kbit) + " " + std::to_string(kbit) + " 0 1 0 0 0";
        if (!d.ok("add " + line)) break;
        for (bool down : {false, true}) {
            rate_row(kbit * 1000, down);
        }
        d.ok("del " + std::to_string(id) + " 3");
        ++id;
    }

    std::printf(
        "\n== the daemon: clients of one shared queue (aggregation 4, 10 Mbit/s down), iperf3 -R 10 s\n");
    const char* addrs[] = {"10.77.1.10", "10.77.1.11", "10.77.1.12", "10.77.1.13"};
    for (int i = 0; i < 4; ++i)
        d.ok("add " + std::to_string(10 + i) + " s" + std::to_string(i) + " " + addrs[i] +
             " 5 4 10000 10000 0 1 0 0 0");
    for (int n : {1, 2, 3, 4}) {
        share_row(addrs, n);
    }
    for (int i = 0; i < 4; ++i) d.ok("del " + std::to_string(10 + i) + " 5");

    std::printf(
        "\n== the daemon: mod under traffic (download 2 Mbit/s -> 8 Mbit/s and back), rate on the "
        "wire in 100 ms steps\n");
    d.ok("add 20 moving 10.77.1.10 3 1 2000 2000 0 1 0 0 0");
    for (auto [from, to, oldp, newp] : {std::tuple{2000, 8000, 3, 4}, std::tuple{8000, 2000, 4, 3}}) {
        std::thread t([&] { iperf("10.77.1.10", true, 8); });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const auto m0 = Clock::now();
        d.ok("mod 20 " + std::to_string(oldp) + " " + std::to_string(newp) + " 1 " + std::to_string(to) +
             " " + std::to_string(to));
        const double took = secs(m0, Clock::now());
        // The first 100 ms window after the mod's reply whose rate is within 10 % of the new one.
        uint64_t last = tx_bytes("lan0");
        auto tl = Clock::now();
        double reached = -1;
        while (secs(m0, Clock::now()) < 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const uint64_t b = tx_bytes("lan0");
            const auto now = Clock::now();
            const double r = double(b - last) * 8 / secs(tl, now) / 1000;
            last = b, tl = now;
            if (reached < 0 && std::abs(r - to) < 0.1 * to) reached = secs(m0, now);
        }
        t.join();
        std::printf(
            "%d -> %d Kbit/s: mod answered in %.1f ms; the wire within 10 %% of the new rate after "
            "%.2f s\n",
            from, to, took * 1000, reached);
        std::fflush(stdout);
    }
    d.ok("del 20 3");
    d.stop();
    shaper::Leftovers left;
    shaper::leftovers(left);
    std::printf("after del and stop: %zu devices, %zu filters of ours left\n", left.devices.size(),
                left.filters.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::string what = "all";
    int clients = 30000, tc_processes = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--clients" && i + 1 < argc)
            clients = std::atoi(argv[++i]);
        else if (a == "--tc-processes" && i + 1 < argc)
            tc_processes = std::atoi(argv[++i]);
        else
            what = a;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root (network namespaces)\n");
        return 77;
    }
    if (sh(lab() + " up") != 0) {
        std::fprintf(stderr, "the lab cannot be made\n");
        return 1;
    }
    if (what == "daemon") {
        const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int gw = open(("/run/netns/" + prefix() + "-gw").c_str(), O_RDONLY | O_CLOEXEC);
        if (gw >= 0 && setns(gw, CLONE_NEWNET) == 0) daemon_cases();
        if (home >= 0) setns(home, CLONE_NEWNET);
        sh(lab() + " down");
        return 0;
    }
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int gw = open(("/run/netns/" + prefix() + "-gw").c_str(), O_RDONLY | O_CLOEXEC);
    int rc = 0;
    if (gw < 0 || setns(gw, CLONE_NEWNET) != 0) {
        std::perror("setns");
        rc = 1;
    } else {
        shaper::Shaper s;
        if (int e = s.open({"lan0", "wan0"})) {
            std::fprintf(stderr, "open: %s\n", s.last_message().c_str());
            rc = e;
        } else {
            if (what == "accuracy" || what == "all") accuracy(s);
            if (what == "shares" || what == "all") shares(s);
            if (what == "latency" || what == "all") latency(s);
            if (what == "program" || what == "all") program(s, clients, tc_processes);
            if (what == "repair" || what == "all") repair_cost(s);
            s.flush();
        }
    }
    if (home >= 0) setns(home, CLONE_NEWNET);
    sh(lab() + " down");
    return rc;
}
