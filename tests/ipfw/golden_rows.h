// The golden table of lines the rule compiler accepts, with the exact record each one hands
// the kernel: shared by the compiler's golden test and the listing's round trip, so that every
// accepted line is also a line the listing must be able to write back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/ipfw/compile_fixture.h"
#include "tests/support/rule_record.h"

using namespace trelk;

namespace compile_test {

// The record of a row, in hex: the 36-byte rule header (next and next_rule 0, act_ofs, cmd_len
// the instruction words, rulenum, set, _pad, then counters and timestamp 0) followed by the
// instructions.
inline std::string record(unsigned rulenum, unsigned set, unsigned pad, unsigned act_ofs,
                          const std::string& insns) {
    // The blanks in a row are there for the reader, so they go before the digits are paired:
    // "01020000 0a000005" becomes sixteen digits with no gap. squeeze() removes the space
    // character alone; a tab or a line break in a row would stay among the digits. An empty string
    // stays empty and yields no instruction bytes.
    std::string body = squeeze(insns);
    std::vector<uint8_t> bytes;
    // Two digits make one byte. The first row has three words, 24 digits, so i runs from 0 to 22
    // and gives 12 bytes; at 24 the test 25 < 24 ends the loop. Adding 1 to i, instead of taking 1
    // from size(), keeps the bound right for an empty body, where the unsigned subtraction would
    // wrap. A single digit left at the end gets no byte, so a row has to spell its words in full.
    // stoul throws on a pair that does not start as a hex number.
    for (size_t i = 0; i + 1 < body.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(body.substr(i, 2), nullptr, 16)));
    // Only the fields that vary from row to row are set below. The links, the counters and the
    // timestamp keep their initial values and must come out as zero, because the comparison covers
    // the whole header and a rule that is just being added has counted nothing yet.
    rule_record::RuleRecord r;
    // The header has 16 bits for the number, so 65536 would become 0 here without notice. Zero has
    // a meaning of its own: "add count ip from any to any" names no number, its record carries 0,
    // and the kernel then picks the number.
    r.rulenum = static_cast<uint16_t>(rulenum);
    // The set takes one byte. The tables mark its upper end from both sides: set 31 is an accepted
    // row and set 32 a refused one. A line without a set clause expects 0.
    r.set = static_cast<uint8_t>(set);
    // The value is 1 where options or a comment begin before an earlier section has left an
    // instruction. "deny in" and "count ip from any to any tagged 5" have 1, since ip and any
    // produce nothing. "count ip6 from any to any ext6hdr frag,ah" has 0, because ip6 has already
    // put 4a010000 in front.
    r.pad = static_cast<uint8_t>(pad);
    // Counted in 32-bit words from the first instruction, not in bytes and not from the start of
    // the record. In "01020000 0a000005 32010100" the address match fills words 0 and 1, so the
    // pipe action is at 2. A log or tag instruction stands before the action proper and belongs to
    // the action part: in the row with prob 0.25 the offset 22 points at 2a030000, the log, and
    // not at the deny two instructions later.
    r.act_ofs = static_cast<uint16_t>(act_ofs);
    // No length is passed to record(), so cmd_len has to follow from these words. A word too many
    // or too few in a row therefore spoils the header as well as the instructions. The 12 bytes of
    // the first row make 3 words, which the header shows as 0300.
    r.words = rule_record::words_of(bytes);
    // The layout is made once the fields are complete, so the assignments above have to come
    // first. Its size is 36 + 4 * words: 48 bytes for the three words of the first row, and 144
    // for the 27 words of the row with prob 0.25.
    std::vector<uint8_t> rec = r.bytes();
    // The result has the form the recording channel gives its records, lowercase digits with no
    // blanks, so two records compare as plain strings and a failed comparison prints both. The
    // first 72 digits are the header. Half the position of the first differing digit is the byte
    // offset of the mismatch.
    return recording::hex(rec.data(), rec.size());
}

// A row is one case: the line goes into the compiler, and the other columns give what must come
// out. Rows are filled by position and the four numbers share one type, so swapping set and pad,
// or pad and act_ofs, still compiles and shows only as a failed comparison. The columns point at
// string literals, so the table owns no memory.
struct Accepted {
    // The whole command, with the program's name as its first word. CompileTest::run copies it
    // into a writable buffer ended by a zero byte, because ipfw_exec takes a plain char pointer;
    // the literal itself is left as it is and can be run again by another test.
    const char* line;
    unsigned rulenum, set, pad, act_ofs;
    const char* insns;     // instruction words, grouped by blanks
    // Empty, not null, for a line that compiles in silence, since the golden test reads the first
    // character at once. A message has to end in a newline, the last one too, because the test
    // searches for that character to find where the message stops. Messages stand in the order
    // they are printed: "from an to a" has the one for 'an', then the one for 'a', and still
    // compiles to a plain count.
    const char* warnings;  // what standard error must show, each line without the prefix
};

// clang-format off
inline const Accepted kAccepted[] = {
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

}  // namespace compile_test
