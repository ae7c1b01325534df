#include "core/conf.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/misc.h"

namespace trelk {

namespace {

// Decides which fields of a Setting row apply looks at: ival and max for Int, ival and words for
// Word, and sval with its size and checks for Text.
enum class Kind { Int, Word, Text };

// What a reading has to say, in the order found; logged once the reading's own log settings
// (trelk_logstderr, trelk_loglevel) are in force, or handed to the caller.
void note(std::vector<ConfNote>* notes, int type, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void note(std::vector<ConfNote>* notes, int type, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    notes->push_back(ConfNote{type, buf});
}

// Slots a row leaves out are zeroed, so their word is null and apply passes over them.
// trelk_loglevel fills all four, so a null end mark cannot be counted on.
struct WordValue {
    const char* word;
    int value;
};

// One row per key. The rows are applied in this order, and the first nine keep the order in
// which the daemon has always applied them.
struct Setting {
    const char* name;
    Kind kind;
    int Settings::*ival;          // Int and Word
    WordValue words[4];           // Word: the accepted words, up to the first without one
    std::string Settings::*sval;  // Text
    size_t ssize;                 // Text: the longest value taken plus one (the buffer it always had)
    bool allow_empty;             // Text: an empty value is meaningful (it switches the feature off)
    // Text: extra check; a value it refuses leaves the setting as it was, and what it writes to
    // its second argument (the part refused) goes into the warning.
    bool (*valid)(const char*, std::string*);
    int max = 0;  // Int: the largest value taken (0: no bound beyond int)
    int min = 1;  // Int: the smallest value taken (0 only where it means "off", written as 0)
};

// inet_pton takes only the full dotted form, so a host name or a short form such as "10.1" is
// refused. No reason is written, so the warning shows the value alone.
bool valid_ipv4(const char* s, std::string*) {
    in_addr a{};
    return inet_pton(AF_INET, s, &a) == 1;
}

// The parsed address and port are thrown away; the setting keeps the text, and whoever uses it
// parses it again.
bool valid_endpoint(const char* s, std::string*) {
    std::string addr;
    int port = 0;
    return parse_endpoint(s, &addr, &port);
}

// One bad name refuses the whole value: "eth0 a/b" leaves the old list in force and the warning
// names "a/b".
bool valid_interfaces(const char* s, std::string* why) {
    std::vector<std::string> names;
    std::string bad;
    if (parse_interface_list(s, &names, &bad)) return true;
    *why = "\"" + bad + "\" is not an interface name";
    return false;
}

const Setting settings_table[] = {
    // A port is 16 bits: a larger value would bind whatever its low bits name.
    {"trelk_port", Kind::Int, &Settings::cfgServerPort, {}, nullptr, 0, false, nullptr, 65535},
    {"trelk_maxusers", Kind::Int, &Settings::cfgMaxUsers, {}, nullptr, 0, false, nullptr},
    {"trelk_mode", Kind::Word, &Settings::cfgRunMode, {{"daemon", 1}, {"ttys", 2}}, nullptr, 0, false, nullptr},
    {"trelk_secure", Kind::Word, &Settings::cfgSecureMode, {{"yes", 1}, {"no", 0}}, nullptr, 0, false, nullptr},
    {"trelk_aggregation",
     Kind::Word,
     &Settings::cfgAggregationType,
     {{"router", 1}, {"ap", 2}},
     nullptr,
     0,
     false,
     nullptr},
    {"trelk_staticarp", Kind::Word, &Settings::cfgStaticArp, {{"yes", 1}, {"no", 0}}, nullptr, 0, false, nullptr},
    {"trelk_firstqueue", Kind::Int, &Settings::cfgFwQueueStart, {}, nullptr, 0, false, nullptr},
    {"trelk_firstpipe", Kind::Int, &Settings::cfgFwQueuePipeStart, {}, nullptr, 0, false, nullptr},
    {"trelk_firstrule", Kind::Int, &Settings::cfgFwStart, {}, nullptr, 0, false, nullptr},
    {"trelk_pidfile", Kind::Text, nullptr, {}, &Settings::cfgPidfile, 256, false, nullptr},
    {"trelk_cert", Kind::Text, nullptr, {}, &Settings::cfgCert, 256, false, nullptr},
    {"trelk_key", Kind::Text, nullptr, {}, &Settings::cfgKey, 256, false, nullptr},
    {"trelk_cafile", Kind::Text, nullptr, {}, &Settings::cfgCafile, 256, true, nullptr},
    {"trelk_fwscript", Kind::Text, nullptr, {}, &Settings::cfgFwScript, 256, false, nullptr},
    {"trelk_listen", Kind::Text, nullptr, {}, &Settings::cfgListen, 64, false, valid_ipv4},
    {"trelk_allow", Kind::Text, nullptr, {}, &Settings::cfgAllow, 512, true, nullptr},
    {"trelk_platform", Kind::Text, nullptr, {}, &Settings::cfgPlatform, 256, false, nullptr},
    {"trelk_interfaces",
     Kind::Text,
     nullptr,
     {},
     &Settings::cfgInterfaces, 1024,
     true,
     valid_interfaces},
    {"trelk_account_period", Kind::Int, &Settings::cfgAccountPeriod, {}, nullptr, 0, false, nullptr},
    {"trelk_logstderr", Kind::Word, &Settings::cfgLogStderr, {{"yes", 1}, {"no", 0}}, nullptr, 0, false, nullptr},
    {"trelk_loglevel",
     Kind::Word,
     &Settings::cfgLogLevel,
     {{"debug", 0}, {"info", 1}, {"warning", 2}, {"error", 3}},
     nullptr,
     0,
     false,
     nullptr},
    {"trelk_logfile", Kind::Text, nullptr, {}, &Settings::cfgLogFile, 256, true, nullptr},
    {"trelk_metrics", Kind::Text, nullptr, {}, &Settings::cfgMetrics, 64, true, valid_endpoint},
    {"trelk_metrics_clients",
     Kind::Word,
     &Settings::cfgMetricsClients,
     {{"yes", 1}, {"no", 0}},
     nullptr,
     0,
     false,
     nullptr},
    {"trelk_statedir", Kind::Text, nullptr, {}, &Settings::cfgStatedir, 256, true, nullptr},
    {"trelk_crlfile", Kind::Text, nullptr, {}, &Settings::cfgCrlfile, 256, true, nullptr},
    {"trelk_ciphers", Kind::Text, nullptr, {}, &Settings::cfgCiphers, 512, true, nullptr},
    {"trelk_sim_group", Kind::Text, nullptr, {}, &Settings::cfgSimGroup, 64, true, nullptr},
    {"trelk_metrics_allow", Kind::Text, nullptr, {}, &Settings::cfgMetricsAllow, 512, true, nullptr},
    {"trelk_metrics_webconfig", Kind::Text, nullptr, {}, &Settings::cfgMetricsWebConfig, 256, true, nullptr},
    // A record's prefixes are rules under its own two numbers, read and moved with them.
    {"trelk_maxprefixes", Kind::Int, &Settings::cfgMaxPrefixes, {}, nullptr, 0, false, nullptr, 64},
    {"trelk_session_timeout", Kind::Int, &Settings::cfgSessionTimeout, {}, nullptr, 0, false, nullptr, 0, 0},
    {"trelk_maxsessions", Kind::Int, &Settings::cfgMaxSessions, {}, nullptr, 0, false, nullptr, 0, 1},
};

// Decimal reading: blanks skipped, optional sign, leading digits; no digits give 0. A number
// that does not fit an int also gives 0, so it is refused like any other value not above 0
// instead of wrapping into some unrelated setting.
int conf_atoi(const char* s) {
    // strtol sets errno on overflow but never clears it, so an ERANGE left by an earlier call
    // would turn a good number into 0.
    errno = 0;
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (end == s) return 0;
    // Where long has 64 bits, 3000000000 fits it without ERANGE, so the int limits are tested as
    // well.
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return 0;
    return static_cast<int>(v);
}

// Whether a number's text holds more than the blanks, sign and digits conf_atoi reads (and
// blanks after them): "12abc" is read as 12, and the rest deserves a word.
bool has_trailing_text(const char* v) {
    const char* p = v;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '+' || *p == '-') ++p;
    while (*p >= '0' && *p <= '9') ++p;
    while (*p == ' ' || *p == '\t') ++p;
    return *p != '\0';
}

enum class Applied { Absent, Taken, Partly, Refused };

Applied apply(const Setting& row, const confArray& pairs, Settings* s, std::string* why) {
    const char* v = get_conf_value(pairs, row.name);
    if (v == nullptr) return Applied::Absent;
    switch (row.kind) {
    case Kind::Int: {
        int n = conf_atoi(v);
        // 0 is taken only as written ("0"), never as what an unreadable value reads as.
        if (n == 0 && row.min == 0 && v[strspn(v, " \t0")] != '\0') return Applied::Refused;
        if (n < row.min || (n == 0 && row.min > 0) || (row.max > 0 && n > row.max)) return Applied::Refused;
        s->*row.ival = n;
        return has_trailing_text(v) ? Applied::Partly : Applied::Taken;
    }
    case Kind::Word:
        for (const WordValue& w : row.words) {
            if (w.word != nullptr && strcasecmp(v, w.word) == 0) {
                s->*row.ival = w.value;
                return Applied::Taken;
            }
        }
        return Applied::Refused;
    case Kind::Text:
        // A value that does not fit is refused rather than cut: a shortened path or
        // address would silently name something else.
        if (strlen(v) >= row.ssize) return Applied::Refused;
        if (*v == '\0' && !row.allow_empty) return Applied::Refused;
        if (*v != '\0' && row.valid != nullptr && !row.valid(v, why)) return Applied::Refused;
        s->*row.sval = v;
        return Applied::Taken;
    }
    return Applied::Refused;
}

// The first pair of that name (the one conf_use applies), for the warnings that name its line.
const confItem* first_pair(const confArray& pairs, const char* name) {
    for (const confItem& it : pairs.item)
        if (it.variable == name) return &it;
    return nullptr;
}

bool known_key(const std::string& name) {
    for (const Setting& row : settings_table)
        if (name == row.name) return true;
    return false;
}

// Blank lines (nothing but blanks and tabs) pass in silence; every other line that is neither
// a comment nor a setting is named.
bool blank_line(const char* line) {
    for (const char* p = line; *p != '\0'; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r') return false;
    return true;
}

// A value part that opens with a quote and has, after its closing quote, only blanks and a
// "#" comment: the comment goes, so that the value is the text between the quotes. Returns
// whether anything other than blanks and such a comment follows the closing quote.
bool cut_trailing_comment(char* value) {
    if (value[0] != '"') return false;
    char* close = strchr(value + 1, '"');
    if (close == nullptr) return false;
    char* rest = close + 1;
    while (*rest == ' ' || *rest == '\t') ++rest;
    if (*rest == '#') {
        close[1] = '\0';
        return false;
    }
    return *rest != '\0';
}

// A name Linux could give an interface (dev_valid_name): below IFNAMSIZ (16) with its
// terminator, no '/', ':' or white space, and not a directory entry's "." or "..".
bool valid_ifname(const std::string& n) {
    if (n.empty() || n.size() > 15 || n == "." || n == "..") return false;
    // The characters are taken as unsigned because isspace is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    for (unsigned char c : n)
        if (c == '/' || c == ':' || isspace(c)) return false;
    return true;
}

}  // namespace

// Walks the text from one run of blanks to the next. " eth0  eth1 eth0" gives eth0, eth1; null or
// blank text gives an empty list and true.
bool parse_interface_list(const char* text, std::vector<std::string>* out, std::string* bad) {
    out->clear();
    const std::string all(text != nullptr ? text : "");
    size_t pos = 0;
    while ((pos = all.find_first_not_of(" \t", pos)) != std::string::npos) {
        size_t end = all.find_first_of(" \t", pos);
        // The last name has no blank after it. Ending it at the text's size also ends the loop,
        // since the next search starts there and finds nothing.
        if (end == std::string::npos) end = all.size();
        std::string name = all.substr(pos, end - pos);
        pos = end;
        if (!valid_ifname(name)) {
            if (bad != nullptr) *bad = name;
            return false;
        }
        bool seen = false;
        for (const std::string& n : *out) seen = seen || n == name;
        if (!seen) out->push_back(std::move(name));
    }
    return true;
}

std::vector<std::string> Settings::interfaces() const {
    std::vector<std::string> names;
    parse_interface_list(cfgInterfaces.c_str(), &names, nullptr);
    return names;
}

int parse_allow_list(const char* text, std::vector<AllowRule>* out, std::string* bad,
                     std::vector<std::string>* all_bad) {
    out->clear();
    int bad_count = 0;
    std::string all(text);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        if (comma == std::string::npos) comma = all.size();
        std::string item = all.substr(pos, comma - pos);
        pos = comma + 1;
        size_t b = item.find_first_not_of(" \t");
        size_t e = item.find_last_not_of(" \t");
        item = (b == std::string::npos) ? std::string() : item.substr(b, e - b + 1);
        if (item.empty()) {
            if (comma == all.size()) break;
            continue;
        }
        std::string addr = item;
        int len = 32;
        size_t slash = item.find('/');
        bool ok = true;
        if (slash != std::string::npos) {
            addr = item.substr(0, slash);
            std::string l = item.substr(slash + 1);
            ok = !l.empty() && l.size() <= 2 && l.find_first_not_of("0123456789") == std::string::npos;
            if (ok) len = atoi(l.c_str());
            ok = ok && len <= 32;
        }
        in_addr a{};
        ok = ok && inet_pton(AF_INET, addr.c_str(), &a) == 1;
        if (!ok) {
            ++bad_count;
            if (bad != nullptr && bad->empty()) *bad = item;
            if (all_bad != nullptr) all_bad->push_back(item);
            continue;
        }
        uint32_t mask = len == 0 ? 0 : htonl(~uint32_t{0} << (32 - len));
        out->push_back(AllowRule{a.s_addr & mask, mask});
    }
    return bad_count;
}

bool Settings::allow_address(uint32_t addr) const {
    if (cfgAllow.empty()) return true;
    for (const AllowRule& r : cfgAllowRules)
        if ((addr & r.mask) == r.net) return true;
    return false;
}

bool allow_rules_admit(const std::vector<AllowRule>& rules, uint32_t addr) {
    for (const AllowRule& r : rules)
        if ((addr & r.mask) == r.net) return true;
    return false;
}

const char* get_conf_value(const confArray& pairs, const char* var) {
    if (var == nullptr) return nullptr;
    for (const confItem& it : pairs.item)
        if (it.variable == var) return it.value.c_str();
    return nullptr;
}

void set_int_cfgvariable(const confArray& pairs, const char* var, int* val) {
    const char* v = get_conf_value(pairs, var);
    if (v != nullptr) *val = conf_atoi(v);
}

void set_str_cfgvariable(const confArray& pairs, const char* var, char* val, size_t size) {
    const char* v = get_conf_value(pairs, var);
    if (v == nullptr || size == 0) return;
    snprintf(val, size, "%s", v);
}

int set_cfgpair(confArray* pairs, const char* variable, const char* value, int line) {
    if (variable == nullptr || value == nullptr) return 0;
    if (pairs->count() >= CONF_MAX_ITEMS) return 0;
    pairs->item.push_back(confItem{variable, value, line});
    return 1;
}

// Strips the quotes in place. "yes" with its quotes is 5 characters: 3 are moved down and the
// terminator goes to index 3. A bare pair of quotes moves nothing and becomes the empty string.
int prepare_value(char* value) {
    int quotes = 0;
    for (const char* p = value; *p; ++p)
        if (*p == '"') ++quotes;
    if (quotes != 2) return 0;
    // Two quotes guarantee at least two characters. The stored value is the text without its
    // first and last character, whatever they are.
    size_t len = strlen(value);
    memmove(value, value + 1, len - 2);
    value[len - 2] = '\0';
    return 1;
}

int conf_read(const char* cfgfile, Settings* s, StartSettings start, confArray* pairs_out,
              std::vector<ConfNote>* notes_out) {
    confArray local;
    confArray& pairs = pairs_out != nullptr ? *pairs_out : local;
    pairs.item.clear();
    FILE* f = fopen(cfgfile, "r");
    if (f == nullptr) return 0;
    syslog_msg(LOG_TYPE_INF, "Reading config file.");
    std::vector<ConfNote> own;
    std::vector<ConfNote>* notes = notes_out != nullptr ? notes_out : &own;
    char line[CONF_LINE_MAX + 1];
    int lineno = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (pairs.count() >= CONF_MAX_ITEMS) {
            note(notes, LOG_TYPE_WRN, "Configuration line %d and the rest of %s ignored: more than %d settings.",
                 lineno + 1, cfgfile, CONF_MAX_ITEMS);
            break;
        }
        ++lineno;
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') {
            line[--len] = '\0';
        } else if (!feof(f)) {
            // The rest of an over-long line is dropped here, so that it can never be read as a
            // line of its own (a long comment's tail would otherwise set whatever it spells).
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
            note(notes, LOG_TYPE_WRN, "Configuration line %d is longer than %d characters; the rest is dropped.",
                 lineno, CONF_LINE_MAX);
        }
        if (line[0] == '#' || (line[0] == '/' && line[1] == '/')) continue;
        char* eq = strchr(line, '=');
        char* quote = strchr(line, '"');
        if (eq == nullptr || quote == nullptr || eq > quote) {
            if (!blank_line(line))
                note(notes, LOG_TYPE_WRN, "Configuration line %d ignored: not of the form name = \"value\".",
                     lineno);
            continue;
        }
        *eq = '\0';
        char* name = line;
        char* value = eq + 1;
        trim(value);
        trim(name);
        // A comment after the closing quote is allowed; other text there is read as it always
        // was (it keeps the closing quote and loses its own last character), and named.
        const bool trailing = cut_trailing_comment(value);
        if (!prepare_value(value)) {
            note(notes, LOG_TYPE_WRN, "Configuration line %d ignored: the value of %s needs exactly two quotes.",
                 lineno, name);
            continue;
        }
        if (trailing)
            note(notes, LOG_TYPE_WRN,
                 "Configuration line %d: text after the closing quote of %s is not a \"#\" comment; the value "
                 "is read as \"%s\".",
                 lineno, name, value);
        set_cfgpair(&pairs, name, value, lineno);
    }
    fclose(f);
    conf_use(pairs, s, start, notes);
    if (notes_out == nullptr) conf_log_notes(own);
    return 1;
}

void conf_log_notes(const std::vector<ConfNote>& notes) {
    for (const ConfNote& n : notes) syslog_msg(n.type, n.text.c_str());
}

// With firstrule 100 the rules allow 65435 / 2 = 32717 and the pipes 32767, so 32717 is returned
// and the last rule is 65533. A first rule of 65534 or more leaves no room and gives 0.
int conf_largest_maxusers(int firstrule) {
    int by_rules = (65534 - firstrule + 1) / 2;
    int by_pipes = 65535 / 2;
    int n = by_rules < by_pipes ? by_rules : by_pipes;
    return n > 0 ? n : 0;
}

std::string conf_capacity_refusal(int maxusers, int firstrule) {
    const int largest = conf_largest_maxusers(firstrule);
    std::string text = "trelk_maxusers " + std::to_string(maxusers) +
                       " does not fit the 16-bit rule and pipe numbers with trelk_firstrule " +
                       std::to_string(firstrule);
    if (largest > 0)
        text += "; the largest value that fits is " + std::to_string(largest);
    else
        text += ": no client has rule numbers above that first rule";
    // Each client takes two rules below the default rule 65535: from 65535 - 2 * maxusers down,
    // all of them fit (as long as the own pipes, up to 2 * maxusers, fit 16 bits).
    if (maxusers <= 65535 / 2)
        text += "; trelk_firstrule " + std::to_string(65535 - 2 * maxusers) + " or less fits " +
                std::to_string(maxusers) + " clients";
    return text;
}

void conf_use(const confArray& pairs, Settings* s, StartSettings start, std::vector<ConfNote>* notes_out) {
    std::vector<ConfNote> own;
    std::vector<ConfNote>* notes = notes_out != nullptr ? notes_out : &own;
    const bool frozen = start == StartSettings::Frozen;
    const int old_maxusers = s->cfgMaxUsers;
    const int old_firstrule = s->cfgFwStart;
    const std::string old_interfaces = s->cfgInterfaces;
    for (const Setting& row : settings_table) {
        std::string why;
        const Applied a = apply(row, pairs, s, &why);
        const confItem* it = first_pair(pairs, row.name);
        if (it == nullptr) continue;
        // The first line of a key is the one in force; a later one is named with both lines.
        for (const confItem& again : pairs.item)
            if (&again != it && again.variable == row.name)
                note(notes, LOG_TYPE_WRN,
                     "Configuration line %d: %s given again; line %d, the first, is the one in force.", again.line,
                     row.name, it->line);
        if (a == Applied::Partly)
            note(notes, LOG_TYPE_WRN,
                 "Configuration line %d: value \"%s\" for %s read as %d; only its leading digits count.", it->line,
                 it->value.c_str(), row.name, s->*row.ival);
        if (a != Applied::Refused) continue;
        note(notes, LOG_TYPE_WRN, "Configuration line %d: value \"%s\" refused for %s%s%s; the setting stays as it was.",
             it->line, it->value.c_str(), row.name, why.empty() ? "" : ": ", why.c_str());
    }
    // The shaping was installed on the interfaces named at start; only the list matters, not
    // how it was spaced.
    std::vector<std::string> was, now;
    parse_interface_list(old_interfaces.c_str(), &was, nullptr);
    parse_interface_list(s->cfgInterfaces.c_str(), &now, nullptr);
    const bool interfaces_wait = frozen && was != now;
    if (interfaces_wait) s->cfgInterfaces = old_interfaces;
    for (const confItem& it : pairs.item) {
        if (!known_key(it.variable))
            note(notes, LOG_TYPE_WRN, "Configuration line %d: unknown key %s ignored.", it.line, it.variable.c_str());
    }
    if (interfaces_wait) {
        auto join = [](const std::vector<std::string>& names) {
            std::string all;
            for (const std::string& n : names) all += (all.empty() ? "" : " ") + n;
            return "\"" + all + "\"";
        };
        const std::string kept = was.empty() ? "every interface up and not a loopback at start" : join(was);
        note(notes, LOG_TYPE_INF, "trelk_interfaces %s takes effect at the next start; the shaping stays on %s.",
             join(now).c_str(), kept.c_str());
    }
    if (frozen && s->cfgFwStart != old_firstrule) {
        note(notes, LOG_TYPE_INF, "trelk_firstrule %d takes effect at the next start; the rules stay numbered from %d.",
             s->cfgFwStart, old_firstrule);
        s->cfgFwStart = old_firstrule;
    }
    s->cfgCapacityRefused = false;
    s->capacity_asked.clear();
    const int largest = conf_largest_maxusers(s->cfgFwStart);
    if (s->cfgMaxUsers > largest) {
        note(notes, LOG_TYPE_ERR, "%s.", conf_capacity_refusal(s->cfgMaxUsers, s->cfgFwStart).c_str());
        const char* asked = get_conf_value(pairs, "trelk_maxusers");
        s->capacity_asked = asked != nullptr ? asked : "";
        s->cfgMaxUsers = old_maxusers <= largest ? old_maxusers : largest;
        s->cfgCapacityRefused = true;
    }
    // Own pipes are numbered up to 2*MaxUsers, shared queues' pipes from trelk_firstqueue + 1: where
    // the ranges meet, a shared queue reconfigures (and its closing deletes) a client's own pipe.
    if (2 * s->cfgMaxUsers > s->cfgFwQueueStart)
        note(notes, LOG_TYPE_WRN,
             "trelk_maxusers %d numbers own pipes up to %d, past trelk_firstqueue %d where the shared "
             "queues' pipes begin; set trelk_firstqueue to %d or more.",
             s->cfgMaxUsers, 2 * s->cfgMaxUsers, s->cfgFwQueueStart, 2 * s->cfgMaxUsers);
    std::string bad;
    std::vector<std::string> every_bad;
    std::vector<AllowRule> rules;
    if (parse_allow_list(s->cfgAllow.c_str(), &rules, &bad, &every_bad) > 0) {
        // Each refused entry on its own, with the line of the trelk_allow in force.
        const confItem* at = first_pair(pairs, "trelk_allow");
        for (const std::string& b : every_bad) {
            if (at != nullptr)
                note(notes, LOG_TYPE_ERR, "Configuration line %d: bad entry in trelk_allow: %s.", at->line, b.c_str());
            else
                note(notes, LOG_TYPE_ERR, "Bad entry in trelk_allow: %s.", b.c_str());
        }
    }
    s->cfgAllowRules = std::move(rules);
    bad.clear();
    if (parse_allow_list(s->cfgMetricsAllow.c_str(), &rules, &bad) > 0)
        syslog_fmt(LOG_TYPE_ERR, "Bad entry in trelk_metrics_allow: %s.", bad.c_str());
    s->cfgMetricsAllowRules = std::move(rules);
    log_set_stderr(s->cfgLogStderr == 1);
    log_set_level(static_cast<LogLevel>(s->cfgLogLevel));
    if (notes_out == nullptr) conf_log_notes(own);
}

// Splits at the last colon and writes *addr and *port only once everything has passed, so a false
// return leaves both as they were.
bool parse_endpoint(const char* text, std::string* addr, int* port) {
    const char* colon = text != nullptr ? strrchr(text, ':') : nullptr;
    if (colon == nullptr || colon == text || colon[1] == '\0') return false;
    std::string a(text, static_cast<size_t>(colon - text));
    in_addr ia{};
    if (inet_pton(AF_INET, a.c_str(), &ia) != 1) return false;
    long p = 0;
    for (const char* c = colon + 1; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        p = p * 10 + (*c - '0');
        // Testing after each digit keeps p at 655359 or less, so no length of digits can overflow
        // it.
        if (p > 65535) return false;
    }
    if (p == 0) return false;
    *addr = a;
    *port = static_cast<int>(p);
    return true;
}

void conf_log_settings(const Settings& s) {
    syslog_fmt(
        LOG_TYPE_DEBUG,
        "Settings: trelk_port=%d trelk_maxusers=%d trelk_mode=%d trelk_secure=%d "
        "trelk_aggregation=%d trelk_staticarp=%d trelk_firstqueue=%d trelk_firstpipe=%d "
        "trelk_firstrule=%d trelk_pidfile=%s trelk_listen=%s trelk_allow=%s trelk_platform=%s "
        "trelk_interfaces=%s trelk_account_period=%d trelk_loglevel=%d trelk_logfile=%s trelk_metrics=%s "
        "trelk_metrics_clients=%d trelk_statedir=%s trelk_crlfile=%s trelk_ciphers=%s trelk_sim_group=%s "
        "trelk_metrics_allow=%s trelk_metrics_webconfig=%s trelk_session_timeout=%d trelk_maxsessions=%d",
        s.cfgServerPort, s.cfgMaxUsers, s.cfgRunMode, s.cfgSecureMode, s.cfgAggregationType, s.cfgStaticArp,
        s.cfgFwQueueStart, s.cfgFwQueuePipeStart, s.cfgFwStart, s.cfgPidfile.c_str(), s.cfgListen.c_str(),
        s.cfgAllow.c_str(), s.cfgPlatform.c_str(), s.cfgInterfaces.c_str(), s.cfgAccountPeriod, s.cfgLogLevel,
        s.cfgLogFile.c_str(), s.cfgMetrics.c_str(), s.cfgMetricsClients, s.cfgStatedir.c_str(), s.cfgCrlfile.c_str(),
        s.cfgCiphers.c_str(), s.cfgSimGroup.c_str(), s.cfgMetricsAllow.c_str(), s.cfgMetricsWebConfig.c_str(),
        s.cfgSessionTimeout, s.cfgMaxSessions);
}

}  // namespace trelk
