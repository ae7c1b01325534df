// Settings: the pair table read from the configuration file and the settings globals.
// Written only by the main thread (start-up and reload). The integer settings are atomics, so
// any thread reads the value current when it reads; the texts that session threads read (the
// TLS files) are copied out under the settings' own lock with conf_secure_files, since a
// reload may be rewriting them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trelk {

inline constexpr int CONF_MAX_ITEMS = 512;
inline constexpr int CONF_LINE_MAX = 511;

struct confItem {
    char* variable;
    char* value;
    int line;  // where the pair stood in the file (1-based), for the warnings that name it
};

struct confArray {
    confItem item[CONF_MAX_ITEMS];
    int count;
};

extern confArray cfgArray;

// The documented settings; cfgFwRuleset and cfgPidfile have no key of their own among the nine
// (cfgPidfile is set by trelk_pidfile).
extern std::atomic<int> cfgServerPort;
extern std::atomic<int> cfgMaxUsers;
extern std::atomic<int> cfgRunMode;  // 1 daemon, 2 ttys
extern std::atomic<int> cfgSecureMode;
extern std::atomic<int> cfgAggregationType;  // 1 router, 2 ap
extern std::atomic<int> cfgStaticArp;
extern std::atomic<int> cfgFwQueueStart;
extern std::atomic<int> cfgFwQueuePipeStart;
extern std::atomic<int> cfgFwStart;
extern std::atomic<int> cfgFwRuleset;
extern char cfgPidfile[256];

// Settings added beside them; each defaults to the documented behaviour.
extern char cfgCert[256];
extern char cfgKey[256];
extern char cfgCafile[256];
extern char cfgFwScript[256];
extern char cfgListen[64];
extern char cfgAllow[512];
extern char cfgPlatform[256];
extern std::atomic<int> cfgAccountPeriod;
extern std::atomic<int> cfgLogStderr;
extern std::atomic<int> cfgLogLevel;  // LogLevel: 0 debug, 1 info, 2 warning, 3 error
extern char cfgLogFile[256];          // empty: the system log
extern char cfgMetrics[64];           // "ADDRESS:PORT" of the metrics endpoint; empty: off
extern std::atomic<int> cfgMetricsClients;
// trelk_interfaces as written: the names of the interfaces the Linux platform shapes on, apart
// by blanks or tabs. Empty (the default): every interface up and not a loopback at start, which
// the platform works out itself. Read but unused on the simulated platform.
extern char cfgInterfaces[1024];

// "A.B.C.D:PORT" (port 1..65535) split into its address and port; false for anything else.
bool parse_endpoint(const char* text, std::string* addr, int* port);

// The file read at start and on every reload: "/usr/local/etc/trelk.conf", or the FILE of
// "trelk -f FILE".
extern char cfgConfFile[256];

// trelk_allow parsed: one network (address and mask, network byte order) per entry. Rebuilt by
// conf_use; read by the main thread when it accepts a connection.
struct AllowRule {
    uint32_t net;
    uint32_t mask;
};
extern std::vector<AllowRule> cfgAllowRules;

// Parses a comma-separated list of IPv4 addresses and A.B.C.D/LEN prefixes. Returns the number
// of entries refused (the first one is stored in *bad); the accepted ones are in *out.
int parse_allow_list(const char* text, std::vector<AllowRule>* out, std::string* bad);

// Whether a peer (IPv4, network byte order) may use the control port. With trelk_allow empty
// everyone may; a list whose entries were all refused lets nobody in.
bool allow_address(uint32_t addr);

// Splits a trelk_interfaces value on blanks and tabs into *out, in the order written, a name
// written twice kept once. Every name must be one Linux could give an interface: 1 to 15
// characters, none of them '/', ':' or white space, and not "." or "..". Returns false at the
// first name that is not (stored in *bad, *out then incomplete).
bool parse_interface_list(const char* text, std::vector<std::string>* out, std::string* bad);

// The interfaces trelk_interfaces names, as parse_interface_list splits them; empty when the
// setting is absent or empty. Taken under the settings' lock, like conf_secure_files.
std::vector<std::string> conf_interfaces();

// Logs the settings in force at DEBUG, one entry.
void conf_log_settings();

// Copies the TLS certificate, key and CA file paths as they stand, under the lock that a reload
// holds while it rewrites them.
void conf_secure_files(std::string* cert, std::string* key, std::string* cafile);

// The largest trelk_maxusers whose rule numbers (trelk_firstrule + 2*MaxUsers - 1, below the
// default rule 65535) and own pipe numbers (up to 2*MaxUsers) fit the kernel's 16 bits.
int conf_largest_maxusers(int firstrule);

// Set by conf_use when the file asked for a trelk_maxusers that does not fit (the value in
// force was kept, and an ERR entry says why). At start this ends the start; at a reload the old
// value simply stays.
extern bool cfgCapacityRefused;

// Called once the daemon has built its firewall plan: from then on trelk_firstrule and
// trelk_interfaces are read but not applied (a changed value is logged and takes effect at the
// next start), since the rules of the clients in the table are numbered from the first rule in
// force and the shaping stays on the interfaces the platform was opened with.
void conf_freeze_start_settings(bool on = true);

int conf_read(const char* cfgfile);
void conf_use();
const char* get_conf_value(const char* var);
void set_int_cfgvariable(const char* var, int* val);
void set_str_cfgvariable(const char* var, char* val, size_t size);
int set_cfgpair(const char* variable, const char* value, int line = 0);
int prepare_value(char* value);

}  // namespace trelk
