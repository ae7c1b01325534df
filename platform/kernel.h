// The seam between the firewall interpreter and the kernel it programs.
// A KernelChannel answers the ipfw2/dummynet socket options exactly as the FreeBSD 7 kernel
// does (0, or -1 with errno), reads and writes sysctls by name, and lists the ALTQ queues.
// Only the interpreter's do_cmd (and its sysctl and ALTQ lookups) call it; callers serialise.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trelk {

struct AltqQueue {
    std::string name;
    uint32_t qid;
};

class KernelChannel {
public:
    virtual ~KernelChannel() = default;
    // setsockopt(IPPROTO_IP, optname, buf, len)
    virtual int set(int optname, const void* buf, size_t len) = 0;
    // getsockopt(IPPROTO_IP, optname, buf, len): *len is in/out
    virtual int get(int optname, void* buf, socklen_t* len) = 0;
    // sysctlbyname(name, oldp, oldlenp, newp, newlen)
    virtual int sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) = 0;
    // The ALTQ queues pf knows; -1 with errno when ALTQ cannot be reached.
    virtual int altq_list(std::vector<AltqQueue>& out) = 0;
    // Starts (on) or stops ALTQ, as pf's DIOCSTARTALTQ / DIOCSTOPALTQ: -1 with EEXIST when
    // already running, ENOENT when not running, another errno when ALTQ cannot be reached.
    virtual int altq_enable(bool on) {
        (void)on;
        errno = ENODEV;
        return -1;
    }
    // Puts back what someone else took away of the plumbing that carries the shaping beyond the
    // rules and pipes themselves (on Linux: the IFB devices and their trees, the redirects on the
    // shaping interfaces, an interface that came back). One line per thing put back goes into
    // *repaired. 0, or an errno when the kernel could not be read or repaired.
    virtual int repair(std::vector<std::string>* repaired) {
        repaired->clear();
        return 0;
    }
    // The process is done with the kernel, and has taken its own rules and pipes away: a kernel
    // that keeps what was made for the rules after the process (Linux: the table) takes away what
    // now holds nothing that anyone else put there. 0, or an errno.
    virtual int retire() { return 0; }
};

}  // namespace trelk
