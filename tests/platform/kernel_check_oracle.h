// An oracle for the rule view's check: what the FreeBSD 7 kernel takes in IP_FW_ADD, written
// out opcode by opcode as a switch, apart from the opcode table and the decoder, so that a slip
// in a table row or in rule_view_check shows as a disagreement in the tests that hold the two
// side by side. It reads the record with offsets of its own on purpose. Test code only.
#pragma once

#include "platform/records.h"

#include <cstddef>
#include <cstdint>

using namespace trelk;

namespace kernel_oracle {

inline bool is_action(uint8_t op) {
    switch (op) {
    case O_CHECK_STATE:
    case O_ACCEPT:
    case O_DENY:
    case O_REJECT:
    case O_COUNT:
    case O_SKIPTO:
    case O_PIPE:
    case O_QUEUE:
    case O_DIVERT:
    case O_TEE:
    case O_FORWARD_IP:
    case O_NAT:
    case O_NETGRAPH:
    case O_NGTEE:
    case O_UNREACH6:
    case O_SETFIB:
        return true;
    default:
        return false;
    }
}

// Whether the kernel takes the record of `size` bytes at rec as a new rule: the sizes of the
// record and of every instruction, one action and that last.
inline bool takes(const uint8_t* rec, size_t size) {
    if (size < IPFW_RULE_HEADER + 4) return false;
    uint16_t cmd_len = rec_get<uint16_t>(rec, 10);  // the header's fields, by their offsets
    uint16_t act_ofs = rec_get<uint16_t>(rec, 8);
    if (ipfw_rulesize(cmd_len) != size) return false;
    if (act_ofs >= cmd_len) return false;
    if (rec_get<uint16_t>(rec, 12) > IPFW_DEFAULT_RULE - 1) return false;  // rulenum
    bool have_action = false;
    size_t off = IPFW_RULE_HEADER;
    for (unsigned l = cmd_len; l > 0;) {
        uint8_t op = rec[off];
        unsigned len = F_LEN(rec[off + 1]);
        uint16_t arg1 = rec_get<uint16_t>(rec, off + 2);
        if (len == 0 || len > l) return false;
        bool ok = true;
        switch (op) {
        case O_PROBE_STATE:
        case O_KEEP_STATE:
        case O_PROTO:
        case O_IP_SRC_ME:
        case O_IP_DST_ME:
        case O_LAYER2:
        case O_IN:
        case O_FRAG:
        case O_DIVERTED:
        case O_IPOPT:
        case O_IPTOS:
        case O_IPPRECEDENCE:
        case O_IPVER:
        case O_TCPWIN:
        case O_TCPFLAGS:
        case O_TCPOPTS:
        case O_ESTAB:
        case O_VERREVPATH:
        case O_VERSRCREACH:
        case O_ANTISPOOF:
        case O_IPSEC:
        case O_IP6_SRC_ME:
        case O_IP6_DST_ME:
        case O_EXT_HDR:
        case O_IP6:
        case O_IP4:
        case O_TAG:
        case O_FIB:
            ok = len == 1;
            break;
        case O_UID:
        case O_GID:
        case O_JAIL:
        case O_IP_SRC:
        case O_IP_DST:
        case O_TCPSEQ:
        case O_TCPACK:
        case O_PROB:
        case O_ICMPTYPE:
        case O_LIMIT:
        case O_ALTQ:
            ok = len == 2;
            break;
        case O_LOG:
            ok = len == F_INSN_SIZE(ipfw_insn_log);
            break;
        case O_IP_SRC_LOOKUP:
        case O_IP_DST_LOOKUP:
            if (arg1 >= IPFW_TABLES_MAX) return false;
            ok = len == 1 || len == 2;
            break;
        case O_MACADDR2:
            ok = len == F_INSN_SIZE(ipfw_insn_mac);
            break;
        case O_NOP:
        case O_IPID:
        case O_IPTTL:
        case O_IPLEN:
        case O_TCPDATALEN:
        case O_TAGGED:
            ok = len <= 31;
            break;
        case O_MAC_TYPE:
        case O_IP_SRCPORT:
        case O_IP_DSTPORT:
            ok = len >= 2 && len <= 31;
            break;
        case O_RECV:
        case O_XMIT:
        case O_VIA:
            ok = len == F_INSN_SIZE(ipfw_insn_if);
            break;
        case O_IP_SRC_MASK:
        case O_IP_DST_MASK:
            ok = (len & 1) && len <= 31;
            break;
        case O_IP_SRC_SET:
        case O_IP_DST_SET:
            if (arg1 == 0 || arg1 > 256) return false;
            ok = len == 2u + (arg1 + 31u) / 32u;
            break;
        case O_IP6_SRC:
        case O_IP6_DST:
            ok = len == 5;
            break;
        case O_IP6_SRC_MASK:
        case O_IP6_DST_MASK:
            ok = (len & 1) && len >= 9;
            break;
        case O_FLOW6ID:
            ok = len == 2u + arg1;
            break;
        case O_ICMP6TYPE:
            ok = len == F_INSN_SIZE(ipfw_insn_icmp6);
            break;
        case O_FORWARD_IP:
            ok = len == F_INSN_SIZE(ipfw_insn_sa);
            break;
        case O_NAT:
            ok = len == F_INSN_SIZE(ipfw_insn_nat);
            break;
        case O_CHECK_STATE:
        case O_ACCEPT:
        case O_DENY:
        case O_REJECT:
        case O_COUNT:
        case O_SKIPTO:
        case O_PIPE:
        case O_QUEUE:
        case O_DIVERT:
        case O_TEE:
        case O_NETGRAPH:
        case O_NGTEE:
        case O_UNREACH6:
        case O_SETFIB:
            ok = len == 1;
            break;
        default:  // O_FORWARD_MAC, O_LIMIT_PARENT and unknown opcodes
            return false;
        }
        if (!ok) return false;
        if (is_action(op)) {
            if (have_action || l != len) return false;
            have_action = true;
        }
        l -= len;
        off += 4u * len;
    }
    return have_action;
}

}  // namespace kernel_oracle
