// trelk: start-up, the accept loop and the reload on SIGHUP. The only place that ends the
// process: the modules answer their fatal failures (after their messages) and a thread other
// than this one asks through request_exit; main exits with the documented status.
//
// A start that fails changes nothing in the kernel: the settings, the PID file, the platform and
// the listening socket are all had before the ARP table is flushed and the daemon's rule set is
// cleared, so a second daemon started by mistake cannot wipe a running gateway. In daemon mode
// the starting process waits for the child to serve (or to fail, with its reason) before it
// exits, so that whoever started it learns the outcome.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "arp/arp.h"
#include "control/crypto.h"
#include "control/exporter.h"
#include "control/server.h"
#include "core/conf.h"
#include "core/lifecycle.h"
#include "core/lock.h"
#include "core/metrics.h"
#include "core/log.h"
#include "core/version.h"
#include "platform/platform.h"
#include "registry/firewall.h"
#include "registry/robot.h"
#include "registry/state.h"
#include "registry/usertable.h"

namespace trelk {

namespace {

// The write end of the pipe on which a daemon-mode child tells its parent how the start went;
// -1 in ttys mode and once the child has reported.
int ready_fd = -1;

// The service manager's view of the daemon (Type=notify): READY=1 once the port is bound and the
// kernel programmed, RELOADING=1 and READY=1 around a reload, the reason of a start that fails.
// Outside systemd (no NOTIFY_SOCKET) each call does nothing.
void notify_service(const std::string& state) { sd_notify(0, state.c_str()); }

// The monotonic clock in microseconds, as RELOADING=1 carries it.
std::string monotonic_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::to_string(static_cast<unsigned long long>(ts.tv_sec) * 1000000ULL +
                          static_cast<unsigned long long>(ts.tv_nsec) / 1000ULL);
}

// Tells the starting process (or, in ttys mode, the terminal) why the start failed; ends it.
[[noreturn]] void start_failed(const std::string& why) {
    if (!why.empty()) notify_service("STATUS=" + why);
    if (!why.empty()) {
        std::string line = "trelk: " + why + "\n";
        if (ready_fd >= 0) {
            ssize_t w = write(ready_fd, line.data(), line.size());
            (void)w;
        } else {
            fputs(line.c_str(), stderr);
        }
    }
    exit(1);
}

// The child serves: the parent may leave with status 0.
void start_done() {
    if (ready_fd < 0) return;
    ssize_t w = write(ready_fd, "", 1);
    (void)w;
    close(ready_fd);
    ready_fd = -1;
}

// Daemon mode: forks, and the parent waits on a pipe for the child's word. A NUL byte means the
// child serves; text is its reason for failing; nothing at all (the child died) is a failure.
void detach() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) {
        syslog_msg(LOG_TYPE_ERR, "Can not fork.");
        start_failed(std::string("pipe: ") + strerror(errno));
    }
    log_stop_writer();  // the fork then copies one thread, and the queue is written out
    pid_t pid = fork();
    if (pid < 0) {
        syslog_msg(LOG_TYPE_ERR, "Can not fork.");
        start_failed(std::string("fork: ") + strerror(errno));
    }
    if (pid > 0) {
        close(p[1]);
        std::string said;
        char buf[512];
        for (;;) {
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            said.append(buf, static_cast<size_t>(n));
            if (said.find('\0') != std::string::npos) _exit(0);
        }
        if (said.empty()) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid && WIFEXITED(status))
                said = "trelk: the daemon ended during its start (status " +
                       std::to_string(WEXITSTATUS(status)) + ")\n";
            else
                said = "trelk: the daemon ended during its start\n";
        }
        fputs(said.c_str(), stderr);
        _exit(1);
    }
    close(p[0]);
    ready_fd = p[1];
}

// The kernel channel and neighbour table named by trelk_platform.
void open_platform(const Settings& cfg) {
    std::string err;
    PlatformOptions opts;
    opts.interfaces = cfg.interfaces();
    opts.sim_group = cfg.cfgSimGroup;
    if (platform_open(cfg.cfgPlatform.c_str(), &err, opts) != 0) {
        syslog_fmt(LOG_TYPE_ERR, "Can not open platform %s: %s", cfg.cfgPlatform.c_str(), err.c_str());
        unlink(cfg.cfgPidfile.c_str());  // nothing was started: no PID file is left behind
        start_failed(cfg.cfgPlatform + ": " + err);
    }
}

// Ends the serving daemon: the log written out, then the process gone without running the static
// destructors, which would free the client table and the platform under the threads still
// serving sessions and the accounting pass.
[[noreturn]] void end_daemon(int status) {
    log_flush();
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

// How long a reload gathers the SIGHUPs that follow the first one.
constexpr std::chrono::milliseconds RELOAD_GATHER{200};

// Where the listening socket is bound, so a reload can tell whether it has to move.
std::string sockAddr;
int sockPort = -1;

// trelk_logfile as it stands: opened (again, at every reload, so logrotate can move it away),
// or the system log when it is empty or cannot be opened.
void open_log_file(const Settings& cfg) {
    std::string err;
    if (!log_set_file(cfg.cfgLogFile.c_str(), &err))
        syslog_fmt(LOG_TYPE_ERR, "Can't open log file %s: %s; logging to the system log.",
                   cfg.cfgLogFile.c_str(), err.c_str());
}

// The metrics endpoint as trelk_metrics and trelk_metrics_clients stand. An endpoint that
// cannot be served is an error in the log; the daemon runs on without it (or on the old one).
void apply_metrics(const Settings& cfg, const ClientTable& table) {
    metrics_clients_enable(cfg.cfgMetricsClients == 1);
    std::string err;
    ExporterAccess access;
    access.allow = cfg.cfgMetricsAllowRules;
    access.webconfig = cfg.cfgMetricsWebConfig;
    if (!exporter_configure(cfg.cfgMetrics.c_str(), &err, table, access))
        syslog_fmt(LOG_TYPE_ERR, "Can't serve metrics on %s: %s.", cfg.cfgMetrics.c_str(), err.c_str());
}

// Anyone who can reach the host may then change its firewall: worth a word at every start and
// reload.
void warn_if_open(const Settings& cfg) {
    if (cfg.cfgListen == "0.0.0.0" && cfg.cfgAllow.empty() && cfg.cfgSecureMode != 1)
        syslog_msg(LOG_TYPE_WRN,
                   "The control port listens on every address (trelk_listen 0.0.0.0) with no "
                   "trelk_allow and no TLS: anyone who reaches this host can change its firewall.");
}

// In secure mode: a key others may read, a CRL file that checks nothing. Sessions are served all
// the same; the operator hears of it at every start and reload.
void warn_secure(const Settings& cfg) {
    if (cfg.cfgSecureMode != 1) return;
    for (const std::string& c : secure_setting_complaints(cfg)) syslog_msg(LOG_TYPE_WRN, c.c_str());
}

// What the main thread serves with: the file it reads, the settings in force, the client table and
// what the sessions are handed. Made once in main and never destroyed (the process ends by
// _exit, under the threads that use them).
struct Daemon {
    std::string conf_file = CONF_DEFAULT_FILE;
    SettingsCell settings;
    ClientTable table{settings};
    ControlContext control{table, settings};
};

// The reload: the file read into a new value, which is then published at once. False when the
// tables could not be grown (logged): the daemon ends.
bool reread_conf(Daemon& d) {
    Settings next = *d.settings.get();
    std::vector<ConfNote> notes;
    conf_read(d.conf_file.c_str(), &next, StartSettings::Frozen, nullptr, &notes);
    d.settings.publish(next);
    open_log_file(next);
    conf_log_notes(notes);  // in the log file the reading names, if it names one
    conf_log_settings(next);
    apply_metrics(next, d.table);
    return d.table.create_user_table(2) != 0;  // grows the client and queue-group tables under their locks
}

// Lets the old listening socket go, after taking in every front end already queued on it.
void retire_socket(int fd, const ControlContext& ctx) {
    accept_queued(fd, ctx);
    close(fd);
}

// Binds the newly configured port first and only then lets the old socket go, so a port that
// cannot be bound leaves the daemon serving where it was. An unchanged port keeps the socket
// (and its backlog) as it is.
int signal_proccessing(int s_fd, Daemon& d) {
    if (!reReadConf) return s_fd;
    syslog_msg(LOG_TYPE_DEBUG, "SIGHUP received - reloading configuration");
    notify_service("RELOADING=1\nMONOTONIC_USEC=" + monotonic_usec());
    if (!reread_conf(d)) end_daemon(1);
    const std::shared_ptr<const Settings> cfg = d.settings.get();
    int port = cfg->cfgServerPort & 0xffff;
    std::string addr = cfg->cfgListen;
    if (port != sockPort || addr != sockAddr) {
        std::string err;
        int nfd = open_server_socket(addr.c_str(), port, &err);
        if (nfd < 0 && errno == EADDRINUSE && port == sockPort) {
            // Same port on another address: the old socket itself is in the way. Let it go,
            // and take it back if the new address cannot be bound either.
            retire_socket(s_fd, d.control);
            nfd = open_server_socket(addr.c_str(), port, &err);
            if (nfd < 0) {
                s_fd = open_server_socket(sockAddr.c_str(), sockPort, nullptr);
                if (s_fd < 0) {
                    fprintf(stderr, "%s\n", err.c_str());
                    end_daemon(1);
                }
            }
        }
        if (nfd < 0) {
            syslog_fmt(LOG_TYPE_ERR, "Can't listen on %s port %d (%s); still listening on %s port %d.",
                       addr.c_str(), port, err.c_str(), sockAddr.c_str(), sockPort);
        } else {
            if (s_fd != nfd) retire_socket(s_fd, d.control);
            s_fd = nfd;
            sockAddr = addr;
            sockPort = port;
        }
    }
    warn_if_open(*cfg);
    warn_secure(*cfg);
    reReadConf = 0;
    notify_service("READY=1");
    return s_fd;
}

constexpr const char* USAGE =
    "usage: trelk [-f FILE]\n"
    "       trelk -t [-f FILE]\n"
    "       trelk --remove [-f FILE]\n"
    "       trelk -V | -h\n"
    "  -f FILE  read the configuration from FILE instead of /etc/trelk/trelk.conf\n"
    "  -t       check the configuration and exit; nothing is changed\n"
    "  --remove remove what the daemon keeps in the kernel and its state, and exit\n"
    "  -V       print the version and exit (also --version)\n"
    "  -h       print this help and exit (also --help)\n";

[[noreturn]] void usage() {
    fputs(USAGE, stderr);
    exit(64);
}

// The directory a file would be made in ("." for a bare name).
std::string directory_of(const std::string& f) {
    return f.find('/') == std::string::npos ? "." : f.substr(0, f.rfind('/') + 1);
}

// Whether the PID file can be written where the settings put it; the reason in *why when not.
bool pidfile_place_ok(const std::string& path, std::string* why) {
    const std::string dir = directory_of(path);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        *why = "PID file " + path + ": directory " + dir + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "PID file " + path + ": " + dir + " is not a directory";
        return false;
    }
    return true;
}

// "trelk -t": reads the configuration as a start would and says what is wrong with it; changes
// nothing. Every warning of the reading (a misspelt key, a refused value, a dropped line) is
// shown on standard error and fails the check: the daemon would not do what the file says. So
// does a file that is not there: the daemon would start on its defaults.
[[noreturn]] void check_configuration(const std::string& conf_file) {
    log_set_syslog(false);
    log_set_stderr(true);
    if (access(conf_file.c_str(), R_OK) != 0) {
        fprintf(stderr, "trelk: %s: %s\n", conf_file.c_str(), strerror(errno));
        fprintf(stderr, "trelk: %s: configuration refused\n", conf_file.c_str());
        exit(1);
    }
    Settings cfg;
    std::vector<ConfNote> notes;
    conf_read(conf_file.c_str(), &cfg, StartSettings::Open, nullptr, &notes);
    // Whatever trelk_logstderr and trelk_loglevel say: the operator asked to see.
    log_set_stderr(true);
    log_set_level(LogLevel::Debug);
    conf_log_notes(notes);
    int complaints = 0;
    for (const ConfNote& n : notes)
        if (n.type == LOG_TYPE_WRN || n.type == LOG_TYPE_ERR) ++complaints;
    bool ok = complaints == 0 && !cfg.cfgCapacityRefused;
    log_flush();  // every complaint before the verdict
    auto refuse = [&](const std::string& why) {
        fprintf(stderr, "trelk: %s\n", why.c_str());
        ok = false;
    };
    if (!cfg.cfgLogFile.empty()) {
        // The file is not opened (that would make it): its place has to take one.
        const std::string& f = cfg.cfgLogFile;
        const std::string dir = directory_of(f);
        struct stat st {};
        // The daemon never opens the log through a link (one planted there would have it append
        // to what it points at).
        if (lstat(f.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            refuse("log file " + f + " is a symbolic link, which the daemon does not follow");
        bool writable = access(f.c_str(), F_OK) == 0 ? access(f.c_str(), W_OK) == 0
                                                     : access(dir.c_str(), W_OK | X_OK) == 0;
        if (ok && !writable) refuse("log file " + f + " cannot be written: " + strerror(errno));
    }
    if (!cfg.cfgMetricsWebConfig.empty()) {
        std::string why;
        if (!exporter_check_web_config(cfg.cfgMetricsWebConfig, &why)) refuse(why);
    }
    std::string why;
    if (!pidfile_place_ok(cfg.cfgPidfile, &why)) refuse(why);
    // The start runs the script; it has to be there to be run.
    if (access(cfg.cfgFwScript.c_str(), X_OK) != 0)
        refuse("site firewall script " + cfg.cfgFwScript + " cannot be run: " + strerror(errno));
    if (cfg.cfgSecureMode == 1 && secure_check_files(cfg, &why) == 0) refuse(why);
    if (!cfg.cfgStatedir.empty() && !StateStore::check(cfg.cfgStatedir, &why)) refuse(why);
    if (ok)
        fprintf(stderr, "trelk: %s: configuration OK\n", conf_file.c_str());
    else
        fprintf(stderr, "trelk: %s: configuration refused\n", conf_file.c_str());
    exit(ok ? 0 : 1);
}

// The state named by trelk_statedir, opened before anything in the kernel is touched; null
// without the setting. A state that cannot be used ends the start (the reason names the file).
std::unique_ptr<StateStore> open_state(const Settings& cfg) {
    if (cfg.cfgStatedir.empty()) return nullptr;
    std::string why;
    std::unique_ptr<StateStore> store = StateStore::open(cfg.cfgStatedir, &why);
    if (store == nullptr) {
        syslog_fmt(LOG_TYPE_ERR, "Can't use the state: %s.", why.c_str());
        unlink(cfg.cfgPidfile.c_str());
        start_failed(why);
    }
    return store;
}

// The table as the state holds it, and the kernel made to match it: adopted where it kept the
// daemon's objects, programmed afresh where it did not.
void restore_state(Daemon& d, const Settings& cfg, std::unique_ptr<StateStore> store, bool adopt) {
    d.table.attach_state(std::move(store));
    uint64_t in_window = 0;
    std::string why;
    const int restored = d.table.restore(&in_window, &why);
    if (restored < 0) {
        syslog_fmt(LOG_TYPE_ERR, "Can't restore the state: %s.", why.c_str());
        unlink(cfg.cfgPidfile.c_str());
        start_failed(why);
    }
    const int changes = d.table.program(adopt);
    if (changes < 0) start_failed("the restored clients could not be programmed (the log names the line)");
    metrics_state_restored(restored, in_window);
    syslog_fmt(LOG_TYPE_INF,
               "Restored %d clients from the state (%s; %d kernel changes); %llu bytes of an unfinished "
               "info are handed over again.",
               restored, adopt ? "the kernel's objects adopted" : "programmed afresh", changes,
               static_cast<unsigned long long>(in_window));
}

// A stop (SIGTERM, SIGINT). With state the kernel goes on shaping and counting until the next
// start adopts it; what the table counted is written first. Without, a kernel that keeps the
// rules and the shaping after the process loses them with it, once no session or pass is inside
// the kernel. Either way the table's lock is never given back.
[[noreturn]] void stop_daemon(Daemon& d) {
    syslog_fmt(LOG_TYPE_INF, "Stopping Trelk server (signal %d).", stopSignal.load());
    const std::shared_ptr<const Settings> cfg = d.settings.get();
    unlink(cfg->cfgPidfile.c_str());
    if (!cfg->cfgStatedir.empty()) {
        d.table.close_state();
        end_daemon(0);
    }
    if (platform_outlives_process()) {
        d.table.release_ruleset();
        end_daemon(0);
    }
    end_daemon(0);
}

// The accept loop, for the rest of the process's life: connections, reloads, a stop, a session's
// request to end.
[[noreturn]] void serve(Daemon& d, int sock) {
    // Without the wake-up pipe a thread's request to end is seen within a second.
    const int wait_ms = wake_fd() >= 0 ? -1 : 1000;
    bool reload_pending = false;
    std::chrono::steady_clock::time_point reload_due{};
    for (;;) {
        if (exit_requested() >= 0) end_daemon(exit_requested());
        if (stopSignal != 0) stop_daemon(d);
        // A reload waits a moment after the first SIGHUP, so that signals sent together give one
        // reload; the loop goes on accepting meanwhile.
        int timeout = wait_ms;
        if (reReadConf) {
            auto now = std::chrono::steady_clock::now();
            if (!reload_pending) {
                reload_pending = true;
                reload_due = now + RELOAD_GATHER;
            }
            if (now >= reload_due) {
                sock = signal_proccessing(sock, d);
                reload_pending = false;
            } else {
                timeout = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(reload_due - now).count() + 1);
            }
        }
        pollfd fds[2] = {{sock, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
        int r = poll(fds, wake_fd() >= 0 ? 2 : 1, timeout);
        if (r > 0 && (fds[1].revents & POLLIN)) {
            drain_wake();
            syslog_msg(LOG_TYPE_DEBUG, "restarting select.");
        }
        // A reload, a stop or a session's request to end: seen at the top of the loop, with no
        // pause, so a storm of SIGHUPs never keeps a waiting front end out.
        if (r > 0 && (fds[0].revents & POLLIN)) accept_queued(sock, d.control);
    }
}

// "trelk --remove": what a daemon with this configuration keeps when it stops with state (its rule
// set, every pipe and queue, the pins of its clients) goes, and so does the state, so that the
// next start is a fresh one. Refused while a daemon runs on the PID file.
[[noreturn]] void remove_everything(const std::string& conf_file) {
    Settings cfg;
    conf_read(conf_file.c_str(), &cfg);
    if (pidfile_check(cfg.cfgPidfile.c_str(), getpid()) == PidCheck::Running) {
        fprintf(stderr, "trelk: a daemon is running (PID file %s); stop it first\n", cfg.cfgPidfile.c_str());
        exit(1);
    }
    std::string err;
    PlatformOptions opts;
    opts.interfaces = cfg.interfaces();
    if (platform_open(cfg.cfgPlatform.c_str(), &err, opts) != 0) {
        fprintf(stderr, "trelk: %s: %s\n", cfg.cfgPlatform.c_str(), err.c_str());
        exit(1);
    }
    int pins = 0;
    if (!cfg.cfgStatedir.empty()) {
        std::string why;
        std::unique_ptr<StateStore> store = StateStore::open(cfg.cfgStatedir, &why);
        std::vector<StateRecord> recs;
        uint64_t serial = 0;
        if (store == nullptr || !store->load(&recs, &serial, &why)) {
            fprintf(stderr, "trelk: %s\n", why.c_str());
            exit(1);
        }
        for (const StateRecord& r : recs) {
            uint32_t addr = 0;
            if (cfg.cfgStaticArp == 0 || strcmp(r.u.mac_addr, UT_NO_MAC) == 0 || !ut_parse_addr(r.u.ip_addr, &addr))
                continue;
            char ip[UT_IP_SIZE];
            ut_format_addr(addr, ip);
            if (arp_delete(ip) == 0) ++pins;
        }
        store.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) unlink((cfg.cfgStatedir + "/" + STATE_FILE_NAME + suffix).c_str());
    }
    // Where the neighbour table tells trelk's entries from the host's, every pin of trelk's goes
    // too, whichever run made it.
    if (arp_flush_own() == 1) exit(1);
    release_ruleset(fw_numbers(cfg));
    log_flush();
    fprintf(stderr, "trelk: removed rule set %d, every pipe and queue, %d pins%s\n", cfg.cfgFwRuleset, pins,
            cfg.cfgStatedir.empty() ? "" : " and the state");
    exit(0);
}

}  // namespace

}  // namespace trelk

using namespace trelk;

int main(int argc, char** argv) {
    bool check_only = false;
    bool remove_only = false;
    const char* file = nullptr;
    static const option long_options[] = {
        {"version", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},
        {"remove", no_argument, nullptr, 'R'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the complaint is ours, followed by the usage
    for (int c; (c = getopt_long(argc, argv, "+f:tVh", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'f':
            if (file != nullptr) usage();
            file = optarg;
            break;
        case 't':
            check_only = true;
            break;
        case 'R':
            remove_only = true;
            break;
        case 'V':
            printf("trelk %s\n", TRELK_VERSION);
            exit(0);
        case 'h':
            fputs(USAGE, stdout);
            exit(0);
        default:
            if (optopt == 'f')
                fprintf(stderr, "trelk: option -f needs a FILE\n");
            else if (optopt != 0)
                fprintf(stderr, "trelk: unknown option -%c\n", optopt);
            else
                fprintf(stderr, "trelk: unknown option %s\n", argv[optind - 1]);
            usage();
        }
    }
    if (optind != argc) usage();
    // A serving daemon ends by _exit (end_daemon), under the threads that use it; only a start
    // that fails before any of them runs ends by exit, which destroys it after the metrics
    // endpoint's thread has been stopped.
    static Daemon d;
    if (file != nullptr) {
        if (strlen(file) >= 256) usage();
        d.conf_file = file;
        // A file named on the command line is meant to be read: a typing error must not start
        // a daemon on the defaults. (Without -f, and at reloads, a missing file is no error.)
        if (access(d.conf_file.c_str(), R_OK) != 0) {
            fprintf(stderr, "trelk: %s: %s\n", d.conf_file.c_str(), strerror(errno));
            exit(1);
        }
    }
    if (check_only && remove_only) usage();
    if (check_only) check_configuration(d.conf_file);
    if (remove_only) remove_everything(d.conf_file);

    // Whatever the daemon makes (its log file, PID file, state, a simulated host's socket) is its
    // own, whatever umask it inherited.
    umask(077);
    install_signal_handlers();
    Settings first;
    std::vector<ConfNote> notes;
    conf_read(d.conf_file.c_str(), &first, StartSettings::Open, nullptr, &notes);
    d.settings.publish(first);
    const Settings& cfg = first;  // the settings of the start; reloads publish their own
    open_log_file(cfg);
    // What the reading found, now where the file sends the log (and on standard error with
    // trelk_logstderr).
    conf_log_notes(notes);
    conf_log_settings(cfg);
    if (cfg.cfgCapacityRefused)
        start_failed(conf_capacity_refusal(atoi(cfg.capacity_asked.c_str()), cfg.cfgFwStart));
    sysUptime = static_cast<uint32_t>(time(nullptr));

    if (cfg.cfgRunMode == 1) detach();

    PidCheck pc = pidfile_check(cfg.cfgPidfile.c_str(), getpid());
    if (pc == PidCheck::Running) {
        syslog_msg(LOG_TYPE_ERR, "Trelk is already running.");
        start_failed("already running (PID file " + cfg.cfgPidfile + ")");
    }
    // Only a daemon leaves its terminal's session: in ttys mode the terminal's Ctrl-C must
    // still reach it.
    if (cfg.cfgRunMode == 1) setsid();
    // Without its PID file a second daemon would not see this one: no file, no start.
    if (pc != PidCheck::Recreated && !pidfile_create(cfg.cfgPidfile.c_str(), getpid())) {
        const std::string why = "Can't write PID file " + cfg.cfgPidfile + ": " + strerror(errno);
        syslog_fmt(LOG_TYPE_ERR, "%s.", why.c_str());
        start_failed(why);
    }

    session_attr_init();

    open_platform(cfg);  // the kernel channel named by trelk_platform
    // The port before anything in the kernel is touched: a daemon that cannot serve must not
    // have cleared the rules of one that does.
    std::string bind_err;
    int sock = open_server_socket(cfg.cfgListen.c_str(), cfg.cfgServerPort, &bind_err);
    if (sock < 0) {
        const std::string why = "Can't listen on " + cfg.cfgListen + " port " +
                                std::to_string(cfg.cfgServerPort & 0xffff) + " (" + bind_err + ")";
        syslog_fmt(LOG_TYPE_ERR, "%s.", why.c_str());
        unlink(cfg.cfgPidfile.c_str());
        start_failed(why);
    }
    sockAddr = cfg.cfgListen;
    sockPort = cfg.cfgServerPort & 0xffff;
    warn_if_open(cfg);
    warn_secure(cfg);
    // The state, before anything in the kernel is touched: a state that cannot be used ends the
    // start with the gateway as it is.
    std::unique_ptr<StateStore> store = open_state(cfg);
    // With state, what a kernel that outlived the last daemon holds is its own: it is adopted, not
    // cleared (the site script runs all the same).
    const bool adopt = store != nullptr && platform_kernel_kept();

    // The ARP entries, whatever cfgStaticArp says: on Linux the ones trelk made (the pins of a
    // daemon that ended without its stop), elsewhere every one. An empty table is nothing to flush;
    // a table that cannot be read or changed ends the start (the complaint is on standard error).
    if (arp_flush() != 0) start_failed("the ARP table could not be flushed");
    if (adopt)
        run_site_script(cfg);
    else
        clear_ruleset(cfg);  // the daemon's rule set, all pipes, the site script
    // The table numbers its rules from the first rule of the settings it is made with.
    if (d.table.create_user_table(1) == 0) start_failed("the client table could not be made");
    if (store != nullptr) restore_state(d, cfg, std::move(store), adopt);

    syslog_msg(LOG_TYPE_INF, "Starting Trelk server.");
    if (cfg.cfgPlatform == "sim" || cfg.cfgPlatform.rfind("sim:", 0) == 0)
        syslog_fmt(LOG_TYPE_WRN,
                   "trelk_platform \"%s\" is the simulated host: no real packet is shaped or counted; "
                   "trelk_platform \"linux\" shapes this machine's traffic.",
                   cfg.cfgPlatform.c_str());
    apply_metrics(cfg, d.table);
    if (start_trel_robot(d.table, d.settings) == 0) start_failed("the accounting thread could not start");
    start_done();
    notify_service("READY=1");

    serve(d, sock);
}
