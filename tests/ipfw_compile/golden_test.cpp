// Golden tables of the rule compiler: lines with the exact record they hand the kernel, and
// lines with the exact status and standard error they are refused with. Adding a case is
// adding a row.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/ipfw_compile/compile_fixture.h"

namespace compile_test {
namespace {

// Header fields of 16 bits stand in the record with the low byte first, so 100 (0x0064) becomes
// "6400" and 1000 (0x03e8) becomes "e803". Bits above the sixteenth are dropped: 65536 would give
// "0000". The rows keep their numbers in range, so nothing is lost.
std::string le16(unsigned v) {
    char b[5];
    // %02x sets a least width, not a greatest one. Without the masks a value such as 0x3e8 would
    // print three digits for the first byte, push the rest along and lose the tail to the buffer's
    // size.
    snprintf(b, sizeof b, "%02x%02x", v & 0xff, (v >> 8) & 0xff);
    return b;
}

// The one-byte fields of the header, the set and the pad, become two digits: set 31 is "1f" and
// set 2 is "02". The leading zero matters, since a single digit would shift all that follows it in
// the record.
std::string byte_hex(unsigned v) {
    char b[3];
    snprintf(b, sizeof b, "%02x", v & 0xff);
    return b;
}

// The 36-byte rule header followed by the instructions: next and next_rule 0, act_ofs,
// cmd_len (the instruction words), rulenum, set, _pad, then counters and timestamp 0.
std::string record(unsigned rulenum, unsigned set, unsigned pad, unsigned act_ofs, const std::string& insns) {
    // The blanks in a row must go before the digits are counted or compared, because the recorded
    // call is hex without blanks. "01020000 0a000005 32010100" is 26 characters long and leaves 24
    // digits.
    std::string body = squeeze(insns);
    // An instruction word is 4 bytes, so 8 digits: 24 digits make cmd_len 3. The length is worked
    // out from the row and not typed into it, so adding an instruction to a row needs no second
    // change, apart from act_ofs if it comes before the action part. In a row with a digit too few
    // or too many, the odd part is left out of the count but not out of the text, so the
    // comparison fails.
    unsigned cmd_len = static_cast<unsigned>(body.size() / 8);
    // The header digits add up to 16 + 4 + 4 + 4 + 2 + 2 + 40 = 72, which is 36 bytes, so act_ofs
    // starts at byte 8, cmd_len at 10, rulenum at 12, set at 14 and the pad at 15. The zeros are
    // expected values too: the rule compiler has to clear those fields, as bytes left over from an
    // earlier command would make the comparison fail.
    return std::string(16, '0') + le16(act_ofs) + le16(cmd_len) + le16(rulenum) + byte_hex(set) +
           byte_hex(pad) + std::string(40, '0') + body;
}

// A row pairs one command line with the parts of its record that vary from rule to rule; record()
// fills in the rest. The numbers stand between the line and the words in the order rulenum, set,
// pad, act_ofs. All four have the same type, so C++ cannot notice two that are swapped. For "ipfw
// -q add 101 set 2 pipe 2 ..." they are 101, 2, 0, 2.
struct Accepted {
    const char* line;
    unsigned rulenum, set, pad, act_ofs;
    // An instruction opens with the opcode, a byte with the length in words and the flag bits, and
    // a 16-bit argument with its low byte first. So 32010200 is one word long with argument 2, for
    // pipe 2. A length byte of 82 is length 2 negated, and 42 is length 2 joined by "or" to the
    // next. A single IPv4 address is in network order (0a000005). Ports are pairs with the low
    // byte first: 80 is the range 50005000, and 1-1023 is 0100ff03.
    const char* insns;     // instruction words, grouped by blanks
    // Each warning must end in a newline, as the test cuts the text there. The empty string
    // demands silence. A shortened word still compiles to the record of the full one: "from an to
    // a" gives the same single word, 30010000, as "from any to any", with one warning for each of
    // the two words, in the order they are read.
    const char* warnings;  // what standard error must show, each line without the prefix
};

// clang-format off
const Accepted kAccepted[] = {
    // The daemon's four forms (and its addresses with leading zeros).
    {"ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any", 100, 2, 0, 2, "01020000 0a000005 32010100", ""},
    {"ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5", 101, 2, 0, 2, "05020000 0a000005 32010200", ""},
    {"ipfw -q add 30000 set 2 queue 1001 ip from 10.0.0.5 to any", 30000, 2, 0, 2, "01020000 0a000005 3301e903", ""},
    {"ipfw -q add 30001 set 2 queue 1002 ip from any to 10.0.0.5", 30001, 2, 0, 2, "05020000 0a000005 3301ea03", ""},
    {"ipfw -q add 100 set 0 pipe 1 ip from 10.0.0.05 to any", 100, 0, 0, 2, "01020000 0a000005 32010100", ""},
    {"ipfw -q add 100 set 31 pipe 65534 ip from any to 10.0.0.010", 100, 31, 0, 2, "05020000 0a000008 3201feff", ""},
    {"ipfw add count ip from any to any", 0, 0, 0, 0, "30010000", ""},
    {"ipfw add 100 set x pipe 1 ip from any to any", 100, 0, 0, 0, "32010100", ""},

    // Sections, action parameters and the assembly order.
    {"ipfw add 100 count ip from any to any", 100, 0, 0, 0, "30010000", ""},
    {"ipfw add 100 deny log ip from any to any", 100, 0, 0, 0, "2a030000 00000000 00000000 2e010000", ""},
    {"ipfw add 100 deny log logamount 5 ip from any to any", 100, 0, 0, 0, "2a030000 05000000 00000000 2e010000", ""},
    {"ipfw add 100 allow tcp from any to any setup keep-state", 100, 0, 0, 4, "26010000 0b010600 1e010210 27010000 2d010000", ""},
    {"ipfw add 100 check-state", 100, 0, 0, 0, "2c010000", ""},
    {"ipfw add 100 check-state ip from any to any", 100, 0, 0, 0, "2c010000", ""},
    {"ipfw add 100 prob 0.5 count ip from any to any", 100, 0, 0, 2, "2b020000 ffffff3f 30010000", ""},
    {"ipfw add 100 deny tag 5 ip from any to any", 100, 0, 0, 0, "4f010500 2e010000", ""},
    {"ipfw add 100 deny untag 5 ip from any to any", 100, 0, 0, 0, "4f810500 2e010000", ""},
    {"ipfw add 100 deny tag 7 log ip from any to any", 100, 0, 0, 0, "2a030000 00000000 00000000 4f010700 2e010000", ""},
    {"ipfw add 100 set 5 prob 0.25 deny log logamount 10 tag 7 tcp from 10.0.0.0/8 1024-65535 to not me 22 in recv em0 keep-state // ssh",
     100, 5, 0, 22,
     "2b020000 ffffff1f 26010000 0b010600 02030000 0a000000 ff000000 09020000 0004ffff 07810000 "
     "0a020000 16001600 0f010000 11060000 00000000 656d3000 00000000 00000000 00000000 "
     "00020000 73736800 27010000 2a030000 0a000000 00000000 4f010700 2e010000", ""},

    // Actions.
    {"ipfw add 100 skipto 1000 ip from any to any", 100, 0, 0, 0, "3101e803", ""},
    {"ipfw add 100 pipe tablearg ip from any to any", 100, 0, 0, 0, "3201ffff", ""},
    {"ipfw add 100 reject ip from any to any", 100, 0, 0, 0, "2f010100", ""},
    {"ipfw add 100 reset tcp from any to any", 100, 0, 0, 1, "0b010600 2f010001", ""},
    {"ipfw add 100 unreach port ip from any to any", 100, 0, 0, 0, "2f010300", ""},
    {"ipfw add 100 unreach 13 ip from any to any", 100, 0, 0, 0, "2f010d00", ""},
    {"ipfw add 100 unreach6 admin-prohib ip from any to any", 100, 0, 0, 0, "4e010100", ""},
    {"ipfw add 100 reset6 ip from any to any", 100, 0, 0, 0, "4e010001", ""},
    {"ipfw add 100 fwd 10.0.0.1,8080 ip from any to any", 100, 0, 0, 0, "36050000 1002901f 0a000001 00000000 00000000", ""},
    {"ipfw add 100 fwd 10.0.0.1:0x50 ip from any to any", 100, 0, 0, 0, "36050000 10025000 0a000001 00000000 00000000", ""},
    {"ipfw add 100 forward tablearg ip from any to any", 100, 0, 0, 0, "36050000 10020000 00000000 00000000 00000000", ""},
    {"ipfw add 100 nat 5 ip from any to any", 100, 0, 0, 0, "38020500 00000000", ""},
    {"ipfw add 100 divert 8668 ip from any to any", 100, 0, 0, 0, "3401dc21", ""},
    {"ipfw add 100 tee 1 ip from any to any", 100, 0, 0, 0, "35010100", ""},
    {"ipfw add 100 netgraph 2 ip from any to any", 100, 0, 0, 0, "4b010200", ""},
    {"ipfw add 100 ngtee 3 ip from any to any", 100, 0, 0, 0, "4c010300", ""},
    {"ipfw add 100 count // hello world", 100, 0, 1, 4, "00040000 68656c6c 6f20776f 726c6400 30010000", ""},
    {"ipfw add 100 // x", 100, 0, 1, 2, "00020000 78000000 30010000", ""},

    // Blocks and negation.
    {"ipfw add 100 allow ip from { 10.0.0.1 or 10.0.0.2 } to any", 100, 0, 0, 4, "01420000 0a000001 01020000 0a000002 2d010000", ""},
    {"ipfw add 100 allow ip from {10.0.0.1 or 10.0.0.2 } to any", 100, 0, 0, 4, "01420000 0a000001 01020000 0a000002 2d010000", ""},
    {"ipfw add 100 allow ip from any to { 10.0.0.1 or 10.0.0.2 }", 100, 0, 0, 4, "05420000 0a000001 05020000 0a000002 2d010000", ""},
    {"ipfw add 100 allow ( tcp or udp ) from any to any", 100, 0, 0, 2, "0b410600 0b011100 2d010000", ""},
    {"ipfw add 100 deny ip from not 10.0.0.1 to any", 100, 0, 0, 2, "01820000 0a000001 2e010000", ""},
    {"ipfw add 100 deny ip from any to any not in", 100, 0, 1, 1, "0f810000 2e010000", ""},
    {"ipfw add 100 deny ip from any to any !in", 100, 0, 1, 1, "0f810000 2e010000", ""},
    {"ipfw add 100 deny ip from any to any out", 100, 0, 1, 1, "0f810000 2e010000", ""},
    {"ipfw add 100 deny ip from any to any not out", 100, 0, 1, 1, "0f010000 2e010000", ""},
    {"ipfw add 100 deny in", 100, 0, 1, 1, "0f010000 2e010000", ""},
    {"ipfw add 100 count ip from any to any { in or out }", 100, 0, 1, 2, "0f410000 0f810000 30010000", ""},
    {"ipfw add 100 deny ip from any to any not src-port any src-ip 10.0.0.1", 100, 0, 1, 2, "01020000 0a000001 2e010000", ""},
    {"ipfw add 100 deny not ip from any to any in", 100, 0, 1, 1, "0f010000 2e010000", ""},

    // IPv4 operands.
    {"ipfw add 100 count ip from 10.0.0.0/24 to any", 100, 0, 0, 3, "02030000 0a000000 ffffff00 30010000", ""},
    {"ipfw add 100 count ip from 10.0.0.0:255.255.0.0 to any", 100, 0, 0, 3, "02030000 0a000000 ffff0000 30010000", ""},
    {"ipfw add 100 count ip from 10.1.2.3/8 to any", 100, 0, 0, 3, "02030000 0a000000 ff000000 30010000", ""},
    {"ipfw add 100 count ip from 10.0.0.1,10.0.0.0/8 to any", 100, 0, 0, 5, "02050000 0a000001 ffffffff 0a000000 ff000000 30010000", ""},
    {"ipfw add 100 count ip from 10.0.0.1, 10.0.0.0/8 to any", 100, 0, 0, 5, "02050000 0a000001 ffffffff 0a000000 ff000000 30010000", ""},
    {"ipfw add 100 count ip from 10.0.0.1,0.0.0.0/0 to any", 100, 0, 0, 0, "30010000", ""},
    {"ipfw add 100 count ip from 1.2.3.0/24{1,5-7} to any", 100, 0, 0, 10,
     "040a0001 00030201 e2000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 30010000", ""},
    {"ipfw add 100 count ip from any to 1.2.3.128/25{130,255}", 100, 0, 0, 6,
     "08068000 80030201 04000000 00000000 00000000 00000080 30010000", ""},
    {"ipfw add 100 count ip from 1.2.3.4/30{} to any", 100, 0, 0, 3, "04030400 04030201 00000000 30010000", ""},
    {"ipfw add 100 count ip from 1.2.3.0{0x10-0x11} to any", 100, 0, 0, 10,
     "040a0001 00030201 00000300 00000000 00000000 00000000 00000000 00000000 00000000 00000000 30010000", ""},
    {"ipfw add 100 count ip from table(3) to table(3,7)", 100, 0, 0, 3, "3a010300 3b020300 07000000 30010000", ""},
    {"ipfw add 100 count ip from me to me", 100, 0, 0, 2, "03010000 07010000 30010000", ""},
    {"ipfw add 100 count ip from localhost to any", 100, 0, 0, 2, "01020000 7f000001 30010000", ""},
    {"ipfw add 100 count ip from an to a", 100, 0, 0, 0, "30010000",
     "DEPRECATED: 'an' matched 'any' as a sub-string\nDEPRECATED: 'a' matched 'any' as a sub-string\n"},
    {"ipfw add 100 count ip from any to any src-ip 10.0.0.1 dst-ip 10.0.0.0/16", 100, 0, 1, 5,
     "01020000 0a000001 06030000 0a000000 ffff0000 30010000", ""},

    // Protocols.
    {"ipfw add 100 count all from any to any", 100, 0, 0, 0, "30010000", ""},
    {"ipfw add 100 count a from any to any", 100, 0, 0, 0, "30010000", "DEPRECATED: 'a' matched 'all' as a sub-string\n"},
    {"ipfw add 100 count ip6 from any to any", 100, 0, 0, 1, "4a010000 30010000", ""},
    {"ipfw add 100 count ip4 from any to any", 100, 0, 0, 1, "4d010000 30010000", ""},
    {"ipfw add 100 count 6 from any to any", 100, 0, 0, 1, "0b010600 30010000", ""},
    {"ipfw add 100 count ip from any to any proto udp", 100, 0, 1, 1, "0b011100 30010000", ""},
    {"ipfw add 100 count ip from any to any proto ip6", 100, 0, 1, 1, "4a010000 30010000", ""},

    // Ports and services.
    {"ipfw add 100 deny tcp from any to any 80", 100, 0, 0, 3, "0b010600 0a020000 50005000 2e010000", ""},
    {"ipfw add 100 count tcp from any 1-1023,8080 to any ssh", 100, 0, 0, 6,
     "0b010600 09030000 0100ff03 901f901f 0a020000 16001600 30010000", ""},
    {"ipfw add 100 count udp from any to any 65537", 100, 0, 0, 3, "0b011100 0a020000 01000100 30010000", ""},
    {"ipfw add 100 count tcp from any to any 80, 443", 100, 0, 0, 4, "0b010600 0a030000 50005000 bb01bb01 30010000", ""},
    {"ipfw add 100 count udp from any to any dst-port 53 src-port 1024-65535", 100, 0, 0, 5,
     "0b011100 0a020000 35003500 09020000 0004ffff 30010000", ""},
    {"ipfw add 100 count tcp from any to any src-port any", 100, 0, 0, 1, "0b010600 30010000", ""},

    // IPv6 operands.
    {"ipfw add 100 count ip from ::1 to any", 100, 0, 0, 5, "41050000 00000000 00000000 00000000 00000001 30010000", ""},
    {"ipfw add 100 count ip from fe80::/64 to any", 100, 0, 0, 9,
     "43090000 fe800000 00000000 00000000 00000000 ffffffff ffffffff 00000000 00000000 30010000", ""},
    {"ipfw add 100 count ip from ::/0 to any", 100, 0, 0, 0, "30010000", ""},
    {"ipfw add 100 count ip6 from ::1,::/0 to any", 100, 0, 0, 1, "4a010000 30010000", ""},
    {"ipfw add 100 count ip from ::1,::/0 to any", 100, 0, 0, 0, "30010000", ""},
    {"ipfw add 100 count ip from any to ::1,fe80::1/16", 100, 0, 0, 17,
     "46110000 00000000 00000000 00000000 00000001 ffffffff ffffffff ffffffff ffffffff "
     "fe800000 00000000 00000000 00000000 ffff0000 00000000 00000000 00000000 30010000", ""},
    {"ipfw add 100 count ip from me6 to any", 100, 0, 0, 1, "42010000 30010000", ""},
    {"ipfw add 100 count ip6 from any to 2001:db8::/32,::1", 100, 0, 0, 18,
     "4a010000 46110000 20010db8 00000000 00000000 00000000 ffffffff 00000000 00000000 00000000 "
     "00000000 00000000 00000000 00000001 ffffffff ffffffff ffffffff ffffffff 30010000", ""},
    {"ipfw add 100 count ip from any to any src-ip6 ::1 dst-ip6 me6", 100, 0, 1, 6,
     "41050000 00000000 00000000 00000000 00000001 45010000 30010000", ""},
    {"ipfw add 100 count ip6 from any to any flow-id 1,2", 100, 0, 0, 5, "4a010000 47040200 01000000 02000000 00000000 30010000", ""},
    {"ipfw add 100 count ip6 from any to any ext6hdr frag,ah", 100, 0, 0, 2, "4a010000 49010900 30010000", ""},

    // MAC addresses and types.
    {"ipfw add 100 count MAC 00:11:22:33:44:55/20 any", 100, 0, 1, 7,
     "0c070000 00112000 00000000 00000000 fffff000 00000000 00000000 30010000", ""},
    {"ipfw add 100 count ip from any to any mac any 00:11:22:33:44:55&ff:ff:ff:00:00:00", 100, 0, 1, 7,
     "0c070000 00000000 00000011 22000000 00000000 0000ffff ff000000 30010000", ""},
    {"ipfw add 100 count ip from any to any mac-type arp,0x8100", 100, 0, 1, 3, "0d030000 06080608 00810081 30010000", ""},
    {"ipfw add 100 count ip from any to any mac-type any", 100, 0, 1, 0, "30010000", ""},

    // Options.
    {"ipfw add 100 count ip from any to any layer2 frag estab verrevpath versrcreach antispoof ipsec", 100, 0, 1, 7,
     "0e010000 10010000 1d010000 24010000 25010000 3c010000 39010000 30010000", ""},
    {"ipfw add 100 count ip from any to any diverted diverted-loopback diverted-output ipv4 ipv6", 100, 0, 1, 5,
     "3f010300 3f010100 3f010200 4d010000 4a010000 30010000", ""},
    {"ipfw add 100 count ip from any to any tagged 5", 100, 0, 1, 1, "50010500 30010000", ""},
    {"ipfw add 100 count ip from any to any tagged 1-5,7", 100, 0, 1, 3, "50030000 01000500 07000700 30010000", ""},
    {"ipfw add 100 count ip from any to any uid root gid 0 jail 5", 100, 0, 1, 6,
     "1b020000 00000000 1c020000 00000000 3d020000 05000000 30010000", ""},
    {"ipfw add 100 count ip from any to any recv eth0", 100, 0, 1, 6,
     "11060000 00000000 65746830 00000000 00000000 00000000 30010000", ""},
    {"ipfw add 100 count ip from any to any xmit ppp*", 100, 0, 1, 6,
     "12060000 01000000 7070702a 00000000 00000000 00000000 30010000", ""},
    {"ipfw add 100 count ip from any to any via 10.0.0.1", 100, 0, 1, 6,
     "13060000 0a000001 00000000 00000000 00000000 00000000 30010000", ""},
    {"ipfw add 100 count ip from any to any not recv any in", 100, 0, 1, 1, "0f010000 30010000", ""},
    {"ipfw add 100 count ip from any to any iplen 100 ipttl 1-64 ipid 0x10 tcpdatalen 0", 100, 0, 1, 5,
     "15016400 19020000 01004000 16011000 40010000 30010000", ""},
    {"ipfw add 100 count ip from any to any ipprecedence 5 ipversion 4 tcpwin 512", 100, 0, 1, 3,
     "1801a000 1a010400 1f010200 30010000", ""},
    {"ipfw add 100 count tcp from any to any not tcpseq 1 tcpack 0x01020304", 100, 0, 0, 5,
     "0b010600 20820000 00000001 21020000 01020304 30010000", ""},
    {"ipfw add 100 count tcp from any to any tcpflags syn,!ack tcpoptions mss,!sack", 100, 0, 0, 3,
     "0b010600 1e010210 23010104 30010000", ""},
    {"ipfw add 100 count ip from any to any ipoptions rr iptos lowdelay,!mincost", 100, 0, 1, 2,
     "14010400 17011002 30010000", ""},
    {"ipfw add 100 count icmp from any to any icmptypes 0,8", 100, 0, 0, 3, "0b010100 22020000 01010000 30010000", ""},
    {"ipfw add 100 count ip6 from any to any not icmp6types 1,128", 100, 0, 0, 9,
     "4a010000 48880000 02000000 00000000 00000000 00000000 01000000 00000000 00000000 30010000", ""},
    {"ipfw add 100 allow tcp from any to any limit src-addr dst-port 10", 100, 0, 0, 4,
     "26010000 0b010600 28020000 00090a00 2d010000", ""},
    {"ipfw add 100 allow tcp from any to any not limit all 5", 100, 0, 0, 4,
     "26010000 0b010600 28820000 000f0500 2d010000", ""},

    // Negations and or-joins across block words, empty operands and the sections.
    {"ipfw add 100 count ip from any to any not { in or out }", 100, 0, 1, 2, "0fc10000 0f810000 30010000", ""},
    {"ipfw add 100 count ip from any to any !{ in }", 100, 0, 1, 1, "0f810000 30010000", ""},
    {"ipfw add 100 deny { in or out }", 100, 0, 1, 2, "0f410000 0f810000 2e010000", ""},
    {"ipfw add 100 count not in", 100, 0, 1, 1, "0f810000 30010000", ""},
    {"ipfw add 100 count tcp from { 10.0.0.1 or 10.0.0.2 } 80 to any", 100, 0, 0, 7,
     "0b010600 01420000 0a000001 01020000 0a000002 09020000 50005000 30010000", ""},
    {"ipfw add 100 count ip from any not 80 to any", 100, 0, 0, 2, "09820000 50005000 30010000", ""},
    {"ipfw add 100 count ip from any not any to any in", 100, 0, 1, 1, "0f010000 30010000", ""},
    {"ipfw add 100 count ip from any to any not mac-type any in", 100, 0, 1, 1, "0f010000 30010000", ""},
    {"ipfw add 100 count ip from 10.0.0.1,0.0.0.0/0 to any recv any in", 100, 0, 1, 1, "0f010000 30010000", ""},
    {"ipfw add 100 count ip from any to any not // c", 100, 0, 1, 2, "00820000 63000000 30010000", ""},

    // Shapes of the option table, and the moved instructions around a negated option.
    {"ipfw add 100 count ip from any to any tagged tablearg", 100, 0, 1, 1, "5001ffff 30010000", ""},
    {"ipfw add 100 count ip from any to any setup out ipver 4 ipprecedence 7", 100, 0, 1, 4,
     "1e010210 0f810000 1a010400 1801e000 30010000", ""},
    {"ipfw add 100 deny log tag 3 tcp from any to any limit dst-addr 4 not in", 100, 0, 0, 5,
     "26010000 0b010600 0f810000 28020000 00040400 2a030000 00000000 00000000 4f010300 2e010000", ""},

    // Header words by prefix, and a probability of exactly 1.
    {"ipfw add 100 s 3 count ip from any to any", 100, 3, 0, 0, "30010000",
     "DEPRECATED: 's' matched 'set' as a sub-string\n"},
    {"ipfw add 100 prob 1 count ip from any to any", 100, 0, 0, 0, "30010000", ""},
    {"ipfw add 100 deny log l 5 ip from any to any", 100, 0, 0, 0, "2a030000 05000000 00000000 2e010000",
     "DEPRECATED: 'l' matched 'logamount' as a sub-string\n"},
};
// clang-format on

TEST_F(CompileTest, AcceptedLinesHandTheKernelTheseRecords) {
    // No fresh host is made between rows, so the rules pile up in one simulated kernel. The
    // comparison does not look there: RecordingChannel copies each buffer before it passes the
    // call on, so the row without a rule number is expected with rulenum 0, whatever the kernel
    // does with the buffer afterwards.
    for (const auto& row : kAccepted) {
        SCOPED_TRACE(row.line);
        // adds() goes through all calls kept so far; clearing leaves only this row's, which the
        // count of one below relies on.
        channel->calls.clear();
        // Instructions are not handed over in the order they were typed. For "allow tcp ... setup
        // keep-state", keep-state puts one word at the front and another just before the action
        // part, and act_ofs counts both: 26010000, 0b010600, 1e010210 and 27010000 are four words,
        // so the action 2d010000 begins at word 4.
        Outcome o = run(row.line);
        // The row holds only the bare texts; the prefix with the program's name is added here, so
        // a different name breaks no row.
        std::string warnings;
        // Walks the text line by line until the closing zero byte; an empty text skips the loop.
        // With the two warnings of "from an to a", w first points at the first DEPRECATED, then
        // just past its newline at the second, then at the zero byte, which ends the loop.
        for (const char* w = row.warnings; *w != '\0';) {
            const char* nl = strchr(w, '\n');
            // Copies from w up to the newline but not the newline itself, since complaint() adds
            // one; taking it along would put an empty line after each warning.
            warnings += complaint(std::string(w, nl));
            w = nl + 1;
        }
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, warnings);
        auto adds = channel->adds();
        // A line makes one rule and so one IP_FW_ADD. The check has to be an ASSERT because the
        // next line reads adds[0], which does not exist if the row was refused. It ends the whole
        // test, so rows after such a failure are not tried.
        ASSERT_EQ(adds.size(), 1u);
        EXPECT_EQ(adds[0], record(row.rulenum, row.set, row.pad, row.act_ofs, row.insns));
    }
}

// The daemon's first rule, byte for byte as the kernel receives it, header included.
TEST_F(CompileTest, DaemonRuleIsExactly48Bytes) {
    // This line is also the first row of kAccepted. There the expected text comes from record();
    // here it is written out by hand, so a mistake in record() cannot go unseen in both tests.
    Outcome o = run("ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any");
    ASSERT_EQ(o.status, 0) << o.err;
    auto adds = channel->adds();
    // Guards adds[0] below against an empty list. SetUp() has just made a new channel, so no
    // clearing is needed before the run.
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0],
              "00000000"
              "00000000"
              "0200"
              "0300"
              "6400"
              "02"
              "00"
              "0000000000000000"
              "0000000000000000"
              "00000000"
              "01020000"
              "0a000005"
              "32010100");
}

// Beside the line, only the outcome is kept. There is no expected record: a line with status 64 or
// 65 must not hand one over at all, and the one with 69, for rule 65535, is turned down by the
// kernel itself.
struct Refused {
    // Many of these lines carry a value just past a limit, and some of those would turn into a
    // valid one if cut short: rule 65536 is 0 in 16 bits and "unreach 256" is 0 in 8 bits. Others
    // stop one word too early, which pins the message for each missing word: "deny", "deny ip",
    // "deny ip from" and "deny ip from any" all end differently.
    const char* line;
    // The test treats 69 in a special way: there the request was handed over and refused, so its
    // record is allowed to exist. A row with another number also requires that no rule was handed
    // over, so the status typed here changes what is checked.
    int status;
    // Two newlines in a row stand for a prefixed line followed by an empty one without prefix. The
    // text for "80x" is therefore two prefixed lines, one about the separator and one about the
    // option, and then an empty line. As with the warnings of kAccepted, the last character must
    // be a newline.
    const char* err;  // standard error, each line without the "<program>: " prefix
};

// clang-format off
const Refused kRefused[] = {
    // Sections.
    {"ipfw add", 64, "missing action\n"},
    {"ipfw add 100", 64, "missing action\n"},
    {"ipfw add 100 set 32 pipe 1 ip from any to any", 65, "illegal set 32\n"},
    {"ipfw add 100 prob 0 count ip from any to any", 65, "illegal match prob. 0\n"},
    {"ipfw add 100 prob 1.5 count ip from any to any", 65, "illegal match prob. 1.5\n"},
    {"ipfw add 100 prob nan count ip from any to any", 65, "illegal match prob. nan\n"},
    {"ipfw add 100 bogus", 65, "invalid action bogus\n\n"},
    {"ipfw add 100 deny", 64, "missing protocol\n"},
    {"ipfw add 100 deny ip", 64, "missing ``from''\n"},
    {"ipfw add 100 deny ip to any", 64, "missing ``from''\n"},
    {"ipfw add 100 deny ip from", 64, "missing source address\n"},
    {"ipfw add 100 deny ip from any", 64, "missing ``to''\n"},
    {"ipfw add 100 deny ip from any to", 64, "missing dst address\n"},
    {"ipfw add 100 deny ip from any to any bogus", 64, "unrecognised option [-1] bogus\n\n"},
    {"ipfw add 100 deny ip from any to any !", 64, "unrecognised option [-1] \n\n"},
    {"ipfw add 100 deny tcp from any to any 80x", 64,
     "port list: invalid separator <x> in <80x>\nunrecognised option [-1] 80x\n\n"},

    // Rule numbers do not wrap onto other rules.
    {"ipfw add 65536 count ip from any to any", 65, "illegal rule number 65536\n"},
    {"ipfw add 99999999999999999999 count ip from any to any", 65, "illegal rule number 99999999999999999999\n"},
    {"ipfw add 65535 count ip from any to any", 69, "getsockopt(IP_FW_ADD): Invalid argument\n"},

    // Action arguments.
    {"ipfw add 100 pipe", 64, "missing argument for pipe\n"},
    {"ipfw add 100 pipe 0 ip from any to any", 65, "illegal argument for pipe\n"},
    {"ipfw add 100 pipe 65535 ip from any to any", 65, "illegal argument for pipe\n"},
    {"ipfw add 100 pipe 65536 ip from any to any", 65, "illegal argument for pipe\n"},
    {"ipfw add 100 queue x ip from any to any", 65, "illegal argument for queue\n"},
    {"ipfw add 100 skipto", 64, "missing argument for skipto\n"},
    {"ipfw add 100 divert nosuchport ip from any to any", 65, "illegal divert/tee port\n"},
    {"ipfw add 100 unreach", 64, "missing reject code\n"},
    {"ipfw add 100 unreach bogus ip from any to any", 65, "unknown ICMP unreachable code ``bogus''\n"},
    {"ipfw add 100 unreach 256 ip from any to any", 65, "unknown ICMP unreachable code ``256''\n"},
    {"ipfw add 100 unreach6", 64, "missing unreach code\n"},
    {"ipfw add 100 unreach6 host ip from any to any", 65, "unknown ICMPv6 unreachable code ``host''\n"},
    {"ipfw add 100 nat", 64, "missing nat number\n"},
    {"ipfw add 100 fwd", 64, "missing forward address[:port]\n"},
    {"ipfw add 100 fwd 10.0.0.1: ip from any to any", 65, "illegal forwarding port ``''\n"},

    // Action parameters.
    {"ipfw add 100 deny log log ip from any to any", 65, "log cannot be specified more than once\n"},
    {"ipfw add 100 deny log logamount", 64, "logamount requires argument\n"},
    {"ipfw add 100 deny log logamount -1 ip from any to any", 65, "logamount must be positive\n"},
    {"ipfw add 100 count altq", 64, "missing altq queue name\n"},
    {"ipfw add 100 count altq nosuch ip from any to any", 65, "altq has no queue named `nosuch'\n"},
    {"ipfw add 100 deny tag", 64, "tag: missing argument\n"},
    {"ipfw add 100 deny tag 1 untag 2 ip from any to any", 64, "tag and untag cannot be specified more than once\n"},
    {"ipfw add 100 deny tag 0 ip from any to any", 65, "tag: argument is out of range (1..65534): 0\n"},
    {"ipfw add 100 deny untag 65535 ip from any to any", 65, "untag: argument is out of range (1..65534): 65535\n"},
    {"ipfw add 100 deny tag 5x ip from any to any", 65, "tag: invalid argument: 5x\n"},

    // Blocks and negation.
    {"ipfw add 100 allow ip from 10.0.0.1 or 10.0.0.2 to any", 65, "invalid OR block\n"},
    {"ipfw add 100 allow ip from { 10.0.0.1 or 10.0.0.2 to any", 64, "missing \")\"\n\n"},
    {"ipfw add 100 allow { tcp or bogus } from any to any", 65, "invalid protocol ``bogus''\n"},
    {"ipfw add 100 deny ip from any to any not not in", 64, "double \"not\" not allowed\n\n"},
    {"ipfw add 100 deny ip from any to any not !in", 64, "double \"not\" not allowed\n\n"},
    {"ipfw add 100 deny ip from any not to not any", 64, "double \"not\" not allowed\n\n"},
    {"ipfw add 100 deny ip from any not to any", 65, "not any never matches\n"},
    {"ipfw add 100 count ip from any to any in or out", 64, "invalid \"or\" block\n\n"},
    {"ipfw add 100 count ip from any to any { in { out", 64, "+nested \"(\" not allowed\n\n"},
    {"ipfw add 100 count ip from any to any )", 64, "+missing \")\"\n\n"},
    {"ipfw add 100 count ip from any to any { in or out", 64, "missing \")\"\n\n"},
    {"ipfw add 100 count ip from any to any ( in", 64, "missing \")\"\n\n"},
    {"ipfw add 100 allow ( ip or tcp ) from any to any", 65, "invalid OR block\n"},
    {"ipfw add 100 count ip from 10.0.0.1 to any { or in }", 64, "invalid \"or\" block\n\n"},
    {"ipfw add 100 count ip from any to any not { keep-state", 64, "keep-state cannot be part of an or block\n"},

    // IPv4 operands.
    {"ipfw add 100 deny ip from not any to any", 65, "not any never matches\n"},
    {"ipfw add 100 deny ip from not 0.0.0.0/0 to any", 65, "not any never matches\n"},
    {"ipfw add 100 deny ip from 10.0.0.0/33 to any", 65, "bad width ``33''\n"},
    {"ipfw add 100 deny ip from 10.0.0.0/-1 to any", 65, "bad width ``-1''\n"},
    {"ipfw add 100 deny ip from 10.0.0.0/33,10.0.0.1 to any", 65, "bad width ``33''\n"},
    {"ipfw add 100 deny ip from 10.0.0.1:255.255.0.x to any", 65, "bad netmask ``255.255.0.x''\n"},
    {"ipfw add 100 deny ip from 1.2.3.0{300} to any", 65, "addr 300 out of range [0-255]\n\n"},
    {"ipfw add 100 deny ip from 1.2.3.0/24{1,2 to any", 65, "set not closed\n\n"},
    {"ipfw add 100 deny ip from 1.2.3.0/24{5-} to any", 65, "incomplete range 5-\n"},
    {"ipfw add 100 deny ip from 1.2.3.0/24{7-5} to any", 65, "invalid range 7-5\n"},
    {"ipfw add 100 deny ip from 1.2.3.0/24{1-2-3} to any", 65, "double '-' in range\n"},
    {"ipfw add 100 deny ip from 1.2.3.0/23{1} to any", 65, "invalid set with mask 23\n\n"},
    {"ipfw add 100 deny ip from 1.2.3.0/32{1} to any", 65, "invalid set with mask 32\n\n"},
    {"ipfw add 100 deny ip from 1.2.3.0:255.0.255.0{1} to any", 65, "invalid set with mask -1\n\n"},
    {"ipfw add 100 deny ip from 10.0.0.1,1.2.3.0/24{1} to any", 65, "address set cannot be in a list\n"},

    // IPv6 operands.
    {"ipfw add 100 deny ip from ::1/129 to any", 65, "bad width \"129''\n"},
    {"ipfw add 100 deny ip from any to any src-ip6 1::x", 65, "bad address \"1::x\"\n"},
    {"ipfw add 100 deny ip6 from not ::/0 to any", 65, "not any never matches\n"},
    {"ipfw add 100 deny ip from any to any not src-ip6 any", 65, "not any never matches\n"},

    // Ports.
    {"ipfw add 100 count ip from any to any src-port", 64, "missing source port\n"},
    {"ipfw add 100 count ip from any to any dst-port", 64, "missing destination port\n"},
    {"ipfw add 100 count ip from any to any src-port 1-", 65, "invalid source port 1-\n"},
    {"ipfw add 100 count ip from any to any dst-port 80,", 65, "invalid destination port 80,\n"},
    {"ipfw add 100 count ip from any to any dst-port 1-2-3", 65, "invalid destination port 1-2-3\n"},

    // Protocols.
    {"ipfw add 100 count ip from any to any proto", 64, "missing protocol\n"},
    {"ipfw add 100 count 0 from any to any", 64, "unrecognised option [-1] 0\n\n"},
    {"ipfw add 100 count ip from any to any proto bogus", 65, "invalid protocol ``bogus''\n"},

    // MAC operands.
    {"ipfw add 100 count MAC any", 64, "MAC dst src\n"},
    {"ipfw add 100 count MAC 00:11:22:33:44:5g any", 65, "Incorrect MAC address\n"},
    {"ipfw add 100 count MAC /8 any", 65, "Incorrect MAC address\n"},
    {"ipfw add 100 count MAC 00:11:22:33:44:55/49 any", 65, "Incorrect mask length\n"},
    {"ipfw add 100 count MAC 00:11:22:33:44:55/4x any", 65, "Incorrect mask length\n"},
    {"ipfw add 100 count MAC 00:11:22:33:44:55&zz any", 65, "Incorrect mask\n"},
    {"ipfw add 100 count ip from any to any mac-type", 64, "missing mac type\n"},
    {"ipfw add 100 count ip from any to any mac-type bogus", 65, "invalid mac type bogus\n"},

    // Flow labels and extension headers.
    {"ipfw add 100 count ip from any to any flow-id 1", 64, "flow-id filter is active only for ipv6 protocol\n\n"},
    {"ipfw add 100 count ip6 from any to any flow-id", 64, "flow-id requires argument\n"},
    {"ipfw add 100 count ip6 from any to any flow-id 0x100000", 65, "flow number out of range 0x100000\n"},
    {"ipfw add 100 count ip6 from any to any flow-id 1,2x", 65, "invalid ipv6 flow number x\n"},
    {"ipfw add 100 count ip6 from any to any ext6hdr", 64, "ext6hdr requires argument\n"},
    {"ipfw add 100 count ip6 from any to any ext6hdr frag,", 65, "invalid option for ipv6 exten header\n"},

    // Other options.
    {"ipfw add 100 count ip from any to any recv", 64, "recv, xmit, via require interface name or address\n"},
    {"ipfw add 100 count ip from any to any via 1.2.3.4.5", 65, "bad ip address ``1.2.3.4.5''\n"},
    {"ipfw add 100 count ip from any to any uid", 64, "uid requires argument\n"},
    {"ipfw add 100 count ip from any to any uid nosuchuser-zz", 65, "uid \"nosuchuser-zz\" nonexistent\n"},
    {"ipfw add 100 count ip from any to any gid nosuchgroup-zz", 65, "gid \"nosuchgroup-zz\" nonexistent\n"},
    {"ipfw add 100 count ip from any to any jail -1", 65, "jail requires prison ID\n"},
    {"ipfw add 100 count ip from any to any jail", 64, "jail requires argument\n"},
    {"ipfw add 100 count ip from any to any iplen", 64, "iplen requires length\n"},
    {"ipfw add 100 count ip from any to any iplen 1-x", 65, "invalid ip len 1-x\n"},
    {"ipfw add 100 count ip from any to any ipttl 1,", 65, "invalid ipttl 1,\n"},
    {"ipfw add 100 count ip from any to any tcpdatalen 5-", 65, "invalid tcpdata len 5-\n"},
    {"ipfw add 100 count ip from any to any ipid", 64, "ipid requires id\n"},
    {"ipfw add 100 count ip from any to any tcpseq", 64, "tcpseq/tcpack requires argument\n"},
    {"ipfw add 100 count ip from any to any tcpwin", 64, "tcpwin requires length\n"},
    {"ipfw add 100 count ip from any to any ipver", 64, "ipver requires version\n"},
    {"ipfw add 100 count ip from any to any ipprecedence", 64, "ipprecedence requires value\n"},
    {"ipfw add 100 count ip from any to any tcpflags", 64, "missing argument for tcpflags\n"},
    {"ipfw add 100 count ip from any to any tcpflags syn,bogus", 65, "invalid flag bogus\n"},
    {"ipfw add 100 count ip from any to any tcpflags !bogus", 65, "invalid flag bogus\n"},
    {"ipfw add 100 count ip from any to any ipoptions", 64, "missing argument for ipoptions\n"},
    {"ipfw add 100 count ip from any to any iptos", 64, "missing argument for iptos\n"},
    {"ipfw add 100 count ip from any to any tcpoptions", 64, "missing argument for tcpoptions\n"},
    {"ipfw add 100 count ip from any to any icmptypes", 64, "icmptypes requires list of types\n"},
    {"ipfw add 100 count ip from any to any icmptypes 32", 65, "ICMP type out of range\n"},
    {"ipfw add 100 count ip from any to any icmptypes 1x", 65, "invalid ICMP type\n"},
    {"ipfw add 100 count ip from any to any icmp6types", 64, "icmptypes requires list of types\n"},
    {"ipfw add 100 count ip from any to any icmp6types 202", 65, "ICMP6 type out of range\n"},
    {"ipfw add 100 count ip from any to any icmp6types 1;", 65, "invalid ICMP6 type\n"},
    {"ipfw add 100 count ip from any to any keep-state keep-state", 64, "only one of keep-state and limit is allowed\n"},
    {"ipfw add 100 count ip from any to any keep-state limit all 1", 64, "only one of keep-state and limit is allowed\n"},
    {"ipfw add 100 count ip from any to any { keep-state", 64, "keep-state cannot be part of an or block\n"},
    {"ipfw add 100 count ip from any to any { limit all 1", 64, "limit cannot be part of an or block\n"},
    {"ipfw add 100 count ip from any to any limit 10", 64, "limit: missing limit mask\n"},
    {"ipfw add 100 count ip from any to any limit src-addr", 64, "limit: missing argument\n"},
    {"ipfw add 100 count ip from any to any limit src-addr 0", 65, "limit: argument is out of range (1..65534): 0\n"},
    {"ipfw add 100 count ip from any to any limit src-addr x", 65, "limit: invalid argument: x\n"},
    {"ipfw add 100 count ip from any to any tagged", 64, "tagged: missing argument\n"},
    {"ipfw add 100 count ip from any to any tagged 1-x", 65, "tagged: invalid tag list: 1-x\n"},
    {"ipfw add 100 count ip from any to any tagged 65535", 65, "tagged: argument is out of range (1..65534): 65535\n"},
    {"ipfw add 100 count ip from any to any src-ip", 64, "missing source IP\n"},
    {"ipfw add 100 count ip from any to any dst-ip", 64, "missing destination IP\n"},
    {"ipfw add 100 count ip from any to any src-ip6", 64, "missing source IP6\n"},
    {"ipfw add 100 count ip from any to any dst-ip6", 64, "missing destination IP6\n"},
};
// clang-format on

TEST_F(CompileTest, RefusedLinesEndWithTheirStatusAndMessage) {
    // Only EXPECT checks are used, so a row that differs does not keep later rows from being
    // tried. The rows share one host, to which no rule is added unless a line gets through by
    // mistake.
    for (const auto& row : kRefused) {
        SCOPED_TRACE(row.line);
        // The check for an empty adds() below looks at all calls kept; a record left by an earlier
        // row, such as the one for rule 65535, would fail the rows after it.
        channel->calls.clear();
        Outcome o = run(row.line);
        std::string expected;
        // Rebuilds the full error text from the row. For a message followed by two newlines, the
        // first pass finds the text and adds it with the prefix, the second starts on the other
        // newline and adds only that, and then w meets the zero byte and the loop stops.
        for (const char* w = row.err; *w != '\0';) {
            const char* nl = strchr(w, '\n');
            // A message that itself ends in a newline leaves an empty line behind it.
            if (nl == w) {
                // Calling complaint() here would put the program's name on a line that the real
                // output leaves blank. The loop for warnings in the accepted test has no such
                // case, as no warning in its table holds an empty line.
                expected += "\n";
            } else {
                expected += complaint(std::string(w, nl));
            }
            w = nl + 1;
        }
        EXPECT_EQ(o.status, row.status);
        // Compares everything that was printed, so a second message after the first fails the row
        // unless the row lists it, as the one for "80x" does.
        EXPECT_EQ(o.err, expected);
        // A line the compiler refuses never reaches the kernel.
        if (row.status != 69) {
            // adds() picks out only IP_FW_ADD, so other requests made to the kernel on the way do
            // not matter here. What it catches is a compiler that complains but still sends the
            // rule.
            EXPECT_TRUE(channel->adds().empty());
        }
    }
}

}  // namespace
}  // namespace compile_test
