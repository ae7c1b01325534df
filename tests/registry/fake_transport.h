// A transport that keeps what the reports write and can break after a given number of writes,
// as a front end's connection breaking in the middle of a reply does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "control/transport.h"

using namespace trelk;

class RecordingTransport final : public Transport {
public:
    // fail_after < 0: never breaks.
    explicit RecordingTransport(int fail_after = -1) : fail_after_(fail_after) {}
    int puts(const char* text) override {
        if (fail_after_ >= 0 && static_cast<int>(writes.size()) >= fail_after_) {
            refused.emplace_back(text);
            return 0;
        }
        writes.emplace_back(text);
        return 1;
    }
    int gets(char*, int) override { return -1; }
    std::string all() const {
        std::string s;
        for (const auto& w : writes) s += w;
        return s;
    }
    std::vector<std::string> writes;
    std::vector<std::string> refused;

private:
    int fail_after_;
};

// A transport that runs a hook before each write, as if the peer's socket were slow and other
// sessions and the accounting pass went on meanwhile.
class HookTransport final : public Transport {
public:
    std::function<void(int write)> before;
    int puts(const char* text) override {
        if (before) before(static_cast<int>(inner.writes.size()));
        return inner.puts(text);
    }
    int gets(char* buf, int size) override { return inner.gets(buf, size); }
    RecordingTransport inner;
};
