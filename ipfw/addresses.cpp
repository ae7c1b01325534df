// Host names and address masks as the sections share them: the IPv4 and IPv6 look-ups of the
// rule compiler's operands and of lookup tables, and the IPv6 masks of rules and flow masks.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "ipfw/ipfw_int.h"

namespace trelk {

int lookup_host(char* host, struct in_addr* ipaddr) {
    if (inet_aton(host, ipaddr)) return 0;
    struct hostent* he = gethostbyname(host);
    if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list[0] == nullptr) return -1;
    memcpy(ipaddr, he->h_addr_list[0], sizeof *ipaddr);
    return 0;
}

int lookup_host6(const char* host, struct in6_addr* ip6addr) {
    if (inet_pton(AF_INET6, host, ip6addr) == 1) return 0;
    struct hostent* he = gethostbyname2(host, AF_INET6);
    if (he == nullptr || he->h_addrtype != AF_INET6 || he->h_length != 16 || he->h_addr_list[0] == nullptr)
        return -1;
    memcpy(ip6addr, he->h_addr_list[0], 16);
    return 0;
}

void n2mask(struct in6_addr* mask, int n) {
    static const uint8_t bitmask[] = {0x00, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe};
    uint8_t* p = reinterpret_cast<uint8_t*>(mask);
    memset(p, 0, 16);
    if (n < 0) n = 0;
    if (n > 128) n = 128;
    int i = 0;
    for (; n >= 8; n -= 8) p[i++] = 0xff;
    if (n > 0) p[i] = bitmask[n];
}

}  // namespace trelk
