/*
 * Gives end-to-end tests two ways to talk to the daemon: a TLS connection inside the test process
 * and a child process driven through pipes. On the TLS side a command goes out as one write, and
 * decrypted bytes gather in a buffer from which replies are cut at the end mark, so a reply may
 * span several reads and bytes past it stay for the next call. The connection must be made before
 * anything is sent or read. The child side collects output until a wanted text shows, and has to
 * be finished to learn the exit status.
 */
#include "tests/e2e/tls_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trelk::test {

namespace {

constexpr int kTimeoutSeconds = 15;

// The tests write to connections the daemon may have closed; that must fail the write only.
struct IgnorePipe {
    // Runs before main, as the object is global. An ignored SIGPIPE survives exec, so child
    // processes start with it ignored too.
    IgnorePipe() { signal(SIGPIPE, SIG_IGN); }
} ignore_pipe;

}  // namespace

TlsClient::~TlsClient() {
    // SSL_set_fd does not hand over ownership of the socket, so it is closed separately; both SSL
    // calls accept null after an early failure.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
}

bool TlsClient::connect(int port, const Options& o) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval tv{kTimeoutSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (o.version != 0) {
        SSL_CTX_set_min_proto_version(ctx_, o.version);
        SSL_CTX_set_max_proto_version(ctx_, o.version);
    }
    if (o.id != nullptr) {
        SSL_CTX_use_certificate(ctx_, o.id->cert.get());
        SSL_CTX_use_PrivateKey(ctx_, o.id->key.get());
    }
    // SSL_new copies the context's settings, so the versions and the certificate must be in place
    // before it.
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
}

bool TlsClient::send(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

int TlsClient::fill() {
    char buf[4096];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) {
        // A timed-out socket read gives SSL_ERROR_WANT_READ here, which wait_closed later tells
        // apart from an end.
        last_error_ = SSL_get_error(ssl_, n);
        return 0;
    }
    buf_.append(buf, static_cast<size_t>(n));
    return 1;
}

std::optional<std::string> TlsClient::reply() {
    for (;;) {
        // In "+OK\npong\n#END#\n" the line feed before the mark is at 8, so end is 15 and the
        // whole text is taken.
        size_t at = buf_.compare(0, 6, "#END#\n") == 0 ? 0 : buf_.find("\n#END#\n");
        if (at != std::string::npos) {
            size_t end = at == 0 ? 6 : at + 7;
            std::string r = buf_.substr(0, end);
            buf_.erase(0, end);
            return r;
        }
        if (fill() == 0) return std::nullopt;
    }
}

std::string TlsClient::command(const std::string& line) {
    if (!send(line + "\n")) return "";
    return reply().value_or("");
}

bool TlsClient::wait_closed(std::string* rest) {
    while (fill() == 1) {
    }
    // The socket's time-out shows as a wish to read more; anything else is the end.
    bool closed = last_error_ != SSL_ERROR_WANT_READ && last_error_ != SSL_ERROR_WANT_WRITE;
    if (rest) *rest = buf_;
    buf_.clear();
    return closed;
}

Child::Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // If the parent kept its copy of the output pipe's write end, it would never see end of file
    // there.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

Child::~Child() {
    // kill with a pid of -1 would signal every process it may reach, hence the guard.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        finish();
    }
}

bool Child::write(std::string_view bytes) {
    return ::write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string Child::read_until(const std::string& text) {
    while (buf_.find(text) == std::string::npos) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, kTimeoutSeconds * 1000) <= 0) break;
        char b[4096];
        ssize_t n = read(out_, b, sizeof b);
        if (n <= 0) break;
        buf_.append(b, static_cast<size_t>(n));
    }
    std::string r = buf_;
    buf_.clear();
    return r;
}

int Child::finish(std::string* rest) {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
    if (out_ >= 0) {
        // An empty text is found at once, so this only takes what is already buffered.
        std::string tail = read_until("");
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            char b[4096];
            ssize_t n = poll(&p, 1, kTimeoutSeconds * 1000) > 0 ? read(out_, b, sizeof b) : 0;
            if (n <= 0) break;
            tail.append(b, static_cast<size_t>(n));
        }
        if (rest) *rest = tail;
        close(out_);
        out_ = -1;
    }
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) {
        pid_ = -1;
        // Exit code 3 gives 3; death by signal 9 gives 137.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    pid_ = -1;
    return -1;
}

}  // namespace trelk::test
