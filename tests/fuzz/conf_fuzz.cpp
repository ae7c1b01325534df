// Fuzz target: the configuration reader. Each input is a whole configuration file, read by
// conf_read from a file in memory (memfd) into a settings value at its defaults.
// What must hold: every text setting still fits the buffer it always had, the pair table
// stays within its bounds and finds every key it holds, trelk_allow's parsed list agrees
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

// Never returns: abort makes the broken rule a crash the fuzzer records, and code after a check
// may rely on what it checked.
void finding(const char* what) {
    fprintf(stderr, "fuzz_conf: %s\n", what);
    abort();
}

// A text setting never grows past the buffer it always had (its size, terminator included).
void check_fits(const std::string& text, size_t size, const char* name) {
    if (text.size() >= size || text.find('\0') != std::string::npos) finding(name);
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Settings cfg;
    confArray pairs;
    MemFile f(data, size);
    if (conf_read(f.path(), &cfg, StartSettings::Open, &pairs) != 1) finding("a readable file was not read");
    fuzz_quiet_log();  // trelk_logstderr may have switched standard error on

    check_fits(cfg.cfgPidfile, 256, "trelk_pidfile too long");
    check_fits(cfg.cfgCert, 256, "trelk_cert too long");
    check_fits(cfg.cfgKey, 256, "trelk_key too long");
    check_fits(cfg.cfgCafile, 256, "trelk_cafile too long");
    check_fits(cfg.cfgFwScript, 256, "trelk_fwscript too long");
    check_fits(cfg.cfgListen, 64, "trelk_listen too long");
    check_fits(cfg.cfgAllow, 512, "trelk_allow too long");
    check_fits(cfg.cfgPlatform, 256, "trelk_platform too long");
    check_fits(cfg.cfgInterfaces, 1024, "trelk_interfaces too long");
    std::vector<std::string> names;
    std::string bad_name;
    if (!parse_interface_list(cfg.cfgInterfaces.c_str(), &names, &bad_name))
        finding("trelk_interfaces holds a refused name");
    if (pairs.count() < 0 || pairs.count() > CONF_MAX_ITEMS) finding("pair count out of bounds");
    for (const confItem& it : pairs.item)
        if (get_conf_value(pairs, it.variable.c_str()) == nullptr) finding("a stored key is not found again");
    std::vector<AllowRule> again;
    std::string bad;
    parse_allow_list(cfg.cfgAllow.c_str(), &again, &bad);
    if (again != cfg.cfgAllowRules) finding("trelk_allow list differs from its text");

    // The same file read over the settings it produced gives the same settings. The verdict on
    // trelk_maxusers is the reading's, not a setting: a capacity the first reading cut to what
    // fits is no longer refused by the second.
    Settings first = cfg;
    if (conf_read(f.path(), &cfg) != 1) finding("a readable file was not read the second time");
    fuzz_quiet_log();
    for (Settings* v : {&first, &cfg}) {
        v->cfgCapacityRefused = false;
        v->capacity_asked.clear();
    }
    if (!(cfg == first)) finding("reading the same file twice gave different settings");
    return 0;
}
