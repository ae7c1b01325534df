// Fuzz target: the configuration reader. Each input is a whole configuration file, read by
// conf_read from a file in memory (memfd) into settings reset to their defaults first.
// What must hold: every text setting is still terminated inside its buffer, the pair table
// stays within its bounds with both halves of every pair set, trelk_allow's parsed list agrees
// with a fresh parse of the text, trelk_interfaces holds only names that pass its check,
// and reading the same file again changes nothing.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/conf.h"
#include "tests/fuzz/fuzz_support.h"

using namespace trelk;

namespace {

// Holds the settings as values of their own, so that a later conf_read can't alter them. The texts
// are built from C strings, so take() may run only after the termination checks; bytes behind a
// terminator don't count in the comparison. Of the parsed allow list only the number of rules is
// kept.
struct Snapshot {
    int ints[12];
    std::string texts[10];
    size_t allow_rules;

    static Snapshot take() {
        Snapshot s;
        int v[] = {cfgServerPort,      cfgMaxUsers,  cfgRunMode,       cfgSecureMode,
                   cfgAggregationType, cfgStaticArp, cfgFwQueueStart,  cfgFwQueuePipeStart,
                   cfgFwStart,         cfgFwRuleset, cfgAccountPeriod, cfgLogStderr};
        // Copies 12 ints: v and ints must have the same number of entries, since the size comes
        // from v alone.
        memcpy(s.ints, v, sizeof v);
        const char* t[] = {cfgPidfile, cfgCert,  cfgKey,      cfgCafile,   cfgFwScript,
                           cfgListen,  cfgAllow, cfgPlatform, cfgConfFile, cfgInterfaces};
        for (int i = 0; i < 10; ++i) s.texts[i] = t[i];
        s.allow_rules = cfgAllowRules.size();
        return s;
    }
    bool operator==(const Snapshot& o) const {
        for (int i = 0; i < 12; ++i)
            if (ints[i] != o.ints[i]) return false;
        for (int i = 0; i < 10; ++i)
            if (texts[i] != o.texts[i]) return false;
        return allow_rules == o.allow_rules;
    }
};

// Whole buffers rather than strings, so a restore also overwrites whatever an earlier input left
// behind a terminator. Each size here is the number of bytes copied both ways, so it must not
// exceed that of the setting's own buffer.
struct Defaults {
    int ints[12];
    char pidfile[256], cert[256], key[256], cafile[256], fwscript[256], listen[64], allow[512], platform[256];
    char interfaces[1024];
};
Defaults g_defaults;

// Must run before the first conf_read, or values from an input would be taken for defaults. The
// order of the integers has to match the pointer list in restore_defaults, which puts them back by
// index.
void save_defaults() {
    Defaults& d = g_defaults;
    int v[] = {cfgServerPort,      cfgMaxUsers,  cfgRunMode,       cfgSecureMode,
               cfgAggregationType, cfgStaticArp, cfgFwQueueStart,  cfgFwQueuePipeStart,
               cfgFwStart,         cfgFwRuleset, cfgAccountPeriod, cfgLogStderr};
    memcpy(d.ints, v, sizeof v);
    memcpy(d.pidfile, cfgPidfile, sizeof d.pidfile);
    memcpy(d.cert, cfgCert, sizeof d.cert);
    memcpy(d.key, cfgKey, sizeof d.key);
    memcpy(d.cafile, cfgCafile, sizeof d.cafile);
    memcpy(d.fwscript, cfgFwScript, sizeof d.fwscript);
    memcpy(d.listen, cfgListen, sizeof d.listen);
    memcpy(d.allow, cfgAllow, sizeof d.allow);
    memcpy(d.platform, cfgPlatform, sizeof d.platform);
    memcpy(d.interfaces, cfgInterfaces, sizeof d.interfaces);
}

void restore_defaults() {
    const Defaults& d = g_defaults;
    std::atomic<int>* v[] = {&cfgServerPort,      &cfgMaxUsers,  &cfgRunMode,       &cfgSecureMode,
                             &cfgAggregationType, &cfgStaticArp, &cfgFwQueueStart,  &cfgFwQueuePipeStart,
                             &cfgFwStart,         &cfgFwRuleset, &cfgAccountPeriod, &cfgLogStderr};
    for (int i = 0; i < 12; ++i) *v[i] = d.ints[i];
    memcpy(cfgPidfile, d.pidfile, sizeof d.pidfile);
    memcpy(cfgCert, d.cert, sizeof d.cert);
    memcpy(cfgKey, d.key, sizeof d.key);
    memcpy(cfgCafile, d.cafile, sizeof d.cafile);
    memcpy(cfgFwScript, d.fwscript, sizeof d.fwscript);
    memcpy(cfgListen, d.listen, sizeof d.listen);
    memcpy(cfgAllow, d.allow, sizeof d.allow);
    memcpy(cfgPlatform, d.platform, sizeof d.platform);
    memcpy(cfgInterfaces, d.interfaces, sizeof d.interfaces);
    // The parsed rules are not part of Defaults, so they are emptied here; otherwise rules from an
    // earlier input could outlive the text they came from.
    cfgAllowRules.clear();
}

// Never returns: abort makes the broken rule a crash the fuzzer records, and code after a check
// may rely on what it checked.
void finding(const char* what) {
    fprintf(stderr, "fuzz_conf: %s\n", what);
    abort();
}

void check_terminated(const char* buf, size_t size, const char* name) {
    // memchr stops at size, so a buffer without a terminator is reported without reading past its
    // end.
    if (memchr(buf, '\0', size) == nullptr) finding(name);
}

// A file in memory that conf_read opens by name; closed (and gone) when destroyed.
class MemFile {
public:
    MemFile(const uint8_t* data, size_t size) : fd_(memfd_create("trelk-fuzz-conf", MFD_CLOEXEC)) {
        if (fd_ < 0) finding("memfd_create failed");
        size_t done = 0;
        // write may take fewer bytes than asked, so it goes on from where the last one stopped. An
        // empty input skips the loop and leaves an empty file.
        while (done < size) {
            ssize_t n = write(fd_, data + done, size - done);
            if (n <= 0) finding("memfd write failed");
            done += static_cast<size_t>(n);
        }
        // Opening this path gives a new file description that starts at offset 0, so the writes
        // above need no rewind and the file can be read twice. The name works only while fd_ is
        // open.
        snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
    }
    ~MemFile() { close(fd_); }
    // A copy would close the same descriptor a second time.
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    const char* path() const { return path_; }

private:
    int fd_;
    char path_[64];
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    save_defaults();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    restore_defaults();
    MemFile f(data, size);
    // Whatever the bytes are, even none at all, the result must be 1: bad content is no reason to
    // report the file as unread.
    if (conf_read(f.path()) != 1) finding("a readable file was not read");
    fuzz_quiet_log();  // trelk_logstderr may have switched standard error on

    // These checks come first because the parsers and the snapshot below read the buffers as C
    // strings.
    check_terminated(cfgPidfile, sizeof cfgPidfile, "trelk_pidfile unterminated");
    check_terminated(cfgCert, sizeof cfgCert, "trelk_cert unterminated");
    check_terminated(cfgKey, sizeof cfgKey, "trelk_key unterminated");
    check_terminated(cfgCafile, sizeof cfgCafile, "trelk_cafile unterminated");
    check_terminated(cfgFwScript, sizeof cfgFwScript, "trelk_fwscript unterminated");
    check_terminated(cfgListen, sizeof cfgListen, "trelk_listen unterminated");
    check_terminated(cfgAllow, sizeof cfgAllow, "trelk_allow unterminated");
    check_terminated(cfgPlatform, sizeof cfgPlatform, "trelk_platform unterminated");
    check_terminated(cfgInterfaces, sizeof cfgInterfaces, "trelk_interfaces unterminated");
    std::vector<std::string> names;
    std::string bad_name;
    if (!parse_interface_list(cfgInterfaces, &names, &bad_name))
        finding("trelk_interfaces holds a refused name");
    // Checked before the loop uses count as its limit; a full table, with count equal to
    // CONF_MAX_ITEMS, is allowed.
    if (cfgArray.count < 0 || cfgArray.count > CONF_MAX_ITEMS) finding("pair count out of bounds");
    for (int i = 0; i < cfgArray.count; ++i) {
        const confItem& it = cfgArray.item[i];
        if (it.variable == nullptr || it.value == nullptr) finding("pair with a missing half");
        // Asks only that the key is found, not that this pair's value comes back, so a repeated
        // key passes.
        if (get_conf_value(it.variable) == nullptr) finding("a stored key is not found again");
    }
    std::vector<AllowRule> again;
    std::string bad;
    parse_allow_list(cfgAllow, &again, &bad);
    // Compares the number of rules, not their contents.
    if (again.size() != cfgAllowRules.size()) finding("trelk_allow list differs from its text");

    // The same file read over the settings it produced gives the same settings.
    Snapshot first = Snapshot::take();
    // No restore_defaults in between: the second read must start from the settings the first one
    // left.
    if (conf_read(f.path()) != 1) finding("a readable file was not read the second time");
    fuzz_quiet_log();
    if (!(Snapshot::take() == first)) finding("reading the same file twice gave different settings");
    return 0;
}
