// Byte-pair tokenizing: the pre-tokenizer expression list of every kind,
// the rank-ordered merge loop over the words of a piece, and the markers.
#include "orvik-vocab-bpe.h"

#include "orvik-impl.h"
#include "orvik-unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Expressions with characters beyond ASCII are built from their code points,
// so that no byte of their UTF-8 form is typed by hand.
std::string u8(uint32_t cpt) {
    return unicode_cpt_to_utf8(cpt);
}

// A class range "lo-hi" of two code points.
std::string u8_range(uint32_t lo, uint32_t hi) {
    return u8(lo) + "-" + u8(hi);
}

// The alternatives are tried in order, and the contractions match lower case only. The last one
// backs off one character when text follows a whitespace run, leaving a space to join the next
// word: "a", two spaces and "b" split into "a", " " and " b".
const std::string & expr_gpt2() {
    static const std::string e = R"re('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S))re";
    return e;
}

// Contractions match in either case, a word may take one leading character that is no letter,
// digit or line break, and punctuation keeps the line breaks after it. Digit runs are cut from the
// left in groups of up to three: "12345" gives "123" and "45".
const std::string & expr_three_digits() {
    static const std::string e =
        R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
    return e;
}

// Differs from the three-digit expression only in its number part, which takes one digit at a
// time: "123" gives three words. A change to the shared parts belongs in both.
const std::string & expr_one_digit() {
    static const std::string e =
        R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
    return e;
}

// Cuts at whitespace and at Latin, Chinese, Devanagari, Urdu and Arabic sentence punctuation.
const std::string & expr_punctuation_cut() {
    // The negated class opens in the raw string and closes in the last literal, so each added code
    // point becomes one more character to cut at. Parentheses and the bar are plain members inside
    // a class, so the text is cut at them too.
    static const std::string e = R"re( ?[^(\s|.,!?)re" + u8(0x2026) + u8(0x3002) + u8(0xFF0C) + u8(0x3001) +
                                 u8(0x0964) + u8(0x06D4) + u8(0x060C) + ")]+";
    return e;
}

// A line break of either kind: the bytes CR and LF themselves in a class.
const std::string & expr_crlf_class() {
    // There is no repetition, so CR followed by LF is two matches, not one.
    static const std::string e = "[\r\n]";
    return e;
}

// CJK ideographs, the blocks between U+0800 and them, and Hangul syllables.
const std::string & expr_cjk_hangul() {
    static const std::string e = "[" + u8_range(0x4E00, 0x9FA5) + u8_range(0x0800, 0x4E00) + u8_range(0xAC00, 0xD7FF) + "]+";
    return e;
}

// Words of cased letters of the Latin, Greek, Cyrillic, Armenian, Georgian,
// Cherokee, Glagolitic, Coptic and other scripts, with an optional leading whitespace.
const std::string & expr_deepseek_llm_letters() {
    static const std::string e = [] {
        // single code points have lo == hi
        static const std::pair<uint32_t, uint32_t> members[] = {
            { 0x00B5, 0x00B5 },   { 0x00C0, 0x00D6 },   { 0x00D8, 0x00F6 },   { 0x00F8, 0x01BA },   { 0x01BC, 0x01BF },
            { 0x01C4, 0x0293 },   { 0x0295, 0x02AF },   { 0x0370, 0x0373 },   { 0x0376, 0x0376 },   { 0x0377, 0x0377 },
            { 0x037B, 0x037D },   { 0x037F, 0x037F },   { 0x0386, 0x0386 },   { 0x0388, 0x038A },   { 0x038C, 0x038C },
            { 0x038E, 0x03A1 },   { 0x03A3, 0x03F5 },   { 0x03F7, 0x0481 },   { 0x048A, 0x052F },   { 0x0531, 0x0556 },
            { 0x10A0, 0x10C5 },   { 0x13A0, 0x13F5 },   { 0x13F8, 0x13FD },   { 0x1C90, 0x1CBA },   { 0x1CBD, 0x1CBF },
            { 0x1D00, 0x1D2B },   { 0x1D6B, 0x1D77 },   { 0x1D79, 0x1D9A },   { 0x1E00, 0x1F15 },   { 0x1F18, 0x1F1D },
            { 0x1F20, 0x1F45 },   { 0x1F48, 0x1F4D },   { 0x1F50, 0x1F57 },   { 0x1F59, 0x1F59 },   { 0x1F5B, 0x1F5B },
            { 0x1F5D, 0x1F5D },   { 0x1F5F, 0x1F7D },   { 0x1F80, 0x1FB4 },   { 0x1FB6, 0x1FBC },   { 0x1FBE, 0x1FBE },
            { 0x1FC2, 0x1FC4 },   { 0x1FC6, 0x1FCC },   { 0x1FD0, 0x1FD3 },   { 0x1FD6, 0x1FDB },   { 0x1FE0, 0x1FEC },
            { 0x1FF2, 0x1FF4 },   { 0x1FF6, 0x1FFC },   { 0x2102, 0x2102 },   { 0x2107, 0x2107 },   { 0x210A, 0x2113 },
            { 0x2115, 0x2115 },   { 0x2119, 0x211D },   { 0x2124, 0x2124 },   { 0x2126, 0x2126 },   { 0x2128, 0x2128 },
            { 0x212A, 0x212D },   { 0x212F, 0x2134 },   { 0x2139, 0x2139 },   { 0x213C, 0x213F },   { 0x2145, 0x2149 },
            { 0x214E, 0x214E },   { 0x2183, 0x2183 },   { 0x2184, 0x2184 },   { 0x2C00, 0x2C7B },   { 0x2C7E, 0x2CE4 },
            { 0x2CEB, 0x2CEE },   { 0x2CF2, 0x2CF2 },   { 0x2CF3, 0x2CF3 },   { 0xA640, 0xA66D },   { 0xA680, 0xA69B },
            { 0xA722, 0xA76F },   { 0xA771, 0xA787 },   { 0xA78B, 0xA78E },   { 0xAB70, 0xABBF },   { 0xFB00, 0xFB06 },
            { 0xFB13, 0xFB17 },   { 0xFF21, 0xFF3A },   { 0xFF41, 0xFF5A },   { 0x10400, 0x1044F }, { 0x104B0, 0x104D3 },
            { 0x104D8, 0x104FB }, { 0x10C80, 0x10CB2 }, { 0x10CC0, 0x10CF2 }, { 0x118A0, 0x118DF }, { 0x1E900, 0x1E943 },
        };
        // The class is left open here, extended by the loop and closed in the return statement.
        std::string s = R"re(\s?[A-Za-z)re";
        for (const auto & [lo, hi] : members) {
            // A single code point is written once: { 0x00B5, 0x00B5 } adds one character, while {
            // 0x00C0, 0x00D6 } adds both ends with a hyphen between them.
            s += lo == hi ? u8(lo) : u8_range(lo, hi);
        }
        return s + "]+";
    }();
    return e;
}

// ASCII and full-width punctuation and symbols, curly quotes and CJK
// punctuation, with an optional leading whitespace.
const std::string & expr_deepseek_llm_punctuation() {
    static const std::string e = R"re(\s?[!-/:-~)re" + u8_range(0xFF01, 0xFF0F) + u8_range(0xFF1A, 0xFF5E) +
                                 u8_range(0x2018, 0x201F) + u8_range(0x3000, 0x3002) + "]+";
    return e;
}

} // namespace

// The order within each list matters, because a later expression sees only the pieces already cut
// and cannot rejoin them. A kind added to the enum without a case here silently gets the default
// list.
std::vector<std::string> orvik_bpe_regex_exprs(enum orvik_vocab_pre_type type_pre) {
    switch (type_pre) {
        case ORVIK_VOCAB_PRE_TYPE_ORVIK3:
        case ORVIK_VOCAB_PRE_TYPE_DBRX:
        case ORVIK_VOCAB_PRE_TYPE_SMAUG:
        case ORVIK_VOCAB_PRE_TYPE_CHATGLM4:
            return { expr_three_digits() };
        case ORVIK_VOCAB_PRE_TYPE_DEEPSEEK_LLM:
            return {
                expr_crlf_class(),
                expr_deepseek_llm_letters(),
                expr_deepseek_llm_punctuation(),
                R"re(\s+$)re",
                expr_cjk_hangul(),
                R"re(\p{N}+)re",
            };
        case ORVIK_VOCAB_PRE_TYPE_DEEPSEEK_CODER:
            return {
                expr_crlf_class(),
                R"re(\s?\p{L}+)re",
                R"re(\s?\p{P}+)re",
                expr_cjk_hangul(),
                R"re(\p{N})re",
            };
        // The second expression keeps a digit run whole, and the third then cuts groups of three
        // ASCII digits out of it, so "12345" yields "123" and leaves "45".
        case ORVIK_VOCAB_PRE_TYPE_FALCON:
            return {
                R"re([\p{P}\$\+<=>\^~\|`]+)re",
                expr_gpt2(),
                R"re([0-9][0-9][0-9])re",
            };
        case ORVIK_VOCAB_PRE_TYPE_STARCODER:
        case ORVIK_VOCAB_PRE_TYPE_REFACT:
        case ORVIK_VOCAB_PRE_TYPE_COMMAND_R:
        case ORVIK_VOCAB_PRE_TYPE_SMOLLM:
        case ORVIK_VOCAB_PRE_TYPE_CODESHELL:
        case ORVIK_VOCAB_PRE_TYPE_EXAONE:
        case ORVIK_VOCAB_PRE_TYPE_MINERVA:
            // Digits are isolated first, so the number part of the second expression never sees
            // more than one: "a12" is cut into "a", "1" and "2".
            return { R"re(\p{N})re", expr_gpt2() };
        case ORVIK_VOCAB_PRE_TYPE_GPT2:
        case ORVIK_VOCAB_PRE_TYPE_MPT:
        case ORVIK_VOCAB_PRE_TYPE_OLMO:
        case ORVIK_VOCAB_PRE_TYPE_JAIS:
            return { expr_gpt2() };
        case ORVIK_VOCAB_PRE_TYPE_STABLELM2:
        case ORVIK_VOCAB_PRE_TYPE_QWEN2:
            return { expr_one_digit() };
        case ORVIK_VOCAB_PRE_TYPE_PORO:
        case ORVIK_VOCAB_PRE_TYPE_BLOOM:
        case ORVIK_VOCAB_PRE_TYPE_GPT3_FINNISH:
            return { expr_punctuation_cut() };
        case ORVIK_VOCAB_PRE_TYPE_CHAMELEON:
            return {
                R"re(<sentinel:[0-9]+>)re",
                R"re((IMGIMG)((A|B|C|D|E|F|G|H|I){1,4})Z)re",
                R"re(([\t\n]|    |  ))re",
                R"re(\p{N})re",
                R"re([\p{P}!-/:-@\[-`{-~])re",
                expr_gpt2(),
            };
        case ORVIK_VOCAB_PRE_TYPE_VIKING:
            return { expr_punctuation_cut(), R"re(\p{N})re" };
        // The lookahead for a letter followed by a negated ASCII range works as an intersection: a
        // letter that is not a-z, or not A-Z. The first alternative needs at least one letter of
        // the second sort, the other at least one of the first. "helloWorld" gives "hello" and
        // "World", while "HTMLParser" stays whole.
        case ORVIK_VOCAB_PRE_TYPE_TEKKEN:
            // letters split at case changes: an upper-case run joined to the lower-case run after it
            return {
                R"re([^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))*((?=[\p{L}])([^A-Z]))+|[^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))+((?=[\p{L}])([^A-Z]))*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
            };
        default:
            // DEFAULT, CHATGLM3 and any other value
            return {
                R"re([\p{P}\$\+<=>\^~\|]+)re",
                expr_gpt2(),
                R"re(\p{N}+)re",
                R"re([0-9][0-9][0-9])re",
            };
    }
}

// The pre-tokenizer kind is read once, here; changing it in the vocabulary later does not change
// the expressions of this tokenizer.
llm_tokenizer_bpe::llm_tokenizer_bpe(const orvik_vocab & vocab) {
    VEXO_ASSERT(vocab.type == ORVIK_VOCAB_TYPE_BPE);
    regex_exprs = orvik_bpe_regex_exprs(vocab.type_pre);
}

// ---- the markers ----------------------------------------------------------------

bool orvik_append_bos(const orvik_vocab & vocab, std::vector<orvik_token> & output) {
    // The flag and the id are separate settings, so the assertion keeps an unset id of -1 out of
    // the output. The marker goes at the current end, so this call belongs before any text is
    // tokenized.
    if (vocab.tokenizer_add_bos) {
        VEXO_ASSERT(vocab.special_bos_id != -1);
        output.push_back(vocab.special_bos_id);
        return true;
    }
    return false;
}

// Mirrors the BOS case, but belongs after the last piece of text, since it too appends at the
// current end.
bool orvik_append_eos(const orvik_vocab & vocab, std::vector<orvik_token> & output) {
    if (vocab.tokenizer_add_eos) {
        VEXO_ASSERT(vocab.special_eos_id != -1);
        output.push_back(vocab.special_eos_id);
        return true;
    }
    return false;
}

// Takes the first id to be the added marker and looks only at the one after it, so it must run
// after the text is appended. With BOS id 1, { 1, 1, 5 } warns and { 1, 5, 1 } does not. The ids
// are left unchanged.
void orvik_check_double_bos(const orvik_vocab & vocab, const std::vector<orvik_token> & output, const char * func) {
    if (vocab.tokenizer_add_bos && output.size() >= 2 && output[1] == vocab.special_bos_id) {
        ORVIK_LOG_WARN("%s: Added a BOS token to the prompt as specified by the model but the prompt "
                       "also starts with a BOS token. So now the final prompt starts with 2 BOS tokens. "
                       "Are you sure this is what you want?\n",
                       func);
    }
}

bool llm_tokenizer_bpe_session::append_bos(std::vector<orvik_token> & output) const {
    return orvik_append_bos(vocab, output);
}

bool llm_tokenizer_bpe_session::append_eos(std::vector<orvik_token> & output) const {
    return orvik_append_eos(vocab, output);
}

// Run this after both markers are appended: the last id is taken to be the added EOS, and the one
// before it the text's own. The size test keeps end() - 2 inside the vector. Passing __func__
// makes the BOS warning name this method rather than the helper.
void llm_tokenizer_bpe_session::check_double_bos_eos(const std::vector<orvik_token> & output) const {
    orvik_check_double_bos(vocab, output, __func__);
    if (vocab.tokenizer_add_eos && output.size() >= 2 && *(output.end() - 2) == vocab.special_eos_id) {
        ORVIK_LOG_WARN("%s: Added a EOS token to the prompt as specified by the model but the prompt "
                       "also ends with a EOS token. So now the final prompt ends with 2 EOS tokens. "
                       "Are you sure this is what you want?\n",
                       __func__);
    }
}

// ---- merging ------------------------------------------------------------------

void llm_tokenizer_bpe_session::tokenize(const std::string & text, std::vector<orvik_token> & output) {
    // Index in symbols_final of the last symbol kept, or -1 before the first. It lives outside the
    // word loop so that the links form one chain over all words.
    int final_prev_index = -1;

    // the symbols point into these words until the end of this call
    const std::vector<std::string> words = unicode_regex_split(text, bpe_tokenizer->regex_exprs);

    // The symbol vectors and the queue are members reused between calls, so one session cannot run
    // two calls at once. After a call they still hold pointers into words that are gone, so
    // nothing may read them before they are cleared again.
    symbols_final.clear();

    for (const std::string & word : words) {
        // Queue entries hold indices into the symbols of one word, so both are reset together.
        // This also means that no merge crosses a word boundary.
        work_queue.clear();
        symbols.clear();

        // With merges ignored, a word that is itself a token becomes a single symbol without
        // neighbours. The queue stays empty, so the merge loop is skipped and the word is emitted
        // whole.
        if (vocab.tokenizer_ignore_merges && vocab.token_to_id.find(word) != vocab.token_to_id.end()) {
            symbols.push_back({ -1, -1, word.c_str(), word.size() });
        } else {
            orvik_utf8_symbols(word, symbols);
            // Seeds the queue with every adjacent pair; a word of one symbol queues nothing. The
            // cast keeps the comparison signed, in the same type as the links, which use -1 for no
            // neighbour.
            for (int i = 1; i < (int) symbols.size(); ++i) {
                add_new_bigram(i - 1, i);
            }
        }

        while (!work_queue.empty()) {
            // Suppose a, b, c with rank 0 for (b, c) and rank 1 for (a, b). The first pop joins b
            // and c. The entry (a, b) pops next, but its symbols now measure 1 + 2 bytes against a
            // text of 2, so it is dropped; (a, bc) competes only if it has a rank of its own.
            const llm_bigram_bpe bigram = work_queue.pop_move();

            // Both are references into symbols and the left one is used again after the merge, so
            // nothing in this loop may add or remove elements.
            llm_symbol & left_symbol  = symbols[bigram.left];
            llm_symbol & right_symbol = symbols[bigram.right];

            // A length of 0 marks a symbol already absorbed by its left neighbour. Outdated
            // entries are not searched for in the heap; they are recognised and skipped when
            // popped.
            if (left_symbol.n == 0 || right_symbol.n == 0) {
                continue;
            }
            // an entry queued before one of its symbols changed no longer spells the pair
            if (left_symbol.n + right_symbol.n != bigram.text.size() ||
                std::memcmp(left_symbol.text, bigram.text.data(), left_symbol.n) != 0 ||
                std::memcmp(right_symbol.text, bigram.text.data() + left_symbol.n, right_symbol.n) != 0) {
                continue;
            }

            llm_symbol_merge(symbols, bigram.left, bigram.right);

            // The joined symbol stays at the left index, and its links are read after the merge,
            // so next is already the neighbour beyond the absorbed symbol. Both new pairs must be
            // queued here, or merges that build on this one would never be considered.
            add_new_bigram(left_symbol.prev, bigram.left);
            add_new_bigram(bigram.left, left_symbol.next);
        }

        // Merges keep the left index, so walking by index gives the survivors in text order. Their
        // old links refer to positions in this word and are replaced by positions in
        // symbols_final.
        for (llm_symbol & sym : symbols) {
            if (sym.n > 0) {
                sym.prev = final_prev_index;
                sym.next = -1;
                if (final_prev_index != -1) {
                    // The size before the append is the index the new symbol is about to get: with
                    // two symbols kept, symbols_final[1].next becomes 2.
                    symbols_final[final_prev_index].next = (int) symbols_final.size();
                }
                symbols_final.emplace_back(sym);
                final_prev_index = (int) symbols_final.size() - 1;
            }
        }
    }

    symbols = symbols_final;

    // An empty text leaves no symbols, and the walk below starts by reading index 0.
    if (symbols.empty()) {
        return;
    }
    for (int i = 0; i != -1; i = symbols[i].next) {
        const llm_symbol & symbol = symbols[i];
        if (symbol.n == 0) {
            continue;
        }

        // The length is passed because a symbol points into the middle of its word and has no
        // terminator of its own.
        const std::string str(symbol.text, symbol.n);
        const auto        token = vocab.token_to_id.find(str);
        if (token != vocab.token_to_id.end()) {
            output.push_back(token->second);
            continue;
        }
        // a piece no merge reached: its single bytes where they are tokens, nothing where not
        for (const char c : str) {
            const auto byte_token = vocab.token_to_id.find(std::string(1, c));
            if (byte_token != vocab.token_to_id.end()) {
                output.push_back(byte_token->second);
            }
        }
    }
}

// Both the initial pairs and those created by merges come through here. An index of -1 stands for
// the edge of the word, which lets the merge loop pass prev and next without testing them.
void llm_tokenizer_bpe_session::add_new_bigram(int left, int right) {
    if (left == -1 || right == -1) {
        return;
    }
    std::string left_token(symbols[left].text, symbols[left].n);
    std::string right_token(symbols[right].text, symbols[right].n);

    // A negative rank means the vocabulary has no rule for the pair. It is then not queued, so the
    // two symbols stay apart unless a merge changes one of them.
    const int rank_found = vocab.find_bpe_rank(left_token, right_token);
    if (rank_found < 0) {
        return;
    }

    llm_bigram_bpe bigram;
    bigram.left  = left;
    bigram.right = right;
    // The joined spelling is a copy taken now, not a view of the symbols: the merge loop compares
    // it with what they spell later to detect an outdated entry.
    bigram.text  = left_token + right_token;
    bigram.size  = bigram.text.size();
    bigram.rank  = rank_found;

    // The entry is moved to avoid copying its text, so bigram must not be read after this.
    work_queue.push(std::move(bigram));
}
