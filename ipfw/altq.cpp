// ALTQ as the interpreter knows it: switching it on and off ("enable altq") and the queue
// names that a rule's "altq" parameter gives, read from the kernel once per process.
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipfw/ipfw_int.h"
#include "platform/kernel.h"
#include "platform/platform.h"

namespace trelk {

namespace {
// The queue list is a cache of the kernel's, not state of a call: the first rule that names a
// queue reads it, and every later one of the process asks it (ipfw(8) reads it once per run the
// same way). Tests and tools drop it with ipfw_reset_flags.
std::vector<AltqQueue> altq_entries;
bool altq_fetched = false;

bool altq_unreachable(int e) { return e == ENODEV || e == ENXIO; }
}  // namespace

void altq_set_enabled(int enabled) {
    KernelChannel& k = platform_kernel();
    if (k.altq_enable(enabled != 0) == 0) return;
    int e = errno;
    if (altq_unreachable(e)) ipfw_err(EX_IPFW_UNAVAILABLE, "altq support opening pf(4) control device");
    if (enabled) {
        if (e != EEXIST) ipfw_err(EX_IPFW_UNAVAILABLE, "enabling altq");
    } else {
        if (e != ENOENT) ipfw_err(EX_IPFW_UNAVAILABLE, "disabling altq");
    }
}

void altq_fetch() {
    if (altq_fetched) return;
    altq_fetched = true;
    std::vector<AltqQueue> list;
    if (platform_kernel().altq_list(list) != 0) {
        if (altq_unreachable(errno))
            ipfw_warn("altq support opening pf(4) control device");
        else
            ipfw_warn("altq support getting queue list");
        return;
    }
    for (AltqQueue& q : list)
        if (q.qid != 0) altq_entries.push_back(std::move(q));
}

uint32_t altq_name_to_qid(const char* name) {
    altq_fetch();
    for (const AltqQueue& q : altq_entries)
        if (q.name == name) return q.qid;
    ipfw_errx(EX_IPFW_DATAERR, "altq has no queue named `%s'", name);
}

void fill_altq_qid(uint32_t* qid, const char* av) { *qid = altq_name_to_qid(av); }

void altq_forget() {
    altq_entries.clear();
    altq_fetched = false;
}

}  // namespace trelk
