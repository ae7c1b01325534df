// Shared fixture of the registry unit tests: fresh settings, a client table of its own (with its
// queue groups) and an emptied in-process simulated host per case, and helpers that read the log,
// the host and the table.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/log.h"
#include "ipfw/ipfw.h"
#include "platform/kernel.h"
#include "platform/platform.h"
#include "platform/records.h"
#include "platform/sim/sim.h"
#include "registry/queues.h"
#include "registry/usertable.h"

using namespace trelk;

// While it lives, lets `pass` calls of one socket option through to the kernel and refuses the
// next one with EINVAL, the way a kernel refuses one line in the middle of a command; the calls
// after it go through again. Only the option named is counted.
class RefuseAfter {
public:
    RefuseAfter(int optname, int pass) : saved_(platform_kernel_ptr()) {
        auto ch = std::make_shared<Channel>(saved_, optname, pass);
        channel_ = ch.get();
        platform_set_kernel(ch);
    }
    ~RefuseAfter() { platform_set_kernel(saved_); }
    RefuseAfter(const RefuseAfter&) = delete;
    RefuseAfter& operator=(const RefuseAfter&) = delete;
    // Whether the refusal was handed out.
    bool hit() const { return channel_->hit; }

private:
    struct Channel : KernelChannel {
        Channel(std::shared_ptr<KernelChannel> k, int opt, int pass)
            : k(std::move(k)), opt(opt), left(pass) {}
        bool refuse(int optname) {
            if (optname != opt || hit) return false;
            if (left-- > 0) return false;
            hit = true;
            errno = EINVAL;
            return true;
        }
        int set(int optname, const void* buf, size_t len) override {
            return refuse(optname) ? -1 : k->set(optname, buf, len);
        }
        int get(int optname, void* buf, socklen_t* len) override {
            return refuse(optname) ? -1 : k->get(optname, buf, len);
        }
        int sysctl(const char* n, void* o, size_t* ol, const void* nv, size_t nl) override {
            return k->sysctl(n, o, ol, nv, nl);
        }
        int altq_list(std::vector<AltqQueue>& out) override { return k->altq_list(out); }
        std::shared_ptr<KernelChannel> k;
        int opt;
        int left;
        bool hit = false;
    };
    std::shared_ptr<KernelChannel> saved_;
    Channel* channel_;
};

// The settings every case starts from: the defaults (64 clients, rules from 100 in set 2, shared
// queues from 1000, no static ARP, router aggregation), as a start without a file reads them.
inline Settings registry_settings() { return Settings{}; }

// A byte count of one rule as the kernel's readout gives it.
inline ipfw_rule_count rule_count(int rulenum, uint64_t bytes) {
    ipfw_rule_count c;
    c.rulenum = static_cast<uint16_t>(rulenum);
    c.bcnt = bytes;
    return c;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_set_stderr(true);
        reset_host();
        rebuild();
    }
    void TearDown() override { table_.reset(); }

    ClientTable& table() { return *table_; }
    std::shared_ptr<const Settings> settings() const { return settings_.get(); }
    const SettingsCell& cell() const { return settings_; }

    // A new table over the settings edit makes of the defaults, built as at start (attr 1): what
    // the daemon started with those settings holds. The old table goes first.
    void rebuild(const std::function<void(Settings&)>& edit = {}) {
        Settings s = registry_settings();
        if (edit) edit(s);
        table_.reset();
        settings_.publish(std::move(s));
        table_ = std::make_unique<ClientTable>(settings_);
        ASSERT_EQ(table_->create_user_table(1), 1);
    }
    // A reload: the settings in force changed by edit and published; the table itself is left to
    // the caller (create_user_table(2)).
    void publish(const std::function<void(Settings&)>& edit) {
        Settings s = *settings_.get();
        edit(s);
        settings_.publish(std::move(s));
    }

    static void run_line(const char* text) {
        char line[256];
        snprintf(line, sizeof line, "%s", text);
        ipfw_exec(line);
    }

    static void reset_host() {
        testing::internal::CaptureStderr();
        run_line("ipfw -q flush");
        run_line("ipfw -q pipe flush");
        SimControl* sim = platform_sim();
        std::vector<SimNeighbour> ns;
        if (sim != nullptr && sim->arp_list(&ns) == 0) {
            for (const auto& n : ns) sim->arp_del(n.ip);
        }
        testing::internal::GetCapturedStderr();
    }

    // Everything written to standard error (the log among it) while f runs, line by line.
    static std::vector<std::string> capture(const std::function<void()>& f) {
        testing::internal::CaptureStderr();
        f();
        std::string all = testing::internal::GetCapturedStderr();
        std::vector<std::string> lines;
        std::istringstream in(all);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    // The firewall lines logged while f runs, without their "[FW] " prefix, in order.
    static std::vector<std::string> fw_lines(const std::function<void()>& f) {
        std::vector<std::string> out;
        for (const auto& l : capture(f)) {
            if (l.rfind("[FW] ", 0) == 0) out.push_back(l.substr(5));
        }
        return out;
    }

    static std::vector<std::string> err_lines(const std::vector<std::string>& lines) {
        return typed_lines(lines, "[ERR] ");
    }
    static std::vector<std::string> inf_lines(const std::vector<std::string>& lines) {
        return typed_lines(lines, "[INF] ");
    }
    static std::vector<std::string> typed_lines(const std::vector<std::string>& lines,
                                                const std::string& tag) {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            if (l.rfind(tag, 0) == 0) out.push_back(l.substr(tag.size()));
        }
        return out;
    }

    static nlohmann::json state() {
        std::string text;
        EXPECT_EQ(platform_sim()->state(&text), 0);
        return nlohmann::json::parse(text);
    }

    // Rule numbers in the table's set, in kernel order.
    std::vector<int> rules() {
        std::vector<int> out;
        const nlohmann::json st = state();
        for (const auto& r : st["rules"]) {
            if (r["set"].get<int>() == table().numbers().ruleset) out.push_back(r["rulenum"].get<int>());
        }
        return out;
    }
    static std::vector<int> numbers_of(const char* what, const char* key) {
        std::vector<int> out;
        const nlohmann::json st = state();
        for (const auto& p : st[what]) out.push_back(p[key].get<int>());
        return out;
    }
    static std::vector<int> pipes() { return numbers_of("pipes", "pipe_nr"); }
    static std::vector<int> queues() { return numbers_of("queues", "fs_nr"); }

    // Passes bytes from src to dst through the rules; returns the verdict.
    static std::string inject(const std::string& src, const std::string& dst, uint32_t bytes) {
        SimPacket p;
        p.src = src;
        p.dst = dst;
        p.bytes = bytes;
        std::string verdict;
        EXPECT_EQ(platform_sim()->inject(p, &verdict), 0);
        return verdict;
    }

    int add(int client, const char* login, const char* ip, int product = 1, int aggregation = 1, int up = 512,
            int down = 2048, int login_flag = 1, int ap = 0) {
        return table().ut_add(client, login, ip, product, aggregation, up, down, 0, login_flag, ap, 0, 0);
    }

    // The first record of the pair in index order, as the table's look-up finds it.
    std::optional<utableuser> find(int client, int product) {
        utableuser u{};
        if (!table().lookup(client, product, &u)) return std::nullopt;
        return u;
    }

    // Hands the table totals the way the kernel's readout would: up and down bytes counted on the
    // two rules of the record holding firewall id fwid.
    void count(uint32_t fwid, uint64_t up, uint64_t down) {
        const int rule = table().numbers().start + static_cast<int>(fwid);
        table().account({rule_count(rule, up), rule_count(rule + 1, down)});
    }

private:
    SettingsCell settings_;
    std::unique_ptr<ClientTable> table_;
};
