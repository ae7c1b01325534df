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

// Reads one line byte by byte up to its line feed; CR and LF are never stored. str needs
// count + 1 bytes. Returns the number of characters stored; LINE_REFUSED when the line held a
// NUL or more than count characters (it was read and dropped whole, up to its line feed, and
// str is empty); -1 at end of stream or on error (the partial line is then not handed on).
int sock_gets(int sockfd, char* str, int count);

// The plain transport over an accepted socket; closes the socket when destroyed. Its lines
// follow sock_gets exactly; it reads the socket in blocks rather than byte by byte, which no
// peer can tell apart, since the session is the connection's only reader.
// Seconds a session's peer may take to read one reply, counted only while the session waits
// on the peer to make room (the time the command took to carry out does not count).
inline constexpr int SESSION_SEND_TIMEOUT = 30;
// Seconds a TLS session has for its handshake.
inline constexpr int SECURE_HANDSHAKE_TIMEOUT = 10;

// Called by a transport whose write failed: a write that timed out (the peer has not read for
// SESSION_SEND_TIMEOUT seconds) is logged and ends the session; other failures end it anyway
// through the next read. A transport calls it once: every later write of the session fails
// at once and in silence.
void session_write_failed(int fd);

static_assert(SESSION_SEND_TIMEOUT == 30, "ReplyDeadline's default budget is SESSION_SEND_TIMEOUT");

class PlainTransport final : public Transport {
public:
    // reply_ms: the time the peer has to take one reply (SESSION_SEND_TIMEOUT seconds).
    explicit PlainTransport(int fd, long long reply_ms = SESSION_SEND_TIMEOUT * 1000LL)
        : fd_(fd), deadline_(reply_ms) {}
    ~PlainTransport() override;
    PlainTransport(const PlainTransport&) = delete;
    PlainTransport& operator=(const PlainTransport&) = delete;
    int puts(const char* text) override;
    int gets(char* buf, int size) override;
    int fd() const { return fd_; }

private:
    int fd_;
    bool failed_ = false;  // a write failed: the session is over
    ReplyDeadline deadline_;
    // What one read of the socket brings: a few lines of a pipelining front end.
    char in_[512];
    size_t pos_ = 0;
    size_t len_ = 0;
};

// The one place where a session's transport is chosen, by cfgSecureMode as it stands when the
// session starts. Returns nullptr when the session cannot start; the socket is then still open
// and the caller's to close.
std::unique_ptr<Transport> session_transport(int sess, const Settings& cfg);

// The control port's book of open sessions, one for the process (there is one control port).
// The main thread admits each accepted connection into it; the session thread tells it what
// the session is doing and takes it out before its socket is closed; a warden thread, started
// with the first admission, shuts down the sockets of sessions past their deadlines:
//   - a TLS handshake not done within SECURE_HANDSHAKE_TIMEOUT seconds;
//   - a session waiting for its next line for trelk_session_timeout seconds (0: no limit), a
//     peer that neither writes nor reads included;
// and writes the counts of the log entries the per-connection rate limit held back.
// At most trelk_maxsessions sessions are open (fewer when the descriptor limit is lower: the
// process keeps room for its other files). When the cap is full, a new connection still gets
// in: the session that has waited longest for a line goes to make room, one that has not yet
// sent a line (or not finished its handshake) before one that has. Only when every session is
// carrying out a command is the newcomer refused. Both are logged with the peer's address.
struct SessionSlot;

enum class SessionStage { Handshake, Waiting, Busy };

// Marks what the session does now (a null slot, a session outside the book, is ignored).
void session_stage(SessionSlot* slot, SessionStage stage);
// Takes the session out of the book; its socket may be closed afterwards, never before.
void session_leave(SessionSlot* slot);
// Sessions in the book now.
int sessions_open();
// The cap in force for cfg: trelk_maxsessions, or less where the descriptor limit is lower.
int session_cap(const Settings& cfg);

// What a session thread is handed: the accepted socket, what it serves, and its place in the
// book (null for a session started outside it).
struct SessionRecord {
    int fd;
    const ControlContext* ctx;
    SessionSlot* slot = nullptr;
};

// Body of a session thread. connection is a heap SessionRecord, handed over with
// std::unique_ptr<SessionRecord>::release(); the session frees it, leaves the book and closes
// the connection.
void* process_session(void* connection);

// Creates the attributes every session thread starts with: detached, 1 MiB stack; and the book
// of sessions with its reserve descriptor (the daemon calls it at start).
void session_attr_init();

// Accepts one connection on the listening socket and starts its session. A peer outside
// trelk_allow is closed at once, and so is one the book has no room for; a thread that cannot
// start closes the connection too. Returns false when nothing was waiting (the listening
// socket is non-blocking). When the process is out of descriptors the newest connection is
// taken in on the reserve descriptor and closed at once (true), and when not even that can be
// done the call sleeps a moment (false), so the accept loop never spins on a socket it cannot
// serve; either is logged once per interval, with the count.
bool accept_connection(int lsock, const ControlContext& ctx);

// Accepts every connection already queued on the listening socket, so that a socket about to be
// closed (a reload that moves the port) resets none of the front ends waiting on it.
void accept_queued(int lsock, const ControlContext& ctx);

// Starts a detached session thread on an accepted socket, outside the book (slot null) or in
// it. Returns 1, or 0 after taking it out of the book, closing the socket, freeing its record
// and logging an ERR message.
int start_session(int sess, const ControlContext& ctx, SessionSlot* slot = nullptr);

// Per-connection log entries (refused peers, failed handshakes, shed sessions ...) are rate
// limited by kind: a few per interval are written, the rest counted, and the count written
// ("N more entries of KIND were suppressed in the last S seconds.") when the interval ends.
enum class ConnLog { Refused, Handshake, Shed, Idle, NoReply, Descriptors };
void conn_log(ConnLog kind, int type, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Writes the counts of every kind whose interval has ended (the warden calls it), or of every
// kind at once with end_now (a test; a stop).
void conn_log_flush(bool end_now = false);

// The peer's address as text ("local" for a socket that has none, as a socket pair).
std::string peer_text(int fd);

// Test seam: the call that starts session threads (pthread_create unless replaced; nullptr
// restores it).
using thread_starter = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void set_thread_starter(thread_starter s);

}  // namespace trelk
