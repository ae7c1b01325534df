// trelkctl's settings: where the daemon is, how long to wait, whether and how to speak TLS. Each
// comes from the first of: the command line, the environment (TRELK_HOST, TRELK_PORT,
// TRELK_TIMEOUT, TRELK_TLS, TRELK_TLS_CAFILE, TRELK_TLS_CERT, TRELK_TLS_KEY, TRELK_TLS_INSECURE),
// the settings file (/etc/trelk/trelkctl.conf, or --config FILE: "name = value" lines with the
// names host, port, timeout, tls, tls_cafile, tls_cert, tls_key, tls_insecure, the value in
// double quotes or bare, "#" comments), the built-in default. Pure functions over text, called by
// trelkctl's one thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace trelk {

namespace trelkctl {

inline constexpr const char* kDefaultConfig = "/etc/trelk/trelkctl.conf";

// One setting as given, with where it came from for the messages ("TRELK_PORT",
// "/etc/trelk/trelkctl.conf:3", "--port").
struct Given {
    std::string value;
    std::string source;
};

// The names a setting has in the file; the environment's are TRELK_ and the name in upper case.
inline constexpr const char* kSettingNames[] = {"host",       "port",     "timeout", "tls",
                                                "tls_cafile", "tls_cert", "tls_key", "tls_insecure"};

// The settings of a file's text (named path for the messages): false, with *err naming the line,
// for a line that is not "name = value" or names no setting.
bool read_settings_text(const std::string& text, const std::string& path, std::map<std::string, Given>* out,
                        std::string* err);

// The settings the environment gives, through get (getenv in trelkctl).
std::map<std::string, Given> environment_settings(const std::function<const char*(const char*)>& get);

// A time-out in seconds ("10", "0.5"; "0": no end): nullopt when it is not a number of seconds of
// 0 or more.
std::optional<std::chrono::milliseconds> parse_timeout(const std::string& text);

// yes/no, true/false, on/off, 1/0; nullopt for anything else.
std::optional<bool> parse_switch(const std::string& text);

// A port, 1 to 65535; nullopt for anything else.
std::optional<int> parse_port(const std::string& text);

// What a bad value of a setting should have been, for the messages.
std::string expected_of(const std::string& name);

}  // namespace trelkctl

}  // namespace trelk
