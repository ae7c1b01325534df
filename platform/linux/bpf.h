// The few eBPF objects the Linux shaper needs, through the bpf(2) system call: the small
// classifier programs its tc filters run (a packet's priority names one of its HTB trees, or
// falls in its range of trees), and one hash map it keeps its own records in, so that the kernel
// holds them and another process can read them back.
//
// No libbpf and no compiler: each program is a handful of instructions written here. Programs
// and maps are file descriptors owned by Fd; the kernel keeps an object alive as long as a
// descriptor or a tc filter refers to it, and a map as long as a program that uses it lives.
// Every call answers 0 or a positive errno value. Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trelk {

namespace bpf {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Classifier programs (tc's bpf filter) on the 16-bit major of skb->priority.
// Without direct action: -1 (match) when the major lies in [lo, hi], 0 (no match) otherwise.
int load_major_match(uint16_t lo, uint16_t hi, Fd& out, std::string* log = nullptr);
// Without direct action: the class id qdisc_major:(major - lo + 1) when the major lies in
// [lo, hi], 0 (no match) otherwise.
int load_major_classify(uint16_t lo, uint16_t hi, uint16_t qdisc_major, Fd& out, std::string* log = nullptr);
// Direct action: TC_ACT_SHOT when the major lies in [lo, hi], TC_ACT_UNSPEC (go on) otherwise.
int load_major_guard(uint16_t lo, uint16_t hi, Fd& out, std::string* log = nullptr);
// Never matches; holds `map` for as long as a filter runs it.
int load_anchor(const Fd& map, Fd& out, std::string* log = nullptr);

// A hash map without preallocation (memory only for the entries present).
int map_create(const char* name, uint32_t key_size, uint32_t value_size, uint32_t max_entries, Fd& out);
int map_update(const Fd& map, const void* key, const void* value);
int map_lookup(const Fd& map, const void* key, void* value);  // ENOENT
int map_delete(const Fd& map, const void* key);               // ENOENT
// The key after `key` (nullptr: the first); ENOENT after the last.
int map_next_key(const Fd& map, const void* key, void* next);
// Every entry of a hash map: keys and values side by side, `key_size` and `value_size` bytes each,
// the i-th value belonging to the i-th key. Read in batches of many entries per call where the
// kernel has them, else key after key; an entry deleted meanwhile may be missing.
int map_entries(const Fd& map, size_t key_size, size_t value_size, std::vector<uint8_t>& keys,
                std::vector<uint8_t>& values);

int prog_by_id(uint32_t id, Fd& out);
int map_by_id(uint32_t id, Fd& out);
int prog_map_ids(const Fd& prog, std::vector<uint32_t>& out);
// The map's own id, to tell whether two descriptors name the same map.
int map_id(const Fd& map, uint32_t& out);

// Whether this kernel takes eBPF classifier programs at all (no bpf syscall, or not allowed).
bool available(std::string* why);

}  // namespace bpf

}  // namespace trelk
