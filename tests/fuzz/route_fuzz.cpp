// Fuzz target: routing messages written to the neighbour table (platform_neighbours().route),
// against a fresh simulated host with an interface route and learnt, static and published
// entries planted. Each input is a run of messages:
//
//   byte   flags: 1 the harness writes the length into rtm_msglen, 2 it writes RTM_VERSION,
//          4 the answer buffer is a short one (the length of the request)
//   u16le  length of the message that follows (at most the bytes left)
//   bytes  the message: an rt_msghdr_fb and its socket addresses
//
// After the messages the table is dumped whole and for each planted address. What must hold:
// answers are 0, -1 or -2, an answer never reports more bytes than its buffer holds, and
// every dump's messages chain within the length it reports.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "platform/neighbour.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "tests/fuzz/fuzz_support.h"

using namespace trelk;

namespace {

const char* const kPlanted[] = {"10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.200"};

void finding(const char* what) {
    fprintf(stderr, "fuzz_route: %s\n", what);
    abort();
}

void plant() {
    SimControl* sim = platform_sim();
    sim->route_add("10.0.0.0", 24, 1);
    SimNeighbour learnt;
    learnt.ip = "10.0.0.5";
    learnt.mac = "00:11:22:33:44:55";
    sim->arp_add(learnt);
    SimNeighbour pinned = learnt;
    pinned.ip = "10.0.0.6";
    pinned.is_static = true;
    sim->arp_add(pinned);
    SimNeighbour published = learnt;
    published.ip = "10.0.0.7";
    published.published = true;
    sim->arp_add(published);
    SimNeighbour incomplete;
    incomplete.ip = "10.0.0.200";
    sim->arp_add(incomplete);
}

void check_dump(const std::vector<uint8_t>& buf, size_t len) {
    size_t off = 0;
    while (off < len) {
        if (off + sizeof(rt_msghdr_fb) > len) finding("dump ends inside a header");
        rt_msghdr_fb h;
        memcpy(&h, buf.data() + off, sizeof h);
        if (h.rtm_msglen < sizeof h || off + h.rtm_msglen > len) finding("dump message runs past the dump");
        off += h.rtm_msglen;
    }
}

void dump_all(NeighbourTable& t) {
    size_t need = 0;
    if (t.dump(nullptr, &need) != 0) finding("sizing dump refused");
    std::vector<uint8_t> buf(need + 1);
    size_t len = buf.size();
    if (t.dump(buf.data(), &len) != 0) finding("dump refused with room enough");
    if (len > buf.size()) finding("dump reported more bytes than its buffer");
    check_dump(buf, len);
    for (const char* ip : kPlanted) {
        in_addr a{};
        inet_pton(AF_INET, ip, &a);
        std::vector<uint8_t> one(need + 1);
        size_t l = one.size();
        if (t.dump_host(a.s_addr, one.data(), &l) != 0) finding("host dump refused with room enough");
        if (l > one.size()) finding("host dump reported more bytes than its buffer");
        check_dump(one, l);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_fresh_host();
    plant();
    NeighbourTable& t = platform_neighbours();
    if (t.open_socket() != 0) finding("routing socket refused");
    size_t off = 0;
    for (int n = 0; off + 3 <= size && n < 32; ++n) {
        unsigned flags = data[off];
        size_t len = data[off + 1] | data[off + 2] << 8;
        off += 3;
        if (len > size - off) len = size - off;
        // An exact copy, so that a read past the message is caught.
        std::vector<uint8_t> msg(data + off, data + off + len);
        off += len;
        if (msg.size() >= sizeof(rt_msghdr_fb)) {
            auto* h = reinterpret_cast<rt_msghdr_fb*>(msg.data());
            if (flags & 1) h->rtm_msglen = static_cast<uint16_t>(msg.size());
            if (flags & 2) h->rtm_version = RTM_VERSION;
        }
        std::vector<uint8_t> answer((flags & 4) ? std::max<size_t>(msg.size(), 1) : RT_MSG_SPACE);
        size_t anslen = answer.size();
        int rc = t.route(msg.empty() ? nullptr : msg.data(), msg.size(), answer.data(), &anslen);
        if (rc != 0 && rc != -1 && rc != -2) finding("route answered neither 0, -1 nor -2");
        if (rc != -1 && anslen > answer.size()) finding("answer reported more bytes than its buffer");
    }
    t.close_socket();
    dump_all(t);
    return 0;
}
