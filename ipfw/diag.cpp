// The interpreter's complaints: the err(3)/errx(3) family as ipfw_fatal exceptions, the
// warn(3)/warnx(3) family as lines on standard error, and the one writer of such a line that
// the entry points use too (see ipfw_int.h).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ipfw/ipfw_int.h"

namespace trelk {

namespace {

std::string vformat(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

// err(3)'s form: the message, ": " and the system's text for the errno taken at the call.
std::string with_errno(std::string msg, int saved) {
    msg += ": ";
    msg += strerror(saved);
    return msg;
}

}  // namespace

const char* ipfw_progname() {
    return program_invocation_short_name != nullptr ? program_invocation_short_name : "ipfw";
}

// One write per line, so a complaint is never interleaved with another writer's output.
void ipfw_write_complaint(const std::string& text) {
    std::string line = std::string(ipfw_progname()) + ": " + text + "\n";
    fflush(stdout);
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

void ipfw_errx(int status, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    throw ipfw_fatal{status, std::move(msg)};
}

void ipfw_err(int status, const char* fmt, ...) {
    const int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    std::string msg = with_errno(vformat(fmt, ap), saved);
    va_end(ap);
    throw ipfw_fatal{status, std::move(msg)};
}

void ipfw_exit(int status) { throw ipfw_fatal{status, std::string(), true}; }

void ipfw_warnx(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    ipfw_write_complaint(msg);
}

void ipfw_warn(const char* fmt, ...) {
    const int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    std::string msg = with_errno(vformat(fmt, ap), saved);
    va_end(ap);
    ipfw_write_complaint(msg);
    errno = saved;
}

}  // namespace trelk
