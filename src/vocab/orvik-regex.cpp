// The expression engine: a parser from the ECMAScript syntax to a small tree,
// a compiler from the tree to a flat program, and a backtracking machine that
// runs the program with its choice points on a heap stack.
//
// Matching follows ECMAScript: the leftmost start wins, alternatives are tried
// in order, quantifiers backtrack greedily or lazily, look-ahead is atomic,
// and an optional iteration of a quantified group that consumes nothing
// fails. Character classes follow the C locale: \s is space, \t, \n, \v, \f
// and \r; \d is 0-9; \w is [A-Za-z0-9_]; '.' is anything but \n, \r, U+2028
// and U+2029. Capture groups only group (nothing reads the captures).
//
// Bounds that keep a hostile expression or text from exhausting the machine:
// - groups nest at most MAX_NESTING deep and the program (counted repeats are
//   expanded into copies) holds at most MAX_PROGRAM instructions;
// - one find_all call takes at most STEP_BUDGET_BASE + STEP_BUDGET_PER_CHAR
//   steps per character of its range (a step is one instruction, one character
//   scanned by a loop or one choice point taken back); the expressions of the
//   pre-tokenizers need a few dozen steps per character;
// - one match attempt keeps at most MAX_CHOICES choice points (16 bytes
//   each); a quantifier over one character class keeps one for the whole run.
// Exceeding a bound throws orvik_regex_error instead of hanging or crashing.
#include "orvik-regex.h"

#include <algorithm>
#include <optional>
#include <string>

namespace orvik_regex_detail {

constexpr uint32_t NONE      = UINT32_MAX;
constexpr uint32_t UNBOUNDED = UINT32_MAX;

constexpr int      MAX_NESTING          = 256;
constexpr size_t   MAX_PROGRAM          = 1u << 16;
constexpr uint32_t MAX_COUNT            = 1u << 20;
constexpr size_t   MAX_CHOICES          = 1u << 22;
constexpr uint64_t STEP_BUDGET_BASE     = 1ull << 24;
constexpr uint64_t STEP_BUDGET_PER_CHAR = 1ull << 10;

// ---- character sets -----------------------------------------------------------

// Inclusive ranges, sorted, disjoint and not adjacent.
using range   = std::pair<uint32_t, uint32_t>;
using charset = std::vector<range>;

static charset normalized(charset rs) {
    std::sort(rs.begin(), rs.end());
    charset out;
    for (const range & r : rs) {
        if (!out.empty() && (out.back().second == UINT32_MAX || r.first <= out.back().second + 1)) {
            out.back().second = std::max(out.back().second, r.second);
        } else {
            out.push_back(r);
        }
    }
    return out;
}

static charset complement(const charset & a) {
    charset  out;
    uint64_t next = 0;  // first value not yet covered
    for (const range & r : a) {
        if (r.first > next) {
            out.push_back({ (uint32_t) next, r.first - 1 });
        }
        next = (uint64_t) r.second + 1;
    }
    if (next <= UINT32_MAX) {
        out.push_back({ (uint32_t) next, UINT32_MAX });
    }
    return out;
}

static charset unite(charset a, const charset & b) {
    a.insert(a.end(), b.begin(), b.end());
    return normalized(std::move(a));
}

static charset intersect(const charset & a, const charset & b) {
    return complement(unite(complement(a), complement(b)));
}

static const charset & digit_set() {
    static const charset s = { { '0', '9' } };
    return s;
}

static const charset & space_set() {
    static const charset s = { { '\t', '\r' }, { ' ', ' ' } };
    return s;
}

static const charset & word_set() {
    static const charset s = normalized({ { '0', '9' }, { 'A', 'Z' }, { '_', '_' }, { 'a', 'z' } });
    return s;
}

static const charset & dot_set() {
    static const charset s = complement({ { '\n', '\n' }, { '\r', '\r' }, { 0x2028, 0x2029 } });
    return s;
}

static bool is_word(uint32_t c) {
    return c < 128 && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_');
}

// A set as the machine tests it: a bitmap for the first 256 values (every
// byte and all of ASCII), a binary search over the ranges above.
struct set_matcher {
    uint64_t low[4] = { 0, 0, 0, 0 };
    charset  high;

    explicit set_matcher(const charset & s) {
        for (const range & r : s) {
            for (uint32_t c = r.first; c <= std::min<uint32_t>(r.second, 255); ++c) {
                low[c >> 6] |= 1ull << (c & 63);
            }
            if (r.second >= 256) {
                high.push_back({ std::max<uint32_t>(r.first, 256), r.second });
            }
        }
    }

    bool has(uint32_t c) const {
        if (c < 256) {
            return (low[c >> 6] >> (c & 63)) & 1;
        }
        auto it = std::upper_bound(high.begin(), high.end(), c, [](uint32_t v, const range & r) { return v < r.first; });
        return it != high.begin() && c <= (it - 1)->second;
    }
};

// ---- syntax tree --------------------------------------------------------------

struct node {
    enum kind_t : uint8_t { EMPTY, SET, SEQ, ALT, REPEAT, LOOK, BOL, EOL, WORD_B, NOT_WORD_B };

    kind_t            kind = EMPTY;
    charset           set;       // SET
    std::vector<node> kids;      // SEQ, ALT; REPEAT and LOOK have one
    uint32_t          min = 1;   // REPEAT
    uint32_t          max = 1;   // REPEAT, UNBOUNDED for no limit
    bool              greedy   = true;
    bool              negative = false;  // LOOK

    static node of_set(charset s) {
        node n;
        n.kind = SET;
        n.set  = std::move(s);
        return n;
    }
};

static bool nullable(const node & n) {
    switch (n.kind) {
        case node::SET:
            return false;
        case node::SEQ:
            return std::all_of(n.kids.begin(), n.kids.end(), nullable);
        case node::ALT:
            return std::any_of(n.kids.begin(), n.kids.end(), nullable);
        case node::REPEAT:
            return n.min == 0 || nullable(n.kids[0]);
        default:
            return true;
    }
}

// The set of characters a node matches when it always consumes exactly one
// character with no choice that could matter afterwards: a class, an
// alternation of such, a group around one, or one preceded by look-aheads
// that test that same character (so "(?=[L])[^a-z]" is L without a-z).
static std::optional<charset> single_set(const node & n) {
    switch (n.kind) {
        case node::SET:
            return n.set;
        case node::ALT: {
            charset all;
            for (const node & k : n.kids) {
                auto s = single_set(k);
                if (!s) {
                    return std::nullopt;
                }
                all = unite(std::move(all), *s);
            }
            return all;
        }
        case node::SEQ: {
            auto last = single_set(n.kids.back());
            if (!last) {
                return std::nullopt;
            }
            charset s = *last;
            for (size_t i = 0; i + 1 < n.kids.size(); ++i) {
                const node & k = n.kids[i];
                if (k.kind != node::LOOK) {
                    return std::nullopt;
                }
                auto t = single_set(k.kids[0]);
                if (!t) {
                    return std::nullopt;
                }
                s = intersect(s, k.negative ? complement(*t) : *t);
            }
            return s;
        }
        case node::REPEAT:
            if (n.min == 1 && n.max == 1) {
                return single_set(n.kids[0]);
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// The characters a match can start with, and whether it can be empty.
static std::pair<charset, bool> first_chars(const node & n) {
    switch (n.kind) {
        case node::SET:
            return { n.set, false };
        case node::SEQ: {
            charset acc;
            for (const node & k : n.kids) {
                auto f = first_chars(k);
                acc    = unite(std::move(acc), f.first);
                if (!f.second) {
                    return { acc, false };
                }
            }
            return { acc, true };
        }
        case node::ALT: {
            charset acc;
            bool    empty = false;
            for (const node & k : n.kids) {
                auto f = first_chars(k);
                acc    = unite(std::move(acc), f.first);
                empty  = empty || f.second;
            }
            return { acc, empty };
        }
        case node::REPEAT: {
            if (n.max == 0) {
                return { {}, true };
            }
            auto f = first_chars(n.kids[0]);
            return { f.first, f.second || n.min == 0 };
        }
        default:
            return { {}, true };
    }
}

// ---- parser -------------------------------------------------------------------

class parser {
  public:
    explicit parser(const std::vector<uint32_t> & pattern) : p_(pattern) {}

    node parse() {
        node n = disjunction(0);
        if (i_ < p_.size()) {
            fail("unmatched ')'");
        }
        return n;
    }

  private:
    const std::vector<uint32_t> & p_;
    size_t                        i_ = 0;

    [[noreturn]] void fail(const std::string & why) const {
        throw orvik_regex_error("invalid expression at offset " + std::to_string(i_) + ": " + why);
    }

    uint32_t peek(size_t k = 0) const { return i_ + k < p_.size() ? p_[i_ + k] : NONE; }

    static bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }

    static bool is_alnum(uint32_t c) { return c < 128 && (is_word(c) && c != '_'); }

    static int hex_value(uint32_t c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    node disjunction(int depth) {
        if (depth > MAX_NESTING) {
            fail("groups nested too deeply");
        }
        node alt;
        alt.kind = node::ALT;
        alt.kids.push_back(alternative(depth));
        while (peek() == '|') {
            ++i_;
            alt.kids.push_back(alternative(depth));
        }
        if (alt.kids.size() == 1) {
            return std::move(alt.kids[0]);
        }
        return alt;
    }

    node alternative(int depth) {
        node seq;
        seq.kind = node::SEQ;
        while (i_ < p_.size() && peek() != '|' && peek() != ')') {
            seq.kids.push_back(term(depth));
        }
        if (seq.kids.empty()) {
            return node{};
        }
        if (seq.kids.size() == 1) {
            return std::move(seq.kids[0]);
        }
        return seq;
    }

    static bool starts_quantifier(uint32_t c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

    node term(int depth) {
        node n;
        bool assertion = true;
        if (peek() == '^') {
            ++i_;
            n.kind = node::BOL;
        } else if (peek() == '$') {
            ++i_;
            n.kind = node::EOL;
        } else if (peek() == '\\' && (peek(1) == 'b' || peek(1) == 'B')) {
            n.kind = peek(1) == 'b' ? node::WORD_B : node::NOT_WORD_B;
            i_ += 2;
        } else if (peek() == '(' && peek(1) == '?' && (peek(2) == '=' || peek(2) == '!')) {
            n.kind     = node::LOOK;
            n.negative = peek(2) == '!';
            i_ += 3;
            n.kids.push_back(disjunction(depth + 1));
            expect_close();
        } else {
            assertion = false;
            n         = atom(depth);
        }
        if (starts_quantifier(peek())) {
            if (assertion) {
                fail("nothing to repeat");
            }
            n = quantified(std::move(n));
            if (starts_quantifier(peek())) {
                fail("nothing to repeat");
            }
        }
        return n;
    }

    void expect_close() {
        if (peek() != ')') {
            fail("missing ')'");
        }
        ++i_;
    }

    node atom(int depth) {
        const uint32_t c = peek();
        switch (c) {
            case '.':
                ++i_;
                return node::of_set(dot_set());
            case '[':
                return char_class();
            case '(': {
                if (peek(1) == '?') {
                    if (peek(2) != ':') {
                        fail("unsupported group syntax '(?'");
                    }
                    i_ += 3;
                } else {
                    ++i_;
                }
                node n = disjunction(depth + 1);
                expect_close();
                return n;
            }
            case '*':
            case '+':
            case '?':
            case '{':
                fail("nothing to repeat");
            case '\\': {
                ++i_;
                charset s;
                if (class_escape(s)) {
                    return node::of_set(std::move(s));
                }
                const uint32_t v = char_escape(false);
                return node::of_set({ { v, v } });
            }
            default:
                ++i_;
                return node::of_set({ { c, c } });
        }
    }

    // After a backslash: \d \D \s \S \w \W into s (true), or nothing read (false).
    bool class_escape(charset & s) {
        switch (peek()) {
            case 'd': s = digit_set(); break;
            case 'D': s = complement(digit_set()); break;
            case 's': s = space_set(); break;
            case 'S': s = complement(space_set()); break;
            case 'w': s = word_set(); break;
            case 'W': s = complement(word_set()); break;
            default: return false;
        }
        ++i_;
        return true;
    }

    // After a backslash: the character an escape stands for.
    uint32_t char_escape(bool in_class) {
        if (i_ >= p_.size()) {
            fail("'\\' at the end of the expression");
        }
        const uint32_t c = p_[i_];
        switch (c) {
            case 'r': ++i_; return '\r';
            case 'n': ++i_; return '\n';
            case 't': ++i_; return '\t';
            case 'v': ++i_; return '\v';
            case 'f': ++i_; return '\f';
            case '0':
                if (is_digit(peek(1))) {
                    fail("octal escapes are not supported");
                }
                ++i_;
                return 0;
            case 'x':
            case 'u': {
                const int digits = c == 'x' ? 2 : 4;
                uint32_t  v      = 0;
                for (int k = 1; k <= digits; ++k) {
                    const int h = hex_value(peek(k));
                    if (h < 0) {
                        fail(std::string("'\\") + (char) c + "' needs " + std::to_string(digits) + " hex digits");
                    }
                    v = v * 16 + h;
                }
                i_ += 1 + digits;
                return v;
            }
            case 'b':
                if (in_class) {
                    ++i_;
                    return '\b';
                }
                break;
            default:
                break;
        }
        if (c >= '1' && c <= '9') {
            fail("back-references are not supported");
        }
        if (is_alnum(c)) {
            fail(std::string("unsupported escape '\\") + (char) c + "'");
        }
        ++i_;  // an escaped punctuation mark (or any other non-alphanumeric) stands for itself
        return c;
    }

    node char_class() {
        ++i_;  // '['
        bool negated = false;
        if (peek() == '^') {
            negated = true;
            ++i_;
        }
        charset members;
        for (;;) {
            if (i_ >= p_.size()) {
                fail("missing ']'");
            }
            if (peek() == ']') {
                ++i_;
                break;
            }
            charset  lo_set;
            uint32_t lo = 0;
            const bool lo_is_set = class_atom(lo, lo_set);
            if (peek() == '-' && peek(1) != ']' && peek(1) != NONE) {
                ++i_;
                charset  hi_set;
                uint32_t hi = 0;
                const bool hi_is_set = class_atom(hi, hi_set);
                if (lo_is_set || hi_is_set) {
                    fail("a class escape cannot bound a range");
                }
                if (lo > hi) {
                    fail("range out of order in character class");
                }
                members.push_back({ lo, hi });
            } else if (lo_is_set) {
                members.insert(members.end(), lo_set.begin(), lo_set.end());
            } else {
                members.push_back({ lo, lo });
            }
        }
        members = normalized(std::move(members));
        return node::of_set(negated ? complement(members) : members);
    }

    // One member of a class: a character into c (false) or a class escape into s (true).
    bool class_atom(uint32_t & c, charset & s) {
        if (peek() != '\\') {
            c = p_[i_++];
            return false;
        }
        ++i_;
        if (class_escape(s)) {
            return true;
        }
        if (peek() == 'B') {
            fail("'\\B' inside a character class");
        }
        if (peek() == '-') {
            ++i_;
            c = '-';
            return false;
        }
        c = char_escape(true);
        return false;
    }

    uint32_t count() {
        if (!is_digit(peek())) {
            fail("'{' must start a repeat count such as {2}, {2,} or {2,5}");
        }
        uint64_t v = 0;
        while (is_digit(peek())) {
            v = v * 10 + (peek() - '0');
            if (v > MAX_COUNT) {
                fail("repeat count above " + std::to_string(MAX_COUNT));
            }
            ++i_;
        }
        return (uint32_t) v;
    }

    node quantified(node atom) {
        node r;
        r.kind = node::REPEAT;
        switch (peek()) {
            case '*': r.min = 0; r.max = UNBOUNDED; ++i_; break;
            case '+': r.min = 1; r.max = UNBOUNDED; ++i_; break;
            case '?': r.min = 0; r.max = 1;         ++i_; break;
            default: {  // '{'
                ++i_;
                r.min = r.max = count();
                if (peek() == ',') {
                    ++i_;
                    r.max = peek() == '}' ? UNBOUNDED : count();
                }
                if (peek() != '}') {
                    fail("missing '}' after a repeat count");
                }
                ++i_;
                if (r.max < r.min) {
                    fail("repeat counts out of order");
                }
            }
        }
        if (peek() == '?') {
            r.greedy = false;
            ++i_;
        }
        r.kids.push_back(std::move(atom));
        return r;
    }
};

// ---- program ------------------------------------------------------------------

enum op_t : uint8_t {
    OP_CHAR,        // a: the character
    OP_SET,         // a: set
    OP_TEST,        // a: set, flag: negated; one-character look-ahead, consumes nothing
    OP_BOL,
    OP_EOL,
    OP_WORD_B,
    OP_NOT_WORD_B,
    OP_SPLIT,       // go on at a, keep b as a choice point; c, d: sets that a, b must start with (or NONE)
    OP_JMP,         // a: target
    OP_MARK,        // a: register; records where a loop iteration starts
    OP_CHECK,       // a: register; fails an iteration that consumed nothing
    OP_LOOP,        // a: set, b: min, c: max, flag: greedy, d: set the continuation must start with (or NONE)
    OP_LOOK,        // a: continuation, flag: negative; the body follows, closed by OP_LOOK_END
    OP_LOOK_END,
    OP_MATCH,
};

struct inst {
    op_t     op;
    bool     flag;
    uint32_t a, b, c, d;
};

struct program {
    std::vector<inst>          code;
    std::vector<set_matcher>   sets;
    uint32_t                   n_regs = 0;
    std::optional<set_matcher> first;                 // when no match is empty: the characters a match starts with
    bool                       leading_loop = false;  // the program starts with an unbounded one-class loop
};

class compiler {
  public:
    explicit compiler(program & p) : p_(p) {}

    void compile(const node & root) {
        gen(root);
        emit({ OP_MATCH, false, 0, 0, 0, 0 });
        // A greedy loop gives characters back one at a time; when its
        // continuation must start with a character of some set, positions
        // where that character is absent are skipped at once.
        for (size_t pc = 0; pc + 1 < p_.code.size(); ++pc) {
            if (p_.code[pc].op != OP_LOOP || !p_.code[pc].flag) {
                continue;
            }
            const inst next = p_.code[pc + 1];
            uint32_t   d    = NONE;
            if (next.op == OP_SET || (next.op == OP_LOOP && next.b > 0) || (next.op == OP_TEST && !next.flag)) {
                d = next.a;
            } else if (next.op == OP_CHAR) {
                d = add_set({ { next.a, next.a } });
            }
            p_.code[pc].d = d;
        }
        auto f = first_chars(root);
        if (!f.second) {
            p_.first.emplace(f.first);
        }
        p_.leading_loop = p_.code[0].op == OP_LOOP && p_.code[0].c == UNBOUNDED;
    }

  private:
    program & p_;

    uint32_t emit(const inst & in) {
        if (p_.code.size() >= MAX_PROGRAM) {
            throw orvik_regex_error("expression too large: more than " + std::to_string(MAX_PROGRAM) +
                                    " instructions once its repeat counts are expanded");
        }
        p_.code.push_back(in);
        return (uint32_t) p_.code.size() - 1;
    }

    uint32_t pc() const { return (uint32_t) p_.code.size(); }

    uint32_t add_set(const charset & s) {
        p_.sets.emplace_back(s);
        return (uint32_t) p_.sets.size() - 1;
    }

    // The set a branch must start with, so that a split skips a branch that
    // cannot match here without keeping a choice point; NONE when it can be empty.
    uint32_t guard(const node & branch) {
        auto f = first_chars(branch);
        return f.second ? NONE : add_set(f.first);
    }

    void gen_set(const charset & s) {
        if (s.size() == 1 && s[0].first == s[0].second) {
            emit({ OP_CHAR, false, s[0].first, 0, 0, 0 });
        } else {
            emit({ OP_SET, false, add_set(s), 0, 0, 0 });
        }
    }

    void gen(const node & n) {
        if (n.kind == node::SEQ || n.kind == node::ALT) {
            if (auto s = single_set(n)) {
                gen_set(*s);
                return;
            }
        }
        switch (n.kind) {
            case node::EMPTY:
                break;
            case node::SET:
                gen_set(n.set);
                break;
            case node::SEQ:
                for (const node & k : n.kids) {
                    gen(k);
                }
                break;
            case node::ALT: {
                // rest[i]: the guard of the alternatives after the i-th
                std::vector<uint32_t> rest(n.kids.size(), NONE);
                charset               rest_first;
                bool                  rest_empty = false;
                for (size_t i = n.kids.size() - 1; i > 0; --i) {
                    auto f     = first_chars(n.kids[i]);
                    rest_first = unite(std::move(rest_first), f.first);
                    rest_empty = rest_empty || f.second;
                    rest[i - 1] = rest_empty ? NONE : add_set(rest_first);
                }
                std::vector<uint32_t> jumps;
                for (size_t i = 0; i + 1 < n.kids.size(); ++i) {
                    const uint32_t split = emit({ OP_SPLIT, false, 0, 0, guard(n.kids[i]), rest[i] });
                    p_.code[split].a     = split + 1;
                    gen(n.kids[i]);
                    jumps.push_back(emit({ OP_JMP, false, 0, 0, 0, 0 }));
                    p_.code[split].b = pc();
                }
                gen(n.kids.back());
                for (uint32_t j : jumps) {
                    p_.code[j].a = pc();
                }
                break;
            }
            case node::REPEAT:
                gen_repeat(n);
                break;
            case node::LOOK: {
                if (auto s = single_set(n.kids[0])) {
                    emit({ OP_TEST, n.negative, add_set(*s), 0, 0, 0 });
                    break;
                }
                const uint32_t look = emit({ OP_LOOK, n.negative, 0, 0, 0, 0 });
                gen(n.kids[0]);
                emit({ OP_LOOK_END, false, 0, 0, 0, 0 });
                p_.code[look].a = pc();
                break;
            }
            case node::BOL: emit({ OP_BOL, false, 0, 0, 0, 0 }); break;
            case node::EOL: emit({ OP_EOL, false, 0, 0, 0, 0 }); break;
            case node::WORD_B: emit({ OP_WORD_B, false, 0, 0, 0, 0 }); break;
            case node::NOT_WORD_B: emit({ OP_NOT_WORD_B, false, 0, 0, 0, 0 }); break;
        }
    }

    // A quantifier over one class is one loop instruction. Any other body is
    // expanded: the required copies in a row, then either a loop or the
    // optional copies nested one inside the other; an optional iteration that
    // can match empty is guarded so that an empty one fails.
    void gen_repeat(const node & n) {
        const node & body = n.kids[0];
        if (auto s = single_set(body)) {
            if (n.max > 0) {
                emit({ OP_LOOP, n.greedy, add_set(*s), n.min, n.max, NONE });
            }
            return;
        }
        for (uint32_t k = 0; k < n.min; ++k) {
            gen(body);
        }
        if (n.max == n.min) {
            return;
        }
        const uint32_t reg = nullable(body) ? p_.n_regs++ : NONE;
        auto           iteration = [&]() {
            if (reg != NONE) {
                emit({ OP_MARK, false, reg, 0, 0, 0 });
            }
            gen(body);
            if (reg != NONE) {
                emit({ OP_CHECK, false, reg, 0, 0, 0 });
            }
        };
        std::vector<uint32_t> splits;
        if (n.max == UNBOUNDED) {
            splits.push_back(emit({ OP_SPLIT, false, 0, 0, NONE, NONE }));
            iteration();
            emit({ OP_JMP, false, splits[0], 0, 0, 0 });
        } else {
            for (uint32_t k = n.min; k < n.max; ++k) {
                splits.push_back(emit({ OP_SPLIT, false, 0, 0, NONE, NONE }));
                iteration();
            }
        }
        const uint32_t exit       = pc();
        const uint32_t body_guard = guard(body);
        for (uint32_t s : splits) {
            inst & split = p_.code[s];
            split.a      = n.greedy ? s + 1 : exit;
            split.b      = n.greedy ? exit : s + 1;
            split.c      = n.greedy ? body_guard : NONE;
            split.d      = n.greedy ? NONE : body_guard;
        }
    }
};

// ---- machine ------------------------------------------------------------------

enum choice_kind : uint32_t {
    CH_BRANCH,    // resume at pc, pos
    CH_RESTORE,   // register pc had the value pos
    CH_GREEDY,    // loop at pc may give back characters from pos down to aux
    CH_LAZY,      // loop at pc may take one more character at pos, having taken aux
    CH_LOOK_POS,  // look-ahead frame: continuation pc, start pos, enclosing frame aux
    CH_LOOK_NEG,
};

struct choice {
    uint32_t kind;
    uint32_t pc;
    uint32_t pos;
    uint32_t aux;
};

class machine {
  public:
    machine(const program & p, const uint32_t * text, uint32_t n) :
        p_(p), t_(text), n_(n), regs_(p.n_regs, 0),
        steps_left_(STEP_BUDGET_BASE + STEP_BUDGET_PER_CHAR * (uint64_t) n) {
        stack_.resize(64);
    }

    // The first match starting at or after s: its bounds, or false.
    bool search(uint32_t s, uint32_t & ms, uint32_t & me) {
        for (;;) {
            if (p_.first) {
                const uint32_t s0 = s;
                while (s < n_ && !p_.first->has(t_[s])) {
                    ++s;
                }
                spend(s - s0);
                if (s >= n_) {
                    return false;
                }
            }
            const uint32_t e = attempt(s, false);
            if (e != NONE) {
                ms = s;
                me = e;
                return true;
            }
            if (s >= n_) {
                return false;
            }
            if (p_.leading_loop) {
                // Every start inside the run the leading loop covered sees the
                // same continuation positions, or fewer: all of them failed.
                const set_matcher & loop = p_.sets[p_.code[0].a];
                uint32_t            q    = s;
                while (q < n_ && loop.has(t_[q])) {
                    ++q;
                }
                spend(q - s);
                if (q >= n_) {
                    return false;
                }
                s = q + 1;
            } else {
                ++s;
            }
        }
    }

    // The end of the match starting exactly at start, or NONE; with not_null
    // an empty match does not count.
    uint32_t attempt(uint32_t start, bool not_null) {
        top_ = 0;
        uint32_t     frame = NONE;
        uint32_t     pc    = 0;
        uint32_t     pos   = start;
        const inst * code  = p_.code.data();
        for (;;) {
            spend(1);
            const inst & in = code[pc];
            switch (in.op) {
                case OP_CHAR:
                    if (pos < n_ && t_[pos] == in.a) {
                        ++pos;
                        ++pc;
                        continue;
                    }
                    break;
                case OP_SET:
                    if (pos < n_ && p_.sets[in.a].has(t_[pos])) {
                        ++pos;
                        ++pc;
                        continue;
                    }
                    break;
                case OP_TEST:
                    if ((pos < n_ && p_.sets[in.a].has(t_[pos])) != in.flag) {
                        ++pc;
                        continue;
                    }
                    break;
                case OP_BOL:
                    if (pos == 0) {
                        ++pc;
                        continue;
                    }
                    break;
                case OP_EOL:
                    if (pos == n_) {
                        ++pc;
                        continue;
                    }
                    break;
                case OP_WORD_B:
                case OP_NOT_WORD_B: {
                    const bool left     = pos > 0 && is_word(t_[pos - 1]);
                    const bool right    = pos < n_ && is_word(t_[pos]);
                    const bool boundary = left != right;
                    if (boundary == (in.op == OP_WORD_B)) {
                        ++pc;
                        continue;
                    }
                    break;
                }
                case OP_SPLIT: {
                    const bool may_a = in.c == NONE || (pos < n_ && p_.sets[in.c].has(t_[pos]));
                    const bool may_b = in.d == NONE || (pos < n_ && p_.sets[in.d].has(t_[pos]));
                    if (may_a) {
                        if (may_b) {
                            push(CH_BRANCH, in.b, pos, 0);
                        }
                        pc = in.a;
                        continue;
                    }
                    if (may_b) {
                        pc = in.b;
                        continue;
                    }
                    break;
                }
                case OP_JMP:
                    pc = in.a;
                    continue;
                case OP_MARK:
                    push(CH_RESTORE, in.a, regs_[in.a], 0);
                    regs_[in.a] = pos;
                    ++pc;
                    continue;
                case OP_CHECK:
                    if (pos != regs_[in.a]) {
                        ++pc;
                        continue;
                    }
                    break;
                case OP_LOOP: {
                    const set_matcher & s = p_.sets[in.a];
                    if (n_ - pos < in.b) {
                        break;
                    }
                    const uint32_t lim = in.flag ? (in.c == UNBOUNDED || n_ - pos <= in.c ? n_ : pos + in.c) : pos + in.b;
                    uint32_t       p   = pos;
                    while (p < lim && s.has(t_[p])) {
                        ++p;
                    }
                    spend(p - pos);
                    if (p - pos < in.b) {
                        break;
                    }
                    if (in.flag && p - pos > in.b) {
                        push(CH_GREEDY, pc, p, pos + in.b);
                    } else if (!in.flag && in.b < in.c) {
                        push(CH_LAZY, pc, p, in.b);
                    }
                    pos = p;
                    ++pc;
                    continue;
                }
                case OP_LOOK:
                    push(in.flag ? CH_LOOK_NEG : CH_LOOK_POS, in.a, pos, frame);
                    frame = top_ - 1;
                    ++pc;
                    continue;
                case OP_LOOK_END: {
                    // The body matched: drop its choice points (look-ahead is atomic).
                    const choice f = stack_[frame];
                    top_           = frame;
                    frame          = f.aux;
                    if (f.kind == CH_LOOK_POS) {
                        pos = f.pos;
                        pc  = f.pc;
                        continue;
                    }
                    break;
                }
                case OP_MATCH:
                    if (!not_null || pos != start) {
                        return pos;
                    }
                    break;
            }
            if (!backtrack(pc, pos, frame)) {
                return NONE;
            }
        }
    }

  private:
    const program &       p_;
    const uint32_t *      t_;
    uint32_t              n_;
    std::vector<choice>   stack_;  // choice points [0, top_); grows by doubling, never shrinks
    uint32_t              top_ = 0;
    std::vector<uint32_t> regs_;
    uint64_t              steps_left_;

    void spend(uint64_t k) {
        if (k >= steps_left_) {
            throw orvik_regex_error("expression too costly on this text: more than " +
                                    std::to_string(STEP_BUDGET_BASE) + " + " + std::to_string(STEP_BUDGET_PER_CHAR) +
                                    " matching steps per character");
        }
        steps_left_ -= k;
    }

    void push(uint32_t kind, uint32_t pc, uint32_t pos, uint32_t aux) {
        if (top_ == stack_.size()) {
            if (top_ >= MAX_CHOICES) {
                throw orvik_regex_error("expression too costly on this text: more than " +
                                        std::to_string(MAX_CHOICES) + " open choices in one match");
            }
            stack_.resize(std::min<size_t>(2 * stack_.size(), MAX_CHOICES));
        }
        choice & c = stack_[top_++];
        c.kind     = kind;
        c.pc       = pc;
        c.pos      = pos;
        c.aux      = aux;
    }

    // Resumes at the latest choice point: false when none is left.
    bool backtrack(uint32_t & pc, uint32_t & pos, uint32_t & frame) {
        while (top_ > 0) {
            spend(1);
            choice & c = stack_[top_ - 1];
            switch (c.kind) {
                case CH_BRANCH:
                    pc  = c.pc;
                    pos = c.pos;
                    --top_;
                    return true;
                case CH_RESTORE:
                    regs_[c.pc] = c.pos;
                    --top_;
                    break;
                case CH_GREEDY: {
                    const inst & loop = p_.code[c.pc];
                    uint32_t     p    = c.pos - 1;
                    if (loop.d != NONE) {
                        const set_matcher & next = p_.sets[loop.d];
                        const uint32_t      p0   = p;
                        while (p > c.aux && !next.has(t_[p])) {
                            --p;
                        }
                        spend(p0 - p);
                        if (!next.has(t_[p])) {
                            --top_;
                            break;
                        }
                    }
                    pc  = c.pc + 1;
                    pos = p;
                    if (p > c.aux) {
                        c.pos = p;
                    } else {
                        --top_;
                    }
                    return true;
                }
                case CH_LAZY: {
                    const inst & loop = p_.code[c.pc];
                    if (c.aux < loop.c && c.pos < n_ && p_.sets[loop.a].has(t_[c.pos])) {
                        ++c.pos;
                        ++c.aux;
                        pc  = c.pc + 1;
                        pos = c.pos;
                        if (c.aux == loop.c) {
                            --top_;
                        }
                        return true;
                    }
                    --top_;
                    break;
                }
                case CH_LOOK_POS:
                    frame = c.aux;
                    --top_;
                    break;
                case CH_LOOK_NEG:
                    // The body failed: the negative look-ahead holds.
                    frame = c.aux;
                    pc    = c.pc;
                    pos   = c.pos;
                    --top_;
                    return true;
            }
        }
        return false;
    }
};

}  // namespace orvik_regex_detail

using namespace orvik_regex_detail;

struct orvik_regex::program : orvik_regex_detail::program {};

orvik_regex::orvik_regex(const std::vector<uint32_t> & pattern) : prog_(std::make_unique<program>()) {
    const node root = parser(pattern).parse();
    compiler(*prog_).compile(root);
}

orvik_regex::~orvik_regex()                                = default;
orvik_regex::orvik_regex(orvik_regex &&) noexcept          = default;
orvik_regex & orvik_regex::operator=(orvik_regex &&) noexcept = default;

std::vector<std::pair<size_t, size_t>> orvik_regex::find_all(const uint32_t * text, size_t begin, size_t end) const {
    if (end < begin) {
        throw orvik_regex_error("find_all: the range ends before it begins");
    }
    if (end - begin >= NONE) {
        throw orvik_regex_error("find_all: text too long for the expression engine");
    }
    const uint32_t n = (uint32_t) (end - begin);
    machine        m(*prog_, text + begin, n);

    // The successive matches as a standard match iterator finds them: after
    // an empty match, first a non-empty match at the same place, else the
    // search moves on by one character.
    std::vector<std::pair<size_t, size_t>> out;
    uint32_t                               ms = 0, me = 0;
    bool                                   found = m.search(0, ms, me);
    while (found) {
        out.emplace_back(begin + ms, me - ms);
        uint32_t next = me;
        if (me == ms) {
            if (me == n) {
                break;
            }
            const uint32_t e = m.attempt(me, true);
            if (e != NONE) {
                ms = me;
                me = e;
                continue;
            }
            next = me + 1;
        }
        found = m.search(next, ms, me);
    }
    return out;
}
