// The small string helpers every module uses: trimming, searching, POSIX extended regular
// expressions, and running a shell command for its output. Any thread may call them but
// sysexec, which runs only in the main thread.
#pragma once

#include <cstddef>

namespace trelk {

// Runs command through the shell, its output (cut to outsize - 1 bytes) in output; returns its
// wait status as pclose gives it, or -1 when it could not be started.
int sysexec(const char* command, char* output, size_t outsize);
void trim(char* str);
int strpos(const char* where, const char* what);
int strmatch(const char* string, const char* pattern);
int strimatch(const char* string, const char* pattern);

}  // namespace trelk
