// trelk: start-up, the accept loop and the reload on SIGHUP.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "arp/arp.h"
#include "control/server.h"
#include "core/conf.h"
#include "core/lifecycle.h"
#include "core/lock.h"
#include "core/misc.h"
#include "platform/platform.h"
#include "registry/firewall.h"
#include "registry/robot.h"
#include "registry/usertable.h"

namespace {

// The kernel channel and neighbour table named by trelk_platform; a platform that cannot be
// had ends the daemon before anything is cleared.
void open_platform() {
    std::string err;
    if (platform_open(cfgPlatform, &err) != 0) {
        syslog_fmt(LOG_TYPE_ERR, "Can not open platform %s: %s", cfgPlatform, err.c_str());
        fprintf(stderr, "trelk: %s: %s\n", cfgPlatform, err.c_str());
        exit(1);
    }
}

// Where the listening socket is bound, so a reload can tell whether it has to move.
std::string sockAddr;
int sockPort = -1;

// False when the tables could not be grown (logged): the daemon ends.
bool reread_conf() {
    conf_read(cfgConfFile);
    conf_log_settings();
    return create_user_table(2) != 0;  // grows the client and queue-group tables under their locks
}

// Binds the newly configured port first and only then lets the old socket go, so a port that
// cannot be bound leaves the daemon serving where it was. An unchanged port keeps the socket
// (and its backlog) as it is.
int signal_proccessing(int s_fd) {
    if (!reReadConf) return s_fd;
    syslog_msg(LOG_TYPE_DEBUG, "SIGHUP received - reloading configuration");
    if (!reread_conf()) exit(1);
    int port = cfgServerPort & 0xffff;
    std::string addr = cfgListen;
    if (port != sockPort || addr != sockAddr) {
        std::string err;
        int nfd = open_server_socket(addr.c_str(), port, &err);
        if (nfd < 0 && errno == EADDRINUSE && port == sockPort) {
            // Same port on another address: the old socket itself is in the way. Let it go,
            // and take it back if the new address cannot be bound either.
            close(s_fd);
            nfd = open_server_socket(addr.c_str(), port, &err);
            if (nfd < 0) {
                s_fd = open_server_socket(sockAddr.c_str(), sockPort, nullptr);
                if (s_fd < 0) {
                    fprintf(stderr, "%s\n", err.c_str());
                    exit(1);
                }
            }
        }
        if (nfd < 0) {
            syslog_fmt(LOG_TYPE_ERR, "Can't listen on %s port %d (%s); still listening on %s port %d.",
                       addr.c_str(), port, err.c_str(), sockAddr.c_str(), sockPort);
        } else {
            if (s_fd != nfd) close(s_fd);
            s_fd = nfd;
            sockAddr = addr;
            sockPort = port;
        }
    }
    reReadConf = 0;
    return s_fd;
}

[[noreturn]] void usage() {
    fprintf(stderr, "usage: trelk [-f FILE]\n");
    exit(64);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "-f") == 0) {
        if (strlen(argv[2]) >= sizeof cfgConfFile) usage();
        snprintf(cfgConfFile, sizeof cfgConfFile, "%s", argv[2]);
        // A file named on the command line is meant to be read: a typing error must not start
        // a daemon on the defaults. (Without -f, and at reloads, a missing file is no error.)
        if (access(cfgConfFile, R_OK) != 0) {
            fprintf(stderr, "trelk: %s: %s\n", cfgConfFile, strerror(errno));
            exit(1);
        }
    } else if (argc != 1) {
        usage();
    }

    install_signal_handlers();
    conf_read(cfgConfFile);
    conf_log_settings();
    if (cfgCapacityRefused) {
        fprintf(stderr,
                "trelk: trelk_maxusers %s does not fit the 16-bit rule and pipe numbers; the largest "
                "value that fits is %d\n",
                get_conf_value("trelk_maxusers"), conf_largest_maxusers(cfgFwStart));
        exit(1);
    }
    sysUptime = static_cast<uint32_t>(time(nullptr));

    if (cfgRunMode == 1) {
        pid_t pid = fork();
        if (pid < 0) {
            syslog_msg(LOG_TYPE_ERR, "Can not fork.");
            exit(1);
        }
        if (pid > 0) _exit(0);
    }

    PidCheck pc = pidfile_check(cfgPidfile, getpid());
    if (pc == PidCheck::Running) {
        syslog_msg(LOG_TYPE_ERR, "Trelk is already running.");
        exit(1);
    }
    setsid();
    if (pc != PidCheck::Recreated) pidfile_create(cfgPidfile, getpid());

    session_attr_init();

    open_platform();  // the kernel channel named by cfgPlatform
    // Every ARP entry, whatever cfgStaticArp says. An empty table is nothing to flush; a table
    // that cannot be read or changed ends the start (the complaint is on standard error).
    if (arp_flush() != 0) exit(1);
    clear_ruleset();                         // the daemon's rule set, all pipes, the site script
    if (create_user_table(1) == 0) exit(1);  // client table and queue-group table (logged)
    conf_freeze_start_settings();

    syslog_msg(LOG_TYPE_INF, "Starting Trelk server.");
    int sock = create_server_socket();
    if (sock < 0) exit(1);  // the system error is on standard error
    sockAddr = cfgListen;
    sockPort = cfgServerPort & 0xffff;

    lock_init();
    if (start_trel_robot() == 0) exit(1);  // the accounting thread (logged)

    // Without the wake-up pipe a thread's request to end is seen within a second.
    const int wait_ms = wake_fd() >= 0 ? -1 : 1000;
    for (;;) {
        if (exit_requested() >= 0) exit(exit_requested());
        sock = signal_proccessing(sock);
        pollfd fds[2] = {{sock, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
        int r = poll(fds, wake_fd() >= 0 ? 2 : 1, wait_ms);
        // A session that met a fatal error asked for the end; it has logged its message.
        if (exit_requested() >= 0) exit(exit_requested());
        if (r < 0 || (r > 0 && (fds[1].revents & POLLIN))) {
            // Interrupted, most likely by SIGHUP: the reload follows at the top of the loop.
            drain_wake();
            syslog_msg(LOG_TYPE_DEBUG, "restarting select.");
            sleep(1);
            continue;
        }
        if (fds[0].revents & POLLIN) accept_connection(sock);
    }
}
