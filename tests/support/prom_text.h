// A strict reader of the Prometheus text exposition format (version 0.0.4), for the tests of the
// metrics endpoint. It accepts only what the format allows and adds the rules a scraper relies
// on: every family has one HELP and one TYPE line before its samples, a family's samples are
// together, no series appears twice, a sample belongs to the family it follows (for a histogram:
// its _bucket, _sum and _count), a histogram's buckets grow with le and end at +Inf with the
// count, and the text ends with a newline. Header only.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace trelk::test {

// One parsed sample line. Label values are stored with their escapes decoded, and the map sorts by
// label name, so two lines that list the same labels in another order compare equal. A timestamp
// is checked but not kept.
struct PromSample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// An empty type or help means that the line has not been seen yet, so the parser can use these
// fields to spot missing and repeated HELP or TYPE lines.
struct PromFamily {
    std::string name;
    std::string type;
    std::string help;
    std::vector<PromSample> samples;
};

// Call parse first; the lookups read what it stored. A pointer from family() goes stale at the
// next parse, and after a failed parse the lookups show whatever was read before the fault.
class PromText {
public:
    // Parses text; false with the first fault in error().
    bool parse(const std::string& text) {
        families_.clear();
        error_.clear();
        // Checked up front because getline hands back an unterminated last line just like a
        // finished one. Empty text passes and yields no families.
        if (!text.empty() && text.back() != '\n') return fail(0, "the text does not end with a newline");
        std::istringstream in(text);
        std::string line;
        int n = 0;
        std::set<std::string> done;    // families whose samples are behind us
        std::set<std::string> series;  // name + labels, every one seen
        // Points into families_, whose push_back may move the elements; it is therefore set again
        // straight after each push.
        PromFamily* cur = nullptr;
        while (std::getline(in, line)) {
            ++n;
            if (line.empty()) return fail(n, "empty line");
            if (line[0] == '#') {
                std::istringstream w(line);
                std::string hash, kw, name;
                w >> hash >> kw >> name;
                if (hash != "#") return fail(n, "comment without a blank after #");
                if (kw != "HELP" && kw != "TYPE") continue;  // other comments are allowed
                if (!metric_name(name)) return fail(n, "bad metric name " + name);
                // The stream stops right after the name, so rest still starts with the separating
                // blank. Exactly one is dropped: " counter" becomes "counter", while further
                // blanks stay and would make a type unknown.
                std::string rest;
                std::getline(w, rest);
                if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
                // A new name closes the current family. With a, b, a the third header finds a in
                // done and fails; HELP and TYPE of one family may come in either order, since the
                // second finds cur already set.
                if (cur == nullptr || cur->name != name) {
                    if (cur != nullptr) done.insert(cur->name);
                    if (done.count(name) != 0) return fail(n, "family " + name + " appears twice");
                    families_.push_back(PromFamily{name, "", "", {}});
                    cur = &families_.back();
                }
                if (!cur->samples.empty()) return fail(n, kw + " after the samples of " + name);
                if (kw == "HELP") {
                    if (!cur->help.empty()) return fail(n, "second HELP for " + name);
                    if (rest.empty()) return fail(n, "empty HELP for " + name);
                    cur->help = rest;
                } else {
                    if (!cur->type.empty()) return fail(n, "second TYPE for " + name);
                    static const std::set<std::string> types = {"counter", "gauge", "histogram", "summary",
                                                                "untyped"};
                    if (types.count(rest) == 0) return fail(n, "bad type " + rest);
                    cur->type = rest;
                }
                continue;
            }
            PromSample s;
            std::string err;
            if (!sample(line, &s, &err)) return fail(n, err);
            if (cur == nullptr || cur->type.empty() || cur->help.empty())
                return fail(n, "sample " + s.name + " before its family's HELP and TYPE");
            if (!belongs(*cur, s.name))
                return fail(n, "sample " + s.name + " outside its family " + cur->name);
            // The key is built from the sorted labels, so x{b="2",a="1"} and x{a="1",b="2"} both
            // give "x{a=1,b=2," and the second is refused. The timestamp is left out, so one
            // series at two times also counts as a repeat.
            std::string key = s.name + "{";
            for (const auto& [k, v] : s.labels) key += k + "=" + v + ",";
            if (!series.insert(key).second) return fail(n, "series " + key + "} twice");
            cur->samples.push_back(s);
        }
        // These checks need whole families, so they wait until all lines are read, and their
        // faults carry no line number. A family with HELP and TYPE but no samples passes, unless
        // it is a histogram, which must have its buckets.
        for (const PromFamily& f : families_) {
            if (f.type.empty() || f.help.empty()) return fail(0, "family " + f.name + " lacks HELP or TYPE");
            // histogram() has already set the error text, so false is passed on as it is.
            if (f.type == "histogram" && !histogram(f)) return false;
            if (f.type == "counter")
                for (const PromSample& s : f.samples)
                    if (s.value < 0 || std::isnan(s.value)) return fail(0, "counter " + s.name + " below 0");
        }
        return true;
    }

    const std::string& error() const { return error_; }
    const std::vector<PromFamily>& families() const { return families_; }

    // Null when no family has this name. For a histogram, ask for the base name, not the one
    // ending in _bucket.
    const PromFamily* family(const std::string& name) const {
        for (const PromFamily& f : families_)
            if (f.name == name) return &f;
        return nullptr;
    }

    // The value of the series with exactly these labels.
    std::optional<double> value(const std::string& name,
                                const std::map<std::string, std::string>& labels = {}) const {
        // Labels must match in full and as text: without labels given, a labelled series is not
        // found, and a bucket with le "0.5" is not found by "0.50".
        for (const PromFamily& f : families_)
            for (const PromSample& s : f.samples)
                if (s.name == name && s.labels == labels) return s.value;
        return std::nullopt;
    }

private:
    bool fail(int line, const std::string& why) {
        error_ = (line > 0 ? "line " + std::to_string(line) + ": " : std::string()) + why;
        return false;
    }

    static bool metric_name(const std::string& s) {
        if (s.empty()) return false;
        for (size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                      (i > 0 && c >= '0' && c <= '9');
            if (!ok) return false;
        }
        return true;
    }

    // Unlike metric names, label names may not hold a colon, and a leading double underscore is
    // refused because the format reserves it.
    static bool label_name(const std::string& s) {
        if (s.empty() || (s.size() >= 2 && s[0] == '_' && s[1] == '_')) return false;
        for (size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                      (i > 0 && c >= '0' && c <= '9');
            if (!ok) return false;
        }
        return true;
    }

    static bool number(const std::string& t, double* v) {
        // The comma operator stores the value and then returns true; sample() uses the same form
        // to set its message and return false.
        if (t == "+Inf" || t == "Inf") return *v = INFINITY, true;
        if (t == "-Inf") return *v = -INFINITY, true;
        if (t == "NaN") return *v = NAN, true;
        if (t.empty()) return false;
        char* end = nullptr;
        *v = strtod(t.c_str(), &end);
        // The end check refuses trailing text such as "12abc". strtod also reads hexadecimal
        // floats, so "0x10" has to be ruled out by its letters.
        return end != nullptr && *end == '\0' && t.find_first_of("xXpP") == std::string::npos;
    }

    // name{label="value",...} value [timestamp]
    static bool sample(const std::string& line, PromSample* s, std::string* err) {
        size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        s->name = line.substr(0, i);
        if (!metric_name(s->name)) return *err = "bad sample name " + s->name, false;
        if (i < line.size() && line[i] == '{') {
            ++i;
            // For x{a="1"} 2, i starts at 2, eq is 3, the value begins at 5, its closing quote is
            // at 6 and i moves to 7, the brace. An empty set {} and a comma before the closing
            // brace are both accepted.
            while (i < line.size() && line[i] != '}') {
                size_t eq = line.find('=', i);
                if (eq == std::string::npos) return *err = "label without =", false;
                std::string k = line.substr(i, eq - i);
                if (!label_name(k)) return *err = "bad label name " + k, false;
                if (eq + 1 >= line.size() || line[eq + 1] != '"')
                    return *err = "label value not quoted", false;
                std::string v;
                size_t j = eq + 2;
                for (; j < line.size() && line[j] != '"'; ++j) {
                    if (line[j] == '\\') {
                        if (j + 1 >= line.size()) return *err = "escape at the end", false;
                        // Stepping over the escaped character here keeps an escaped quote from
                        // ending the value.
                        char e = line[++j];
                        if (e == 'n')
                            v += '\n';
                        else if (e == '\\' || e == '"')
                            v += e;
                        else
                            return *err = std::string("bad escape \\") + e, false;
                    } else {
                        v += line[j];
                    }
                }
                if (j >= line.size()) return *err = "unterminated label value", false;
                if (!s->labels.emplace(k, v).second) return *err = "label " + k + " twice", false;
                i = j + 1;
                // A line that ends right after the quote matches neither branch and is caught
                // below as an unterminated set.
                if (i < line.size() && line[i] == ',')
                    ++i;
                else if (i < line.size() && line[i] != '}')
                    return *err = "junk after a label", false;
            }
            if (i >= line.size()) return *err = "unterminated label set", false;
            ++i;
        }
        if (i >= line.size() || line[i] != ' ') return *err = "no blank before the value", false;
        // A missing value leaves an empty string, which number() refuses. Extraction skips
        // repeated blanks, and a third word is junk.
        std::istringstream rest(line.substr(i + 1));
        std::string value, stamp, more;
        rest >> value >> stamp >> more;
        if (!more.empty()) return *err = "junk after the value", false;
        if (!number(value, &s->value)) return *err = "bad value " + value, false;
        if (!stamp.empty() && stamp.find_first_not_of("-0123456789") != std::string::npos)
            return *err = "bad timestamp " + stamp, false;
        return true;
    }

    // A histogram has no sample under its bare name, while a summary does, for its quantiles.
    // Other types accept the bare name alone.
    static bool belongs(const PromFamily& f, const std::string& name) {
        if (name == f.name) return f.type != "histogram";
        if (f.type == "histogram" || f.type == "summary")
            return name == f.name + "_sum" || name == f.name + "_count" ||
                   (f.type == "histogram" && name == f.name + "_bucket");
        return false;
    }

    bool histogram(const PromFamily& f) {
        // The -1 in inf and count means not seen. Bucket values below 0 fail against last_count,
        // so a real +Inf bucket cannot be mistaken for a missing one.
        double last = -INFINITY, last_count = 0, inf = -1, count = -1;
        bool sum = false;
        for (const PromSample& s : f.samples) {
            if (s.name == f.name + "_bucket") {
                auto le = s.labels.find("le");
                double b = 0;
                if (le == s.labels.end() || !number(le->second, &b))
                    return fail(0, f.name + ": bucket without le");
                // Bounds must rise strictly, so a repeated le fails. Starting from -INFINITY also
                // refuses le="-Inf", which leaves +Inf as the one infinite bound, and nothing can
                // follow it.
                if (b <= last) return fail(0, f.name + ": buckets not in order of le");
                // Each bucket includes the smaller ones: counts 2, 5, 5 pass, while 2, 5, 4 fail.
                if (s.value < last_count) return fail(0, f.name + ": buckets not cumulative");
                last = b;
                last_count = s.value;
                if (std::isinf(b)) inf = s.value;
            } else if (s.name == f.name + "_count") {
                count = s.value;
            } else if (s.name == f.name + "_sum") {
                sum = true;
            }
        }
        if (inf < 0) return fail(0, f.name + ": no +Inf bucket");
        // A missing _count is reported here too, as its -1 cannot equal the bucket's value.
        if (count != inf) return fail(0, f.name + ": _count differs from the +Inf bucket");
        if (!sum) return fail(0, f.name + ": no _sum");
        return true;
    }

    std::vector<PromFamily> families_;
    std::string error_;
};

}  // namespace trelk::test
