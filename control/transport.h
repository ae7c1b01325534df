// One transport interface for plain and TLS control sessions. Sessions, the dispatcher and the
// reports write through it and never ask which transport they have. A Transport belongs to one
// session thread; it owns the connection and closes it when destroyed.
#pragma once

namespace trelk {

class Transport {
public:
    virtual ~Transport() = default;
    // Writes the whole text. Returns 1 when all of it was handed to the peer's connection,
    // 0 when the connection failed (the text may then be partly sent); never raises SIGPIPE.
    // The info report relies on this to know whether a client line reached the peer whole.
    virtual int puts(const char* text) = 0;
    // Reads one command line into buf (size bytes, NUL included) by the transport's framing.
    // Returns the number of characters stored; LINE_REFUSED when the line was longer than
    // size - 1 characters or held a NUL byte (it has been dropped whole, nothing of it is in
    // buf, and it is to be answered as refused); or -1 when the peer has gone or the connection
    // failed; a line read in part before that is not handed on.
    virtual int gets(char* buf, int size) = 0;
};

inline constexpr int LINE_REFUSED = -2;

// The time a session's peer has to take the reply to one command: SESSION_SEND_TIMEOUT seconds
// (control/server.h), counted only while the session waits to write, from the reply's first
// write on. How long the command took to carry out, and the time between the writes of a long
// reply, do not count: only the reader's progress does. The socket's send time-out alone does
// not bound it: a peer that reads nothing still lets a write go on now and then (its kernel
// makes a little room in its receive buffer at a window probe), and a reply could then trickle
// out for minutes. A transport starts a new reply when it has read a line, arms the deadline
// before each write and tells it when the write came back.
class ReplyDeadline {
public:
    // budget_ms: the time the peer has per reply (a test passes a short one).
    explicit ReplyDeadline(long long budget_ms = 30000) : budget_ms_(budget_ms) {}
    void start(int fd);
    // Before a write: false, with errno EAGAIN, when the time is up; otherwise the socket's send
    // time-out is at most what is left of it.
    bool arm(int fd);
    // After the write armed last.
    void wrote();

private:
    long long budget_ms_;
    long long spent_ms_ = 0;     // waited on the peer for this reply so far
    long long began_ms_ = 0;     // when the write under way began (0: none)
    long long armed_ms_ = 0;     // the send time-out as last set
    bool reply_ = false;         // a line has been read, so a reply is under way
};

}  // namespace trelk
