// The kernel's check of a rule record handed to IP_FW_ADD. A walk over the instructions of
// its own, apart from the rest of the model, so that it can move to a shared typed view of a
// record without touching the socket options around it.
#include "platform/model/kernel_model.h"

#include <cerrno>

namespace {

bool is_action(uint8_t op) {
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

}  // namespace

// The sizes of the record and of every instruction, one action and that last.
int ipfw_check_rule(const uint8_t* rec, size_t size) {
    if (size < IPFW_RULE_HEADER + 4) return EINVAL;
    uint16_t cmd_len = rec_get<uint16_t>(rec, offsetof(ip_fw, cmd_len));
    uint16_t act_ofs = rec_get<uint16_t>(rec, offsetof(ip_fw, act_ofs));
    if (ipfw_rulesize(cmd_len) != size) return EINVAL;
    if (act_ofs >= cmd_len) return EINVAL;
    if (rec_get<uint16_t>(rec, offsetof(ip_fw, rulenum)) > IPFW_DEFAULT_RULE - 1) return EINVAL;
    // Sets are bits of a 32-bit mask: a number past the reserved set names no set at all.
    if (rec[offsetof(ip_fw, set)] > RESVD_SET) return EINVAL;
    bool have_action = false;
    size_t off = IPFW_RULE_HEADER;
    for (unsigned l = cmd_len; l > 0;) {
        uint8_t op = rec[off];
        unsigned len = F_LEN(rec[off + 1]);
        uint16_t arg1 = rec_get<uint16_t>(rec, off + 2);
        if (len == 0 || len > l) return EINVAL;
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
            if (arg1 >= IPFW_TABLES_MAX) return EINVAL;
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
            if (arg1 == 0 || arg1 > 256) return EINVAL;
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
            return EINVAL;
        }
        if (!ok) return EINVAL;
        if (is_action(op)) {
            if (have_action || l != len) return EINVAL;
            have_action = true;
        }
        l -= len;
        off += 4u * len;
    }
    return have_action ? 0 : EINVAL;
}
