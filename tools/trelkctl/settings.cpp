/*
 * Reads settings from file text and from environment variables into maps of Given, and converts
 * single values from text. Both readers take their names from kSettingNames and store values
 * unconverted, with their source; parse_timeout, parse_switch and parse_port do the conversion as
 * a separate step, giving nullopt for a bad value. expected_of supplies the words that describe a
 * good one.
 */
#include "tools/trelkctl/settings.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace trelk {

namespace trelkctl {

namespace {

std::string trim(const std::string& s) {
    // The carriage return is included because getline leaves it at the end of lines from files
    // with CRLF endings.
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool known(const std::string& name) {
    for (const char* n : kSettingNames)
        if (name == n) return true;
    return false;
}

}  // namespace

// Stops at the first bad line, with the settings before it already in *out. Entries that *out held
// on entry are not replaced.
bool read_settings_text(const std::string& text, const std::string& path, std::map<std::string, Given>* out,
                        std::string* err) {
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string where = path + ":" + std::to_string(number);
        std::string l = trim(line);
        if (l.empty() || l[0] == '#') continue;
        const size_t eq = l.find('=');
        if (eq == std::string::npos) {
            *err = where + ": not a setting (name = value): " + l;
            return false;
        }
        const std::string name = trim(l.substr(0, eq));
        std::string value = trim(l.substr(eq + 1));
        // Quotes protect blanks and hash signs: "a#b" in quotes gives a#b, while bare a#b gives a.
        // There is no escape, so the next quote ends the value, and only blanks or a comment may
        // follow it.
        if (!value.empty() && value[0] == '"') {
            const size_t close = value.find('"', 1);
            const std::string rest = close == std::string::npos ? "" : trim(value.substr(close + 1));
            if (close == std::string::npos || (!rest.empty() && rest[0] != '#')) {
                *err = where + ": the value of " + name + " has no closing double quote";
                return false;
            }
            value = value.substr(1, close - 1);
        } else if (const size_t hash = value.find('#'); hash != std::string::npos) {
            value = trim(value.substr(0, hash));
        }
        if (!known(name)) {
            *err = where + ": unknown setting " + name;
            return false;
        }
        // As in trelk.conf, the first one given is the one that counts.
        out->emplace(name, Given{value, where});
    }
    return true;
}

std::map<std::string, Given> environment_settings(const std::function<const char*(const char*)>& get) {
    std::map<std::string, Given> out;
    for (const char* n : kSettingNames) {
        std::string var = "TRELK_";
        for (const char* p = n; *p != '\0'; ++p) var += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        const char* v = get(var.c_str());
        // A variable that is set but empty still makes an entry, with an empty value; an unset one
        // makes none.
        if (v != nullptr) out.emplace(n, Given{v, var});
    }
    return out;
}

std::optional<std::chrono::milliseconds> parse_timeout(const std::string& text) {
    // Demanding a digit or a point first keeps out signs, "inf" and "nan", which from_chars could
    // accept.
    if (text.empty() || !(isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v) || v < 0 || v > 86400.0 * 365)
        return std::nullopt;
    // Rounded to the nearest millisecond: "0.5" gives 500, and "0.0004" gives 0, which the next
    // step raises to 1.
    auto ms = std::chrono::milliseconds(std::llround(v * 1000));
    // A wait shorter than a millisecond is one millisecond, not an endless one.
    if (v > 0 && ms.count() == 0) ms = std::chrono::milliseconds(1);
    return ms;
}

std::optional<bool> parse_switch(const std::string& text) {
    std::string t;
    // Case is ignored, so "Yes" and "ON" count, but blanks are not trimmed.
    for (char c : text) t += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (t == "yes" || t == "true" || t == "on" || t == "1") return true;
    if (t == "no" || t == "false" || t == "off" || t == "0") return false;
    return std::nullopt;
}

std::optional<int> parse_port(const std::string& text) {
    int v = 0;
    // The whole text must be the number: "80x" and "+80" are refused, and so is a value too large
    // for int.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 1 || v > 65535)
        return std::nullopt;
    return v;
}

// The limits named here repeat those in the parsers, so a change there needs one here.
std::string expected_of(const std::string& name) {
    if (name == "port") return "a port number, 1 to 65535";
    if (name == "timeout")
        return "a number of seconds, 0 or more (e.g. 2 or 0.5; 0 waits without end)";
    if (name == "tls" || name == "tls_insecure") return "yes or no";
    return "a value";
}

}  // namespace trelkctl

}  // namespace trelk
