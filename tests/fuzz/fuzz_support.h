// What every fuzz target shares: a fresh in-process simulated host per input, a log that
// writes nowhere, name look-ups that never leave the process, and the harness's own lines.
// Each target is one LLVMFuzzerTestOneInput; the same source builds against libFuzzer (the
// clang build, TRELK_FUZZ) and against replay_main.cpp, which runs the committed corpus as an
// ordinary test. Single-threaded, like libFuzzer's loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Silences the log (no system logger, no standard error) for the whole run.
void fuzz_quiet_log();

// Replaces the platform by a new in-process simulated host, so that no input sees what an
// earlier one left in the kernel.
void fuzz_fresh_host();

// The fuzz input cut into lines at '\n'; each line keeps every other byte, a NUL included.
std::vector<std::string> fuzz_lines(const uint8_t* data, size_t size);

// Harness lines start with '!' and are carried out by the harness, not by the code under test:
//   !fault OPTNAME N        the next N kernel calls of OPTNAME (or of a sysctl) are refused
//   !inject SRC DST BYTES   one packet of BYTES through the rules (upload or download)
//   !arp IP MAC             a learnt neighbour entry
// Returns true when the line was one of them (whether or not it made sense).
bool fuzz_harness_line(std::string_view line);

// The interpreter turns a standard-library exception that escapes a handler (an index out of
// range, a number that does not convert) into an ERR entry and a refused line, which would
// hide a fault from the fuzzer. Once watched, an ERR entry carrying such an exception's text
// aborts the run, unless the text is one the line itself carries (a complaint quoting a word).
void fuzz_watch_std_exceptions();
// The line under way, for the watch above.
void fuzz_watch_line(const std::string& line);

// The stubbed resolver: every look-up of a host name fails at once, without a query. With
// fatal set, a look-up aborts the run instead (where no look-up may ever happen), naming the
// host on standard error.
void fuzz_resolver_fatal(bool fatal);
unsigned long fuzz_resolver_calls();
