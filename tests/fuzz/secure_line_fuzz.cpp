// Fuzz target: the TLS control line reader, secure_read_line, over a memory BIO pair. A client
// made here writes the input's records (each one TLS write, so one record) after a real
// handshake, then its close notification; the server end reads lines until the connection
// ends. Input: records one after another, each a two-byte big-endian length (taken modulo 600)
// and that many bytes (fewer at the end of the input). What must come out is the documented
// framing: each non-empty record of at most 254 bytes is one line, its last byte cut, unless
// the text left holds a NUL; a longer record, and one with a NUL, is LINE_REFUSED, and the
// next record is the next line; then 0.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/crypto.h"
#include "control/transport.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/test_certs.h"

using namespace trelk;

namespace {

SSL_CTX* server_ctx = nullptr;
SSL_CTX* client_ctx = nullptr;

struct Line {
    int count;
    std::string text;
    bool operator==(const Line&) const = default;
};

[[noreturn]] void finding(const char* what, size_t i, const Line& want, const Line& got) {
    fprintf(stderr, "fuzz_secure_line: %s at line %zu: want %d \"%s\", got %d \"%s\"\n", what, i, want.count,
            want.text.c_str(), got.count, got.text.c_str());
    abort();
}

std::vector<std::string> records(const uint8_t* data, size_t size) {
    std::vector<std::string> out;
    size_t at = 0;
    size_t total = 0;
    while (at + 2 <= size && total < (1 << 18)) {
        size_t len = ((static_cast<size_t>(data[at]) << 8) | data[at + 1]) % 600;
        at += 2;
        len = std::min(len, size - at);
        out.emplace_back(reinterpret_cast<const char*>(data + at), len);
        at += len;
        total += len;
    }
    return out;
}

std::vector<Line> model(const std::vector<std::string>& recs) {
    std::vector<Line> out;
    for (const std::string& r : recs) {
        if (r.empty()) continue;  // a write of nothing sends no record
        const std::string text = r.substr(0, r.size() - 1);
        if (r.size() > static_cast<size_t>(SECURE_LINE_MAX) || text.find('\0') != std::string::npos)
            out.push_back({LINE_REFUSED, ""});
        else
            out.push_back({static_cast<int>(r.size()), text});
    }
    out.push_back({0, ""});
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    secure_library_init();
    static testcerts::Identity ca = testcerts::make_ca("fuzz CA");
    static testcerts::Identity leaf = testcerts::make_leaf(ca, "localhost");
    server_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server_ctx, leaf.cert.get());
    SSL_CTX_use_PrivateKey(server_ctx, leaf.key.get());
    SSL_CTX_set_num_tickets(server_ctx, 0);
    client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> recs = records(data, size);
    const std::vector<Line> want = model(recs);
    BIO* cb = nullptr;
    BIO* sb = nullptr;
    if (BIO_new_bio_pair(&cb, 1 << 20, &sb, 1 << 20) != 1) abort();
    SSL* client = SSL_new(client_ctx);
    SSL* server = SSL_new(server_ctx);
    SSL_set_bio(client, cb, cb);
    SSL_set_bio(server, sb, sb);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool done = false;
    for (int round = 0; round < 50 && !done; ++round) {
        SSL_do_handshake(client);
        SSL_do_handshake(server);
        done = SSL_is_init_finished(client) && SSL_is_init_finished(server);
    }
    if (!done) abort();
    for (const std::string& r : recs)
        if (!r.empty() && SSL_write(client, r.data(), static_cast<int>(r.size())) != static_cast<int>(r.size()))
            abort();
    SSL_shutdown(client);
    for (size_t i = 0;; ++i) {
        char str[SECURE_LINE_MAX + 1];
        memset(str, 0x5a, sizeof str);
        const int n = secure_read_line(server, str, SECURE_LINE_MAX);
        const Line got{n, n > 0 || n == LINE_REFUSED ? std::string(str) : std::string()};
        if (n > 0 && strlen(str) != static_cast<size_t>(n - 1))
            finding("stored text not cut to its count", i, i < want.size() ? want[i] : Line{}, got);
        if (i >= want.size() || !(got == want[i])) finding("framing", i, i < want.size() ? want[i] : Line{}, got);
        if (n == 0) break;
    }
    SSL_free(client);
    SSL_free(server);
    ERR_clear_error();
    return 0;
}
