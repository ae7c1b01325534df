// The daemon's life: start time, the reload request that SIGHUP raises, the request to end
// that a thread other than the main one raises, and the PID-file guard. Everything here runs
// in the main thread, except sig_hup, which may run in any thread that the signal happens to
// hit, and request_exit, which any thread may call: both only raise a flag and wake the main
// loop.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace trelk {

// Seconds since the epoch at start-up; the statistics report shows the uptime from it.
extern uint32_t sysUptime;

// 1 while a reload has been requested and not yet carried out. Lock-free atomics, so the signal
// handlers may set them from whatever thread the signal hits.
extern std::atomic<int> reReadConf;

// The signal (SIGINT or SIGTERM) that asked the daemon to stop; 0 while none did.
extern std::atomic<int> stopSignal;

// Installs sig_hup for SIGHUP (SA_RESTART), a handler that records SIGINT and SIGTERM in
// stopSignal, and ignores SIGPIPE, so a peer that leaves never ends the daemon. Also creates the
// wake-up pipe that wake_fd() returns; every one of these signals wakes the main loop.
void install_signal_handlers();
void sig_hup(int sig, siginfo_t* info, void* ctx);

// Readable after every SIGHUP, whichever thread took the signal; the main loop waits on it
// beside the listening socket. drain_wake() empties it.
int wake_fd();
void drain_wake();

// A fatal error met after start-up by a session or the accounting thread (memory for a command
// line ran out): that thread has logged its message and stops what it was doing; this records
// the exit status and wakes the main loop, which ends the process with it. The first request
// wins.
void request_exit(int status);
// The status a thread asked the process to end with; -1 while none did.
int exit_requested();

enum class PidCheck {
    Running,     // another instance holds the file (or its content is not a usable PID)
    Recreated,   // the file was stale and has been written again with our PID
    NotWritten,  // no usable file was there, or it could not be re-created
};

// Step one of the guard: examines the file at path and, when it is stale, re-creates it.
// Logs "Re-creating pid file." at DEBUG when it did.
PidCheck pidfile_check(const char* path, pid_t self);

// Step two, when the first did not write the file: removes whatever is at path and creates it
// anew. Logs "Creating new pid file." at DEBUG on success; returns whether it was written.
bool pidfile_create(const char* path, pid_t self);

}  // namespace trelk
