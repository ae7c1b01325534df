// The command language: recognises a control line, splits it into words, carries it out and
// writes the framed reply ("+OK"/"-ERR", body lines, "#END#") on the session's transport.
// Called by every session thread at once; keeps nothing between lines of a session but the reason
// of its last refusal (for "sh why"), and nothing between sessions. What a line
// acts on (the client table, the settings in force) comes with it in a ControlContext; the table
// and the reports it calls take their own locks.
#pragma once

#include <string>

#include "control/transport.h"
#include "core/version.h"


namespace trelk {

class ClientTable;
class SettingsCell;

// What the control port serves: built by the daemon, handed to every session. Both outlive the
// sessions (the daemon's never end).
struct ControlContext {
    ClientTable& table;
    const SettingsCell& settings;
};

inline constexpr int CMD_LINE_MAX = 255;  // characters of one command line
inline constexpr int CMD_WORDS = 13;      // no accepted line has more words
inline constexpr int CMD_WORD_SIZE = CMD_LINE_MAX + 1;  // a word is at most the whole line

// Command codes, the result of parse_command.
enum : int {
    CMD_UNKNOWN = 0,
    CMD_HELP = 1,
    CMD_VERSION = 2,
    CMD_ADD = 3,
    CMD_DEL = 4,
    CMD_MOD = 5,
    CMD_SHOW_ALL = 6,
    CMD_SHOW_ONE = 7,
    CMD_INFO = 8,
    CMD_SHOW_CONFIG = 9,
    CMD_SHOW_CURCLIENTS = 10,
    CMD_SHOW_STATISTICS = 11,
    CMD_PING = 12,
    CMD_SHOW_MAXCLIENTS = 13,
    CMD_SHOW_WHY = 30,  // the session's last refusal, with its reason
    CMD_PREFIX = 14,
    CMD_UNPREFIX = 15,
    CMD_SHOW_PREFIXES = 16,
    CMD_SHOW_PREFIXES_ONE = 17,
    CMD_QUIT = 99,
};

// The word array of one line: 13 slots, word 0 the command word; each slot holds a whole line.
struct CommandArray {
    char word[CMD_WORDS][CMD_WORD_SIZE];
};

// Handles one line (without its terminator, at most CMD_LINE_MAX characters). Returns 1 after
// "quit", 0 after any other line. (-1, the daemon to end, is kept in the contract for a line
// that cannot be handled for lack of memory; the word array lives on the session's stack, so
// no line asks for memory of its own today.)
int process_command(const char* buffer, Transport& t, const ControlContext& ctx);

// Answers a line the transport refused whole (longer than CMD_LINE_MAX characters, or holding
// a NUL byte): "-ERR", nothing carried out; counted as an unknown command.
void process_refused_line(Transport& t);

// Classifies the line and writes its DEBUG entry; for add, del, mod, show-one, info and the
// prefix commands it first fills words.
int parse_command(const char* command, CommandArray* words);

// Splits command at blanks into consecutive slots from slot 0.
void load_command_array(const char* command, CommandArray* words);

// Records why the session of t was answered "-ERR" (one short sentence naming what was wrong), for
// its "sh why". Every "-ERR" a session is given comes with one.
void set_refusal(const Transport& t, std::string reason);

// Reads a word of decimal digits into an int; 0 when it does not fit a signed 32-bit int.
int command_number(const char* word, int* out);

}  // namespace trelk
