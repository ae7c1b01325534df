// The simulated host's state as JSON, with each stored rule decoded into readable
// instructions, so a person can see what a command line compiled to.
#include "platform/sim/host.h"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>

using nlohmann::json;

namespace {

std::string ip4(uint32_t net) {
    char b[INET_ADDRSTRLEN];
    in_addr a{net};
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

std::string ip6(const uint8_t* p) {
    char b[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, p, b, sizeof b);
    return b;
}

std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string mac(const uint8_t* p) {
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
    return b;
}

json ranges(const uint8_t* insn, unsigned len) {
    json r = json::array();
    for (unsigned i = 1; i < len; ++i)
        r.push_back({rec_get<uint16_t>(insn, 4 * i), rec_get<uint16_t>(insn, 4 * i + 2)});
    return r;
}

json bits(const uint8_t* words, unsigned nwords) {
    json r = json::array();
    for (unsigned w = 0; w < nwords; ++w) {
        uint32_t v = rec_get<uint32_t>(words, 4 * w);
        for (unsigned b = 0; b < 32; ++b)
            if (v & (1u << b)) r.push_back(32 * w + b);
    }
    return r;
}

json decode_args(const uint8_t* insn, unsigned len) {
    uint8_t op = insn[0];
    uint16_t arg1 = rec_get<uint16_t>(insn, 2);
    json a = json::object();
    auto word = [&](unsigned i) { return rec_get<uint32_t>(insn, 4 * i); };
    switch (op) {
    case O_NOP:
        if (len > 1) {
            std::string c(reinterpret_cast<const char*>(insn + 4), 4 * (len - 1));
            a["comment"] = c.substr(0, c.find('\0'));
        }
        break;
    case O_IP_SRC:
    case O_IP_DST:
        if (len >= 2) a["addr"] = ip4(word(1));
        break;
    case O_IP_SRC_MASK:
    case O_IP_DST_MASK: {
        json pairs = json::array();
        for (unsigned i = 1; i + 1 < len; i += 2)
            pairs.push_back({{"addr", ip4(word(i))}, {"mask", ip4(word(i + 1))}});
        a["pairs"] = pairs;
        break;
    }
    case O_IP_SRC_SET:
    case O_IP_DST_SET:
        if (len >= 2) {
            a["base"] = ip4(htonl(word(1)));
            a["size"] = arg1;
            a["members"] = bits(insn + 8, len - 2);
        }
        break;
    case O_IP_SRC_LOOKUP:
    case O_IP_DST_LOOKUP:
        a["table"] = arg1;
        if (len >= 2) a["value"] = word(1);
        break;
    case O_IP_SRCPORT:
    case O_IP_DSTPORT:
    case O_MAC_TYPE:
        a["ranges"] = ranges(insn, len);
        break;
    case O_IPLEN:
    case O_IPID:
    case O_IPTTL:
    case O_TCPDATALEN:
    case O_TAGGED:
        if (len > 1)
            a["ranges"] = ranges(insn, len);
        else
            a["value"] = arg1;
        break;
    case O_PROTO:
        a["proto"] = arg1;
        break;
    case O_MACADDR2:
        if (len >= 7) {
            a["dst"] = mac(insn + 4);
            a["src"] = mac(insn + 10);
            a["dst_mask"] = mac(insn + 16);
            a["src_mask"] = mac(insn + 22);
        }
        break;
    case O_RECV:
    case O_XMIT:
    case O_VIA:
        if (len >= 6) {
            char name[IFNAMSIZ_BSD + 1] = {};
            std::memcpy(name, insn + 8, IFNAMSIZ_BSD);
            if (name[0]) {
                a["name"] = name;
                a["glob"] = rec_get<int32_t>(insn, 4);
            } else {
                a["addr"] = ip4(word(1));
            }
        }
        break;
    case O_IPOPT:
    case O_IPTOS:
    case O_TCPFLAGS:
    case O_TCPOPTS:
        a["set"] = arg1 & 0xff;
        a["clear"] = arg1 >> 8;
        break;
    case O_IPPRECEDENCE:
    case O_IPVER:
    case O_DIVERTED:
    case O_EXT_HDR:
    case O_SKIPTO:
    case O_PIPE:
    case O_QUEUE:
    case O_DIVERT:
    case O_TEE:
    case O_NETGRAPH:
    case O_NGTEE:
    case O_REJECT:
    case O_UNREACH6:
    case O_TAG:
    case O_NAT:
    case O_SETFIB:
    case O_FIB:
        a["value"] = arg1;
        break;
    case O_TCPWIN:
        a["value"] = ntohs(arg1);
        break;
    case O_UID:
    case O_GID:
    case O_JAIL:
        if (len >= 2) a["id"] = word(1);
        break;
    case O_TCPSEQ:
    case O_TCPACK:
        if (len >= 2) a["value"] = ntohl(word(1));
        break;
    case O_ICMPTYPE:
        a["types"] = bits(insn + 4, len > 1 ? 1 : 0);
        break;
    case O_ICMP6TYPE:
        a["types"] = bits(insn + 4, len - 1);
        break;
    case O_LIMIT:
        if (len >= 2) {
            a["limit_mask"] = insn[5];
            a["conn_limit"] = rec_get<uint16_t>(insn, 6);
        }
        break;
    case O_LOG:
        if (len >= 3) {
            a["max_log"] = word(1);
            a["log_left"] = word(2);
        }
        break;
    case O_PROB:
        if (len >= 2) a["prob"] = static_cast<double>(word(1)) / 2147483647.0;
        break;
    case O_ALTQ:
        if (len >= 2) a["qid"] = word(1);
        break;
    case O_FORWARD_IP:
        if (len >= 5) {
            a["addr"] = ip4(rec_get<uint32_t>(insn, 8));
            a["port"] = rec_get<uint16_t>(insn, 6);
        }
        break;
    case O_IP6_SRC:
    case O_IP6_DST:
        if (len >= 5) a["addr"] = ip6(insn + 4);
        break;
    case O_IP6_SRC_MASK:
    case O_IP6_DST_MASK: {
        json pairs = json::array();
        for (unsigned i = 1; i + 8 <= len; i += 8)
            pairs.push_back({{"addr", ip6(insn + 4 * i)}, {"mask", ip6(insn + 4 * i + 16)}});
        a["pairs"] = pairs;
        break;
    }
    case O_FLOW6ID: {
        json l = json::array();
        for (unsigned i = 1; i < len; ++i) l.push_back(word(i));
        a["labels"] = l;
        break;
    }
    default:
        if (len > 1) {
            json d = json::array();
            for (unsigned i = 1; i < len; ++i) d.push_back(word(i));
            a["data"] = d;
        }
        break;
    }
    return a;
}

json decode_rule(const uint8_t* rec, size_t size) {
    json insns = json::array();
    if (size < IPFW_RULE_HEADER) return insns;
    uint16_t cmd_len = rec_get<uint16_t>(rec, 10);
    size_t off = IPFW_RULE_HEADER, end = std::min(size, ipfw_rulesize(cmd_len));
    while (off + 4 <= end) {
        const uint8_t* insn = rec + off;
        unsigned len = F_LEN(insn[1]);
        json flags = json::array();
        if (insn[1] & F_NOT) flags.push_back("not");
        if (insn[1] & F_OR) flags.push_back("or");
        const char* name = ipfw_opcode_name(insn[0]);
        json j = {{"opcode", name ? json(name) : json(insn[0])},
                  {"code", insn[0]},
                  {"len", len},
                  {"flags", flags},
                  {"arg1", rec_get<uint16_t>(insn, 2)}};
        if (len == 0 || off + 4 * len > end) {
            j["args"] = json::object();
            insns.push_back(j);
            break;  // a broken length: nothing after it can be read
        }
        j["args"] = decode_args(insn, len);
        insns.push_back(j);
        off += 4 * len;
    }
    return insns;
}

json flowset_json(const dn_flow_set& fs) {
    const ipfw_flow_id& m = fs.flow_mask;
    return {
        {"fs_nr", fs.fs_nr},
        {"parent_nr", fs.parent_nr},
        {"weight", fs.weight},
        {"qsize", fs.qsize},
        {"plr", fs.plr},
        {"rq_size", fs.rq_size},
        {"flags_fs", fs.flags_fs},
        {"w_q", fs.w_q},
        {"min_th", fs.min_th},
        {"max_th", fs.max_th},
        {"max_p", fs.max_p},
        {"lookup_step", fs.lookup_step},
        {"lookup_weight", fs.lookup_weight},
        {"flow_mask",
         {{"dst_ip", m.dst_ip},
          {"src_ip", m.src_ip},
          {"dst_port", m.dst_port},
          {"src_port", m.src_port},
          {"proto", m.proto},
          {"flow_id6", m.flow_id6},
          {"dst_ip6", ip6(m.dst_ip6.octets)},
          {"src_ip6", ip6(m.src_ip6.octets)}}},
    };
}

}  // namespace

// Interface names and comments are bytes the rule's author chose, not necessarily UTF-8: they
// are shown with U+FFFD in place of what does not decode, rather than making the dump throw.
std::string sim_decode_rule_json(const uint8_t* rec, size_t size) {
    return decode_rule(rec, size).dump(-1, ' ', false, json::error_handler_t::replace);
}

int SimHost::state(std::string* out, std::string* err) {
    // Neighbours first: that table has its own lock, never taken under ours.
    json neighbours = neigh_.neighbours_json();
    json routes = neigh_.routes_json();

    std::lock_guard<std::mutex> g(mu_);
    json rules = json::array();
    for (const auto& [num, r] : rules_) {
        const uint8_t* rec = r.rec.data();
        rules.push_back({
            {"rulenum", num},
            {"set", rec[14]},
            {"pcnt", rec_get<uint64_t>(rec, 16)},
            {"bcnt", rec_get<uint64_t>(rec, 24)},
            {"timestamp", rec_get<uint32_t>(rec, 32)},
            {"act_ofs", rec_get<uint16_t>(rec, 8)},
            {"cmd_len", rec_get<uint16_t>(rec, 10)},
            {"record", hex(rec, r.rec.size())},
            {"insns", decode_rule(rec, r.rec.size())},
        });
    }
    json pipes = json::array();
    for (const auto& [nr, p] : pipes_) {
        json j = flowset_json(p.fs);
        char ifn[IFNAMSIZ_BSD + 1] = {};
        std::memcpy(ifn, p.if_name, IFNAMSIZ_BSD);
        j["pipe_nr"] = p.pipe_nr;
        j["bandwidth"] = p.bandwidth;
        j["delay"] = p.delay;
        j["if_name"] = ifn;
        pipes.push_back(j);
    }
    json queues = json::array();
    for (const auto& [nr, fs] : flowsets_) {
        json j = flowset_json(fs);
        j["pipe_nr"] = 0;
        j["bandwidth"] = 0;
        j["delay"] = 0;
        j["if_name"] = "";
        queues.push_back(j);
    }
    json tables = json::object();
    for (const auto& [tbl, entries] : tables_) {
        json l = json::array();
        for (const auto& [key, value] : entries)
            l.push_back({{"addr", ip4(htonl(key.first))}, {"masklen", key.second}, {"value", value}});
        tables[std::to_string(tbl)] = l;
    }
    json sysctls = json::object();
    for (const auto& [name, v] : sysctls_)
        sysctls[name] = name == "net.inet.ip.fw.static_count" ? static_cast<int>(rules_.size()) : v;
    sysctls["kern.clockrate.hz"] = 1000;
    json altq = json::array();
    for (const auto& q : altq_) altq.push_back({{"name", q.name}, {"qid", q.qid}});
    json faults = json::object();
    for (const auto& [opt, n] : faults_)
        faults[ipfw_optname_str(opt) ? ipfw_optname_str(opt) : std::to_string(opt)] = n;
    for (const auto& [name, n] : sysctl_faults_) faults[name] = n;

    json s = {
        {"rules", rules},
        {"pipes", pipes},
        {"queues", queues},
        {"tables", tables},
        {"disabled_sets", set_disable_},
        {"sysctls", sysctls},
        {"altq", altq},
        {"altq_enabled", altq_running_},
        {"faults", faults},
        {"neighbours", neighbours},
        {"routes", routes},
    };
    *out = s.dump(2, ' ', false, json::error_handler_t::replace);
    return 0;
}
