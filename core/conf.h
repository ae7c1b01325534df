// Settings: the pairs read from the configuration file, applied row by row onto a Settings value.
// The main thread reads the file (start-up and reload) into a new value and publishes it in the
// daemon's SettingsCell; every other thread reads a snapshot of the value in force. Nothing here
// is process-wide: a test builds the value it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"

namespace trelk {

inline constexpr int CONF_MAX_ITEMS = 512;
inline constexpr int CONF_LINE_MAX = 511;

// The pairs of one reading of the file, in the order they stood.
struct confItem {
    std::string variable;
    std::string value;
    int line = 0;  // where the pair stood in the file (1-based), for the warnings that name it
};

struct confArray {
    std::vector<confItem> item;  // at most CONF_MAX_ITEMS
    int count() const { return static_cast<int>(item.size()); }
};

// trelk_allow parsed: one network (address and mask, network byte order) per entry.
struct AllowRule {
    uint32_t net;
    uint32_t mask;
    bool operator==(const AllowRule&) const = default;
};

// The settings in force: one value, built whole by a reading of the file and never changed
// afterwards. The names are the settings' documented names; each field starts at its default.
// cfgFwRuleset and cfgPidfile have no key of their own among the nine (cfgPidfile is set by
// trelk_pidfile).
struct Settings {
    int cfgServerPort = 9876;
    int cfgMaxUsers = 64;
    int cfgRunMode = 1;  // 1 daemon, 2 ttys
    int cfgSecureMode = 0;
    int cfgAggregationType = 1;  // 1 router, 2 ap
    int cfgStaticArp = 0;
    int cfgFwQueueStart = 1000;
    int cfgFwQueuePipeStart = 1000;
    int cfgFwStart = 100;
    int cfgFwRuleset = 2;
    std::string cfgPidfile = "/var/run/trelk.pid";

    // Settings added beside them; each defaults to the documented behaviour.
    std::string cfgCert = "/mnt/flashcard/trelk.crt";
    std::string cfgKey = "/mnt/flashcard/trelk.key";
    std::string cfgCafile;
    std::string cfgFwScript = "/usr/local/etc/rc.d/10.firewall.sh";
    std::string cfgListen = "0.0.0.0";
    std::string cfgAllow;
    std::string cfgPlatform = "sim";
    int cfgAccountPeriod = 30;
    int cfgLogStderr = 0;
    int cfgLogLevel = 0;     // LogLevel: 0 debug, 1 info, 2 warning, 3 error
    std::string cfgLogFile;  // empty: the system log
    std::string cfgMetrics;  // "ADDRESS:PORT" of the metrics endpoint; empty: off
    int cfgMetricsClients = 0;
    // trelk_interfaces as written: the names of the interfaces the Linux platform shapes on, apart
    // by blanks or tabs. Empty (the default): every interface up and not a loopback at start, which
    // the platform works out itself. Read but unused on the simulated platform.
    std::string cfgInterfaces;
    // trelk_statedir: the directory of the daemon's state (registry/state.h). Empty (the default):
    // no state; the table starts empty at every start, and a stop leaves nothing of it behind.
    std::string cfgStatedir;
    // trelk_crlfile: certificate revocation lists (PEM) the front ends' certificates are checked
    // against, besides any in the CA file; empty: none but those.
    std::string cfgCrlfile;
    // trelk_ciphers: the OpenSSL cipher list offered in TLS 1.2; empty: the daemon's own
    // (SECURE_TLS12_CIPHERS, forward-secret AEAD suites only). TLS 1.3 keeps the library's.
    std::string cfgCiphers;
    // trelk_sim_group: the group that may use a simulated host's socket the daemon serves
    // (mode 0660); empty: the daemon's user alone (0600).
    std::string cfgSimGroup;
    // trelk_metrics_allow: who may reach the metrics endpoint, as trelk_allow is written; empty:
    // everyone who reaches its address.
    std::string cfgMetricsAllow;
    // trelk_metrics_webconfig: a file naming the metrics endpoint's TLS certificate and key and
    // the users of basic authentication (control/exporter.h); empty: plain HTTP, no users.
    std::string cfgMetricsWebConfig;
    // trelk_maxprefixes: the IPv6 prefixes one record may hold (prefix ID PRODUCT ADDR6/LEN).
    int cfgMaxPrefixes = 4;
    // trelk_session_timeout: seconds a control session may wait for its next line (or its first)
    // before it is closed; 0: for ever.
    int cfgSessionTimeout = 900;
    // trelk_maxsessions: control sessions open at once (control/server.h says who gives way).
    int cfgMaxSessions = 1024;

    // Derived by the reading that built the value.
    std::vector<AllowRule> cfgAllowRules;  // trelk_allow parsed
    std::vector<AllowRule> cfgMetricsAllowRules;  // trelk_metrics_allow parsed
    // The file asked for a trelk_maxusers that does not fit (the value in force was kept, and an
    // ERR entry says why): at start this ends the start; at a reload the old value simply stays.
    bool cfgCapacityRefused = false;
    std::string capacity_asked;  // the refused trelk_maxusers as written

    // Whether a peer (IPv4, network byte order) may use the control port. With trelk_allow empty
    // everyone may; a list whose entries were all refused lets nobody in.
    bool allow_address(uint32_t addr) const;
    // The interfaces trelk_interfaces names, as parse_interface_list splits them; empty when the
    // setting is absent or empty.
    std::vector<std::string> interfaces() const;

    bool operator==(const Settings&) const = default;
};

// Where the settings in force are published. A reading builds a new value and publish() puts it
// in place at once; a reader takes a snapshot with get() and keeps it for as long as one
// operation runs, so it never sees a value half rewritten. Any thread may call either.
class SettingsCell {
public:
    SettingsCell() : current_(std::make_shared<const Settings>()) {}
    explicit SettingsCell(Settings s) : current_(std::make_shared<const Settings>(std::move(s))) {}
    std::shared_ptr<const Settings> get() const EXCLUDES(mu_) {
        MutexLock g(&mu_);
        return current_;
    }
    void publish(Settings s) EXCLUDES(mu_) {
        auto fresh = std::make_shared<const Settings>(std::move(s));
        MutexLock g(&mu_);
        current_ = std::move(fresh);
    }

private:
    mutable Mutex mu_;
    std::shared_ptr<const Settings> current_ GUARDED_BY(mu_);
};

// "A.B.C.D:PORT" (port 1..65535) split into its address and port; false for anything else.
bool parse_endpoint(const char* text, std::string* addr, int* port);

// The file read at start and on every reload when no -f names another: the one the package
// installs.
inline constexpr const char* CONF_DEFAULT_FILE = "/etc/trelk/trelk.conf";

// Whether addr (IPv4, network byte order) lies in one of the networks.
bool allow_rules_admit(const std::vector<AllowRule>& rules, uint32_t addr);

// Parses a comma-separated list of IPv4 addresses and A.B.C.D/LEN prefixes. Returns the number
// of entries refused (the first one is stored in *bad, every one in *all_bad when given); the
// accepted ones are in *out.
int parse_allow_list(const char* text, std::vector<AllowRule>* out, std::string* bad,
                     std::vector<std::string>* all_bad = nullptr);

// Splits a trelk_interfaces value on blanks and tabs into *out, in the order written, a name
// written twice kept once. Every name must be one Linux could give an interface: 1 to 15
// characters, none of them '/', ':' or white space, and not "." or "..". Returns false at the
// first name that is not (stored in *bad, *out then incomplete).
bool parse_interface_list(const char* text, std::vector<std::string>* out, std::string* bad);

// Logs the settings s at DEBUG, one entry.
void conf_log_settings(const Settings& s);

// The largest trelk_maxusers whose rule numbers (trelk_firstrule + 2*MaxUsers - 1, below the
// default rule 65535) and own pipe numbers (up to 2*MaxUsers) fit the kernel's 16 bits.
int conf_largest_maxusers(int firstrule);
// The reason a trelk_maxusers is refused with that first rule: the largest trelk_maxusers that
// fits, and the largest trelk_firstrule that fits this many clients (when any does).
std::string conf_capacity_refusal(int maxusers, int firstrule);

// One thing a reading has to say (a WRN for a dropped line, a refused value, a key given twice;
// an ERR for a capacity that does not fit ...), with its log type.
struct ConfNote {
    int type;
    std::string text;
};
// Logs the notes in their order.
void conf_log_notes(const std::vector<ConfNote>& notes);

// What a reading may not change once the daemon has built its firewall plan: trelk_firstrule and
// trelk_interfaces are then read but not applied (a changed value is logged and takes effect at
// the next start), since the rules of the clients in the table are numbered from the first rule
// in force and the shaping stays on the interfaces the platform was opened with.
enum class StartSettings { Open, Frozen };

// Reads cfgfile into pairs and applies them with conf_use onto *s, which holds the value in force
// (a refused value leaves the setting as it was). 0 when the file cannot be opened (*s is then
// unchanged), 1 otherwise. The pairs read are left in *pairs when it is given.
//
// Every line that is neither blank, nor a comment, nor a setting is named with its number, and
// so is a key given again (the first line stays the one in force), a number with text after its
// digits (read as its leading digits), and text after a value's closing quote other than a "#"
// comment (which is allowed). The notes are logged after the reading's trelk_logstderr and
// trelk_loglevel are in force, so that they reach standard error when the file asks for it;
// with notes given they are appended there instead, for the caller to log (conf_log_notes) once
// it has opened the log file.
int conf_read(const char* cfgfile, Settings* s, StartSettings start = StartSettings::Open,
              confArray* pairs = nullptr, std::vector<ConfNote>* notes = nullptr);
// Applies pairs onto *s in the settings table's order, with a WRN for each refusal and unknown
// key, and hands the log writer its level and standard-error switch. The notes as for conf_read.
void conf_use(const confArray& pairs, Settings* s, StartSettings start = StartSettings::Open,
              std::vector<ConfNote>* notes = nullptr);
// The value of the first pair named var; null when none.
const char* get_conf_value(const confArray& pairs, const char* var);
// The value of var read as a decimal number into *val / copied into val (size bytes, cut to fit);
// both leave their target as it was when no pair is named var.
void set_int_cfgvariable(const confArray& pairs, const char* var, int* val);
void set_str_cfgvariable(const confArray& pairs, const char* var, char* val, size_t size);
// Adds a pair; 0 when the array is full.
int set_cfgpair(confArray* pairs, const char* variable, const char* value, int line = 0);
int prepare_value(char* value);

}  // namespace trelk
