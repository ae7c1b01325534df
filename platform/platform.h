// The process-wide platform: which kernel the firewall interpreter talks to and which
// neighbour table the ARP manager reads and writes.
//
// platform_open chooses it once, at start-up, from the trelk_platform setting, through a table
// of openers that holds a row for each platform built in (platform.cpp):
//   "sim"       a simulated FreeBSD 7 host inside this process (also the default when
//               platform_open is never called);
//   "sim:PATH"  the simulated host served at the Unix socket PATH. When nothing answers at
//               PATH, this process serves its own simulated host there (on a thread of its
//               own) and uses it directly, so trelk-sim can look in while the daemon runs.
//   "linux"     the running kernel: the kernel model over nftables (one table of its own) and
//               the kernel's neighbour table over rtnetlink (platform/linux/open.h); refused
//               without CAP_NET_ADMIN or without nftables, and where it was not built in.
// A build without the simulator (TRELK_WITH_SIM off) has no sim rows; its default platform then
// refuses every kernel call with ENODEV and has an empty neighbour table.
// The main thread calls platform_open before any other thread exists; afterwards the
// accessors may be called from any thread. The kernel channel and the neighbour table are not
// reentrant by contract (callers hold LockUTable); the simulated host itself serialises every
// call internally, so several processes may share one served host. The simulator's own calls
// (platform_sim, sim_connect) are declared in platform/sim/sim.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trelk {

class KernelChannel;   // platform/kernel.h
class NeighbourTable;  // platform/neighbour.h
class SimControl;      // platform/sim/sim.h

// What a platform is opened with besides its name.
struct PlatformOptions {
    // linux: where the shaper installs itself (trelk_interfaces); empty: every interface that
    // is up and not a loopback.
    std::vector<std::string> interfaces;
    // sim:PATH served by this process: the group that may use the socket besides its owner
    // (trelk_sim_group); empty: the owner alone.
    std::string sim_group;
};

// Chooses the platform (see above). Returns 0, or -1 with a message in *err.
int platform_open(const char* spec, std::string* err, const PlatformOptions& opts = {});

// The kernel channel in use (the default platform's when none was opened).
KernelChannel& platform_kernel();
std::shared_ptr<KernelChannel> platform_kernel_ptr();
// Replaces the kernel channel, e.g. by a tracing or fault-injecting wrapper of
// platform_kernel_ptr(). Not for use while another thread is inside the channel.
void platform_set_kernel(std::shared_ptr<KernelChannel> k);

NeighbourTable& platform_neighbours();

// Whether the platform in use keeps the daemon's rules and shaping after the process
// (PlatformHandles::outlives_process).
bool platform_outlives_process();

// Whether what the kernel holds may have been put there by an earlier daemon that is gone
// (PlatformHandles::kept_from_before): the running kernel (linux), or a simulated host that
// another process serves. A start with state adopts what it finds there instead of programming
// afresh.
bool platform_kernel_kept();

// Hears, from the kernel's own notifications, that another process may have changed what the
// daemon keeps in the kernel (its table, its IFB devices, its shaping interfaces), so that the
// accounting thread repairs at once instead of at the next pass. Used by that thread alone.
class DriftWatch {
public:
    virtual ~DriftWatch() = default;
    // Waits up to timeout_ms for news and takes them: true when some of it was such a change (or
    // news were lost, which may have been one).
    virtual bool wait(int timeout_ms) = 0;
};

// The platform's watch; null when it has none (the simulated hosts: whoever changes them is the
// daemon's own or a test's, and the passes repair what they did).
DriftWatch* platform_watch();

// What an opener hands back: the kernel channel, the neighbour table, the simulator's controls
// when the platform is simulated, and whatever owns the objects they point into.
struct PlatformHandles {
    std::shared_ptr<KernelChannel> kernel;
    NeighbourTable* neighbours = nullptr;
    SimControl* sim = nullptr;
    std::shared_ptr<void> owner;
    std::shared_ptr<DriftWatch> watch;
    // The kernel keeps what the daemon put into it after the process ends (linux), so a daemon
    // that stops takes it away; a simulated host is the daemon's own or a test's.
    bool outlives_process = false;
    // The kernel was there before this process and stays after it: linux, or a served simulated
    // host that this process reached as a client.
    bool kept_from_before = false;
};

// One row of the opener table: it opens the platform named spec (the whole setting, prefix
// included). Returns 0, or -1 with a message in *err.
using PlatformOpener = int (*)(std::string_view spec, const PlatformOptions& opts, PlatformHandles* out,
                               std::string* err);

}  // namespace trelk
