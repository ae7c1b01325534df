// The interpreter's one road to the kernel: do_cmd, where the -n of the call is honoured and
// nowhere else, and the sysctl beside it. The platform's kernel channel is behind both.
#include <cstdint>

#include "ipfw/ipfw_int.h"
#include "platform/kernel.h"
#include "platform/platform.h"
#include "platform/records.h"

namespace trelk {

int do_cmd(const ipfw_ctx& ctx, int optname, void* optval, uintptr_t optlen) {
    if (ctx.opt.test_only) {
        // Nothing reaches the kernel and nothing is written into optval; a read answers
        // "no bytes", so a reader never mistakes its untouched buffer for a full answer.
        if (ipfw_option_is_get(optname) && optlen != 0) *reinterpret_cast<socklen_t*>(optlen) = 0;
        return 0;
    }
    KernelChannel& k = platform_kernel();
    if (ipfw_option_is_get(optname)) return k.get(optname, optval, reinterpret_cast<socklen_t*>(optlen));
    return k.set(optname, optval, static_cast<size_t>(optlen));
}

int ipfw_sysctlbyname(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
    return platform_kernel().sysctl(name, oldp, oldlenp, newp, newlen);
}

}  // namespace trelk
