// A client's IPv6 prefix: a delegated prefix (/32 to /64 and beyond) or one address (/128), read
// from any valid text form and kept, compared and written in one canonical form (inet_ntop of
// the network, "/", the length: "2001:db8:a::/48"). The firewall lines and the state get that
// text, so the interpreter never sees what the front end typed.
//
// Which prefixes a gateway can shape for a subscriber: unicast global or unique-local space. The
// unspecified address, loopback, link-local, multicast and IPv4-mapped space are refused, each
// with its reason, since no subscriber's forwarded traffic comes from them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace trelk {

inline constexpr int PREFIX6_MIN_LEN = 32;
inline constexpr int PREFIX6_MAX_LEN = 128;

struct Prefix6 {
    std::array<uint8_t, 16> net{};  // the network, host bits zero
    int len = 128;

    bool operator==(const Prefix6&) const = default;
    // The last address of the prefix.
    std::array<uint8_t, 16> last() const;
    // Whether the two prefixes share an address (one holds the other).
    bool overlaps(const Prefix6& o) const;
    // The canonical text: "2001:db8:a::/48".
    std::string text() const;
};

// Reads "ADDR6/LEN" (or a bare address, taken as /128). True with *out set; false with the
// reason in *why ("... is not an IPv6 address", "... has bits set beyond its length /48", ...).
bool parse_prefix6(const char* text, Prefix6* out, std::string* why);

}  // namespace trelk
