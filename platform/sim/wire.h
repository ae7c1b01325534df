// A simulated host reached over a Unix stream socket: the server that serves a SimHost at a
// path, and the client that stands for it in another process (as kernel channel, neighbour
// table and SimControl at once).
//
// Each message is a 4-byte little-endian length and a CBOR-encoded JSON object; a request has
// an "op" and its arguments, the answer carries "rc" and "errno" (and "err" for SimControl
// calls) with the results. One request is answered before the next is read on a connection.
// The server runs one thread per connection; the host serialises the calls itself. A client
// serialises its own callers with a mutex, so it may be shared by threads.
#pragma once

#include "platform/kernel.h"
#include "platform/neighbour.h"
#include "platform/platform.h"
#include "platform/sim/host.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace trelk {

class SimServer {
public:
    // Serves host at path. A stale socket file that nobody answers at is replaced. The socket
    // is the owner's alone (mode 0600), or with group (a name or a number) also that group's
    // (0660), before the first connection can be taken. Null with *err when the path cannot be
    // bound or the group given.
    static std::unique_ptr<SimServer> start(std::shared_ptr<SimHost> host, const std::string& path,
                                            std::string* err, const std::string& group = "");
    ~SimServer();  // stops accepting, removes the socket file
    const std::string& path() const { return path_; }

private:
    SimServer() = default;
    void accept_loop();

    std::shared_ptr<SimHost> host_;
    std::string path_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thr_;
};

class SimClient : public KernelChannel, public NeighbourTable, public SimControl {
public:
    // Connects to a host served at path; null with *err when nothing answers there.
    static std::shared_ptr<SimClient> connect(const std::string& path, std::string* err);
    ~SimClient() override;

    // KernelChannel
    int set(int optname, const void* buf, size_t len) override;
    int get(int optname, void* buf, socklen_t* len) override;
    int sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) override;
    int altq_list(std::vector<AltqQueue>& out) override;
    int altq_enable(bool on) override;

    // NeighbourTable
    int dump(void* buf, size_t* len) override;
    int open_socket() override;
    int route(const void* msg, size_t len, void* answer, size_t* anslen) override;
    void close_socket() override;

    // SimControl
    int state(std::string* json, std::string* err = nullptr) override;
    int inject(const SimPacket& p, std::string* verdict, std::string* err = nullptr) override;
    int fault_refuse(const std::string& optname, int count, std::string* err = nullptr) override;
    int fault_clear(std::string* err = nullptr) override;
    int altq_add(const std::string& name, uint32_t qid, std::string* err = nullptr) override;
    int arp_add(const SimNeighbour& n, std::string* err = nullptr) override;
    int arp_del(const std::string& ip, std::string* err = nullptr) override;
    int arp_list(std::vector<SimNeighbour>* out, std::string* err = nullptr) override;
    int route_add(const std::string& prefix, int len, int ifindex, std::string* err = nullptr) override;

private:
    SimClient() = default;
    struct Call;

    std::mutex mu_;
    int fd_ = -1;
};

}  // namespace trelk
