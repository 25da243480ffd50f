// The pre-tokenizer splitting of byte-pair vocabularies: a text is cut into
// words by a list of expressions, each splitting further the pieces the
// earlier ones left, and the words come back in byte-level printable form.
//
// The two most common expressions have hand-written splitters (one linear
// pass, no backtracking). Every other expression runs on the expression
// engine (orvik-regex.h), either over the code points themselves or, when
// it uses the category escapes \p{N}, \p{L} or \p{P} (which the engine does
// not know), over a collapsed copy of the text in which every code point is
// one character that stands for its category.
#include "orvik-regex.h"
#include "orvik-unicode.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Piece lengths in code points; the pieces cover the text in order without gaps.
using piece_list = std::vector<size_t>;

constexpr uint32_t OUT_OF_RANGE = 0xFFFFFFFF;

// ---- hand-written splitters ------------------------------------------------------

const std::string k_expr_gpt2 =
    R"re('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S))re";
// the contraction expression, with the case-insensitive group and with explicit letter classes
const std::string k_expr_orvik3_icase =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string k_expr_orvik3_classes =
    R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";

// Walks one piece [ini, end) of the code points: positions outside it read as
// OUT_OF_RANGE with empty flags, and each token is appended as the length
// from the end of the previous one.
class piece_walker {
public:
    piece_walker(const std::vector<uint32_t> & cpts, size_t ini, size_t end, piece_list & out) :
        cpts_(cpts), ini_(ini), end_(end), prev_(ini), out_(out) {}

    uint32_t cpt(size_t pos) const { return inside(pos) ? cpts_[pos] : OUT_OF_RANGE; }

    unicode_cpt_flags flags(size_t pos) const {
        return inside(pos) ? unicode_cpt_flags_from_cpt(cpts_[pos]) : unicode_cpt_flags();
    }

    // The token ending at e; nothing when it would be empty.
    void add_token(size_t e) {
        if (e > prev_) {
            out_.push_back(e - prev_);
        }
        prev_ = e;
    }

    // The first position from pos on whose flags fail the test.
    template <typename P> size_t skip(size_t pos, P test) const {
        while (test(flags(pos))) {
            pos++;
        }
        return pos;
    }

    // The end of the token that starts a run of n whitespace code points at
    // pos (\s+(?!\S), else one code point): a run before something else in
    // the piece leaves its last code point to the next token.
    size_t whitespace_token_end(size_t pos, size_t n) const {
        if (n > 1 && cpt(pos + n) != OUT_OF_RANGE) {
            return pos + n - 1;
        }
        return pos + (n > 0 ? n : 1);
    }

private:
    bool inside(size_t pos) const { return ini_ <= pos && pos < end_; }

    const std::vector<uint32_t> & cpts_;
    const size_t                  ini_;
    const size_t                  end_;
    size_t                        prev_;
    piece_list &                  out_;
};

bool is_letter(unicode_cpt_flags f) {
    return f.is_letter;
}

bool is_number(unicode_cpt_flags f) {
    return f.is_number;
}

bool is_whitespace(unicode_cpt_flags f) {
    return f.is_whitespace;
}

// Neither whitespace, letter nor number, and not a position outside the piece.
bool is_other(unicode_cpt_flags f) {
    return !(f.is_whitespace || f.is_letter || f.is_number) && f.as_uint() != 0;
}

// Length of the contraction ('s, 't, 'm, 'd, 're, 've, 'll) at pos, or 0;
// fold lowercases the letters before they are compared.
template <bool fold> size_t contraction_at(const piece_walker & w, size_t pos, size_t end) {
    if (w.cpt(pos) != '\'' || pos + 1 >= end) {
        return 0;
    }
    const auto     lower = [](uint32_t c) { return fold ? unicode_tolower(c) : c; };
    const uint32_t c1    = lower(w.cpt(pos + 1));
    if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') {
        return 2;
    }
    if (pos + 2 < end) {
        const uint32_t c2 = lower(w.cpt(pos + 2));
        if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) {
            return 3;
        }
    }
    return 0;
}

// Calls split(walker, ini, end) for every piece; the result is reserved to the number of input pieces.
template <typename F> piece_list split_pieces(const std::vector<uint32_t> & cpts, const piece_list & pieces, F split) {
    piece_list out;
    out.reserve(pieces.size());
    size_t start = 0;
    for (const size_t len : pieces) {
        piece_walker walker(cpts, start, start + len, out);
        split(walker, start, start + len);
        start += len;
    }
    return out;
}

// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)
piece_list unicode_regex_split_custom_gpt2(const std::vector<uint32_t> & cpts, const piece_list & pieces) {
    return split_pieces(cpts, pieces, [](piece_walker & w, size_t pos, size_t end) {
        while (pos < end) {
            const bool space = w.cpt(pos) == ' ';
            size_t     next;
            if (const size_t n = contraction_at<false>(w, pos, end)) {
                next = pos + n;
            } else {
                // letters, numbers or other characters, each with an optional space before
                const unicode_cpt_flags f2 = space ? w.flags(pos + 1) : w.flags(pos);
                if (is_letter(f2)) {
                    next = w.skip(pos + space, is_letter);
                } else if (is_number(f2)) {
                    next = w.skip(pos + space, is_number);
                } else if (is_other(f2)) {
                    next = w.skip(pos + space, is_other);
                } else {
                    next = w.whitespace_token_end(pos, w.skip(pos, is_whitespace) - pos);
                }
            }
            pos = next;
            w.add_token(pos);
        }
    });
}

// (?:'[sS]|...)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
piece_list unicode_regex_split_custom_orvik3(const std::vector<uint32_t> & cpts, const piece_list & pieces) {
    return split_pieces(cpts, pieces, [](piece_walker & w, size_t pos, size_t end) {
        const auto is_line_break = [&](size_t p) { return w.cpt(p) == '\r' || w.cpt(p) == '\n'; };
        while (pos < end) {
            const uint32_t          c = w.cpt(pos);
            const unicode_cpt_flags f = w.flags(pos);

            if (const size_t n = contraction_at<true>(w, pos, end)) {
                pos += n;
                w.add_token(pos);
                continue;
            }
            // letters, with one optional prefix that is no line break, letter or number
            if (!is_line_break(pos) && !f.is_number && (f.is_letter || w.flags(pos + 1).is_letter)) {
                pos = w.skip(pos + 1, is_letter);
                w.add_token(pos);
                continue;
            }
            // numbers in groups of at most three
            if (f.is_number) {
                const size_t run_end = w.skip(pos, is_number);
                while (run_end - pos > 3) {
                    pos += 3;
                    w.add_token(pos);
                }
                pos = run_end;
                w.add_token(pos);
                continue;
            }
            // other characters with an optional space before and line breaks after
            const bool space = c == ' ';
            if (is_other(space ? w.flags(pos + 1) : f)) {
                pos = w.skip(pos + space, is_other);
                while (is_line_break(pos)) {
                    pos++;
                }
                w.add_token(pos);
                continue;
            }
            // whitespace up to and including its last line break
            const size_t n               = w.skip(pos, is_whitespace) - pos;
            size_t       last_end_r_or_n = 0;
            for (size_t p = pos; p < pos + n; ++p) {
                if (is_line_break(p)) {
                    last_end_r_or_n = p + 1;
                }
            }
            pos = last_end_r_or_n > 0 ? last_end_r_or_n : w.whitespace_token_end(pos, n);
            w.add_token(pos);
        }
    });
}

// The hand-written splitter's pieces for one of the recognised expressions;
// an empty list for any other expression (or when there is nothing to split).
piece_list unicode_regex_split_custom(const std::vector<uint32_t> & cpts, const std::string & expr,
                                      const piece_list & pieces) {
    if (expr == k_expr_gpt2) {
        return unicode_regex_split_custom_gpt2(cpts, pieces);
    }
    if (expr == k_expr_orvik3_icase || expr == k_expr_orvik3_classes) {
        return unicode_regex_split_custom_orvik3(cpts, pieces);
    }
    return {};
}

// ---- the engine paths ------------------------------------------------------------

// A category escape of the collapsed path: its flag, the character that
// stands for the category's non-ASCII code points in the collapsed text, and
// the ASCII members of the category as the body of a bracket class.
struct unicode_category {
    const char * escape;
    uint16_t     flag;
    uint8_t      collapsed;
    const char * ascii_class;
};

const unicode_category k_ucats[] = {
    { "\\p{N}", unicode_cpt_flags::NUMBER, 0xD1, "0-9" },
    { "\\p{L}", unicode_cpt_flags::LETTER, 0xD2, "A-Za-z" },
    { "\\p{P}", unicode_cpt_flags::PUNCTUATION, 0xD3, "!-#%-*,-/:-;?-@\\[-\\]_\\{\\}" },
};

// The collapsed character of every non-ASCII code point that is no whitespace
// and belongs to none of the three categories.
constexpr uint8_t COLLAPSED_OTHER = 0xD0;
// What every non-ASCII whitespace code point becomes, so that the engine's \s matches it.
constexpr uint32_t WHITESPACE_STAND_IN = 0x0B;

bool uses_categories(const std::string & expr) {
    for (const unicode_category & cat : k_ucats) {
        if (expr.find(cat.escape) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// One character per code point: ASCII stays, whitespace becomes 0x0B, the
// three categories their collapsed characters, everything else 0xD0.
std::vector<uint32_t> collapse_text(const std::vector<uint32_t> & cpts) {
    std::vector<uint32_t> collapsed(cpts.size());
    for (size_t i = 0; i < cpts.size(); ++i) {
        const uint32_t cpt = cpts[i];
        if (cpt < 0x80) {
            collapsed[i] = cpt;
            continue;
        }
        const unicode_cpt_flags flags = unicode_cpt_flags_from_cpt(cpt);
        if (flags.is_whitespace) {
            collapsed[i] = WHITESPACE_STAND_IN;
            continue;
        }
        collapsed[i] = COLLAPSED_OTHER;
        for (const unicode_category & cat : k_ucats) {
            if (flags.category_flag() == cat.flag) {
                collapsed[i] = cat.collapsed;
            }
        }
    }
    return collapsed;
}

// The expression for the collapsed text: each category escape becomes a class
// of its collapsed character and its ASCII members (merged into the enclosing
// class when it stands inside one). The expression must be ASCII.
std::vector<uint32_t> collapse_expression(const std::string & expr) {
    for (const uint32_t cpt : unicode_cpts_from_utf8(expr)) {
        if (cpt >= 0x80) {
            throw std::runtime_error("Regex includes both unicode categories and non-ASCII characters - not supported");
        }
    }

    std::vector<uint32_t> collapsed;
    collapsed.reserve(expr.size() * 2);
    const auto append = [&](const char * s) {
        for (; *s; ++s) {
            collapsed.push_back((uint8_t) *s);
        }
    };

    bool inside = false;
    for (size_t i = 0; i < expr.size(); ++i) {
        if (expr[i] == '[' && (i == 0 || expr[i - 1] != '\\')) {
            collapsed.push_back('[');
            inside = true;
            continue;
        }
        if (inside && expr[i] == ']' && expr[i - 1] != '\\') {
            collapsed.push_back(']');
            inside = false;
            continue;
        }
        if (expr[i] == '\\' && i + 4 < expr.size() && expr[i + 1] == 'p' && expr[i + 2] == '{' && expr[i + 4] == '}') {
            const unicode_category * found = nullptr;
            for (const unicode_category & cat : k_ucats) {
                if (expr.compare(i, 5, cat.escape) == 0) {
                    found = &cat;
                }
            }
            if (found) {
                if (!inside) {
                    collapsed.push_back('[');
                }
                collapsed.push_back(found->collapsed);
                append(found->ascii_class);
                if (!inside) {
                    collapsed.push_back(']');
                }
                i += 4;
                continue;
            }
        }
        collapsed.push_back((uint8_t) expr[i]);
    }
    return collapsed;
}

// Strict UTF-8 to code points (no overlong forms, surrogates or values above
// 0x10FFFF), failing with a range error like the standard conversion.
std::vector<uint32_t> unicode_wstring_from_utf8(const std::string & utf8) {
    std::vector<uint32_t> cpts;
    try {
        cpts = unicode_cpts_from_utf8(utf8);
        std::string again;
        for (const uint32_t cpt : cpts) {
            if (cpt >= 0xD800 && cpt <= 0xDFFF) {
                throw std::invalid_argument("surrogate");
            }
            again += unicode_cpt_to_utf8(cpt);
        }
        if (again != utf8) {
            throw std::invalid_argument("overlong");
        }
    } catch (const std::invalid_argument &) {
        throw std::range_error("wstring_convert::from_bytes");
    }
    return cpts;
}

// The pieces the engine's successive matches make inside each input piece:
// every match is a piece (an empty match too), and so is every stretch
// between matches and after the last one. Pieces are never joined.
piece_list unicode_regex_split_engine(const std::vector<uint32_t> & text, const std::vector<uint32_t> & expr,
                                      const piece_list & pieces) {
    const orvik_regex regex(expr);

    piece_list out;
    out.reserve(pieces.size());
    size_t start = 0;
    for (const size_t len : pieces) {
        size_t last = 0; // relative to the piece
        for (const auto & [match_start, match_len] : regex.find_all(text.data(), start, start + len)) {
            const size_t pos = match_start - start;
            if (pos > last) {
                out.push_back(pos - last);
            }
            out.push_back(match_len);
            last = pos + match_len;
        }
        if (last < len) {
            out.push_back(len - last);
        }
        start += len;
    }
    return out;
}

// ---- the words -------------------------------------------------------------------

// The printable text of each byte value, looked up once per byte of every word.
const std::array<std::string, 256> & byte_texts() {
    static const std::array<std::string, 256> texts = [] {
        std::array<std::string, 256> t;
        for (int byte = 0; byte < 256; ++byte) {
            t[byte] = unicode_byte_to_utf8((uint8_t) byte);
        }
        return t;
    }();
    return texts;
}

// Each piece's code points as UTF-8, every byte replaced by its printable text.
std::vector<std::string> unicode_byte_encoding_process(const std::vector<uint32_t> & cpts, const piece_list & pieces) {
    const auto & texts = byte_texts();

    std::vector<std::string> words;
    words.reserve(pieces.size());
    size_t start = 0;
    for (const size_t len : pieces) {
        std::string word;
        for (size_t i = start; i < start + len; ++i) {
            for (const char byte : unicode_cpt_to_utf8(cpts[i])) {
                word += texts[(uint8_t) byte];
            }
        }
        words.push_back(std::move(word));
        start += len;
    }
    return words;
}

} // namespace

std::vector<std::string> unicode_regex_split(const std::string & text, const std::vector<std::string> & regex_exprs) {
    bool need_collapse = false;
    for (const std::string & expr : regex_exprs) {
        need_collapse = need_collapse || uses_categories(expr);
    }

    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);

    const std::vector<uint32_t> text_collapsed = need_collapse ? collapse_text(cpts) : std::vector<uint32_t>();
    std::vector<uint32_t>       text_wide; // built when an expression first needs it
    bool                        have_wide = false;

    piece_list pieces = { cpts.size() };
    for (const std::string & expr : regex_exprs) {
        piece_list custom = unicode_regex_split_custom(cpts, expr, pieces);
        if (!custom.empty()) {
            pieces = std::move(custom);
            continue;
        }

        const bool                  collapsed = uses_categories(expr);
        const std::vector<uint32_t> pattern = collapsed ? collapse_expression(expr) : unicode_wstring_from_utf8(expr);
        if (!collapsed && !have_wide) {
            text_wide = cpts;
            for (uint32_t & cpt : text_wide) {
                if (cpt > 0x7F && unicode_cpt_flags_from_cpt(cpt).is_whitespace) {
                    cpt = WHITESPACE_STAND_IN;
                }
            }
            have_wide = true;
        }

        try {
            pieces = unicode_regex_split_engine(collapsed ? text_collapsed : text_wide, pattern, pieces);
        } catch (const orvik_regex_error & e) {
            fprintf(stderr, "Failed to process regex: '%s'\n", expr.c_str());
            fprintf(stderr, "Regex error: %s\n", e.what());
            throw std::runtime_error("Failed to process regex");
        }
    }

    return unicode_byte_encoding_process(cpts, pieces);
}
