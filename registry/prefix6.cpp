#include "registry/prefix6.h"

#include <arpa/inet.h>

#include <cstring>

namespace trelk {

namespace {

// The first len bits of a, the others zero.
std::array<uint8_t, 16> masked(const std::array<uint8_t, 16>& a, int len) {
    std::array<uint8_t, 16> m{};
    for (int i = 0; i < 16; ++i) {
        const int bits = len - 8 * i;
        if (bits >= 8)
            m[static_cast<size_t>(i)] = a[static_cast<size_t>(i)];
        else if (bits > 0)
            m[static_cast<size_t>(i)] = static_cast<uint8_t>(a[static_cast<size_t>(i)] & (0xff << (8 - bits)));
    }
    return m;
}

bool starts_with(const std::array<uint8_t, 16>& a, std::initializer_list<uint8_t> head, int bits) {
    std::array<uint8_t, 16> h{};
    std::copy(head.begin(), head.end(), h.begin());
    return masked(a, bits) == masked(h, bits);
}

// Why a network of this space is no subscriber's; "" when it may be one.
std::string space_problem(const Prefix6& p) {
    const std::array<uint8_t, 16> zero{};
    // Any prefix that holds one of these spaces' addresses holds space no subscriber sends from.
    struct Space {
        std::initializer_list<uint8_t> head;
        int bits;
        const char* what;
    };
    const Space spaces[] = {
        {{0xff}, 8, "multicast"},
        {{0xfe, 0x80}, 10, "link-local"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, "IPv4-mapped"},
    };
    for (const Space& s : spaces) {
        const int bits = std::min(s.bits, p.len);
        if (starts_with(p.net, s.head, bits)) return std::string("lies in ") + s.what + " space";
    }
    if (masked(p.net, 96) == zero) {
        // ::/96 holds the unspecified address and loopback, and nothing routed.
        return p.len == 128 && p.net[15] == 1 ? "is the loopback address" : "is not a unicast prefix";
    }
    return "";
}

}  // namespace

std::array<uint8_t, 16> Prefix6::last() const {
    std::array<uint8_t, 16> a = net;
    for (int i = 0; i < 16; ++i) {
        const int bits = len - 8 * i;
        if (bits >= 8) continue;
        a[static_cast<size_t>(i)] |= static_cast<uint8_t>(bits <= 0 ? 0xff : 0xff >> bits);
    }
    return a;
}

bool Prefix6::overlaps(const Prefix6& o) const {
    const int shorter = std::min(len, o.len);
    return masked(net, shorter) == masked(o.net, shorter);
}

std::string Prefix6::text() const {
    char b[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, net.data(), b, sizeof b);
    return std::string(b) + "/" + std::to_string(len);
}

bool parse_prefix6(const char* text, Prefix6* out, std::string* why) {
    const std::string s = text != nullptr ? text : "";
    const size_t slash = s.find('/');
    const std::string addr = s.substr(0, slash);
    int len = 128;
    if (slash != std::string::npos) {
        const std::string l = s.substr(slash + 1);
        if (l.empty() || l.size() > 3 || l.find_first_not_of("0123456789") != std::string::npos) {
            *why = s + " has no prefix length (ADDR6/LEN)";
            return false;
        }
        len = std::stoi(l);
    }
    in6_addr a{};
    // inet_pton takes every text form of an IPv6 address (compressed, full, upper case, an IPv4
    // tail) and nothing else: no zone, no blank, no second slash.
    if (addr.empty() || inet_pton(AF_INET6, addr.c_str(), &a) != 1) {
        *why = s + " is not an IPv6 address";
        return false;
    }
    if (len < PREFIX6_MIN_LEN || len > PREFIX6_MAX_LEN) {
        *why = s + ": a prefix length is /" + std::to_string(PREFIX6_MIN_LEN) + " to /" +
               std::to_string(PREFIX6_MAX_LEN);
        return false;
    }
    Prefix6 p;
    std::memcpy(p.net.data(), &a, 16);
    p.len = len;
    if (masked(p.net, len) != p.net) {
        p.net = masked(p.net, len);
        *why = s + " has bits set beyond its length (the prefix is " + p.text() + ")";
        return false;
    }
    if (std::string problem = space_problem(p); !problem.empty()) {
        *why = p.text() + " " + problem;
        return false;
    }
    *out = p;
    return true;
}

}  // namespace trelk
