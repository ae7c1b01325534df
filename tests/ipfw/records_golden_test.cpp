// Golden table: command lines and the exact kernel calls (option, length, bytes) they make.
// Adding a case is adding a row.
#include <arpa/inet.h>

#include "tests/ipfw/ipfw_fixture.h"

using namespace trelk;

using namespace ipfwtest;

namespace {

// Runs each command line on a fresh host and compares its status and its complete list of kernel
// calls with a row of the table. The helpers build the expected side: they fill the C structure or
// word that the kernel would receive and pass it to call_text, which gives the text form that
// rec->trace() is compared with. Records start zeroed and a row's lambda sets just the fields it
// expects, so a field left out is a claim that it is zero.
std::string pipe_cfg(const std::function<void(dn_pipe&)>& fill) {
    dn_pipe p{};
    fill(p);
    return call_text("set", IP_DUMMYNET_CONFIGURE, &p, sizeof p);
}

std::string pipe_del(const std::function<void(dn_pipe&)>& fill) {
    dn_pipe p{};
    fill(p);
    return call_text("set", IP_DUMMYNET_DEL, &p, sizeof p);
}

// For rule and set commands the word is packed: command in the top byte, a set in the next, a rule
// or set number in the low 16 bits. "set move rule 100 to 5" is 0x02050064: command 2, set 5, 0x64
// = 100. A plain rule number leaves the upper half zero.
std::string word(int optname, uint32_t w) { return call_text("set", optname, &w, sizeof w); }

// For options without an argument: a null pointer and length 0.
std::string bare(int optname) { return call_text("set", optname, nullptr, 0); }

// Disabled sets come first, then enabled ones, whatever their order on the command line: "enable 0
// disable 31" gives 0x80000000, 0x1. It shares IP_FW_DEL with the one-word set commands but is
// eight bytes long.
std::string masks(uint32_t disable, uint32_t enable) {
    uint32_t m[2] = {disable, enable};
    return call_text("set", IP_FW_DEL, m, sizeof m);
}

// The expected bytes are the zeroed buffer as handed in, not the reply; n is the size the command
// asks for.
std::string zeros_get(int optname, size_t n) {
    std::vector<uint8_t> z(n, 0);
    return call_text("get", optname, z.data(), n);
}

std::string table_entry(int optname, uint16_t tbl, const char* addr, uint8_t masklen, uint32_t value) {
    ipfw_table_entry e{};
    inet_pton(AF_INET, addr, &e.addr);
    e.tbl = tbl;
    e.masklen = masklen;
    e.value = value;
    return call_text("set", optname, &e, sizeof e);
}

// A rule as the compiler hands it over: header with number, set and offsets, then the words.
std::string rule(uint16_t rulenum, uint8_t set, uint16_t act_ofs, std::vector<uint8_t> insns) {
    // act_ofs counts 32-bit words, not bytes: an address match fills words 0 and 1, so the action
    // that follows has offset 2. The call is expected as a "get", although it adds a rule.
    std::vector<uint8_t> r = rule_record::rule(rulenum, set, act_ofs, rule_record::words_of(insns));
    return call_text("get", IP_FW_ADD, r.data(), r.size());
}

// calls is the full list in order; an empty one states that the line reaches no kernel option, as
// with -n.
struct Row {
    const char* line;
    int status;
    std::vector<std::string> calls;
};

const uint16_t BYTES = DN_QSIZE_IS_BYTES;
const uint16_t MASK = DN_HAVE_FLOW_MASK;

std::vector<Row> rows() {
    return {
        // The daemon's own lines.
        {"ipfw -q pipe 1001 config bw 512Kbit/s", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 1001;
             p.bandwidth = 512000;
         })}},
        {"ipfw -q pipe 1002 config bw 256Kbps queue 16Kbytes", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 1002;
             // Bandwidth multiplies K by 1000, giving 256000, while the queue size on the same
             // line uses 1024: 16 * 1024 = 16384.
             p.bandwidth = 256000;
             p.fs.qsize = 16384;
             p.fs.flags_fs = BYTES;
         })}},
        {"ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff queue 16Kbytes",
         0,
         {pipe_cfg([](dn_pipe& p) {
             // A queue is numbered in fs.fs_nr and names its pipe in fs.parent_nr; pipe_nr stays
             // 0.
             p.fs.fs_nr = 1001;
             p.fs.parent_nr = 1001;
             p.fs.flow_mask.src_ip = 0xffffffff;
             p.fs.qsize = 16384;
             p.fs.flags_fs = MASK | BYTES;
         })}},
        {"ipfw -q queue 1002 config pipe 1002 mask dst-ip 0xffffffff queue 16Kbytes",
         0,
         {pipe_cfg([](dn_pipe& p) {
             p.fs.fs_nr = 1002;
             p.fs.parent_nr = 1002;
             p.fs.flow_mask.dst_ip = 0xffffffff;
             p.fs.qsize = 16384;
             p.fs.flags_fs = MASK | BYTES;
         })}},
        {"ipfw -q pipe delete 7", 1, {pipe_del([](dn_pipe& p) { p.pipe_nr = 7; })}},
        {"ipfw pipe delete 7", 1, {pipe_del([](dn_pipe& p) { p.pipe_nr = 7; })}},
        {"ipfw -q queue delete 1001", 1, {pipe_del([](dn_pipe& p) { p.fs.fs_nr = 1001; })}},
        {"ipfw delete 100 101", 69, {word(IP_FW_DEL, 100), word(IP_FW_DEL, 101)}},
        {"ipfw delete set 2", 0, {word(IP_FW_DEL, 0x01000002)}},
        {"ipfw -q pipe flush", 0, {bare(IP_DUMMYNET_FLUSH)}},
        {"ipfw zero 100 101", 69, {word(IP_FW_ZERO, 100), word(IP_FW_ZERO, 101)}},
        {"ipfw show 100", 0, {zeros_get(IP_FW_GET, 2248)}},

        {"ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any",
         0,
         {rule(100, 2, 2, {0x01, 0x02, 0, 0, 0x0a, 0, 0, 0x05, 0x32, 0x01, 0x01, 0})}},
        {"ipfw -q add 101 set 2 queue 1001 ip from any to 10.0.0.5",
         0,
         {rule(101, 2, 2, {0x05, 0x02, 0, 0, 0x0a, 0, 0, 0x05, 0x33, 0x01, 0xe9, 0x03})}},

        // Front end: first word, option scanning, number swap, modes, abbreviations.
        {"ipfw 100 add count ip from any to any", 0, {rule(100, 0, 0, {0x30, 0x01, 0, 0})}},
        {"foo -q pipe flush", 0, {bare(IP_DUMMYNET_FLUSH)}},
        {"ipfw 100 delete", 69, {word(IP_FW_DEL, 100)}},
        {"ipfw pipe 5 config bw 2Gbit/s", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             // 2,000,000,000 still fits below 2^31.
             p.bandwidth = 2000000000;
         })}},
        {"ipfw pipe 5 config bw 1Mbit/s", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             p.bandwidth = 1000000;
         })}},
        {"ipfw p config 5 bw 1M", 0, {pipe_cfg([](dn_pipe& p) {
             // "p" is taken as pipe, and the number may follow the word config.
             p.pipe_nr = 5;
             p.bandwidth = 1000000;
         })}},
        {"ipfw -n pipe 1 config bw 1M", 0, {}},
        {"ipfw -qf -s 3 -- pipe flush", 0, {bare(IP_DUMMYNET_FLUSH)}},
        {"ipfw pipe\tflush", 0, {bare(IP_DUMMYNET_FLUSH)}},    // one word: read as a line
        {"ipfw delete 100, 200", 69, {word(IP_FW_DEL, 100)}},  // joined into "100,200"
        {"ipfw delete 100 abc 101", 69, {word(IP_FW_DEL, 100)}},
        {"ipfw set 3 delete 100", 69, {word(IP_FW_DEL, 0x05030064)}},
        {"ipfw set 2 flush", 0, {word(IP_FW_DEL, 0x01000002)}},
        {"ipfw -q flush", 0, {bare(IP_FW_FLUSH)}},
        {"ipfw flush", 0, {bare(IP_FW_FLUSH)}},  // standard input is no terminal: forced
        {"ipfw zero", 0, {bare(IP_FW_ZERO)}},
        {"ipfw resetlog", 0, {bare(IP_FW_RESETLOG)}},
        {"ipfw resetlog 65535", 0, {word(IP_FW_RESETLOG, 65535)}},
        {"ipfw set 3 zero 65535", 0, {word(IP_FW_ZERO, 0x0103ffff)}},
        {"ipfw list", 0, {zeros_get(IP_FW_GET, 2248)}},
        {"ipfw pipe show", 0, {zeros_get(IP_DUMMYNET_GET, 2248)}},

        // Pipe and queue options.
        {"ipfw pipe 5 config bw 1MB", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             // A capital B means bytes: 1 * 1,000,000 * 8.
             p.bandwidth = 8000000;
         })}},
        {"ipfw pipe 5 config bandwidth 2KBit/s", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             // "KBit" counts as bits despite its capital B, so there is no factor of 8.
             p.bandwidth = 2000;
         })}},
        {"ipfw pipe 5 config bw 2Kbytes", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             // A lower-case "bytes" multiplies by 8 as well: 2 * 1000 * 8. "Kbps" in the second
             // row stays in bits, while "KBps" below is bytes.
             p.bandwidth = 16000;
         })}},
        {"ipfw pipe 5 config bw 2KBps", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             p.bandwidth = 16000;
         })}},
        {"ipfw pipe 5 config bw 1m", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             // Lower-case m is not a multiplier, so the value stays 1.
             p.bandwidth = 1;
         })}},
        {"ipfw pipe 5 config bw 0", 0, {pipe_cfg([](dn_pipe& p) { p.pipe_nr = 5; })}},
        {"ipfw pipe 5 config bw 0x10", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             p.bandwidth = 16;
         })}},
        {"ipfw pipe 5 config bw em0-with-a-long-name delay 10000", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             p.delay = 10000;
             // The name is cut to 15 characters and the rest of the field stays zero. No bandwidth
             // is set when an interface is named.
             memcpy(p.if_name, "em0-with-a-long", 15);
         })}},
        {"ipfw pipe 5 config queue 16", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             // Without a suffix the size carries no byte flag; K, "bytes" or B sets it in the rows
             // below.
             p.fs.qsize = 16;
         })}},
        {"ipfw pipe 5 config queue 1024K", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             p.fs.qsize = 1048576;
             p.fs.flags_fs = BYTES;
         })}},
        {"ipfw pipe 5 config queue 1500bytes", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             p.fs.qsize = 1500;
             p.fs.flags_fs = BYTES;
         })}},
        {"ipfw pipe 5 config queue 1500B", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             p.fs.qsize = 1500;
             p.fs.flags_fs = BYTES;
         })}},
        {"ipfw pipe 5 config plr 0.5 noerror buckets 64", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             // The loss rate is scaled to 0x7fffffff and truncated: 0.5 * 2147483647 =
             // 1073741823.5, stored as 1073741823.
             p.fs.plr = 1073741823;
             p.fs.flags_fs = DN_NOERROR;
             p.fs.rq_size = 64;
         })}},
        {"ipfw pipe 5 config plr 7", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             // Rates above 1 are held at 1, the full scale; the next row expects a negative rate
             // to become 0.
             p.fs.plr = 0x7fffffff;
         })}},
        {"ipfw pipe 5 config plr -1", 0, {pipe_cfg([](dn_pipe& p) { p.pipe_nr = 5; })}},
        {"ipfw queue 5 config pipe 65537 weight 100", 0, {pipe_cfg([](dn_pipe& p) {
             p.fs.fs_nr = 5;
             // 65537 is kept modulo 65536 and arrives as 1.
             p.fs.parent_nr = 1;
             p.fs.weight = 100;
         })}},
        {"ipfw pipe 5 config mask dst-ip /24 src-port 0x0fff proto 6", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             // "/24" here sets the low 24 bits, 2^24 - 1 = 0x00ffffff, not the leading bits of a
             // network mask.
             p.fs.flow_mask.dst_ip = 0x00ffffff;
             p.fs.flow_mask.src_port = 0x0fff;
             p.fs.flow_mask.proto = 6;
             p.fs.flags_fs = MASK;
         })}},
        {"ipfw pipe 5 config mask src-ip /32 dst-port /16 flow-id /20", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             p.fs.flow_mask.src_ip = 0xffffffff;
             p.fs.flow_mask.dst_port = 0xffff;
             p.fs.flow_mask.flow_id6 = 0xfffff;
             p.fs.flags_fs = MASK;
         })}},
        {"ipfw pipe 5 config mask dst-ip6 /64", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             // IPv6 lengths count from the front of the address: 64 bits are the first 8 bytes.
             memset(&p.fs.flow_mask.dst_ip6, 0xff, 8);
             p.fs.flags_fs = MASK;
         })}},
        {"ipfw pipe 5 config mask src-ipv6 68", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             memset(&p.fs.flow_mask.src_ip6, 0xff, 8);
             // 68 = 8 * 8 + 4: eight full bytes, then the top four bits of the ninth. The slash
             // before the length may be left out.
             p.fs.flow_mask.src_ip6.octets[8] = 0xf0;
             p.fs.flags_fs = MASK;
         })}},
        {"ipfw pipe 5 config mask dst-ip 0", 0, {pipe_cfg([](dn_pipe& p) { p.pipe_nr = 5; })}},
        {"ipfw pipe 5 config mask all", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             ipfw_flow_id& m = p.fs.flow_mask;
             m.dst_ip = m.src_ip = 0xffffffff;
             m.dst_port = m.src_port = 0xffff;
             m.proto = 0xff;
             memset(&m.dst_ip6, 0xff, 16);
             memset(&m.src_ip6, 0xff, 16);
             // "all" fills the whole 32-bit field, more than the 0xfffff that flow-id /20 gives.
             m.flow_id6 = 0xffffffff;
             p.fs.flags_fs = MASK;
         })}},
        {"ipfw pipe 5 config mask queue 10", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 5;
             // "queue" ends the mask list. As no mask field was given, the flow mask flag stays
             // off.
             p.fs.qsize = 10;
         })}},
        {"ipfw pipe 1 config bw 1Mbit/s red 0.002/5/15/0.1", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 1;
             p.bandwidth = 1000000;
             p.fs.flags_fs = DN_IS_RED;
             // Fractions are scaled by 65536 and truncated: 0.002 gives 131.07, so 131, and max_p
             // 0.1 gives 6553.6, so 6553.
             p.fs.w_q = 131;
             p.fs.min_th = 5;
             p.fs.max_th = 15;
             p.fs.max_p = 6553;
             p.fs.lookup_step = 23;
             p.fs.lookup_weight = 0;
         })}},
        {"ipfw queue 2 config pipe 1 gred 0.5/5K/10k/0.5", 0, {pipe_cfg([](dn_pipe& p) {
             p.fs.fs_nr = 2;
             p.fs.parent_nr = 1;
             p.fs.flags_fs = DN_IS_RED | DN_IS_GENTLE_RED;
             p.fs.w_q = 32768;
             // Thresholds take K as 1024, in either case: 5K is 5120 and 10k is 10240.
             p.fs.min_th = 5120;
             p.fs.max_th = 10240;
             p.fs.max_p = 32768;
             p.fs.lookup_step = 1;
             // 0.25 * 65536 = 16384.
             p.fs.lookup_weight = 16384;  // (1 - 0.5) squared once
         })}},
        {"ipfw pipe 1 config red 0.5/1/2/0.5 droptail", 0, {pipe_cfg([](dn_pipe& p) {
             p.pipe_nr = 1;
             // A later droptail clears the RED flags, but the numbers already read stay in the
             // record; the lookup fields remain zero.
             p.fs.w_q = 32768;
             p.fs.min_th = 1;
             p.fs.max_th = 2;
             p.fs.max_p = 32768;
         })}},

        // Sets.
        {"ipfw set show", 0, {zeros_get(IP_FW_GET, 40)}},
        {"ipfw set swap 1 2", 0, {word(IP_FW_DEL, 0x04020001)}},
        {"ipfw set move 1 to 5", 0, {word(IP_FW_DEL, 0x03050001)}},
        {"ipfw set move rule 100 to 5", 0, {word(IP_FW_DEL, 0x02050064)}},
        {"ipfw set disable 1 2 enable 3", 0, {masks(0x6, 0x8)}},
        {"ipfw set enable 0 disable 31", 0, {masks(0x80000000, 0x1)}},

        // Lookup tables.
        {"ipfw table 1 add 10.0.0.0/8 200", 0, {table_entry(IP_FW_TABLE_ADD, 1, "10.0.0.0", 8, 200)}},
        {"ipfw table 1 add 10.0.0.1 10.0.0.2",
         0,
         {table_entry(IP_FW_TABLE_ADD, 1, "10.0.0.1", 32, 0x0a000002)}},
        {"ipfw table 1 add 10.0.0.1 0x10", 0, {table_entry(IP_FW_TABLE_ADD, 1, "10.0.0.1", 32, 16)}},
        {"ipfw table 2 delete 10.1.0.0/16 99", 71, {table_entry(IP_FW_TABLE_DEL, 2, "10.1.0.0", 16, 0)}},
        {"ipfw table 3 flush", 0, {call_text("set", IP_FW_TABLE_FLUSH, "\x03\x00", 2)}},
        {"ipfw table 1 list",
         0,
         {call_text("get", IP_FW_TABLE_GETSIZE, "\x01\x00\x00\x00", 4),
          call_text("get", IP_FW_TABLE_LIST, "\0\0\0\0\0\0\0\0\x01\0\0\0", 12)}},
    };
}

}  // namespace

TEST_F(IpfwTest, GoldenKernelRecords) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.line);
        // Flags such as -q and -n outlast a line, so without a new host the row with -n would
        // silence the rows after it.
        fresh_host();
        Result r = run(row.line);
        EXPECT_EQ(r.status, row.status) << r.err;
        // Refused calls count too: "delete 100 101" ends with 69, yet both words must have been
        // sent. A missing, extra or reordered call fails the row.
        EXPECT_EQ(rec->trace(), row.calls);
    }
}
