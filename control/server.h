// The control port: the listening socket, the plain line transport and the session threads.
// The listening socket is made and replaced by the main thread alone (start-up and reload);
// each accepted connection is served by one detached session thread that owns its transport.
// Nothing here takes a table lock. What the sessions serve (the client table, the settings) is
// the ControlContext the daemon hands in, which outlives every session.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "control/command.h"
#include "control/transport.h"
#include "core/conf.h"

namespace trelk {

// Opens the listening socket on cfgListen (normally every address) and the low 16 bits of
// cfgServerPort. When it cannot, prints the system error after "socket", "fcntl(F_SETFL)" or
// "bind" on standard error and returns -1; the start then ends with status 1.
int create_server_socket(const Settings& cfg);

// The same without ending the process: returns the socket, or -1 with the error text
// ("bind: Address already in use") in *err and errno as the failing call left it. The reload
// uses it so that a port that cannot be bound leaves the old socket serving.
int open_server_socket(const char* addr, int port, std::string* err);

// Writes exactly count bytes: count on success, 0 if a write wrote nothing, -1 on error.
// Never raises SIGPIPE.
ssize_t sock_write(int sockfd, const char* buf, size_t count);
ssize_t sock_puts(int sockfd, const char* str);

// Reads one line byte by byte up to its line feed; CR and LF are never stored, characters past
// count are read and dropped. str needs count + 1 bytes. Returns the number of characters
// stored, or -1 at end of stream or on error (the partial line is then not handed on).
int sock_gets(int sockfd, char* str, int count);

// The plain transport over an accepted socket; closes the socket when destroyed. Its lines
// follow sock_gets exactly; it reads the socket in blocks rather than byte by byte, which no
// peer can tell apart, since the session is the connection's only reader.
// Seconds a session may wait for its peer to take a reply before it is closed.
inline constexpr int SESSION_SEND_TIMEOUT = 30;

// Called by a transport whose write failed: a write that timed out (the peer has not read for
// SESSION_SEND_TIMEOUT seconds) is logged and ends the session; other failures end it anyway
// through the next read.
void session_write_failed(int fd);

class PlainTransport final : public Transport {
public:
    explicit PlainTransport(int fd) : fd_(fd) {}
    ~PlainTransport() override;
    PlainTransport(const PlainTransport&) = delete;
    PlainTransport& operator=(const PlainTransport&) = delete;
    int puts(const char* text) override;
    int gets(char* buf, int size) override;
    int fd() const { return fd_; }

private:
    int fd_;
    ReplyDeadline deadline_;
    char in_[4096];
    size_t pos_ = 0;
    size_t len_ = 0;
};

// The one place where a session's transport is chosen, by cfgSecureMode as it stands when the
// session starts. Returns nullptr (the socket already closed) when the session cannot start.
std::unique_ptr<Transport> session_transport(int sess, const Settings& cfg);

// What a session thread is handed: the accepted socket and what it serves.
struct SessionRecord {
    int fd;
    const ControlContext* ctx;
};

// Body of a session thread. connection is a heap SessionRecord, handed over with
// std::unique_ptr<SessionRecord>::release(); the session frees it and closes the connection.
void* process_session(void* connection);

// Creates the attributes every session thread starts with: detached, 1 MiB stack.
void session_attr_init();

// Accepts one connection on the listening socket and starts its session. A peer outside
// trelk_allow is closed at once; a thread that cannot start closes the connection too.
// Returns false when nothing was waiting (the listening socket is non-blocking).
bool accept_connection(int lsock, const ControlContext& ctx);

// Accepts every connection already queued on the listening socket, so that a socket about to be
// closed (a reload that moves the port) resets none of the front ends waiting on it.
void accept_queued(int lsock, const ControlContext& ctx);

// Starts a detached session thread on an accepted socket. Returns 1, or 0 after closing the
// socket, freeing its record and logging an ERR message.
int start_session(int sess, const ControlContext& ctx);

// Test seam: the call that starts session threads (pthread_create unless replaced; nullptr
// restores it).
using thread_starter = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void set_thread_starter(thread_starter s);

}  // namespace trelk
