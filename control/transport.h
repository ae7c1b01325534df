// One transport interface for plain and TLS control sessions. Sessions, the dispatcher and the
// reports write through it and never ask which transport they have. A Transport belongs to one
// session thread; it owns the connection and closes it when destroyed.
#pragma once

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
