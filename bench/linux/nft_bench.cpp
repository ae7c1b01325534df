// How fast the kernel's counters can be read and its maps changed over one netlink socket:
//   - N named counters (20,000 and 200,000 by default) read and zeroed by one reset dump, by one
//     GETOBJ_RESET per name (many written before the answers are read), and by `nft reset
//     counters` for comparison;
//   - one element added to a map of 10,000 through a batch, against one `nft add element`
//     process (the nft front end reads the ruleset before every command).
// Runs in a private network namespace of its own, so it needs root; prints figures only.
#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/nft.h"

using namespace trelk;

using namespace nft;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Keeps the shortest of the runs, so a run slowed by other activity on the machine does not count.
// The starting value is in seconds and only has to exceed any real run.
template <typename F>
double best_of(int runs, F f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, secs(t0, Clock::now()));
    }
    return best;
}

// The result is in network byte order, as the map keys need. Since i is OR-ed in, it must stay
// below 65536 for the second octet to stay 100: 10209 gives 10.100.39.225.
uint32_t addr_of(uint32_t i) { return htonl((10u << 24) | (100u << 16) | i); }  // 10.100.x.y

bool check(const BatchResult& r, const char* what) {
    if (r.error) std::fprintf(stderr, "%s: %s (%s)\n", what, strerror(r.error), r.message.c_str());
    return r.error == 0;
}

// Each size names its counters from c0 again, so the table has to be deleted at the end before the
// next size can start afresh.
void counters(Session& s, size_t n) {
    std::vector<std::string> names;
    names.reserve(n);
    Batch b(s);
    b.add_table();
    for (size_t i = 0; i < n; ++i) {
        names.push_back("c" + std::to_string(i));
        b.add_counter(names.back(), {1, 100});
    }
    // The clock starts once the batch is filled, so the creation time covers only the commit.
    auto t0 = Clock::now();
    if (!check(b.commit(), "creating counters")) return;
    const double create = secs(t0, Clock::now());

    std::vector<NamedCounts> out;
    size_t got = 0;
    // The first run zeroes the counters and later runs read them already zeroed. Only the time and
    // the number of entries are used, so the values do not matter.
    const double dump = best_of(3, [&] {
        s.dump_counters(true, out);
        got = out.size();
    });
    size_t errors = 0;
    // The error count is overwritten on each run, so the last run's is printed. Counting the
    // errors falls inside the timed part.
    const double per_name = best_of(3, [&] {
        s.get_counters(names, true, out);
        errors = static_cast<size_t>(
            std::count_if(out.begin(), out.end(), [](const NamedCounts& c) { return c.error; }));
    });
    const double front_end =
        best_of(1, [] { (void)!std::system("nft reset counters table inet trelk >/dev/null"); });
    std::printf(
        "%7zu counters: created in one batch %.3f s | read+zero: one reset dump %.3f s (%zu read, %.2f us "
        "each) | "
        "GETOBJ_RESET per name %.3f s (%.2f us each, %zu errors) | nft reset counters %.3f s\n",
        n, create, dump, got, dump / double(n) * 1e6, per_name, per_name / double(n) * 1e6, errors,
        front_end);
    Batch d(s);
    d.del_table();
    check(d.commit(), "deleting the table");
}

void map_add(Session& s, uint32_t n) {
    Batch b(s);
    b.add_table();
    b.add_set({"prio", MapData::priority, 0});
    b.add_set({"ctr", MapData::counter, 0});
    std::vector<Element> prio, ctr;
    for (uint32_t i = 0; i < n; ++i) {
        b.add_counter("c" + std::to_string(i));
        // The value is a class handle with major 1 and minor i: i = 9999 gives 0x1270f, or 1:270f.
        prio.push_back({addr_of(i), {}, {}, 0x10000 + i});
        ctr.push_back({addr_of(i), {}, "c" + std::to_string(i), 0});
    }
    // Elements go in by chunks of at most 512: 10,000 make 19 full chunks and a last one of 272.
    // Both vectors have the same length, so one offset serves both.
    for (size_t i = 0; i < prio.size(); i += 512) {
        const size_t k = std::min<size_t>(512, prio.size() - i);
        b.add_elements("prio", MapData::priority, std::span(prio).subspan(i, k));
        b.add_elements("ctr", MapData::counter, std::span(ctr).subspan(i, k));
    }
    auto t0 = Clock::now();
    if (!check(b.commit(), "building the maps")) return;
    const double build = secs(t0, Clock::now());

    const int batch_adds = 200, nft_adds = 10;
    // Shared by both timed loops, so every add brings a new key: 10000 to 10199 through batches,
    // then 10200 to 10209 through nft.
    uint32_t next = n;
    auto t1 = Clock::now();
    for (int i = 0; i < batch_adds; ++i, ++next) {
        Batch one(s);
        Element e{addr_of(next), {}, {}, 0x10000 + next};
        one.add_elements("prio", MapData::priority, std::span(&e, 1));
        if (!check(one.commit(), "one element")) return;
    }
    const double batch_each = secs(t1, Clock::now()) / batch_adds;
    auto t2 = Clock::now();
    for (int i = 0; i < nft_adds; ++i, ++next) {
        in_addr a{addr_of(next)};
        char cmd[160];
        // Writes the same handle as text: 10200 becomes 1:27d8. The quotes keep the shell from
        // interpreting the braces.
        std::snprintf(cmd, sizeof cmd, "nft add element inet trelk prio '{ %s : 1:%x }'", inet_ntoa(a),
                      next & 0xffff);
        if (std::system(cmd) != 0) std::fprintf(stderr, "nft add element failed\n");
    }
    const double nft_each = secs(t2, Clock::now()) / nft_adds;
    std::printf(
        "map of %u (and %u counters, a counter map of %u) built in one batch %.3f s | one element added: "
        "batch %.3f ms, one nft process %.1f ms (%.0fx)\n",
        n, n, n, build, batch_each * 1e3, nft_each * 1e3, nft_each / batch_each);
    Batch d(s);
    d.del_table();
    check(d.commit(), "deleting the table");
}

}  // namespace

int main(int argc, char** argv) {
    // This must come before the session opens, because a netlink socket stays in the namespace it
    // was created in. The nft processes started later inherit the new namespace.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr,
                     "bench_linux_nft: needs root for a private network namespace; nothing measured\n");
        return 0;
    }
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {20000, 200000};
    Session s;
    if (int e = s.open()) {
        std::fprintf(stderr, "bench_linux_nft: %s\n", strerror(e));
        return 1;
    }
    for (size_t n : sizes) counters(s, n);
    map_add(s, 10000);
    return 0;
}
