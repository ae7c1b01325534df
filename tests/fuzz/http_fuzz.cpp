// Fuzz target: the metrics endpoint's request head, as any peer that reaches the port sends it.
// Each input is the bytes of one connection: parse_request_head reads them, exporter_response
// answers them against a web configuration with one user (a bcrypt hash of the cheapest cost),
// and against none. An input that begins with "#web\n" is a web configuration instead, read by
// parse_web_config.
// What must hold: a whole head stays the same head whatever follows it; every response is one
// HTTP/1.1 status line with a Content-Length that counts its body and "Connection: close"; the
// page is served (200) only for GET or HEAD of /metrics, and with users only with the right
// password; a web configuration read holds only bcrypt hashes and both TLS files or neither.
#include <crypt.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "control/exporter.h"
#include "tests/fuzz/fuzz_support.h"

using namespace trelk;

namespace {

void finding(const char* what, std::string_view input, const std::string& out) {
    fprintf(stderr, "fuzz_http: %s\ninput: \"%.*s\"\nresponse: \"%s\"\n", what, static_cast<int>(input.size()),
            input.data(), out.substr(0, 400).c_str());
    abort();
}

const WebConfig& with_user() {
    static const WebConfig web = [] {
        WebConfig w;
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        auto data = std::make_unique<crypt_data>();
        const char* h = crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) != nullptr
                            ? crypt_rn("secret", salt, data.get(), sizeof *data)
                            : nullptr;
        if (h == nullptr) abort();
        w.users = {{"prometheus", h}};
        return w;
    }();
    return web;
}

// Whether an Authorization value carries "prometheus:secret", read by the library's decoder
// rather than the endpoint's own: the one credential that may get in.
bool carries_the_password(const std::string& authorization) {
    const size_t sp = authorization.find(' ');
    if (sp == std::string::npos) return false;
    const size_t b = authorization.find_first_not_of(' ', sp);
    if (b == std::string::npos) return false;
    const std::string token = authorization.substr(b, authorization.find_last_not_of(" \t") + 1 - b);
    std::string out(token.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(token.data()), static_cast<int>(token.size()));
    return n >= 17 && out.compare(0, 17, "prometheus:secret") == 0 &&
           out.find_first_not_of('\0', 17) >= static_cast<size_t>(n);
}

void check_response(std::string_view input, HeadStatus st, const HttpRequest& req, const WebConfig& web) {
    const std::string out = exporter_response(st, req, web, [] { return std::string("page\n"); });
    if (out.rfind("HTTP/1.1 ", 0) != 0 || out.size() < 12) finding("no status line", input, out);
    const int code = atoi(out.c_str() + 9);
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) finding("no end of the response head", input, out);
    const std::string head = out.substr(0, end + 2);
    if (head.find("\r\nConnection: close\r\n") == std::string::npos) finding("no Connection: close", input, out);
    const size_t cl = head.find("\r\nContent-Length: ");
    if (cl == std::string::npos) finding("no Content-Length", input, out);
    const size_t length = strtoul(head.c_str() + cl + 18, nullptr, 10);
    const size_t body = out.size() - end - 4;
    const bool head_only = st == HeadStatus::Whole && req.method == "HEAD" && code != 405;
    if (body != (head_only ? 0 : length)) finding("the body does not match its Content-Length", input, out);
    const bool asked = st == HeadStatus::Whole && req.path == "/metrics" && (req.method == "GET" || req.method == "HEAD");
    if (code == 200 && !asked) finding("the page served for another request", input, out);
    if (code == 200 && !web.users.empty() && !carries_the_password(req.authorization))
        finding("the page served without the password", input, out);
    if (asked && code != 200 && (web.users.empty() || req.authorization == "Basic cHJvbWV0aGV1czpzZWNyZXQ="))
        finding("the page refused to the right request", input, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.rfind("#web\n", 0) == 0) {
        WebConfig w;
        std::string why;
        if (parse_web_config(input.substr(5), "/etc/trelk", &w, &why)) {
            if (w.cert_file.empty() != w.key_file.empty()) finding("one TLS file without the other", input, "");
            for (const auto& u : w.users)
                if (u.second.size() != 60 || u.second.rfind("$2", 0) != 0) finding("a hash that is not bcrypt", input, "");
        } else if (why.empty()) {
            finding("refused without a reason", input, "");
        }
        return 0;
    }
    HttpRequest req;
    const HeadStatus st = parse_request_head(input, &req);
    if (st == HeadStatus::Whole) {
        if (req.method.empty() || req.method.find(' ') != std::string::npos || req.target.rfind(req.path, 0) != 0)
            finding("a request line read wrong", input, "");
        // The head ends at its first blank line: what follows changes nothing.
        HttpRequest again;
        const std::string longer = std::string(input) + "\r\n\r\nX";
        if (parse_request_head(longer, &again) != HeadStatus::Whole || again.method != req.method ||
            again.target != req.target || again.authorization != req.authorization)
            finding("what follows the head changed it", input, "");
    }
    if (st == HeadStatus::Incomplete && size >= EXPORTER_REQUEST_MAX) finding("incomplete past the limit", input, "");
    check_response(input, st, req, WebConfig{});
    check_response(input, st, req, with_user());
    return 0;
}
