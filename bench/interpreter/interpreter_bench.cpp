// How fast the daemon's pipe and queue lines go through ipfw_exec, and what one counter
// readout costs as the rule chain grows. Runs against the in-process simulated host.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "ipfw/ipfw.h"
#include "ipfw/ipfw_int.h"
#include "platform/platform.h"
#include "platform/records.h"
#include "platform/sim/host.h"
#include "tests/support/rule_record.h"

using namespace trelk;

namespace {

std::shared_ptr<SimHost> fresh_host() {
    ipfw_reset_flags();
    auto host = std::make_shared<SimHost>();
    platform_set_kernel(sim_kernel_channel(host));
    return host;
}

void plant_rules(SimHost& host, int n) {
    for (int i = 0; i < n; i++) {
        // Two rules per number, as the daemon's upload and download rules sit side by side.
        std::vector<uint8_t> r =
            rule_record::RuleRecord{.rulenum = static_cast<uint16_t>(1 + i / 2), .act_ofs = 2}
                .add(O_IP_SRC, 0, {0x0a000000u + static_cast<uint32_t>(i)})
                .add(O_PIPE, 1)
                .bytes();
        socklen_t len = static_cast<socklen_t>(r.size());
        host.get(IP_FW_ADD, r.data(), &len);
    }
}

void BM_DaemonPipeAndQueueLines(benchmark::State& state) {
    auto host = fresh_host();
    char line[256];
    int n = 0;
    for (auto _ : state) {
        int id = 1 + (n % 30000);
        switch (n % 4) {
        case 0:
            snprintf(line, sizeof line, "ipfw -q pipe %d config bw %dKbit/s", id, 512);
            break;
        case 1:
            snprintf(line, sizeof line, "ipfw -q pipe %d config bw %dKbps queue 16Kbytes", id, 256);
            break;
        case 2:
            snprintf(line, sizeof line,
                     "ipfw -q queue %d config pipe %d mask src-ip 0xffffffff queue 16Kbytes", id, id);
            break;
        default:
            snprintf(line, sizeof line,
                     "ipfw -q queue %d config pipe %d mask dst-ip 0xffffffff queue 16Kbytes", id, id);
            break;
        }
        int rc = ipfw_exec(line);
        if (rc != 0) state.SkipWithError("line refused");
        n++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonPipeAndQueueLines);

// The accounting pass's readout: ipfw_counter, which asks the kernel for the one rule.
void BM_IpfwCounter(benchmark::State& state) {
    auto host = fresh_host();
    int n = static_cast<int>(state.range(0));
    plant_rules(*host, n);
    int target = 1 + n / 4;
    for (auto _ : state) {
        uint64_t value = 0;
        ipfw_counter(target, &value);
        benchmark::DoNotOptimize(value);
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_IpfwCounter)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();

// The same readout through the whole dump, as any "ipfw show N" line reads it.
void BM_ShowLineWholeDump(benchmark::State& state) {
    auto host = fresh_host();
    int n = static_cast<int>(state.range(0));
    plant_rules(*host, n);
    char line[64];
    snprintf(line, sizeof line, "ipfw show %d", 1 + n / 4);
    for (auto _ : state) {
        uint64_t value = 0;
        char buf[64];
        memcpy(buf, line, sizeof buf);
        ipfw_exec_counter(buf, &value, nullptr);
        benchmark::DoNotOptimize(value);
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_ShowLineWholeDump)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
