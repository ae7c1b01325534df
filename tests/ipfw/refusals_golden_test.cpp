// Golden table: command lines with the exact status and standard-error text they end with.
// "%s" rows are complaints ("<program>: <message>\n"); a message that itself ends in "\n" is
// written with its own newline and the line's. Adding a case is adding a row.
#include "tests/ipfw/ipfw_fixture.h"

using namespace trelk;

using namespace ipfwtest;

namespace {

// Rows are brace-filled in field order, so line, status and messages must keep this order. An
// empty list demands that standard error be empty, whatever the status: "ipfw -h" ends with 1 and
// "ipfw set 3 show" with 0, and both must print nothing there.
struct Row {
    // The program name comes first and counts as a word: a to z and aa to ff are 32 words, "ipfw"
    // makes 33, and that row expects "too many words (max 32)".
    const char* line;
    // Compared as an exact number, not just as zero or not. Status 0 may go with a message: a
    // shortened word such as "qu" for "queue" only draws a warning.
    int status;
    // The order counts, since the texts are joined as they stand. "ipfw d" needs two: first the
    // warning about the shortened word, then the missing keyword, whose own newline leaves an
    // empty line at the end.
    std::vector<std::string> messages;  // each becomes one "<program>: <message>\n"
};

// The table is built at run time because some rows join texts from strerror(), which plain
// literals could not hold. Many rows sit on the edge of a limit or just past it. A word of 47
// characters passes and one of 48 is refused. For bandwidth, 2147483648 is 2^31, 3000000K is
// 3000000000 bits and 300000000B is 300000000 * 8 = 2400000000 bits; all three must be refused as
// too large. Queue size 1048577B is one byte over 1024 * 1024.
std::vector<Row> rows() {
    // The error text comes from the C library at run time, so the rows hold on a platform that
    // words EINVAL in another way. ENOENT and ESRCH are looked up in the same way in the rows that
    // need them.
    const std::string einval = strerror(EINVAL);
    // Several numbers turn into acceptable ones if they are cut to fewer bits. 4194304K is 2^22 *
    // 2^10 = 2^32 bytes, which is 0 in 32 bits. 65538 is 2 in 16 bits, so "delete set 65538" must
    // be refused and not act on set 2, and "set move rule 65636" must not touch rule 100.
    // 4294967295 is -1 as a signed 32-bit number and would slip under an upper bound. Keep such
    // rows when changing how numbers are read.
    return {
        // Front end.
        {"ipfw", 1, {}},
        {"", 1, {}},
        {"ipfw #comment", 1, {}},  // one word is read as a line: all comment
        {"ipfw #not a comment", 64, {"bad command `#not'"}},
        {"ipfw -q", 64, {"bad arguments, for usage summary ``ipfw''"}},
        {"ipfw -x pipe flush", 1, {"illegal option -- x"}},
        {"ipfw -s", 1, {"option requires an argument -- s"}},
        {"ipfw -h", 1, {}},
        {"ipfw pipe", 64, {"missing command"}},
        {"ipfw set 3", 64, {"missing command"}},
        {"ipfw s 40", 65, {"invalid set number 40\n"}},
        {"ipfw set 3x delete 1", 65, {"invalid set number 3x\n"}},
        {"ipfw bogus", 64, {"bad command `bogus'"}},
        {"ipfw set 3 add 100 count ip from any to any", 64, {"bad command `add'"}},
        {"ipfw set 3 show", 0, {}},
        {"ipfw pi 1 config bw 1M", 0, {}},
        {"ipfw s show", 0, {"DEPRECATED: 's' matched 'set' as a sub-string"}},
        {"ipfw qu 5 config pipe 1", 0, {"DEPRECATED: 'qu' matched 'queue' as a sub-string"}},
        {"ipfw del set 1", 0, {"DEPRECATED: 'del' matched 'delete' as a sub-string"}},
        {"ipfw d",
         0,
         {"DEPRECATED: 'd' matched 'disable' as a sub-string", "missing keyword to enable/disable\n"}},
        {"ipfw a b c d e f g h i j k l m n o p q r s t u v w x y z aa bb cc dd ee ff",
         64,
         {"too many words (max 32)"}},
        {"ipfw show 012345678901234567890123456789012345678901234567", 64, {"word too long (max 47 chars)"}},
        {"ipfw show 01234567890123456789012345678901234567890123456", 0, {}},

        // Pipe and queue configuration.
        {"ipfw pipe config bw 1M", 65, {"pipe_nr must be > 0"}},
        {"ipfw pipe 1 config bw 3000000K", 65, {"bandwidth too large"}},
        {"ipfw pipe 1 config bw 2147483648", 65, {"bandwidth too large"}},
        {"ipfw pipe 1 config bw 300000000B", 65, {"bandwidth too large"}},
        {"ipfw pipe 1 config bw 9999999999999", 65, {"bandwidth too large"}},
        // Once read as 5000 bit/s: the unit was not known and silently ignored.
        {"ipfw pipe 1 config bw 5000Gbit/s", 65, {"bandwidth too large"}},
        {"ipfw pipe 1 config bw 3GBytes", 65, {"bandwidth too large"}},
        {"ipfw pipe 1 config bw 1Mbyt", 0, {"DEPRECATED: 'byt' matched 'bytes'"}},
        {"ipfw pipe 1 config bw 1MBits", 0, {"DEPRECATED: 'Bits' matched 'Bit/s'"}},
        {"ipfw pipe 1 config queue 1025K", 65, {"queue size must be < 1MB"}},
        {"ipfw pipe 1 config queue 1048577B", 65, {"queue size must be < 1MB"}},
        {"ipfw pipe 1 config queue 4194304K", 65, {"queue size must be < 1MB"}},
        {"ipfw pipe 1 config queue 101", 65, {"2 <= queue size <= 100"}},
        {"ipfw pipe 1 config queue 4294967295", 65, {"2 <= queue size <= 100"}},
        {"ipfw pipe 1 config queue 10by", 0, {"DEPRECATED: 'by' matched 'bytes'"}},
        {"ipfw pipe 1 config delay 10001", 65, {"delay must be < 10000"}},
        {"ipfw pipe 1 config delay 4294967295", 65, {"delay must be < 10000"}},
        {"ipfw queue 1 config pipe 65536", 65, {"pipe must be > 0"}},
        {"ipfw queue 1 config weight 10", 65, {"pipe must be > 0"}},
        {"ipfw queue 1 config pipe 1 weight 101", 65, {"weight must be <= 100"}},
        {"ipfw queue 1 config pipe 1 weight 4294967295", 65, {"weight must be <= 100"}},
        {"ipfw pipe 1 config mask src-port 65536", 65, {"port mask must be 16 bit"}},
        {"ipfw pipe 1 config mask dst-port /17", 65, {"port mask must be 16 bit"}},
        {"ipfw pipe 1 config mask flow-id 0x100000", 65, {"flow_id mask must be 20 bit"}},
        {"ipfw pipe 1 config mask dst-ip6 129", 65, {"in6addr invalid mask len"}},
        {"ipfw pipe 1 config mask proto 256", 65, {"proto mask must be 8 bit"}},
        {"ipfw pipe 1 config mask src-ip /33", 65, {"ip mask must be 32 bit"}},
        {"ipfw pipe 1 config mask dst-ip", 64, {"mask: value missing"}},
        {"ipfw pipe 1 config mask", 64, {"mask needs mask specifier\n"}},
        {"ipfw pipe 1 config mask all src-ip 0xff", 65, {"unrecognised option ``src-ip''"}},
        {"ipfw pipe 1 config dst-ip 0xff", 65, {"unrecognised option ``dst-ip''"}},
        {"ipfw pipe 1 config ba 1M", 65, {"unrecognised option ``ba''"}},
        {"ipfw pipe 1 config dummynet-params", 65, {"unrecognised option ``dummynet-params''"}},
        {"ipfw queue 1 config bw 1M", 65, {"bandwidth only valid for pipes"}},
        {"ipfw queue 1 config delay", 65, {"delay only valid for pipes"}},
        {"ipfw pipe 1 config weight 10", 65, {"weight only valid for queues"}},
        {"ipfw pipe 1 config pipe 2", 65, {"pipe only valid for queues"}},
        {"ipfw pipe 1 config bw", 64, {"bw needs bandwidth or interface\n"}},
        {"ipfw pipe 1 config delay", 64, {"delay needs argument 0..10000ms\n"}},
        {"ipfw queue 1 config weight", 64, {"weight needs argument 0..100\n"}},
        {"ipfw queue 1 config pipe", 64, {"pipe needs pipe_number\n"}},
        {"ipfw pipe 1 config plr", 64, {"plr needs argument 0..1\n"}},
        {"ipfw pipe 1 config queue", 64, {"queue needs queue size\n"}},
        {"ipfw pipe 1 config buckets", 64, {"buckets needs argument\n"}},
        {"ipfw pipe 1 config red", 64, {"red/gred needs w_q/min_th/max_th/max_p\n"}},
        {"ipfw pipe 1 config red 0/5/15/0.1", 65, {"0 < w_q <= 1"}},
        {"ipfw pipe 1 config red nan/5/15/0.1", 65, {"0 < w_q <= 1"}},
        {"ipfw pipe 1 config red 0.002/5/15/2", 65, {"0 < max_p <= 1"}},
        {"ipfw pipe 1 config red 0.002/15/5/0.1", 65, {"min_th 15 must be < than max_th 5"}},
        {"ipfw pipe 1 config gred 0.002", 65, {"min_th 0 must be < than max_th 0"}},
        {"ipfw pipe 1 config red 0.002/-1/0", 65, {"max_th must be > 0"}},
        {"ipfw pipe 1 config bogus", 65, {"unrecognised option ``bogus''"}},

        // Deletion and zeroing.
        {"ipfw delete", 64, {"missing rule specification"}},
        {"ipfw set 3 delete set 2", 65, {"invalid syntax"}},
        {"ipfw delete 100 101",
         69,
         {"rule 100: setsockopt(IP_FW_DEL): " + einval, "rule 101: setsockopt(IP_FW_DEL): " + einval}},
        {"ipfw pipe delete 5", 1, {"rule 5: setsockopt(IP_DUMMYNET_DEL): " + std::string(strerror(ENOENT))}},
        {"ipfw delete 65536", 65, {"invalid rule number 65536\n"}},
        {"ipfw delete 1 99999999999999999999", 65, {"invalid rule number 99999999999999999999\n"}},
        {"ipfw pipe delete 65537", 65, {"invalid pipe number 65537\n"}},
        {"ipfw queue delete 65537", 65, {"invalid queue number 65537\n"}},
        {"ipfw delete set 65538", 65, {"invalid set number 65538\n"}},
        {"ipfw delete set 2", 0, {}},
        {"ipfw zero 65536", 65, {"invalid rule number 65536\n"}},
        {"ipfw zero 10x", 65, {"invalid rule number 10x\n"}},
        {"ipfw zero abc", 64, {"invalid rule number ``abc''"}},
        {"ipfw zero 100", 69, {"rule 100: setsockopt(IP_FW_ZERO): " + einval}},
        {"ipfw resetlog 100", 69, {"rule 100: setsockopt(IP_FW_RESETLOG): " + einval}},

        // Sets.
        {"ipfw set", 64, {"set needs command"}},
        {"ipfw set swap 1", 64, {"set swap needs 2 set numbers\n"}},
        {"ipfw set swap 1 32", 65, {"invalid set number 32\n"}},
        {"ipfw set swap x 1", 65, {"invalid set number x\n"}},
        {"ipfw set swap 65537 1", 65, {"invalid set number 65537\n"}},
        {"ipfw set move 1 2", 64, {"syntax: set move [rule] X to Y\n"}},
        {"ipfw set move 1 to 40", 65, {"invalid dest. set 40\n"}},
        {"ipfw set move 32 to 1", 65, {"invalid source number 32\n"}},
        {"ipfw set move rule 65535 to 1", 65, {"invalid source number 65535\n"}},
        {"ipfw set move rule 65636 to 1", 65, {"invalid source number 65636\n"}},
        {"ipfw set enable 32", 65, {"invalid set number 32\n"}},
        {"ipfw set enable x", 65, {"invalid set command x\n"}},
        {"ipfw set enable 1 disable 1", 65, {"cannot enable and disable the same set\n"}},
        {"ipfw set bogus", 64, {"invalid set command bogus\n"}},

        // Tables.
        {"ipfw table", 64, {"table number required"}},
        {"ipfw table x add 1.2.3.4", 64, {"table number required"}},
        {"ipfw table 1", 64, {"table needs command"}},
        {"ipfw table 1 add", 64, {"IP address required"}},
        {"ipfw table 1 add 10.0.0.0/33", 65, {"bad width ``33''"}},
        {"ipfw table 1 add 10.0.0.0/300", 65, {"bad width ``300''"}},
        {"ipfw table 1 bogus", 64, {"invalid table command bogus"}},
        {"ipfw table 1 delete 10.0.0.1",
         71,
         {"setsockopt(IP_FW_TABLE_DEL): " + std::string(strerror(ESRCH))}},
        {"ipfw -q table 1 delete 10.0.0.1", 0, {}},
        {"ipfw table 200 flush", 71, {"setsockopt(IP_FW_TABLE_FLUSH): " + einval}},

        // Switches.
        {"ipfw enable", 0, {"missing keyword to enable/disable\n"}},
        {"ipfw enable bogus", 0, {"unrecognize enable/disable keyword: bogus\n"}},
        {"ipfw disable fire", 0, {"DEPRECATED: 'fire' matched 'firewall' as a sub-string"}},
        {"ipfw enable altq", 0, {}},
    };
}

}  // namespace

TEST_F(IpfwTest, GoldenRefusals) {
    // The vector that rows() returns lives until the loop ends, so the references to its rows stay
    // valid.
    for (const Row& row : rows()) {
        // Both checks below print this line when they fail; without it a failure would not tell
        // which row it belongs to.
        SCOPED_TRACE(row.line);
        // Has to come before the command of each row, so that what one row sets up, such as pipe 1
        // or a disabled firewall, is not there for the next and rows can be added or moved.
        fresh_host();
        Result r = run(row.line);
        std::string want;
        // With no messages the loop does nothing and want stays empty.
        for (const std::string& m : row.messages) want += complaint(m);
        // EXPECT rather than ASSERT lets the loop go on, so one run reports every row that
        // differs.
        EXPECT_EQ(r.status, row.status);
        // The whole text must match, so an unexpected extra warning fails a row just as a missing
        // message does.
        EXPECT_EQ(r.err, want);
    }
}
