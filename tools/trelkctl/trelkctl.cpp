// trelkctl: the front end a person uses on the control port. Sends one command (the words after
// the options) or each line of standard input, and prints each reply's body lines. A reply is
// framed by its "#END#" line alone, never by a time-out.
//
// Exit status: 0 when every reply was "+OK", 1 when one was "-ERR", 2 when the connection failed
// or a reply broke the framing.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

class Connection {
public:
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }

    bool open(const std::string& host, int port, std::string* err) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        std::string service = std::to_string(port);
        int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
        if (rc != 0) {
            *err = host + ": " + gai_strerror(rc);
            return false;
        }
        for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
            int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (s < 0) continue;
            if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
                fd_ = s;
                break;
            }
            *err = std::string("connect: ") + strerror(errno);
            close(s);
        }
        freeaddrinfo(res);
        return fd_ >= 0;
    }

    bool send_line(const std::string& line) {
        std::string data = line + "\n";
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // One reply line without its line feed; false when the connection ended first.
    bool read_line(std::string* line) {
        line->clear();
        for (;;) {
            if (pos_ == len_) {
                ssize_t n = recv(fd_, buf_, sizeof buf_, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                pos_ = 0;
                len_ = static_cast<size_t>(n);
            }
            char c = buf_[pos_++];
            if (c == '\n') return true;
            line->push_back(c);
        }
    }

private:
    int fd_ = -1;
    char buf_[4096];
    size_t pos_ = 0;
    size_t len_ = 0;
};

// Sends one command and prints its reply body. Returns 0 (+OK), 1 (-ERR) or 2 (failure).
int run_command(Connection& c, const std::string& command) {
    if (!c.send_line(command)) {
        std::cerr << "trelkctl: connection lost while sending\n";
        return 2;
    }
    std::string status;
    if (!c.read_line(&status)) {
        std::cerr << "trelkctl: connection closed before the reply\n";
        return 2;
    }
    if (status != "+OK" && status != "-ERR") {
        std::cerr << "trelkctl: unexpected status line: " << status << "\n";
        return 2;
    }
    std::string line;
    for (;;) {
        if (!c.read_line(&line)) {
            std::cerr << "trelkctl: connection closed before the end of the reply\n";
            return 2;
        }
        if (line == "#END#") break;
        std::cout << line << "\n";
    }
    std::cout.flush();
    return status == "+OK" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"trelkctl: talk to the trelk control port"};
    std::string host = "127.0.0.1";
    int port = 9876;
    app.add_option("-H,--host", host, "daemon host")->capture_default_str();
    app.add_option("-p,--port", port, "control port")->capture_default_str()->check(CLI::Range(1, 65535));
    app.prefix_command();
    app.footer("COMMAND: the words of one control command, e.g. \"ping\" or \"sh ver\";\n"
               "without one, each line of standard input is sent as a command.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    std::vector<std::string> words = app.remaining();

    Connection c;
    std::string err;
    if (!c.open(host, port, &err)) {
        std::cerr << "trelkctl: " << err << "\n";
        return 2;
    }

    if (!words.empty()) {
        std::string command;
        for (const std::string& w : words) command += (command.empty() ? "" : " ") + w;
        return run_command(c, command);
    }
    int worst = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        int rc = run_command(c, line);
        if (rc > worst) worst = rc;
        if (rc == 2) break;
    }
    return worst;
}
