/*
 * Turns what the client table returns into text replies for the front end. Most reports take a
 * copy or a snapshot from the table first, then format it line by line and send it through the
 * Transport; showconfig, showcurclients and showmaxclients fill a caller's buffer instead. The
 * totals report works in two phases: begin_handover supplies the lines, the sends decide which of
 * them count, and settle then tells the table the outcome.
 */
#include "control/reports.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/lifecycle.h"
#include "core/log.h"

namespace trelk {

namespace {
// The same bytes as the opening and closing sends with no lines between them, so a reader needs no
// special case for an empty report.
constexpr const char* EMPTY_REPLY = "+OK\n#END#\n";
}

int format_client_line(const utableuser& u, char* buf, size_t size) {
    // The casts matter because snprintf's variadic arguments are not converted to match %d and
    // %llu.
    int n = snprintf(buf, size, "%d|%s|%s|%s|%d|%d|%d|%d|%d|%llu|%llu|%d|%d|%d|%d\n",
                     static_cast<int>(u.client_id), u.login, u.ip_addr, u.mac_addr,
                     static_cast<int>(u.product), static_cast<int>(u.bandwidth_up),
                     static_cast<int>(u.bandwidth_down), static_cast<int>(u.nat),
                     static_cast<int>(u.dashboard), static_cast<unsigned long long>(u.counter_up),
                     static_cast<unsigned long long>(u.counter_down), static_cast<int>(u.ap),
                     static_cast<int>(u.hotspot), static_cast<int>(u.network), static_cast<int>(u.activity));
    if (n < 0) {
        if (size > 0) buf[0] = '\0';
        return 0;
    }
    // snprintf returns the length the full text would need, so a cut line is reported by what buf
    // really holds: 400 characters wanted in a 320-byte buffer give 319. A cut line also loses its
    // newline, which comes last.
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

void showusers(const ClientTable& table, Transport& t) {
    // The records are copied under the table's lock, and formatted and sent after it, so neither
    // a big table nor a slow front end holds up the accounting pass or other sessions for longer
    // than the copy.
    const std::vector<utableuser> recs = table.records();
    if (recs.empty()) {
        t.puts(EMPTY_REPLY);
        return;
    }
    t.puts("+OK\n");
    char line[REPORT_LINE_SIZE];
    for (const utableuser& u : recs) {
        format_client_line(u, line, sizeof line);
        t.puts(line);
    }
    t.puts("#END#\n");
}

void infousers(ClientTable& table, Transport& t) {
    // The lines and the totals they hand over are taken from the table and sent after: a peer
    // that does not read holds up nobody but itself. Once a line reached the transport whole, the
    // table takes its totals from the record (settle); a line that did not gives its bytes back to
    // the next info.
    const Handover h = table.begin_handover(static_cast<uint32_t>(time(nullptr)));
    if (h.lines.empty()) {
        t.puts(EMPTY_REPLY);
        return;
    }
    t.puts("+OK\n");
    // Entry k belongs to h.lines[k]; starting at false means a line counts as undelivered until
    // its own send succeeds.
    std::vector<bool> whole(h.lines.size(), false);
    char line[REPORT_LINE_SIZE];
    for (size_t k = 0; k < h.lines.size(); ++k) {
        format_client_line(h.lines[k].shown, line, sizeof line);
        // The loop goes on after a failed send: PlainTransport then returns 0 at once for the
        // rest, so those lines stay false.
        whole[k] = t.puts(line) == 1;
    }
    t.puts("#END#\n");
    // Must also run when sends failed, since this is how the table learns which lines did not get
    // through. The result of the closing send plays no part.
    table.settle(h, whole);
}

int showuser(ClientTable& table, int client, int product, Transport& t) {
    utableuser u;
    if (!table.lookup(client, product, &u, true)) return 0;
    char line[REPORT_LINE_SIZE];
    format_client_line(u, line, sizeof line);
    // The frame adds 4 bytes before the line and 6 after it, plus the terminator, so 16 spare
    // bytes are enough for the longest line.
    char reply[REPORT_LINE_SIZE + 16];
    snprintf(reply, sizeof reply, "+OK\n%s#END#\n", line);
    t.puts(reply);
    return 1;
}

namespace {
void send_prefix_lines(const std::vector<PrefixLine>& lines, Transport& t) {
    if (lines.empty()) {
        t.puts(EMPTY_REPLY);
        return;
    }
    t.puts("+OK\n");
    for (const PrefixLine& l : lines) {
        const std::string line = std::to_string(l.client_id) + "|" + std::to_string(l.product) + "|" + l.prefix + "\n";
        t.puts(line.c_str());
    }
    t.puts("#END#\n");
}
}  // namespace

void showprefixes(const ClientTable& table, Transport& t) { send_prefix_lines(table.prefix_lines(), t); }

int showprefixes(const ClientTable& table, int client, int product, Transport& t) {
    std::vector<PrefixLine> lines;
    // A client that exists but has no prefixes is not refused: it gets the empty reply and 1.
    if (!table.prefix_lines(client, product, &lines)) {
        syslog_fmt(LOG_TYPE_INF, "Show prefixes of client %d product %d refused: no such client.", client, product);
        return 0;
    }
    send_prefix_lines(lines, t);
    return 1;
}

void showstatistics(const ClientTable& table, Transport& t) {
    // One call supplies both the counts and the maxima printed below.
    const TableFigures f = table.figures();
    const unsigned groups = f.queues.groups, queues = f.queues.queues;
    const int current = f.current, max_groups = f.queues.max_groups, max_queues = f.queues.max_queues,
              max_users = f.max;
    uint32_t up = static_cast<uint32_t>(time(nullptr)) - sysUptime;
    unsigned day = up / 86400;
    // Hours and minutes are first counted over the whole uptime, then reduced to their place in
    // the day or hour. For 93784 seconds: day 1, hour 26 becomes 2, minute 1563 becomes 3, second
    // 4, printed as 1d:2h:3m:4s.
    unsigned hour = up / 3600;
    if (hour > 23) hour %= 24;
    unsigned minute = up / 60;
    if (minute > 59) minute %= 60;
    unsigned second = up % 60;
    char uptime[64];
    snprintf(uptime, sizeof uptime, "%dd:%dh:%dm:%ds", static_cast<int>(day), static_cast<int>(hour),
             static_cast<int>(minute), static_cast<int>(second));
    char reply[512];
    snprintf(reply, sizeof reply,
             "+OK\nNumber of group: %d\tNumber of queues: %d\t Number of clients: %d\nMax groups: %d\t Max "
             "queues: %d\t MaxClients: %d\nUptime:%s\n%s\n",
             static_cast<int>(groups), static_cast<int>(queues), current, max_groups, max_queues, max_users,
             uptime, "#END#");
    t.puts(reply);
}

// The user maximum comes from the table, the other values from cfg. The closing #END# is written
// last, so an out too small for the text loses it first.
void showconfig(const ClientTable& table, const Settings& cfg, char* out, size_t size) {
    const int max_users = table.max_users();
    snprintf(out, size, "+OK\ntrelk_port=%d\ntrelk_maxusers=%d\ntrelk_mode=%d\ntrelk_staticarp=%d\n%s\n",
             cfg.cfgServerPort, max_users, cfg.cfgRunMode, cfg.cfgStaticArp, "#END#");
}

void showcurclients(const ClientTable& table, char* out, size_t size) {
    snprintf(out, size, "+OK\n%d\n%s\n", table.current_users(), "#END#");
}

void showmaxclients(const ClientTable& table, char* out, size_t size) {
    snprintf(out, size, "+OK\n%d\n%s\n", table.max_users(), "#END#");
}

}  // namespace trelk
