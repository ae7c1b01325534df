// The configuration the package installs, as the daemon takes it: started on it (with only the
// port, the PID file, the site script and the simulated host moved into the test's directory),
// the daemon stays in the foreground, listens on 127.0.0.1 alone, and applies the settings
// the file documents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/trelk_test.h"

using namespace trelk::test;

namespace {

// The address and port of every listening TCP socket, as the kernel's table writes them.
bool listens_on(const std::string& hex_addr, int port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    char want[32];
    snprintf(want, sizeof want, "%s:%04X", hex_addr.c_str(), port);
    while (std::getline(f, line)) {
        char local[64], remote[64], st[8];
        if (sscanf(line.c_str(), "%*d: %63s %63s %7s", local, remote, st) == 3 && std::string(st) == "0A" &&
            std::string(local) == want)
            return true;
    }
    return false;
}

TEST(ShippedConfiguration, DaemonRunsOnIt) {
    std::string conf = read_file(std::string(TRELK_SOURCE_DIR) + "/examples/trelk.conf");
    ASSERT_FALSE(conf.empty());
    Daemon d;
    auto replace = [&](const std::string& key, const std::string& value) {
        std::regex line("^" + key + " = \"[^\"]*\"$", std::regex::multiline);
        ASSERT_TRUE(std::regex_search(conf, line)) << key << " is not set in the shipped configuration";
        conf = std::regex_replace(conf, line, key + " = \"" + value + "\"");
    };
    replace("trelk_port", std::to_string(d.port()));
    replace("trelk_pidfile", d.pid_path());
    replace("trelk_fwscript", std::string(TRELK_SOURCE_DIR) + "/examples/firewall.sh");
    replace("trelk_platform", "sim:" + d.host_socket());
    replace("trelk_logstderr", "yes");
    // The state directory the unit would make, here beside the test's other files.
    const std::string statedir = d.pid_path() + ".state";
    ASSERT_EQ(mkdir(statedir.c_str(), 0700), 0);
    replace("trelk_statedir", statedir);
    d.set_raw_config(conf);
    ASSERT_TRUE(d.start()) << d.log();

    // ttys mode: the process started is the daemon (no fork), and it wrote its own PID.
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.pidfile_pid(), d.pid());
    EXPECT_TRUE(listens_on("0100007F", d.port()));
    EXPECT_FALSE(listens_on("00000000", d.port()));

    Client c;
    ASSERT_TRUE(c.connect(d.port()));
    EXPECT_EQ(c.command("sh conf"), "+OK\ntrelk_port=" + std::to_string(d.port()) +
                                        "\ntrelk_maxusers=64\ntrelk_mode=2\ntrelk_staticarp=0\n#END#\n");
    EXPECT_EQ(c.command("add 7 user07 10.0.0.5 3 1 512 2048 0 1 12 1 4"), "+OK\n#END#\n");
    EXPECT_EQ(
        c.command("show 7 3").rfind("+OK\n7|user07|10.0.0.5|FF:FF:FF:FF:FF:FF|3|512|2048|0|1|0|0|12|1|4|", 0),
        0u);
    EXPECT_EQ(d.log().find("AddressSanitizer"), std::string::npos) << d.log();
}

}  // namespace

namespace {

// Waits (a guard against a hang only) until the file holds text.
bool file_gets(const std::string& path, const std::string& text) {
    for (int i = 0; i < 1500; ++i) {
        if (read_file(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(ShippedLogrotate, RotatesTheLogFileAndTheDaemonWritesANewOne) {
    if (run("command -v logrotate >/dev/null").first != 0) GTEST_SKIP() << "no logrotate here";
    Daemon d;
    const std::string logdir = d.dir().file("log");
    ASSERT_EQ(mkdir(logdir.c_str(), 0750), 0);
    const std::string logfile = logdir + "/trelk.log";
    d.set("trelk_logfile", logfile);
    // The shipped file, with the log directory and the PID file moved into the test's directory.
    std::string conf = read_file(std::string(TRELK_SOURCE_DIR) + "/dist/logrotate");
    ASSERT_NE(conf.find("/var/log/trelk/*.log {"), std::string::npos) << conf;
    ASSERT_NE(conf.find("/run/trelk/trelk.pid"), std::string::npos) << conf;
    conf = std::regex_replace(conf, std::regex("/var/log/trelk/"), logdir + "/");
    conf = std::regex_replace(conf, std::regex("/run/trelk/trelk\\.pid"), d.pid_path());
    const std::string rotate_conf = d.dir().file("logrotate.conf");
    ASSERT_TRUE(write_file(rotate_conf, conf));
    ASSERT_EQ(chmod(rotate_conf.c_str(), 0644), 0);

    ASSERT_TRUE(d.start()) << d.log();
    ASSERT_TRUE(file_gets(logfile, "[INF] Starting Trelk server.\n")) << read_file(logfile);
    auto [rc, out] = run("logrotate -f -s " + d.dir().file("logrotate.state") + " " + rotate_conf + " 2>&1");
    ASSERT_EQ(rc, 0) << out;
    // The old entries in the rotated file, the daemon's next ones in a new file of its own.
    EXPECT_NE(read_file(logfile + ".1").find("[INF] Starting Trelk server.\n"), std::string::npos);
    EXPECT_TRUE(file_gets(logfile, "[DEBUG] Settings: ")) << d.log();
    EXPECT_EQ(read_file(logfile).find("Starting Trelk server."), std::string::npos) << read_file(logfile);
    struct stat st {};
    ASSERT_EQ(stat(logfile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "made by the daemon, under its umask 077";
    EXPECT_TRUE(d.running());
    d.stop();
}
