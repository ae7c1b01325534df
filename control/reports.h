// The reports: the client table, its totals, the settings and the table figures read back to
// the front end, framed "+OK" ... "#END#". Called by the dispatcher in session threads. They
// only format what the client table hands them (registry/usertable.h: visit, lookup, figures,
// begin_handover and settle), which takes its own lock; nothing is written to the peer while
// the table is held. Replies go through the session's Transport.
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

void showusers(const ClientTable& table, Transport& t);
// Hands every client's totals over: what a line handed over is taken from the record's totals
// only once the line reached the transport whole, so a connection that breaks mid-report loses no
// bytes; what the pass adds meanwhile stays, and an info running at the same time hands over only
// what this one does not.
void infousers(ClientTable& table, Transport& t);
// 1 when the client and product were found and reported; 0 (nothing sent) otherwise.
int showuser(ClientTable& table, int client, int product, Transport& t);
void showstatistics(const ClientTable& table, Transport& t);
// "sh prefixes": one "id|product|prefix" line per IPv6 prefix, records in index order. With a
// pair, that record's only: 1 when it was found and reported, 0 (nothing sent, the refusal
// logged with its reason) otherwise.
void showprefixes(const ClientTable& table, Transport& t);
int showprefixes(const ClientTable& table, int client, int product, Transport& t);
// These fill out (size bytes) for the dispatcher to send.
void showconfig(const ClientTable& table, const Settings& cfg, char* out, size_t size);
void showcurclients(const ClientTable& table, char* out, size_t size);
void showmaxclients(const ClientTable& table, char* out, size_t size);

}  // namespace trelk
