/*
 * Assembles short eBPF traffic-classifier programs instruction by instruction, loads them into the
 * kernel, and wraps the bpf system call for hash maps and for finding programs and maps by id. The
 * range programs share one opening: they take the upper 16 bits of the packet's priority, the
 * major of a tc class id, and compare them with lo and hi, both inclusive. Their instruction lists
 * go through load, which hands the new descriptor to an Fd. Calls that return int answer 0 or a
 * positive errno, and an Fd passed as output is replaced only on success.
 */
#include "platform/linux/bpf.h"

#include <linux/bpf.h>
#include <linux/pkt_cls.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace trelk {

namespace bpf {
namespace {

// Answers a descriptor or 0, or -1 with errno set. The whole union is passed, and the kernel
// refuses nonzero bytes behind the fields a command knows, so callers start from a zeroed attr.
int sys_bpf(int cmd, bpf_attr& attr) {
    long r = syscall(__NR_bpf, cmd, &attr, sizeof attr);
    return static_cast<int>(r);
}

constexpr bpf_insn insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

constexpr uint8_t kR0 = BPF_REG_0, kR1 = BPF_REG_1;
// At entry r1 points to the __sk_buff context; r0 carries the return value at exit.
constexpr int16_t kPriorityOff = offsetof(__sk_buff, priority);

bpf_insn load_priority() { return insn(BPF_LDX | BPF_W | BPF_MEM, kR0, kR1, kPriorityOff, 0); }
// The 32-bit load before it cleared the upper half of r0, so the shift leaves just the major:
// priority 0x00120003 becomes 0x12.
bpf_insn rsh16() { return insn(BPF_ALU64 | BPF_RSH | BPF_K, kR0, 0, 0, 16); }
bpf_insn mov_r0(int32_t v) { return insn(BPF_ALU64 | BPF_MOV | BPF_K, kR0, 0, 0, v); }
bpf_insn exit_insn() { return insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

int load(const std::vector<bpf_insn>& prog, const char* name, Fd& out, std::string* log) {
    static const char license[] = "GPL";
    // Without a log the buffer stays empty and the log fields zero, because the kernel takes
    // level, size and buffer only together.
    std::vector<char> logbuf(log ? 16384 : 0);
    bpf_attr a{};
    a.prog_type = BPF_PROG_TYPE_SCHED_CLS;
    a.insn_cnt = static_cast<uint32_t>(prog.size());
    a.insns = reinterpret_cast<uint64_t>(prog.data());
    a.license = reinterpret_cast<uint64_t>(license);
    if (log) {
        a.log_level = 1;
        a.log_size = static_cast<uint32_t>(logbuf.size());
        a.log_buf = reinterpret_cast<uint64_t>(logbuf.data());
    }
    // Copies one byte less than the field holds; the zeroed attr supplies the terminator, so a
    // longer name is cut.
    std::strncpy(a.prog_name, name, sizeof a.prog_name - 1);
    int fd = sys_bpf(BPF_PROG_LOAD, a);
    if (fd < 0) {
        // Saved before the log is copied, since that allocation may change errno.
        int e = errno;
        if (log) log->assign(logbuf.data(), strnlen(logbuf.data(), logbuf.size()));
        return e;
    }
    out.reset(fd);
    return 0;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    // On self-assignment, reset would close the descriptor and then keep its number.
    if (this != &o) {
        reset(o.fd_);
        o.fd_ = -1;
    }
    return *this;
}

// Takes ownership of fd and closes the one held before, so it must not be given the descriptor it
// already holds.
void Fd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

// Returns -1 for a major within lo..hi and 0 otherwise, which a tc bpf filter without direct
// action reads as match and no match. Jump offsets count from the following instruction: the test
// at index 2 with offset 3 lands on index 6, mov_r0(0). Inserting an instruction means recounting
// both offsets.
int load_major_match(uint16_t lo, uint16_t hi, Fd& out, std::string* log) {
    const std::vector<bpf_insn> p = {
        load_priority(),
        rsh16(),
        insn(BPF_JMP | BPF_JLT | BPF_K, kR0, 0, 3, lo),
        insn(BPF_JMP | BPF_JGT | BPF_K, kR0, 0, 2, hi),
        mov_r0(-1),
        exit_insn(),
        mov_r0(0),
        exit_insn(),
    };
    return load(p, "trelk_match", out, log);
}

// Maps the majors lo..hi to the minors 1, 2, 3 and so on under qdisc_major; minor 0 would name the
// qdisc itself. With lo 0x10, hi 0x1f and qdisc_major 8, major 0x12 gives 0x12 - 0x0f = 3, then
// 0x00080003, class 8:3. A major outside the range returns 0, no match.
int load_major_classify(uint16_t lo, uint16_t hi, uint16_t qdisc_major, Fd& out, std::string* log) {
    // In 32-bit arithmetic, so that the class id is the whole return value.
    const std::vector<bpf_insn> p = {
        load_priority(),
        rsh16(),
        insn(BPF_JMP | BPF_JLT | BPF_K, kR0, 0, 4, lo),
        insn(BPF_JMP | BPF_JGT | BPF_K, kR0, 0, 3, hi),
        insn(BPF_ALU | BPF_SUB | BPF_K, kR0, 0, 0, lo - 1),
        insn(BPF_ALU | BPF_OR | BPF_K, kR0, 0, 0, static_cast<int32_t>(uint32_t(qdisc_major) << 16)),
        exit_insn(),
        mov_r0(0),
        exit_insn(),
    };
    return load(p, "trelk_classify", out, log);
}

// The return values are tc actions, so they need a filter in direct-action mode: a major in the
// range drops the packet, another leaves the decision to the next filter. TC_ACT_UNSPEC is -1, the
// value that means a match in load_major_match, so the two programs cannot swap modes.
int load_major_guard(uint16_t lo, uint16_t hi, Fd& out, std::string* log) {
    const std::vector<bpf_insn> p = {
        load_priority(),
        rsh16(),
        insn(BPF_JMP | BPF_JLT | BPF_K, kR0, 0, 3, lo),
        insn(BPF_JMP | BPF_JGT | BPF_K, kR0, 0, 2, hi),
        mov_r0(TC_ACT_SHOT),
        exit_insn(),
        mov_r0(TC_ACT_UNSPEC),
        exit_insn(),
    };
    return load(p, "trelk_guard", out, log);
}

// Loading a 64-bit immediate takes two instruction slots, hence the all-zero second one. The
// kernel resolves the descriptor while loading, so it may be closed afterwards, and prog_map_ids
// finds the map again through the program.
int load_anchor(const Fd& map, Fd& out, std::string* log) {
    // The map's address is loaded and not used: the reference alone keeps the map alive.
    const std::vector<bpf_insn> p = {
        insn(BPF_LD | BPF_DW | BPF_IMM, kR1, BPF_PSEUDO_MAP_FD, 0, map.get()),
        insn(0, 0, 0, 0, 0),
        mov_r0(0),
        exit_insn(),
    };
    return load(p, "trelk_anchor", out, log);
}

int map_create(const char* name, uint32_t key_size, uint32_t value_size, uint32_t max_entries, Fd& out) {
    bpf_attr a{};
    a.map_type = BPF_MAP_TYPE_HASH;
    a.key_size = key_size;
    a.value_size = value_size;
    a.max_entries = max_entries;
    // Entries are allocated as they are inserted, so max_entries is a limit and not memory taken
    // up front.
    a.map_flags = BPF_F_NO_PREALLOC;
    std::strncpy(a.map_name, name, sizeof a.map_name - 1);
    int fd = sys_bpf(BPF_MAP_CREATE, a);
    if (fd < 0) return errno;
    out.reset(fd);
    return 0;
}

// Inserts the key or overwrites its value. The kernel reads as many bytes as the map's key and
// value sizes say, so both buffers must be that large.
int map_update(const Fd& map, const void* key, const void* value) {
    bpf_attr a{};
    a.map_fd = static_cast<uint32_t>(map.get());
    a.key = reinterpret_cast<uint64_t>(key);
    a.value = reinterpret_cast<uint64_t>(value);
    a.flags = BPF_ANY;
    return sys_bpf(BPF_MAP_UPDATE_ELEM, a) < 0 ? errno : 0;
}

int map_lookup(const Fd& map, const void* key, void* value) {
    bpf_attr a{};
    a.map_fd = static_cast<uint32_t>(map.get());
    a.key = reinterpret_cast<uint64_t>(key);
    a.value = reinterpret_cast<uint64_t>(value);
    return sys_bpf(BPF_MAP_LOOKUP_ELEM, a) < 0 ? errno : 0;
}

int map_delete(const Fd& map, const void* key) {
    bpf_attr a{};
    a.map_fd = static_cast<uint32_t>(map.get());
    a.key = reinterpret_cast<uint64_t>(key);
    return sys_bpf(BPF_MAP_DELETE_ELEM, a) < 0 ? errno : 0;
}

// A null key asks for the first one, and ENOENT means that key was the last. A hash map also
// answers its first key when the given one is no longer there.
int map_next_key(const Fd& map, const void* key, void* next) {
    bpf_attr a{};
    a.map_fd = static_cast<uint32_t>(map.get());
    a.key = reinterpret_cast<uint64_t>(key);
    a.next_key = reinterpret_cast<uint64_t>(next);
    return sys_bpf(BPF_MAP_GET_NEXT_KEY, a) < 0 ? errno : 0;
}

namespace {

// Key after key, two calls per entry: for a kernel without batched reads.
int map_walk(const Fd& map, size_t key_size, size_t value_size, std::vector<uint8_t>& keys,
             std::vector<uint8_t>& values) {
    std::vector<uint8_t> k(key_size), next(key_size), v(value_size);
    for (bool first = true;; first = false) {
        int e = map_next_key(map, first ? nullptr : k.data(), next.data());
        if (e == ENOENT) return 0;
        if (e) return e;
        // Stepped before the lookup, so that an entry that has vanished is passed over instead of
        // being asked for again.
        k = next;
        if (map_lookup(map, k.data(), v.data())) continue;  // gone meanwhile
        keys.insert(keys.end(), k.begin(), k.end());
        values.insert(values.end(), v.begin(), v.end());
    }
}

}  // namespace

// Fills two parallel flat arrays: entry i has its key at i * key_size and its value at i *
// value_size. After an error they may hold the entries read so far.
int map_entries(const Fd& map, size_t key_size, size_t value_size, std::vector<uint8_t>& keys,
                std::vector<uint8_t>& values) {
    keys.clear();
    values.clear();
    if (key_size == 0 || value_size == 0) return EINVAL;
    // The position between calls is the kernel's (a bucket number for a hash map), at most as
    // large as a key.
    std::vector<uint8_t> in(std::max<size_t>(key_size, 8)), out(in.size());
    uint32_t chunk = 4096;
    for (bool first = true;;) {
        const size_t have = keys.size() / key_size;
        // Makes room before the addresses are taken, as growing may move the arrays. With 4096
        // entries of 4-byte keys read, keys grows to 32768 bytes and the call writes from byte
        // 16384.
        keys.resize((have + chunk) * key_size);
        values.resize((have + chunk) * value_size);
        bpf_attr a{};
        a.batch.in_batch = first ? 0 : reinterpret_cast<uint64_t>(in.data());
        a.batch.out_batch = reinterpret_cast<uint64_t>(out.data());
        a.batch.keys = reinterpret_cast<uint64_t>(keys.data() + have * key_size);
        a.batch.values = reinterpret_cast<uint64_t>(values.data() + have * value_size);
        a.batch.count = chunk;
        a.batch.map_fd = static_cast<uint32_t>(map.get());
        const int e = sys_bpf(BPF_MAP_LOOKUP_BATCH, a) < 0 ? errno : 0;
        // The count is used only after success or ENOENT; otherwise the resizes below drop the
        // added room. A short count with success is not the end, only ENOENT is.
        const size_t got = e == 0 || e == ENOENT ? std::min<size_t>(a.batch.count, chunk) : 0;
        keys.resize((have + got) * key_size);
        values.resize((have + got) * value_size);
        if (e == ENOENT) return 0;  // the last of them came with this call
        // The retry asks from the same position, because in and first are not yet changed. Room
        // doubles from 4096 up to 2^20 entries; beyond that ENOSPC goes to the caller.
        if (e == ENOSPC && got == 0 && chunk < (1u << 20)) {
            chunk *= 2;  // one bucket holds more than a call was given room for
            continue;
        }
        // Falls back only on the first call: map_walk starts at the first key and appends, so
        // later it would repeat entries.
        if (e && first && have == 0 && (e == EINVAL || e == EOPNOTSUPP || e == 524 /* ENOTSUPP */))
            return map_walk(map, key_size, value_size, keys, values);
        if (e) return e;
        in = out;
        first = false;
    }
}

// The descriptor holds a reference, so the program stays loaded while out keeps it open.
int prog_by_id(uint32_t id, Fd& out) {
    bpf_attr a{};
    a.prog_id = id;
    int fd = sys_bpf(BPF_PROG_GET_FD_BY_ID, a);
    if (fd < 0) return errno;
    out.reset(fd);
    return 0;
}

int map_by_id(uint32_t id, Fd& out) {
    bpf_attr a{};
    a.map_id = id;
    int fd = sys_bpf(BPF_MAP_GET_FD_BY_ID, a);
    if (fd < 0) return errno;
    out.reset(fd);
    return 0;
}

int prog_map_ids(const Fd& prog, std::vector<uint32_t>& out) {
    out.assign(8, 0);
    bpf_prog_info info{};
    info.nr_map_ids = static_cast<uint32_t>(out.size());
    info.map_ids = reinterpret_cast<uint64_t>(out.data());
    bpf_attr a{};
    a.info.bpf_fd = static_cast<uint32_t>(prog.get());
    a.info.info_len = sizeof info;
    a.info.info = reinterpret_cast<uint64_t>(&info);
    if (sys_bpf(BPF_OBJ_GET_INFO_BY_FD, a) < 0) return errno;
    // The kernel writes back how many maps the program uses, which can exceed the room offered:
    // with 10 maps, the first 8 ids are kept.
    out.resize(std::min<size_t>(info.nr_map_ids, out.size()));
    return 0;
}

// Gives the kernel-wide id that map_by_id takes, unlike the descriptor, which is valid only in
// this process.
int map_id(const Fd& map, uint32_t& out) {
    bpf_map_info info{};
    bpf_attr a{};
    a.info.bpf_fd = static_cast<uint32_t>(map.get());
    a.info.info_len = sizeof info;
    a.info.info = reinterpret_cast<uint64_t>(&info);
    if (sys_bpf(BPF_OBJ_GET_INFO_BY_FD, a) < 0) return errno;
    out = info.id;
    return 0;
}

// Tests by really loading a match program for major 1, so missing kernel support and missing
// privilege both show. The reason is written only on failure, and why may be null.
bool available(std::string* why) {
    Fd p;
    std::string log;
    int e = load_major_match(1, 1, p, &log);
    if (e == 0) return true;
    if (why) *why = std::string("eBPF classifier programs cannot be loaded: ") + std::strerror(e);
    return false;
}

}  // namespace bpf

}  // namespace trelk
