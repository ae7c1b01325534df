#include "core/misc.h"

#include <regex.h>

#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace trelk {

int sysexec(const char* command, char* output, size_t outsize) {
    FILE* p = popen(command, "r");
    if (p == nullptr) {
        syslog_msg(LOG_TYPE_ERR, "Can not run system command.");
        return -1;
    }
    char piece[1024];
    size_t used = output != nullptr && outsize > 0 ? strnlen(output, outsize - 1) : 0;
    while (fgets(piece, sizeof piece, p) != nullptr) {
        if (output == nullptr || outsize == 0) continue;
        // What does not fit is read and dropped, so the command never blocks on a full pipe.
        size_t n = strlen(piece);
        size_t room = outsize - 1 - used;
        if (n > room) n = room;
        memcpy(output + used, piece, n);
        used += n;
        output[used] = '\0';
    }
    return pclose(p);
}

void trim(char* str) {
    // Works in place, so a text of any length keeps all of its inner characters.
    if (str == nullptr) return;
    const char* b = str;
    while (*b == ' ' || *b == '\t') ++b;
    size_t n = strlen(b);
    while (n > 0 && (b[n - 1] == ' ' || b[n - 1] == '\t')) --n;
    memmove(str, b, n);
    str[n] = '\0';
}

int strpos(const char* where, const char* what) {
    const char* p = strstr(where, what);
    return p == nullptr ? -1 : static_cast<int>(p - where);
}

namespace {
int regex_test(const char* string, const char* pattern, int flags) {
    regex_t re;
    if (regcomp(&re, pattern, flags | REG_EXTENDED | REG_NOSUB) != 0) return 0;
    int r = regexec(&re, string, 0, nullptr, 0);
    regfree(&re);
    return r == 0 ? 1 : 0;
}
}  // namespace

int strmatch(const char* string, const char* pattern) { return regex_test(string, pattern, 0); }

int strimatch(const char* string, const char* pattern) { return regex_test(string, pattern, REG_ICASE); }

}  // namespace trelk
