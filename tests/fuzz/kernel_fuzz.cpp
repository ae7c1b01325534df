// Fuzz target: the kernel model behind the public KernelChannel, fed records no interpreter
// would build. Each input is a run of calls against a fresh in-process simulated host:
//
//   byte   selector: below the number of known options, that option (set or get as the
//          option is read); then a sysctl, a packet through the rules, an unknown option
//   u16le  length of the payload that follows (at most the bytes left)
//   u16le  room of a get's buffer (the payload is copied to its head), or the sysctl's
//          old-value room
//   bytes  payload: the record (IP_FW_ADD: a rule header and instructions, ...), the sysctl's
//          name index and new value, the packet's fields, or the unknown option's number
//
// After the calls the host's state is dumped as JSON, which decodes every rule kept. What
// must hold: answers are 0 or -1, a get never reports more bytes than its buffer holds, and
// nothing the kernel accepted breaks the matcher or the dump.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/records.h"
#include "tests/fuzz/fuzz_support.h"

using namespace trelk;

namespace {

constexpr size_t kOptions = sizeof ipfw_optnames / sizeof ipfw_optnames[0];
enum : size_t { kSysctl = kOptions, kInject, kUnknown, kSelectors };

const char* const kSysctls[] = {
    "net.inet.ip.fw.enable",
    "net.inet.ip.fw.one_pass",
    "net.inet.ip.fw.autoinc_step",
    "net.inet.ip.fw.verbose_limit",
    "net.inet.ip.fw.static_count",
    "net.inet.ip.fw.dyn_max",
    "net.inet.ip.dummynet.hash_size",
    "net.inet.ip.dummynet.red_lookup_depth",
    "net.inet.ip.dummynet.pipe_byte_limit",
    "kern.clockrate",
    "net.inet.ip.fw.no_such_name",
};
constexpr size_t kSysctlCount = sizeof kSysctls / sizeof kSysctls[0];

const char* const kAddrs[] = {"10.0.0.5", "10.0.0.1",    "192.0.2.1", "127.0.0.1",
                              "::1",      "2001:db8::5", "0.0.0.0",   "255.255.255.255"};

void finding(const char* what, int optname) {
    fprintf(stderr, "fuzz_kernel: %s (option %d)\n", what, optname);
    abort();
}

struct Reader {
    const uint8_t* p;
    size_t n;
    bool take(size_t k, const uint8_t** out) {
        if (n < k) return false;
        *out = p;
        p += k;
        n -= k;
        return true;
    }
    unsigned u8() {
        const uint8_t* b;
        return take(1, &b) ? b[0] : 0;
    }
    unsigned u16() {
        const uint8_t* b;
        return take(2, &b) ? static_cast<unsigned>(b[0] | b[1] << 8) : 0;
    }
};

void call_option(KernelChannel& k, int optname, const uint8_t* payload, size_t len, size_t room) {
    if (ipfw_option_is_get(optname)) {
        std::vector<uint8_t> buf(std::max(len, room));
        if (len) memcpy(buf.data(), payload, len);
        socklen_t l = static_cast<socklen_t>(buf.size());
        int rc = k.get(optname, buf.empty() ? nullptr : buf.data(), &l);
        if (rc != 0 && rc != -1) finding("get answered neither 0 nor -1", optname);
        if (rc == 0 && l > buf.size()) finding("get reported more bytes than its buffer", optname);
    } else {
        // An exact copy, so that a read past the record is caught.
        std::vector<uint8_t> buf(payload, payload + len);
        int rc = k.set(optname, buf.empty() ? nullptr : buf.data(), buf.size());
        if (rc != 0 && rc != -1) finding("set answered neither 0 nor -1", optname);
    }
}

void call_sysctl(KernelChannel& k, const uint8_t* payload, size_t len, size_t room) {
    const char* name = kSysctls[len ? payload[0] % kSysctlCount : 0];
    std::vector<uint8_t> oldv(room % 64);
    size_t oldlen = oldv.size();
    std::vector<uint8_t> newv;
    if (len > 1) newv.assign(payload + 1, payload + len);
    bool read = room & 0x100;
    int rc = k.sysctl(name, read && !oldv.empty() ? oldv.data() : nullptr, read ? &oldlen : nullptr,
                      newv.empty() ? nullptr : newv.data(), newv.size());
    if (rc != 0 && rc != -1) finding("sysctl answered neither 0 nor -1", 0);
    if (rc == 0 && read && !oldv.empty() && oldlen > oldv.size()) finding("sysctl overran its buffer", 0);
}

void send_packet(const uint8_t* payload, size_t len) {
    Reader r{payload, len};
    SimPacket p;
    p.src = kAddrs[r.u8() % 8];
    p.dst = kAddrs[r.u8() % 8];
    p.proto = static_cast<int>(r.u8());
    p.sport = static_cast<uint16_t>(r.u16());
    p.dport = static_cast<uint16_t>(r.u16());
    p.bytes = r.u16();
    p.count = 1 + r.u8() % 4;
    unsigned flags = r.u8();
    p.out = flags & 1;
    if (flags & 2) p.recv = "em0";
    if (flags & 4) p.xmit = flags & 8 ? "lo0" : "em0";
    p.tcpflags = static_cast<uint8_t>(r.u8());
    p.ttl = static_cast<int>(r.u8());
    p.icmptype = static_cast<int>(r.u8());
    std::string verdict;
    platform_sim()->inject(p, &verdict);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_fresh_host();
    KernelChannel& k = platform_kernel();
    Reader in{data, size};
    for (int calls = 0; in.n > 0 && calls < 64; ++calls) {
        size_t sel = in.u8() % kSelectors;
        size_t len = in.u16();
        size_t room = in.u16();
        if (len > in.n) len = in.n;
        const uint8_t* payload = nullptr;
        in.take(len, &payload);
        if (sel < kOptions) {
            call_option(k, ipfw_optnames[sel].optname, payload, len, room);
        } else if (sel == kSysctl) {
            call_sysctl(k, payload, len, room);
        } else if (sel == kInject) {
            send_packet(payload, len);
        } else {
            int optname = len ? payload[0] : 0;
            call_option(k, optname, len ? payload + 1 : payload, len ? len - 1 : 0, room);
        }
    }
    std::string json;
    platform_sim()->state(&json);
    return 0;
}
