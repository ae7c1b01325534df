// The stages of the rule compiler and what they share while one "add" line is compiled: the
// words still to be read, the builder the record grows in, the protocol byte and whether a
// block is open. add (compile.cpp) runs the stages in the order of an "add" command: header
// and action, rule body, options (compile_options.cpp), assembly.
//
// All of it belongs to the one line being compiled. Every refusal is a fatal complaint
// (ipfw_errx) thrown before the kernel is touched.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ipfw/ipfw_int.h"
#include "ipfw/operands_int.h"
#include "ipfw/rule_builder.h"

namespace trelk {

// The words of the line still to be read.
class Words {
public:
    Words(char** av, int ac) : av_(av), ac_(ac) {}

    int left() const { return ac_; }
    bool empty() const { return ac_ == 0; }
    char* front() const { return av_[0]; }
    // The words from the one at hand to the last (left() of them).
    char** rest() const { return av_; }

    void skip(int n = 1) {
        av_ += n;
        ac_ -= n;
    }
    char* take() {
        char* w = av_[0];
        skip();
        return w;
    }
    // The word just read is read again.
    void unread() {
        av_--;
        ac_++;
    }
    // A brace glued to its operand is split off by stepping into the word. The words are the
    // compiler's own copy of the pointers (see add), so the caller still frees its own.
    void drop_first_char() { av_[0]++; }

    // The word at hand is `keyword` or a prefix of it (_substrcmp, with its warning).
    bool at(const char* keyword) const { return ac_ > 0 && _substrcmp(av_[0], keyword) == 0; }

private:
    char** av_;
    int ac_;
};

struct Compilation {
    RuleBuilder& rule;
    Words words;
    uint8_t proto = 0;        // the protocol byte (0 plain IP, 41 IPv6, else the number named)
    bool block_open = false;  // a block opened by "(" or "{" is open
};

// The rows of a table of actions or options by their keyword's token, so that finding the
// row of a word costs one index beside the keyword table's own look-up.
inline constexpr int token_count = TOK_RESET6 + 1;

template <class Row, size_t N>
constexpr std::array<const Row*, token_count> index_by_token(const Row (&rows)[N]) {
    std::array<const Row*, token_count> index{};
    for (const Row& row : rows) index[row.token] = &row;
    return index;
}

// Every keyword of the table has its row, and every row a keyword; for static_assert.
template <class Row, size_t N>
constexpr bool rows_match_keywords(const _s_x* keywords, const Row (&rows)[N],
                                   const std::array<const Row*, token_count>& index) {
    for (const _s_x* k = keywords; k->s != nullptr; k++)
        if (k->x < 0 || k->x >= token_count || index[k->x] == nullptr) return false;
    for (const Row& row : rows) {
        bool named = false;
        for (const _s_x* k = keywords; k->s != nullptr; k++) named = named || k->x == row.token;
        if (!named || index[row.token] != &row) return false;
    }
    return true;
}

template <class Row>
const Row* row_of(const std::array<const Row*, token_count>& index, int token) {
    return token >= 0 && token < token_count ? index[token] : nullptr;
}

// Rule number, "set", "prob", the action and its parameters (log, altq, tag, untag). False
// when the action is check-state: the rest of the line is not read.
bool compile_head(Compilation& c);
// Protocol, source and destination with their ports and or-blocks. When the word in the
// protocol position is no protocol and nothing was written, the body is left out and its
// words are read as options.
void compile_body(Compilation& c);
// The options, to the end of the words.
void compile_options(Compilation& c);

// tag_number (operands_int.h) for the word at hand, which is consumed; fatal 64 "<keyword>:
// missing argument" when none is left.
inline uint16_t take_tag_number(Words& w, const char* keyword) {
    if (w.empty()) ipfw_errx(EX_IPFW_USAGE, "%s: missing argument", keyword);
    return tag_number(w.take(), keyword);
}

}  // namespace trelk
