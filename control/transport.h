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
    // Returns the number of characters stored, or -1 when the peer has gone or the connection
    // failed; a line read in part before that is not handed on.
    virtual int gets(char* buf, int size) = 0;
};

// The time a session's peer has to take the reply to one command: SESSION_SEND_TIMEOUT seconds
// (control/server.h) from the moment the command was read. The socket's send time-out alone does not bound it: a
// peer that reads nothing still lets a write go on now and then (its kernel makes a little room
// in its receive buffer at a window probe), and a reply could then trickle out for minutes. A
// transport starts the clock when it has read a line and arms it before each write.
class ReplyDeadline {
public:
    void start(int fd);
    // Before a write: false, with errno EAGAIN, when the time is up; otherwise the socket's send
    // time-out is at most what is left of it.
    bool arm(int fd);

private:
    long long deadline_ms_ = 0;  // 0: no command read yet
    long long armed_ms_ = 0;     // the send time-out as last set
};

}  // namespace trelk
