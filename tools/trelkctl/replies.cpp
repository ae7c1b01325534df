/*
 * Sorts commands by the reply they bring and turns the body lines of that reply into JSON.
 * reply_kind classifies the command text; reply_json takes that kind and hands client, statistics
 * and configuration bodies to their own parsers, building the short replies itself. A body that
 * does not fit its form gives nullopt with the reason in *err, and no partly filled object gets
 * out. Refusals have no body to parse and go through refusal_json.
 */
#include "tools/trelkctl/replies.h"

#include <charconv>
#include <cstdio>
#include <regex>

namespace trelk {

namespace trelkctl {

namespace {

// One column of a client line: name becomes the JSON key, and type picks the conversion in
// client_json.
struct Field {
    const char* name;
    enum class Type { Signed, Unsigned, Text } type;
};

// The client line's fields in the order the daemon prints them.
constexpr Field kClientFields[] = {
    {"client_id", Field::Type::Signed},      {"login", Field::Type::Text},
    {"ip_addr", Field::Type::Text},          {"mac_addr", Field::Type::Text},
    {"product", Field::Type::Signed},        {"bandwidth_up", Field::Type::Signed},
    {"bandwidth_down", Field::Type::Signed}, {"nat", Field::Type::Signed},
    {"dashboard", Field::Type::Signed},      {"counter_up", Field::Type::Unsigned},
    {"counter_down", Field::Type::Unsigned}, {"ap", Field::Type::Signed},
    {"hotspot", Field::Type::Signed},        {"network", Field::Type::Signed},
    {"activity", Field::Type::Signed},
};
// Follows the table, so a field added there also changes the number of fields client_json demands.
constexpr size_t kClientFieldCount = sizeof kClientFields / sizeof kClientFields[0];

// Succeeds only if the number takes up the whole string. from_chars skips no blanks and takes no
// plus sign, so "12" passes while " 12", "+12" and "12x" fail, as does a value too large for T. An
// unsigned T also refuses "-1".
template <typename T>
bool whole_number(const std::string& s, T* out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::optional<json> statistics_json(const std::vector<std::string>& body, std::string* err) {
    int groups, queues, clients, max_groups, max_queues, max_clients;
    unsigned d, h, m, s;
    int end = -1;
    // The later steps all start from ok, so with any other number of lines no element of body is
    // touched.
    bool ok = body.size() == 3;
    // %n after the last conversion proves the whole line had the form, not just its start.
    ok = ok &&
         sscanf(body[0].c_str(), "Number of group: %d\tNumber of queues: %d\t Number of clients: %d%n",
                &groups, &queues, &clients, &end) == 3 &&
         end == static_cast<int>(body[0].size());
    // Reset for each line: sscanf leaves end alone when it stops before %n, and the previous
    // line's length could then pass for this one's.
    end = -1;
    ok = ok &&
         sscanf(body[1].c_str(), "Max groups: %d\t Max queues: %d\t MaxClients: %d%n", &max_groups,
                &max_queues, &max_clients, &end) == 3 &&
         end == static_cast<int>(body[1].size());
    end = -1;
    // The return value does not cover the final "s", since literals are not counted. If it is
    // missing, sscanf still returns 4, but end stays -1 and the line is refused.
    ok = ok && sscanf(body[2].c_str(), "Uptime:%ud:%uh:%um:%us%n", &d, &h, &m, &s, &end) == 4 &&
         end == static_cast<int>(body[2].size());
    if (!ok) {
        *err = "statistics reply not in the documented form";
        return std::nullopt;
    }
    // The daemon prints hours modulo 24 and minutes modulo 60, so the parts add up again.
    unsigned long long seconds = d * 86400ULL + h * 3600ULL + m * 60ULL + s;
    // The text after "Uptime:", which is 7 characters long, is kept beside the computed total:
    // "1d:2h:3m:4s" comes with 86400 + 7200 + 180 + 4 = 93784 seconds.
    return json{{"groups", groups},
                {"queues", queues},
                {"clients", clients},
                {"max_groups", max_groups},
                {"max_queues", max_queues},
                {"max_clients", max_clients},
                {"uptime", body[2].substr(7)},
                {"uptime_seconds", seconds}};
}

// An empty body gives an empty object. A name that occurs twice keeps its first place but takes
// the last value.
std::optional<json> config_json(const std::vector<std::string>& body, std::string* err) {
    json out = json::object();
    for (const std::string& line : body) {
        // The first equals sign divides the line, so "a=b=c" gives the name a and the value "b=c".
        // An empty value is allowed; an empty name is not.
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            *err = "configuration line without name=value: " + line;
            return std::nullopt;
        }
        std::string name = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        long long n;
        // A value that is not entirely a number, or does not fit long long, is kept as text rather
        // than refused.
        if (whole_number(value, &n))
            out[name] = n;
        else
            out[name] = value;
    }
    return out;
}

}  // namespace

// The text is compared as it stands, without trimming or folding blanks: "show 7 2" is Client, but
// with two blanks after show it is Text.
ReplyKind reply_kind(const std::string& command) {
    // The daemon's own patterns, whole line, case-sensitive.
    static const std::regex one_client("^(show|sh) [0-9]+ [0-9]+$", std::regex::extended);
    if (command == "show" || command == "sh" || command == "info" || command == "inf")
        return ReplyKind::Clients;
    if (command == "show statistics" || command == "sh stats") return ReplyKind::Statistics;
    if (command == "show config" || command == "sh conf") return ReplyKind::Config;
    if (std::regex_match(command, one_client)) return ReplyKind::Client;
    if (command == "sh ver" || command == "show version") return ReplyKind::Version;
    if (command == "sh curclients" || command == "show curclients") return ReplyKind::CurClients;
    if (command == "sh maxclients" || command == "show maxclients") return ReplyKind::MaxClients;
    if (command == "sh why" || command == "show why") return ReplyKind::Why;
    return ReplyKind::Text;
}

// Fields are matched to kClientFields by position alone, so the table's order must be that of the
// line.
std::optional<json> client_json(const std::string& line, std::string* err) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        // Empty fields are kept: "a||b" gives three, the middle one empty. A bar inside a text
        // value would raise the count, and the line would be refused below.
        size_t bar = line.find('|', start);
        fields.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (fields.size() != kClientFieldCount) {
        *err = "client line with " + std::to_string(fields.size()) + " fields instead of " +
               std::to_string(kClientFieldCount) + ": " + line;
        return std::nullopt;
    }
    json out = json::object();
    for (size_t i = 0; i < kClientFieldCount; ++i) {
        const Field& f = kClientFields[i];
        const std::string& v = fields[i];
        bool ok = true;
        switch (f.type) {
        case Field::Type::Signed: {
            long long n = 0;
            ok = whole_number(v, &n);
            out[f.name] = n;
            break;
        }
        // Kept apart from Signed because these values may exceed the long long maximum;
        // 18446744073709551615 still fits.
        case Field::Type::Unsigned: {
            unsigned long long n = 0;
            ok = whole_number(v, &n);
            out[f.name] = n;
            break;
        }
        case Field::Type::Text:
            out[f.name] = v;
            break;
        }
        // Checked after the switch for all types; the zero stored for a bad number is dropped
        // together with out.
        if (!ok) {
            *err = std::string("client line field ") + f.name + " is not a number: " + line;
            return std::nullopt;
        }
    }
    return out;
}

// Cases that break out of the switch share the general error at the end; those that return nullopt
// themselves have already set *err or had it set by their parser.
std::optional<json> reply_json(ReplyKind kind, const std::vector<std::string>& body, std::string* err) {
    switch (kind) {
    case ReplyKind::Clients: {
        json out = json::array();
        for (const std::string& line : body) {
            auto c = client_json(line, err);
            // One bad line discards the whole array, and *err keeps what client_json said about
            // it.
            if (!c) return std::nullopt;
            out.push_back(std::move(*c));
        }
        return out;
    }
    case ReplyKind::Client:
        if (body.size() != 1) {
            *err = "one-client reply with " + std::to_string(body.size()) + " lines";
            return std::nullopt;
        }
        return client_json(body[0], err);
    case ReplyKind::Statistics:
        return statistics_json(body, err);
    case ReplyKind::Config:
        return config_json(body, err);
    case ReplyKind::Version:
        if (body.size() != 1) break;
        return json{{"ok", true}, {"version", body[0]}};
    case ReplyKind::CurClients:
    case ReplyKind::MaxClients: {
        long long n = 0;
        if (body.size() != 1 || !whole_number(body[0], &n)) break;
        return json{{"ok", true}, {kind == ReplyKind::CurClients ? "clients" : "max_clients", n}};
    }
    case ReplyKind::Why:
        // No line at all is valid here and gives a null reason, whereas the version and the two
        // counts need exactly one line.
        if (body.size() > 1) break;
        return json{{"ok", true}, {"reason", body.empty() ? json(nullptr) : json(body[0])}};
    case ReplyKind::Text: {
        json out{{"ok", true}};
        // The member is left out when there is no body, so a bare success is just "ok".
        if (!body.empty()) out["lines"] = body;
        return out;
    }
    }
    *err = "reply not in the documented form: " + (body.empty() ? std::string("no body") : body[0]);
    return std::nullopt;
}

json refusal_json(const std::string& why) {
    return json{{"ok", false}, {"reason", why.empty() ? json(nullptr) : json(why)}};
}

}  // namespace trelkctl

}  // namespace trelk
