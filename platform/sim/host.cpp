// The simulated host: the kernel model and the simulated data plane under it, refusals planted
// in front of the model, and the simulator's own neighbour operations.
#include "platform/sim/host.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace trelk {

namespace {

// Answers socket option, sysctl, ALTQ and neighbour table calls from simulated state instead of a
// real kernel. A set, get or sysctl first consults the refusals planted by fault_refuse; a hit
// uses up one of them and returns -1 with errno EINVAL, and the model never sees the call.
// Otherwise the call goes on to model_, which works on dp_, while inject drives dp_ directly.
// fault_mu_ guards just the two refusal maps and is not held while the model runs.
// SimKernelChannel wraps a shared host so that callers of KernelChannel reach it unchanged.
int fail(int e) {
    errno = e;
    return -1;
}

// The mask is in host order. Lengths 0 and 32 are answered apart from the shift, because shifting
// a 32-bit value by 32 is undefined. For 20 the shift gives 0x1000, less one 0xfff, inverted
// 0xfffff000.
uint32_t prefix_mask(int len) { return len <= 0 ? 0 : len >= 32 ? 0xffffffffu : ~((1u << (32 - len)) - 1); }

}  // namespace

// The model works on the same dp_ that inject passes packets through, so counters moved by a
// packet are the ones the model reads.
SimHost::SimHost() : model_(dp_) {}

SimHost::~SimHost() = default;

size_t SimHost::rule_count() { return model_.rule_count(); }

// ---------------------------------------------------------------------------------------------
// Socket options and sysctls, behind the planted refusals.

bool SimHost::fault_hit(int optname) {
    std::lock_guard<std::mutex> g(fault_mu_);
    auto it = faults_.find(optname);
    if (it == faults_.end() || it->second <= 0) return false;
    // A count of 2 refuses two calls: the first leaves 1, the second reaches 0 and erases the
    // entry, and the third goes through.
    if (--it->second == 0) faults_.erase(it);
    return true;
}

// Same countdown as fault_hit, but keyed by sysctl name in a map of its own.
bool SimHost::sysctl_fault_hit(const std::string& name) {
    std::lock_guard<std::mutex> g(fault_mu_);
    auto f = sysctl_faults_.find(name);
    if (f == sysctl_faults_.end() || f->second <= 0) return false;
    if (--f->second == 0) sysctl_faults_.erase(f);
    return true;
}

int SimHost::set(int optname, const void* buf, size_t len) {
    if (fault_hit(optname)) return fail(EINVAL);
    return model_.set(optname, buf, len);
}

// Tries the option's own refusal first, then those of the wider operations it stands for. The ||
// chains stop at the first hit, so one call uses up at most one planted refusal. It must not hold
// fault_mu_ itself: each fault_hit locks it, and std::mutex is not recursive.
bool SimHost::get_fault_hit(int optname, const void* buf, socklen_t len) {
    if (fault_hit(optname)) return true;
    // The ranged dump is a narrower IP_FW_GET: a refusal planted for the dump refuses it too.
    if (optname == IP_FW_GET_RANGE) return fault_hit(IP_FW_GET);
    // Likewise the configuration part of the shaper's dump.
    if (optname == IP_DUMMYNET_GET_CONFIG || optname == IP_DUMMYNET_GET_CONFIG_RANGE)
        return fault_hit(IP_DUMMYNET_GET_CONFIG) || fault_hit(IP_DUMMYNET_GET);
    // The read-and-zero stands for a ranged dump and a zero (and, with its delete flag, a
    // delete): a refusal planted for any of them refuses it, so a test that refuses "the read" or
    // "the zero" means the same whichever road the caller takes to the kernel.
    if (optname == IP_FW_GET_ZERO_RANGE) {
        // The flag word fills bytes 8 to 11 of the request, hence the minimum of 12. A missing or
        // shorter buffer counts as a request without delete, so a refusal planted for IP_FW_DEL is
        // left unspent.
        bool remove = buf != nullptr && len >= 12 && (rec_get<uint32_t>(buf, 8) & IP_FW_TAKE_DELETE) != 0;
        return fault_hit(IP_FW_GET_RANGE) || fault_hit(IP_FW_GET) || fault_hit(IP_FW_ZERO) ||
               (remove && fault_hit(IP_FW_DEL));
    }
    return false;
}

int SimHost::get(int optname, void* buf, socklen_t* len) {
    // On entry *len is the size of the caller's buffer; it is read here before the model can
    // change it. A null len is taken as 0.
    if (get_fault_hit(optname, buf, len != nullptr ? *len : 0)) return fail(EINVAL);
    return model_.get(optname, buf, len);
}

int SimHost::sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
    // Checked before the lookup, which builds a std::string from name and may not be given null.
    if (name == nullptr) return fail(EINVAL);
    if (sysctl_fault_hit(name)) return fail(EINVAL);
    return model_.sysctl(name, oldp, oldlenp, newp, newlen);
}

int SimHost::altq_list(std::vector<AltqQueue>& out) { return model_.altq_list(out); }

int SimHost::altq_enable(bool on) { return model_.altq_enable(on); }
int SimHost::repair(std::vector<std::string>* repaired) { return model_.repair(repaired); }

// Goes round the model and its mutex; the data plane's own mutex guards the chain.
int SimHost::inject(const SimPacket& p, std::string* verdict, std::string* err) {
    return dp_.inject(p, verdict, err);
}

int SimHost::altq_add(const std::string& name, uint32_t qid, std::string* err) {
    if (name.empty() || name.size() >= 64 || qid == 0) {
        if (err) *err = "altq queue needs a name of 1 to 63 characters and a non-zero id";
        return -1;
    }
    model_.altq_define(name, qid);
    return 0;
}

// Plants count refusals for a socket option or sysctl. A new count replaces what was left of the
// old one instead of adding to it, and 0 withdraws the refusal.
int SimHost::fault_refuse(const std::string& optname, int count, std::string* err) {
    if (count < 0) {
        if (err) *err = "fault count must not be negative";
        return -1;
    }
    int opt = ipfw_optname_num(optname);
    // The model is asked before fault_mu_ is taken, so the two are never locked one inside the
    // other here. Option names win over sysctl names.
    bool is_sysctl = opt < 0 && model_.has_sysctl(optname);
    std::lock_guard<std::mutex> g(fault_mu_);
    if (opt >= 0) {
        if (count == 0)
            faults_.erase(opt);
        else
            faults_[opt] = count;
        return 0;
    }
    if (is_sysctl) {
        if (count == 0)
            sysctl_faults_.erase(optname);
        else
            sysctl_faults_[optname] = count;
        return 0;
    }
    if (err) *err = "unknown option name " + optname;
    return -1;
}

int SimHost::fault_clear(std::string* err) {
    // One lock covers both maps, so no call can see one emptied and the other still planted.
    std::lock_guard<std::mutex> g(fault_mu_);
    faults_.clear();
    sysctl_faults_.clear();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Neighbour table operations of the simulator.

int SimHost::arp_add(const SimNeighbour& n, std::string* err) {
    SimNeighbourEntry e;
    in_addr a{};
    if (inet_pton(AF_INET, n.ip.c_str(), &a) != 1) {
        if (err) *err = "bad address " + n.ip;
        return -1;
    }
    e.addr = a.s_addr;
    // An empty MAC or "incomplete" leaves e.mac unset, which arp_list gives back as an empty
    // string.
    if (!n.mac.empty() && n.mac != "incomplete") {
        std::array<uint8_t, 6> mac;
        if (!sim_parse_mac(n.mac, mac)) {
            if (err) *err = "bad MAC address " + n.mac;
            return -1;
        }
        e.mac = mac;
    }
    // Ranges are checked on the ints, before the casts below narrow them: an index of 65536 would
    // otherwise become 0.
    if (n.ifindex <= 0 || n.ifindex > 65535 || n.iftype < 0 || n.iftype > 255) {
        if (err) *err = "bad interface index or type";
        return -1;
    }
    e.ifindex = static_cast<uint16_t>(n.ifindex);
    e.iftype = static_cast<uint8_t>(n.iftype);
    e.is_static = n.is_static;
    e.published = n.published;
    if (neigh_.add_entry(e) != 0) {
        if (err) *err = std::string("arp add: ") + std::strerror(errno);
        return -1;
    }
    return 0;
}

int SimHost::arp_del(const std::string& ip, std::string* err) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) {
        if (err) *err = "bad address " + ip;
        return -1;
    }
    // The address stays in network order, as arp_add stored it, so the two match.
    if (neigh_.del_entry(a.s_addr) != 0) {
        if (err) *err = "no entry for " + ip;
        return -1;
    }
    return 0;
}

// Replaces the contents of out, which must not be null. It has no failure path, so err is never
// written.
int SimHost::arp_list(std::vector<SimNeighbour>* out, std::string* err) {
    out->clear();
    for (const auto& e : neigh_.entries()) {
        SimNeighbour n;
        char ip[INET_ADDRSTRLEN];
        in_addr a{e.addr};
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        n.ip = ip;
        n.mac = e.mac ? sim_mac_text(*e.mac) : "";
        n.ifindex = e.ifindex;
        n.iftype = e.iftype;
        n.is_static = e.is_static;
        n.published = e.published;
        out->push_back(std::move(n));
    }
    return 0;
}

int SimHost::route_add(const std::string& prefix, int len, int ifindex, std::string* err) {
    in_addr a{};
    if (inet_pton(AF_INET, prefix.c_str(), &a) != 1 || len < 0 || len > 32 || ifindex <= 0 ||
        ifindex > 65535) {
        if (err) *err = "bad route " + prefix + "/" + std::to_string(len);
        return -1;
    }
    uint32_t p = htonl(ntohl(a.s_addr) & prefix_mask(len));
    if (neigh_.add_route(p, len, static_cast<uint16_t>(ifindex)) != 0) {
        if (err) *err = std::string("route add: ") + std::strerror(errno);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Holds a share of the host, which therefore lives at least as long as the channel. Each call is
// forwarded as is, so planted refusals apply here too.
class SimKernelChannel : public KernelChannel {
public:
    explicit SimKernelChannel(std::shared_ptr<SimHost> h) : h_(std::move(h)) {}
    int set(int optname, const void* buf, size_t len) override { return h_->set(optname, buf, len); }
    int get(int optname, void* buf, socklen_t* len) override { return h_->get(optname, buf, len); }
    int sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) override {
        return h_->sysctl(name, oldp, oldlenp, newp, newlen);
    }
    int altq_list(std::vector<AltqQueue>& out) override { return h_->altq_list(out); }
    int altq_enable(bool on) override { return h_->altq_enable(on); }
    int repair(std::vector<std::string>* repaired) override { return h_->repair(repaired); }

private:
    std::shared_ptr<SimHost> h_;
};

}  // namespace

// Channels made from the same host share its rules and its remaining refusal counts: a refusal
// used up through one is gone for the others.
std::shared_ptr<KernelChannel> sim_kernel_channel(std::shared_ptr<SimHost> host) {
    return std::make_shared<SimKernelChannel>(std::move(host));
}

}  // namespace trelk
