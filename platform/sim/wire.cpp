/*
 * Carries the calls of a simulated host over a Unix stream socket. The client half turns each call
 * into a CBOR object behind a four-byte length; the server half runs it on the SimHost and answers
 * with the result, errno, an error text and any output. The server polls in one thread and gives
 * each connection a detached thread of its own, which shares ownership of the host. Messages have
 * no number, so a client holds its mutex from sending a request until its answer is read.
 */
#include "platform/sim/wire.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace trelk {

using nlohmann::json;

namespace {

// Messages beyond this are refused rather than allocated: a dump of every rule the kernel
// can hold stays far below it.
constexpr uint32_t MAX_MSG = 512u << 20;

// The socket may take fewer bytes than asked, so this goes on from where the last send stopped.
// MSG_NOSIGNAL turns a vanished peer into a false result instead of a SIGPIPE, which would end the
// process by default.
bool write_all(int fd, const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    while (n > 0) {
        ssize_t k = ::send(fd, c, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        c += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool read_all(int fd, void* p, size_t n) {
    auto* c = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t k = ::recv(fd, c, n, 0);
        if (k < 0 && errno == EINTR) continue;
        // Zero means the peer has closed. A message cut short thus fails just as an error does,
        // and the bytes already read are of no use to the caller.
        if (k <= 0) return false;
        c += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool send_msg(int fd, const json& j) {
    std::vector<uint8_t> body = json::to_cbor(j);
    uint32_t n = static_cast<uint32_t>(body.size());
    // The length goes lowest byte first whatever the machine's own order: a body of 300 bytes
    // (0x12c) is announced as 2c 01 00 00. recv_msg puts it together the same way.
    uint8_t head[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    return write_all(fd, head, 4) && write_all(fd, body.data(), body.size());
}

bool recv_msg(int fd, json& j) {
    uint8_t head[4];
    if (!read_all(fd, head, 4)) return false;
    // The top byte is widened before the shift, since as an int a value of 0x80 or more would be
    // shifted into the sign bit.
    uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
    // Checked before the body is allocated. The body is then still unread in the stream, so no
    // further message can be read from this connection; serve_connection closes it.
    if (n > MAX_MSG) return false;
    std::vector<uint8_t> body(n);
    if (!read_all(fd, body.data(), n)) return false;
    // The arguments ask for exactly one value with nothing after it, and for a discarded value
    // instead of an exception when the bytes are malformed. Only an object passes, as requests and
    // answers are read by member name.
    j = json::from_cbor(body, true, false);
    return !j.is_discarded() && j.is_object();
}

// Copies what an answer carried into the caller's buffer, never more than it holds.
void copy_out(void* dst, const std::vector<uint8_t>& src, size_t cap) {
    size_t n = std::min(src.size(), cap);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(dst, src.data(), n);
}

json bin(const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    // A null pointer or zero length still gives a binary value, an empty one, so the member is
    // present and has the right type on the other side.
    return json::binary(c && n ? std::vector<uint8_t>(c, c + n) : std::vector<uint8_t>());
}

// A member of a message, or null when it is missing (never the const operator[]'s assertion).
const json& member(const json& j, const char* k) {
    // Static, so that the returned reference stays valid. Null is neither binary nor an object, so
    // bytes_of and field fall back to their defaults when handed it.
    static const json none;
    auto it = j.find(k);
    return it == j.end() ? none : *it;
}

const std::vector<uint8_t>& bytes_of(const json& j) {
    static const std::vector<uint8_t> none;
    // Refers to the bytes inside j without copying them, so j must outlive the result. Anything
    // not binary reads as no bytes.
    return j.is_binary() ? static_cast<const std::vector<uint8_t>&>(j.get_binary()) : none;
}

template <class T>
T field(const json& j, const char* k, T dflt) {
    // A member that is missing, null or of another type gives dflt. The type is tested before get,
    // which would throw on a mismatch.
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return dflt;
    if constexpr (std::is_same_v<T, std::string>) {
        return it->is_string() ? it->get<std::string>() : dflt;
    } else if constexpr (std::is_same_v<T, bool>) {
        return it->is_boolean() ? it->get<bool>() : dflt;
    } else {
        return it->is_number() ? it->get<T>() : dflt;
    }
}

json packet_json(const SimPacket& p) {
    // The keys must match those packet_of reads: a misspelt one would not fail but silently give
    // the default.
    return {{"src", p.src},          {"dst", p.dst},     {"proto", p.proto},       {"sport", p.sport},
            {"dport", p.dport},      {"bytes", p.bytes}, {"count", p.count},       {"out", p.out},
            {"recv", p.recv},        {"xmit", p.xmit},   {"tcpflags", p.tcpflags}, {"ttl", p.ttl},
            {"icmptype", p.icmptype}};
}

SimPacket packet_of(const json& j) {
    SimPacket p;
    // The defaults repeat those of SimPacket, so a field left out of the message means the same as
    // one left untouched in the struct. Change both together.
    p.src = field<std::string>(j, "src", "");
    p.dst = field<std::string>(j, "dst", "");
    p.proto = field<int>(j, "proto", 17);
    p.sport = field<uint16_t>(j, "sport", 0);
    p.dport = field<uint16_t>(j, "dport", 0);
    p.bytes = field<uint32_t>(j, "bytes", 100);
    p.count = field<uint32_t>(j, "count", 1);
    p.out = field<bool>(j, "out", false);
    p.recv = field<std::string>(j, "recv", "");
    p.xmit = field<std::string>(j, "xmit", "");
    p.tcpflags = field<uint8_t>(j, "tcpflags", 0);
    p.ttl = field<int>(j, "ttl", 64);
    p.icmptype = field<int>(j, "icmptype", 8);
    return p;
}

json neighbour_json(const SimNeighbour& n) {
    // The keys are a contract with neighbour_of, and is_static travels as "static".
    return {{"ip", n.ip},         {"mac", n.mac},          {"ifindex", n.ifindex},
            {"iftype", n.iftype}, {"static", n.is_static}, {"published", n.published}};
}

SimNeighbour neighbour_of(const json& j) {
    SimNeighbour n;
    n.ip = field<std::string>(j, "ip", "");
    n.mac = field<std::string>(j, "mac", "");
    n.ifindex = field<int>(j, "ifindex", 1);
    n.iftype = field<int>(j, "iftype", 6);
    n.is_static = field<bool>(j, "static", false);
    n.published = field<bool>(j, "published", false);
    return n;
}

// One request against the host; the answer always carries rc and errno.
json serve_one(SimHost& h, const json& q) {
    std::string op = field<std::string>(q, "op", "");
    json a = json::object();
    // Cleared so that a failure which sets no errno does not report one left by an earlier request
    // on this thread. rc starts at -1, so a branch that refuses without calling the host answers
    // as failed.
    errno = 0;
    int rc = -1;
    std::string err;
    if (op == "set") {
        const auto& b = bytes_of(member(q, "buf"));
        // An empty or missing buffer reaches the host as null with length 0, the form of an option
        // without data.
        rc = h.set(field<int>(q, "opt", -1), b.empty() ? nullptr : b.data(), b.size());
    } else if (op == "get") {
        size_t cap = field<size_t>(q, "cap", 0);
        // The capacity comes from the message, so it is bounded before anything is allocated;
        // beyond the limit the answer is -1 with ENOMEM.
        if (cap > MAX_MSG) {
            errno = ENOMEM;
        } else {
            // One buffer serves as input and output, as with getsockopt: zeroed, then its head is
            // filled with whatever the client sent, such as the words of a ranged request.
            std::vector<uint8_t> buf(cap);
            const auto& in = bytes_of(member(q, "buf"));
            if (!in.empty())  // dumps send no buffer, and memcpy from null is undefined
                copy_out(buf.data(), in, cap);
            socklen_t len = static_cast<socklen_t>(cap);
            rc = h.get(field<int>(q, "opt", -1), cap ? buf.data() : nullptr, &len);
            // Building the answer allocates and may change errno, so the host's value is kept
            // aside and put back for the end of this function. The other branches with e do the
            // same.
            int e = errno;
            a["len"] = len;
            // Sends no more than the buffer holds even if the host reports a greater length; the
            // length itself goes back unchanged.
            a["buf"] = bin(buf.data(), std::min<size_t>(len, cap));
            errno = e;
        }
    } else if (op == "sysctl") {
        // Two separate flags, because sysctl tells a call that asks only for the size (a length
        // but no buffer) from one that reads the value.
        bool want = field<bool>(q, "want_old", false), has = field<bool>(q, "has_oldp", false);
        size_t oldlen = field<size_t>(q, "oldlen", 0);
        if (oldlen > (1u << 20)) oldlen = 1u << 20;
        // The extra byte keeps data() non-null at length 0, so an empty buffer is not mistaken for
        // no buffer.
        std::vector<uint8_t> old(oldlen + 1);
        const auto& nv = bytes_of(member(q, "new"));
        // Whether a new value was sent is told by the member's presence, not its size; without it
        // the host gets null and the call only reads.
        bool has_new = member(q, "new").is_binary();
        std::string name = field<std::string>(q, "name", "");
        rc = h.sysctl(name.c_str(), has ? old.data() : nullptr, want ? &oldlen : nullptr,
                      has_new ? nv.data() : nullptr, nv.size());
        int e = errno;
        a["oldlen"] = oldlen;
        // The value goes back only on success. After a failure the client still gets oldlen, as
        // the host left it.
        if (has && rc == 0) a["old"] = bin(old.data(), std::min(oldlen, old.size()));
        errno = e;
    } else if (op == "altq_list") {
        std::vector<AltqQueue> l;
        rc = h.altq_list(l);
        json arr = json::array();
        // Each queue is a two-element array, name then number; SimClient::altq_list skips entries
        // of any other shape.
        for (const auto& x : l) arr.push_back({x.name, x.qid});
        a["queues"] = arr;
    } else if (op == "altq_enable") {
        rc = h.altq_enable(field<bool>(q, "on", false));
    } else if (op == "nb_dump") {
        size_t len = field<size_t>(q, "len", 0);
        if (len > MAX_MSG) len = MAX_MSG;
        bool has = field<bool>(q, "has_buf", false);
        // One byte more than asked, so a caller's buffer of length 0 still arrives as a buffer.
        // Null is passed only when the client had none.
        std::vector<uint8_t> buf(len + 1);
        rc = h.neighbours().dump(has ? buf.data() : nullptr, &len);
        int e = errno;
        a["len"] = len;
        if (has && rc == 0) a["buf"] = bin(buf.data(), std::min(len, buf.size()));
        errno = e;
    } else if (op == "nb_open") {
        rc = h.neighbours().open_socket();
    } else if (op == "nb_close") {
        h.neighbours().close_socket();
        // Closing returns nothing, so without this the answer would keep the -1 it began with.
        rc = 0;
    } else if (op == "nb_route") {
        const auto& msg = bytes_of(member(q, "msg"));
        size_t anslen = std::min<size_t>(field<size_t>(q, "anslen", 0), 1u << 20);
        // anslen goes in as the capacity, at most 1 MiB, and comes out as the host set it; the
        // copy below is bounded by the buffer in case it grew.
        std::vector<uint8_t> ans(anslen + 1);
        rc = h.neighbours().route(msg.data(), msg.size(), ans.data(), &anslen);
        int e = errno;
        a["anslen"] = anslen;
        a["answer"] = bin(ans.data(), std::min(anslen, ans.size()));
        errno = e;
    } else if (op == "state") {
        std::string s;
        rc = h.state(&s, &err);
        a["json"] = s;
    } else if (op == "inject") {
        std::string v;
        // Without a packet member this builds one from defaults, with empty addresses, and leaves
        // the judgement to the host.
        rc = h.inject(packet_of(member(q, "packet")), &v, &err);
        a["verdict"] = v;
    } else if (op == "fault_refuse") {
        rc = h.fault_refuse(field<std::string>(q, "name", ""), field<int>(q, "count", 1), &err);
    } else if (op == "fault_clear") {
        rc = h.fault_clear(&err);
    } else if (op == "altq_add") {
        rc = h.altq_add(field<std::string>(q, "name", ""), field<uint32_t>(q, "qid", 0), &err);
    } else if (op == "arp_add") {
        rc = h.arp_add(neighbour_of(member(q, "entry")), &err);
    } else if (op == "arp_del") {
        rc = h.arp_del(field<std::string>(q, "ip", ""), &err);
    } else if (op == "arp_list") {
        std::vector<SimNeighbour> l;
        rc = h.arp_list(&l, &err);
        json arr = json::array();
        for (const auto& n : l) arr.push_back(neighbour_json(n));
        a["entries"] = arr;
    } else if (op == "route_add") {
        rc = h.route_add(field<std::string>(q, "prefix", ""), field<int>(q, "len", -1),
                         field<int>(q, "ifindex", 0), &err);
    } else {
        // rc is still -1 here, so the client sees a failed call with EINVAL, and the connection
        // stays usable.
        errno = EINVAL;
        err = "unknown request " + op;
    }
    a["rc"] = rc;
    // A call that succeeded may have left errno set along the way, so success is sent as 0.
    a["errno"] = rc == 0 ? 0 : errno;
    a["err"] = err;
    return a;
}

void serve_connection(std::shared_ptr<SimHost> host, int fd) {
    json q;
    // Answers strictly in turn: the next request is read only after the last answer is written. A
    // closed peer or an unreadable message ends this connection alone. host is a shared_ptr held
    // by value, since this detached thread may outlast the SimServer.
    while (recv_msg(fd, q))
        if (!send_msg(fd, serve_one(*host, q))) break;
    ::close(fd);
}

bool fill_addr(const std::string& path, sockaddr_un& a, std::string* err) {
    // Zeroed first, so the path is terminated without copying its NUL. The size test below keeps
    // room for it: on Linux sun_path has 108 bytes, so 107 characters are the most.
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        if (err) *err = "socket path is empty or too long: " + path;
        return false;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size());
    return true;
}

// A group named or numbered.
bool group_id(const std::string& group, gid_t* gid) {
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(group.c_str(), &end, 10);
    // Only text that is a number to its end counts as one: for "12ab" parsing stops at the "a" and
    // the name is looked up instead. The top value, (gid_t)-1, is excluded because chown takes it
    // as "leave the group alone".
    if (!group.empty() && *end == '\0' && errno == 0 && n < static_cast<gid_t>(-1)) {
        *gid = static_cast<gid_t>(n);
        return true;
    }
    std::vector<char> buf(16384);
    struct group g {};
    struct group* found = nullptr;
    // An unknown name is not an error to getgrnam_r: it returns 0 with found null, so both have to
    // be tested.
    if (getgrnam_r(group.c_str(), &g, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    *gid = found->gr_gid;
    return true;
}

// Returns a connected descriptor that the caller must close, or -1 with the reason.
// SimServer::start also uses it to find out whether a path is being served.
int connect_to(const std::string& path, std::string* err) {
    sockaddr_un a;
    if (!fill_addr(path, a, err)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (err) *err = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // The message is built before the close, which could change errno.
        if (err) *err = "no simulated host at " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::unique_ptr<SimServer> SimServer::start(std::shared_ptr<SimHost> host, const std::string& path,
                                            std::string* err, const std::string& group) {
    sockaddr_un a;
    if (!fill_addr(path, a, err)) return nullptr;
    gid_t gid = static_cast<gid_t>(-1);
    // Looked up before the socket is made, so an unknown group fails without leaving a file at the
    // path.
    if (!group.empty() && !group_id(group, &gid)) {
        if (err) *err = "no group " + group + " for the socket at " + path;
        return nullptr;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (err) *err = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!bound && errno == EADDRINUSE) {
        // Replace a socket file left behind by a host that is gone, never a live one or a file
        // that is not a socket.
        struct stat st;
        // An accepted connection proves that a host is alive there. If none answers, the file is
        // removed only when lstat, which does not follow a symbolic link, says that it is a socket
        // itself.
        int probe = connect_to(path, nullptr);
        if (probe >= 0) {
            ::close(probe);
            // The probe and its close may have changed errno, from which the message below is
            // made.
            errno = EADDRINUSE;
        } else if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            ::unlink(path.c_str());
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            errno = EADDRINUSE;
        }
    }
    // Whoever may connect may change the host's rules: the socket's mode is set while it is bound
    // but not yet listening (a connection is refused until then), whatever the umask made it.
    if (bound && group.empty()) bound = ::chmod(path.c_str(), 0600) == 0;
    // The group is changed before the mode, so 0660 never opens the socket to the group the file
    // was created with. The owner stays as it is.
    if (bound && !group.empty()) bound = ::chown(path.c_str(), static_cast<uid_t>(-1), gid) == 0 &&
                                         ::chmod(path.c_str(), 0660) == 0;
    // Clients can connect from this call on, and wait in the queue until the accept thread runs.
    if (!bound || ::listen(fd, 16) != 0) {
        if (err) *err = "cannot serve at " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<SimServer> s(new SimServer());
    s->host_ = std::move(host);
    s->path_ = path;
    // The object owns the descriptor from here: returning early destroys it, and the destructor
    // closes the socket and removes its file.
    s->fd_ = fd;
    if (::pipe2(s->wake_, O_CLOEXEC) != 0) {
        if (err) *err = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    // Started last, because the loop reads host_, fd_ and wake_ at once. The bare pointer stays
    // valid, as the destructor joins the thread.
    s->thr_ = std::thread([p = s.get()] { p->accept_loop(); });
    return s;
}

SimServer::~SimServer() {
    // The byte makes the poll in accept_loop return. Only after the join are the descriptors
    // closed, so the loop cannot poll a number that has been closed or reused. Connections already
    // being served are not waited for and keep the host alive until their clients leave.
    if (wake_[1] >= 0) {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
    if (thr_.joinable()) thr_.join();
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    for (int f : wake_)
        if (f >= 0) ::close(f);
}

void SimServer::accept_loop() {
    for (;;) {
        // Waits without a time limit; the pipe is what lets the destructor interrupt it.
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the socket, so stopping comes ahead of a connection that arrived at the
        // same time.
        if (p[1].revents) return;
        if (p[0].revents & POLLIN) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // The waiting connection may be gone again by now; that does not stop the server.
            if (c < 0) continue;
            std::thread(serve_connection, host_, c).detach();
        }
    }
}

// ---------------------------------------------------------------------------------------------

struct SimClient::Call {
    // Sends q and reads the answer; a broken connection reads as EIO.
    static bool run(SimClient& c, const json& q, json& a) {
        // Covers both directions. If two threads could send before either had read, each might
        // take the other's answer.
        std::lock_guard<std::mutex> g(c.mu_);
        if (c.fd_ < 0 || !send_msg(c.fd_, q) || !recv_msg(c.fd_, a)) {
            errno = EIO;
            return false;
        }
        return true;
    }
    // The answer's rc, with errno set from it.
    static int rc(const json& a) {
        int r = field<int>(a, "rc", -1);
        // An answer without an errno counts as 0 when it succeeded and EIO when it failed, so a
        // failure does not leave errno at a stale value.
        errno = field<int>(a, "errno", r == 0 ? 0 : EIO);
        return r;
    }
    // Used by the SimControl calls, which report failure in words: a lost connection gets a fixed
    // text, a refusal the host's own, or "refused" if it sent none. An err given is written only
    // on failure.
    static int control(SimClient& c, const json& q, json& a, std::string* err) {
        if (!run(c, q, a)) {
            if (err) *err = "lost the simulated host";
            return -1;
        }
        int r = rc(a);
        if (r != 0 && err) *err = field<std::string>(a, "err", "refused");
        return r;
    }
};

std::shared_ptr<SimClient> SimClient::connect(const std::string& path, std::string* err) {
    int fd = connect_to(path, err);
    if (fd < 0) return nullptr;
    std::shared_ptr<SimClient> c(new SimClient());
    c->fd_ = fd;
    return c;
}

SimClient::~SimClient() {
    if (fd_ >= 0) ::close(fd_);
}

int SimClient::set(int optname, const void* buf, size_t len) {
    json a;
    // A null buffer is sent as length 0 whatever len says, so it is never read.
    json q = {{"op", "set"}, {"opt", optname}, {"buf", bin(buf, buf ? len : 0)}};
    return Call::run(*this, q, a) ? Call::rc(a) : -1;
}

int SimClient::get(int optname, void* buf, socklen_t* len) {
    if (len == nullptr) {
        errno = EFAULT;
        return -1;
    }
    size_t cap = *len;
    // The dumps do not read the caller's buffer: send only its size. The ranged ones read only
    // the words at its head.
    size_t in =
        optname == IP_FW_GET || optname == IP_DUMMYNET_GET || optname == IP_DUMMYNET_GET_CONFIG ? 0 : cap;
    // The two range options send at most 8 bytes, two 32-bit words, and the zero-range one 12.
    // With a capacity of 65536, IP_FW_GET_RANGE sends 8 bytes, while "cap" still tells the server
    // to provide all 65536.
    if (optname == IP_FW_GET_RANGE || optname == IP_DUMMYNET_GET_CONFIG_RANGE) in = std::min<size_t>(cap, 8);
    if (optname == IP_FW_GET_ZERO_RANGE) in = std::min<size_t>(cap, 12);
    json q = {{"op", "get"}, {"opt", optname}, {"cap", cap}, {"buf", bin(buf, buf ? in : 0)}};
    json a;
    if (!Call::run(*this, q, a)) return -1;
    // Copied back even when the call failed, and bounded by the caller's original capacity, before
    // *len takes the host's length.
    const auto& out = bytes_of(member(a, "buf"));
    if (buf) copy_out(buf, out, cap);
    *len = field<socklen_t>(a, "len", *len);
    return Call::rc(a);
}

int SimClient::sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) {
    json q = {{"op", "sysctl"},
              {"name", name ? name : ""},
              {"want_old", oldlenp != nullptr},
              {"has_oldp", oldp != nullptr},
              {"oldlen", oldlenp ? *oldlenp : 0}};
    // Added only when there is a new value: the server takes the member's presence as a write.
    if (newp) q["new"] = bin(newp, newlen);
    json a;
    if (!Call::run(*this, q, a)) return -1;
    // *oldlenp is still the buffer's capacity here and limits the copy. It must not be overwritten
    // with the returned length until this is done.
    if (oldp && oldlenp) {
        const auto& old = bytes_of(member(a, "old"));
        copy_out(oldp, old, *oldlenp);
    }
    if (oldlenp) *oldlenp = field<size_t>(a, "oldlen", *oldlenp);
    return Call::rc(a);
}

int SimClient::altq_list(std::vector<AltqQueue>& out) {
    json a;
    if (!Call::run(*this, {{"op", "altq_list"}}, a)) return -1;
    // Emptied only once an answer has come; if the connection is lost, the caller's list stays as
    // it was. arp_list, by contrast, empties its list in either case.
    out.clear();
    if (a.contains("queues") && a["queues"].is_array())
        for (const auto& x : a["queues"])
            if (x.is_array() && x.size() == 2 && x[0].is_string() && x[1].is_number())
                out.push_back({x[0].get<std::string>(), x[1].get<uint32_t>()});
    return Call::rc(a);
}

int SimClient::altq_enable(bool on) {
    json a;
    return Call::run(*this, {{"op", "altq_enable"}, {"on", on}}, a) ? Call::rc(a) : -1;
}

int SimClient::dump(void* buf, size_t* len) {
    if (len == nullptr) {
        errno = EFAULT;
        return -1;
    }
    json a;
    // has_buf tells the server whether to fill a buffer or only report a length, since *len is
    // sent both ways.
    if (!Call::run(*this, {{"op", "nb_dump"}, {"has_buf", buf != nullptr}, {"len", *len}}, a)) return -1;
    if (buf) {
        const auto& out = bytes_of(member(a, "buf"));
        copy_out(buf, out, *len);
    }
    *len = field<size_t>(a, "len", *len);
    return Call::rc(a);
}

int SimClient::open_socket() {
    json a;
    return Call::run(*this, {{"op", "nb_open"}}, a) ? Call::rc(a) : -1;
}

int SimClient::route(const void* msg, size_t len, void* answer, size_t* anslen) {
    if (anslen == nullptr) {
        errno = EFAULT;
        return -1;
    }
    json a;
    json q = {{"op", "nb_route"}, {"msg", bin(msg, msg ? len : 0)}, {"anslen", *anslen}};
    if (!Call::run(*this, q, a)) {
        errno = EIO;
        return -1;
    }
    // As in get, the bytes are copied while *anslen is still the caller's capacity, and only then
    // is it replaced.
    const auto& out = bytes_of(member(a, "answer"));
    if (answer) copy_out(answer, out, *anslen);
    *anslen = field<size_t>(a, "anslen", *anslen);
    return Call::rc(a);
}

void SimClient::close_socket() {
    json a;
    // There is no result to return, so a lost connection shows only in errno.
    Call::run(*this, {{"op", "nb_close"}}, a);
}

int SimClient::state(std::string* out, std::string* err) {
    json a;
    int r = Call::control(*this, {{"op", "state"}}, a, err);
    // *out is written on success only; after a failure the caller keeps what it had.
    if (r == 0) *out = field<std::string>(a, "json", "{}");
    return r;
}

int SimClient::inject(const SimPacket& p, std::string* verdict, std::string* err) {
    json a;
    // Refused fields and a lost connection both end here with r not 0 and the verdict untouched;
    // err tells them apart.
    int r = Call::control(*this, {{"op", "inject"}, {"packet", packet_json(p)}}, a, err);
    if (r == 0) *verdict = field<std::string>(a, "verdict", "");
    return r;
}

int SimClient::fault_refuse(const std::string& optname, int count, std::string* err) {
    json a;
    return Call::control(*this, {{"op", "fault_refuse"}, {"name", optname}, {"count", count}}, a, err);
}

int SimClient::fault_clear(std::string* err) {
    json a;
    return Call::control(*this, {{"op", "fault_clear"}}, a, err);
}

int SimClient::altq_add(const std::string& name, uint32_t qid, std::string* err) {
    json a;
    return Call::control(*this, {{"op", "altq_add"}, {"name", name}, {"qid", qid}}, a, err);
}

int SimClient::arp_add(const SimNeighbour& n, std::string* err) {
    json a;
    return Call::control(*this, {{"op", "arp_add"}, {"entry", neighbour_json(n)}}, a, err);
}

int SimClient::arp_del(const std::string& ip, std::string* err) {
    json a;
    return Call::control(*this, {{"op", "arp_del"}, {"ip", ip}}, a, err);
}

int SimClient::arp_list(std::vector<SimNeighbour>* out, std::string* err) {
    json a;
    int r = Call::control(*this, {{"op", "arp_list"}}, a, err);
    out->clear();
    // An entry with missing fields is still added, with neighbour_of's defaults in their place.
    if (r == 0 && a.contains("entries") && a["entries"].is_array())
        for (const auto& e : a["entries"]) out->push_back(neighbour_of(e));
    return r;
}

int SimClient::route_add(const std::string& prefix, int len, int ifindex, std::string* err) {
    json a;
    // The values go as given; judging the prefix and its length is left to the host, whose reason
    // comes back in err.
    return Call::control(*this, {{"op", "route_add"}, {"prefix", prefix}, {"len", len}, {"ifindex", ifindex}},
                         a, err);
}

}  // namespace trelk
