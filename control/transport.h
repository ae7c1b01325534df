// One transport interface for plain and TLS control sessions. Sessions, the dispatcher and the
// reports write through it and never ask which transport they have.
#pragma once

class Transport {
public:
    virtual ~Transport() = default;
    // Writes the whole text. Returns 1 when all of it was handed to the peer's connection,
    // 0 when the connection failed; never raises SIGPIPE.
    virtual int puts(const char* text) = 0;
    // Reads one command line into buf (size bytes, NUL included) by the transport's framing.
    // Returns the number of characters stored, or -1 when the peer has gone.
    virtual int gets(char* buf, int size) = 0;
};
