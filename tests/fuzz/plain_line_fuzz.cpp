// Fuzz target: the plain control line readers, PlainTransport::gets (block-wise) and sock_gets
// (byte by byte), over the bytes of one input sent on a socket pair and then closed. Both must
// frame exactly as the model below, which is the documented rule: a line ends at its line
// feed; carriage returns are no characters of it; a line of more than 255 characters, or one
// holding a NUL, is refused whole (LINE_REFUSED, nothing stored); what the stream ends in
// without a line feed is not handed on (-1), and every read after that is -1 too.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/command.h"
#include "control/server.h"
#include "tests/fuzz/fuzz_support.h"

using namespace trelk;

namespace {

struct Line {
    int count;
    std::string text;
    bool operator==(const Line&) const = default;
};

std::vector<Line> model(const uint8_t* data, size_t size) {
    std::vector<Line> out;
    std::string cur;
    bool refused = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n') {
            out.push_back(refused ? Line{LINE_REFUSED, ""} : Line{static_cast<int>(cur.size()), cur});
            cur.clear();
            refused = false;
            continue;
        }
        if (c == '\r') continue;
        if (c == '\0' || cur.size() >= CMD_LINE_MAX) refused = true;
        if (!refused) cur.push_back(c);
    }
    out.push_back({-1, ""});
    return out;
}

[[noreturn]] void finding(const char* reader, size_t i, const Line& want, const Line& got) {
    fprintf(stderr, "fuzz_plain_line: %s line %zu: want %d \"%s\", got %d \"%s\"\n", reader, i, want.count,
            want.text.c_str(), got.count, got.text.c_str());
    abort();
}

// Sends the input on one end (from a thread of its own, so a long input cannot fill the pair)
// and reads lines on the other with read_line until the stream ends.
template <typename Reader>
void check(const char* name, const uint8_t* data, size_t size, const std::vector<Line>& want, Reader read_line) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    std::thread writer([&] {
        size_t done = 0;
        while (done < size) {
            ssize_t n = write(sv[1], data + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        shutdown(sv[1], SHUT_WR);
    });
    size_t i = 0;
    for (;; ++i) {
        char buf[CMD_LINE_MAX + 1];
        memset(buf, 0x5a, sizeof buf);
        const int n = read_line(sv[0], buf);
        Line got{n, n >= 0 || n == LINE_REFUSED ? std::string(buf) : std::string(buf)};
        if (n >= 0 && (memchr(buf, '\0', sizeof buf) == nullptr || strlen(buf) != static_cast<size_t>(n)))
            finding(name, i, i < want.size() ? want[i] : Line{}, {n, "(not terminated after its count)"});
        if (i >= want.size() || !(got == want[i])) finding(name, i, i < want.size() ? want[i] : Line{}, got);
        if (n == -1) break;
    }
    writer.join();
    close(sv[1]);
    close(sv[0]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) size = 1 << 16;
    const std::vector<Line> want = model(data, size);
    std::unique_ptr<PlainTransport> t;
    check("PlainTransport::gets", data, size, want, [&](int fd, char* buf) {
        if (!t) t = std::make_unique<PlainTransport>(dup(fd));
        return t->gets(buf, CMD_LINE_MAX + 1);
    });
    t.reset();
    check("sock_gets", data, size, want, [](int fd, char* buf) { return sock_gets(fd, buf, CMD_LINE_MAX); });
    return 0;
}
