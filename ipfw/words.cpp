// Reading the words of a line as every section does: the keyword matchers and the 32-bit
// strtoul of the platform the grammar was written for.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ipfw/ipfw_int.h"

namespace trelk {

int match_token(const _s_x* table, const char* string) {
    size_t i = strlen(string);
    if (i == 0) return -1;
    for (const _s_x* pt = table; pt->s != nullptr; pt++)
        if (strlen(pt->s) == i && memcmp(string, pt->s, i) == 0) return pt->x;
    return -1;
}

const char* match_value(const _s_x* p, int value) {
    for (; p->s != nullptr; p++)
        if (p->x == value) return p->s;
    return nullptr;
}

int _substrcmp(const char* str1, const char* str2) {
    if (strncmp(str1, str2, strlen(str1)) != 0) return 1;
    if (strlen(str1) != strlen(str2)) ipfw_warnx("DEPRECATED: '%s' matched '%s' as a sub-string", str1, str2);
    return 0;
}

int _substrcmp2(const char* str1, const char* str2, const char* str3) {
    if (strncmp(str1, str2, strlen(str2)) != 0) return 1;
    if (strcmp(str1, str3) != 0) ipfw_warnx("DEPRECATED: '%s' matched '%s'", str1, str3);
    return 0;
}

uint32_t ipfw_strtoul(const char* s, char** end, int base) {
    const char* p = s;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    bool neg = *p == '-';
    errno = 0;
    unsigned long long v = strtoull(s, end, base);
    if (errno == ERANGE) return UINT32_MAX;
    if (neg) {
        // strtoul negates in its own width: "-5" is 2^32-5, a magnitude past 2^32-1 saturates.
        unsigned long long magnitude = 0ULL - v;
        if (magnitude > UINT32_MAX) return UINT32_MAX;
        return 0u - static_cast<uint32_t>(magnitude);
    }
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

}  // namespace trelk
