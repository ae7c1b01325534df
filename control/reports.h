// The reports: the client table, its totals, the settings and the table figures read back to
// the front end, framed "+OK" ... "#END#". Called by the dispatcher in session threads.
// showusers, infousers and showuser hold LockUTable while they read the table (infousers again
// afterwards, to take from the totals what it handed over), never while they write to the peer;
// the figures of the queue-group table are read under LockQTable after LockUTable. The records are reached through the client table's readers
// (ut_next_used, ut_find). Replies go through the session's Transport.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control/transport.h"
#include "registry/usertable.h"

namespace trelk {

// Longest client line: a 99-character login, 15-character address, 17-character MAC, every
// number at its widest, the separators and the newline.
inline constexpr size_t REPORT_LINE_SIZE = 320;

// Formats one record as its client line (newline included); returns the length.
int format_client_line(const utableuser& u, char* buf, size_t size);

void showusers(Transport& t);
// Hands every client's totals over: what a line handed over is taken from the record's totals
// only once the line reached the transport whole, so a connection that breaks mid-report loses no
// bytes; what the pass adds meanwhile stays, and an info running at the same time hands over only
// what this one does not.
void infousers(Transport& t);
// 1 when the client and product were found and reported; 0 (nothing sent) otherwise.
int showuser(int client, int product, Transport& t);
void showstatistics(Transport& t);
// These fill out (size bytes) for the dispatcher to send.
void showconfig(char* out, size_t size);
void showcurclients(char* out, size_t size);
void showmaxclients(char* out, size_t size);

}  // namespace trelk
