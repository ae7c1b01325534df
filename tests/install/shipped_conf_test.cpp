// The configuration the package installs, as the daemon takes it: started on it (with only the
// port, the PID file, the site script and the simulated host moved into the test's directory),
// the daemon stays in the foreground, listens on 127.0.0.1 alone, and applies the settings
// the file documents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>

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
