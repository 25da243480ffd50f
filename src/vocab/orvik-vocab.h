// The vocabulary record of a model: token texts, scores and attributes, the
// tokenizer kind and its tokenizer object, merge ranks, the special token ids
// and the end-of-generation set, the two caches built at load time, the trie
// two tokenizer kinds share, and the entry points the rest of the library
// calls: loading, tokenize, token to text and detokenize.
#pragma once

#include "orvik.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct orvik_model_loader;
struct orvik_model;

// Pre-tokenizer kind of byte-pair vocabularies; each has its list of
// splitting expressions.
enum orvik_vocab_pre_type : int32_t {
    ORVIK_VOCAB_PRE_TYPE_DEFAULT        = 0,
    ORVIK_VOCAB_PRE_TYPE_ORVIK3         = 1,
    ORVIK_VOCAB_PRE_TYPE_DEEPSEEK_LLM   = 2,
    ORVIK_VOCAB_PRE_TYPE_DEEPSEEK_CODER = 3,
    ORVIK_VOCAB_PRE_TYPE_FALCON         = 4,
    ORVIK_VOCAB_PRE_TYPE_MPT            = 5,
    ORVIK_VOCAB_PRE_TYPE_STARCODER      = 6,
    ORVIK_VOCAB_PRE_TYPE_GPT2           = 7,
    ORVIK_VOCAB_PRE_TYPE_REFACT         = 8,
    ORVIK_VOCAB_PRE_TYPE_COMMAND_R      = 9,
    ORVIK_VOCAB_PRE_TYPE_STABLELM2      = 10,
    ORVIK_VOCAB_PRE_TYPE_QWEN2          = 11,
    ORVIK_VOCAB_PRE_TYPE_OLMO           = 12,
    ORVIK_VOCAB_PRE_TYPE_DBRX           = 13,
    ORVIK_VOCAB_PRE_TYPE_SMAUG          = 14,
    ORVIK_VOCAB_PRE_TYPE_PORO           = 15,
    ORVIK_VOCAB_PRE_TYPE_CHATGLM3       = 16,
    ORVIK_VOCAB_PRE_TYPE_CHATGLM4       = 17,
    ORVIK_VOCAB_PRE_TYPE_VIKING         = 18,
    ORVIK_VOCAB_PRE_TYPE_JAIS           = 19,
    ORVIK_VOCAB_PRE_TYPE_TEKKEN         = 20,
    ORVIK_VOCAB_PRE_TYPE_SMOLLM         = 21,
    ORVIK_VOCAB_PRE_TYPE_CODESHELL      = 22,
    ORVIK_VOCAB_PRE_TYPE_BLOOM          = 23,
    ORVIK_VOCAB_PRE_TYPE_GPT3_FINNISH   = 24,
    ORVIK_VOCAB_PRE_TYPE_EXAONE         = 25,
    ORVIK_VOCAB_PRE_TYPE_CHAMELEON      = 26,
    ORVIK_VOCAB_PRE_TYPE_MINERVA        = 27,
};

// The masks the tokenizers and the text rendering test attributes with.
constexpr int32_t ORVIK_TOKEN_ATTR_MASK_SPECIAL              = ORVIK_TOKEN_ATTR_UNKNOWN | ORVIK_TOKEN_ATTR_CONTROL;
constexpr int32_t ORVIK_TOKEN_ATTR_MASK_SPECIAL_USER_DEFINED = ORVIK_TOKEN_ATTR_UNKNOWN | ORVIK_TOKEN_ATTR_CONTROL |
                                                               ORVIK_TOKEN_ATTR_USER_DEFINED;

// The tokenizer object of one vocabulary kind. It holds what the kind
// precomputes from the token table (expression lists, tries, normalisation
// tables); every tokenize call keeps its own state in a session object, so
// one vocabulary serves several threads at once.
struct llm_tokenizer {
    llm_tokenizer() = default;
    virtual ~llm_tokenizer() = default;
};

// One symbol of a piece being merged (SPM and BPE): a run of bytes of the
// piece, linked to its neighbours; n 0 marks a symbol merged into its left
// neighbour.
struct llm_symbol {
    int          prev;
    int          next;
    const char * text;
    size_t       n;
};

// Appends one symbol per UTF-8 character of text, linked in order; a
// sequence cut short by the end of the text stays one symbol.
void orvik_utf8_symbols(const std::string & text, std::vector<llm_symbol> & symbols);

// Merges symbol right into its left neighbour left: left spans both, right
// is emptied (n 0) and unlinked.
inline void llm_symbol_merge(std::vector<llm_symbol> & symbols, int left, int right) {
    llm_symbol & l = symbols[left];
    llm_symbol & r = symbols[right];
    l.n += r.n;
    r.n    = 0;
    l.next = r.next;
    if (r.next >= 0) {
        symbols[r.next].prev = left;
    }
}

// A byte trie from token texts to ids.
struct naive_trie {
    std::map<char, naive_trie> children;
    bool                       has_value = false;
    orvik_token                value     = 0;

    // Stores value under the len bytes of key; the same key again overwrites it.
    void insert(const char * key, size_t len, orvik_token value = 0);

    // The child for byte c, or null.
    const naive_trie * traverse(char c) const;

    // (key, bytes followed): follows children for the bytes of key from
    // offset on while len is not reached. The count is the depth of the
    // deepest matching path, whether or not a value ends there.
    std::pair<const char *, size_t> get_longest_prefix(const char * key, size_t len, size_t offset = 0) const;
};

struct orvik_vocab {
    using id    = orvik_token;
    using token = std::string;
    using tattr = orvik_token_attr;

    struct token_data {
        token text;
        float score = 0.0f;
        tattr attr  = ORVIK_TOKEN_ATTR_UNDEFINED;
    };

    uint32_t n_vocab = 0;

    enum orvik_vocab_type     type     = ORVIK_VOCAB_TYPE_SPM;
    enum orvik_vocab_pre_type type_pre = ORVIK_VOCAB_PRE_TYPE_DEFAULT;

    int32_t max_token_len = 0; // bytes of the longest token text

    std::unordered_map<token, id> token_to_id;
    std::vector<token_data>       id_to_token;

    std::vector<id>    cache_special_tokens; // what the special-token partition looks for, longest text first
    std::vector<token> cache_token_to_piece; // the rendered text of every id, once loading is done

    // (left, right) -> rank; hashed, since every merge step of the byte-pair
    // tokenizer looks pairs up and real vocabularies hold 100k+ merges
    struct pair_hash {
        size_t operator()(const std::pair<std::string, std::string> & p) const {
            const size_t h = std::hash<std::string>()(p.first);
            return h ^ (std::hash<std::string>()(p.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
        }
    };
    std::unordered_map<std::pair<std::string, std::string>, int32_t, pair_hash> bpe_ranks;

    id special_bos_id  = 1;
    id special_eos_id  = 2;
    id special_eot_id  = -1;
    id special_eom_id  = -1;
    id special_unk_id  = 0;
    id special_sep_id  = -1;
    id special_pad_id  = -1;
    id special_cls_id  = -1;
    id special_mask_id = -1;

    id linefeed_id = 13;

    id special_fim_pre_id = -1;
    id special_fim_suf_id = -1;
    id special_fim_mid_id = -1;
    id special_fim_pad_id = -1;
    id special_fim_rep_id = -1;
    id special_fim_sep_id = -1;

    std::set<id> special_eog_ids; // tokens that end generation

    bool tokenizer_add_space_prefix           = false;
    bool tokenizer_add_bos                    = false;
    bool tokenizer_add_eos                    = false;
    bool tokenizer_ignore_merges              = false;
    bool tokenizer_clean_spaces               = false;
    bool tokenizer_remove_extra_whitespaces   = false;
    bool tokenizer_escape_whitespaces         = true;
    bool tokenizer_treat_whitespace_as_suffix = false;

    std::vector<char> precompiled_charsmap;

    std::unique_ptr<llm_tokenizer> tokenizer; // the kind's tokenizer object; null until init_tokenizer

    // The rank of the merge (left, right), or -1.
    int find_bpe_rank(const std::string & token_left, const std::string & token_right) const;

    // Creates the tokenizer object of the vocabulary's kind from the finished token table.
    void init_tokenizer();

    // Deletes the tokenizer object before the tables it may point into.
    ~orvik_vocab();
};

// Fills model.vocab from the loader's metadata; throws std::runtime_error on a refusal.
void llm_load_vocab(orvik_model_loader & ml, orvik_model & model);

// ---- attribute queries --------------------------------------------------------

enum orvik_vocab_type orvik_vocab_get_type(const orvik_vocab & vocab);

orvik_token_attr orvik_token_get_attr_impl(const orvik_vocab & vocab, orvik_token id);

bool orvik_is_normal_token(const orvik_vocab & vocab, orvik_token id);
bool orvik_is_control_token(const orvik_vocab & vocab, orvik_token id);
bool orvik_is_user_defined_token(const orvik_vocab & vocab, orvik_token id);
bool orvik_is_byte_token(const orvik_vocab & vocab, orvik_token id);

// ---- text to tokens -----------------------------------------------------------

std::vector<orvik_token> orvik_tokenize_internal(const orvik_vocab & vocab, std::string raw_text, bool add_special,
                                                 bool parse_special = false);

int32_t orvik_tokenize_impl(const orvik_vocab & vocab, const char * text, int32_t text_len, orvik_token * tokens,
                            int32_t n_tokens_max, bool add_special, bool parse_special);

// ---- tokens to text -----------------------------------------------------------

int32_t orvik_token_to_piece_impl(const orvik_vocab & vocab, orvik_token token, char * buf, int32_t length,
                                  int32_t lstrip, bool special);

int32_t orvik_detokenize_impl(const orvik_vocab & vocab, const orvik_token * tokens, int32_t n_tokens, char * text,
                              int32_t text_len_max, bool remove_special, bool unparse_special);

std::string orvik_detokenize(const orvik_vocab & vocab, const std::vector<orvik_token> & tokens, bool special);

// Every space of a text as U+2581, and back.
void orvik_escape_whitespace(std::string & text);
void orvik_unescape_whitespace(std::string & word);

// The bytes behind a byte-level text; a character that stands for no byte
// becomes "[UNK_BYTE_0x" + its bytes in hex + the whole text + "]".
std::string orvik_decode_text(const std::string & text);

// The id of a token text; std::out_of_range "unordered_map::at: key not found" when there is none.
orvik_token orvik_token_id_at(const orvik_vocab & vocab, const std::string & text);

// The token of one byte: the byte token, else the one-byte text (SPM, UGM);
// the byte-level text of the byte (WPM, BPE).
orvik_token orvik_byte_to_token_impl(const orvik_vocab & vocab, uint8_t ch);

// The byte a byte token stands for.
uint8_t orvik_token_to_byte(const orvik_vocab & vocab, orvik_token id);

// ---- special ids --------------------------------------------------------------

orvik_token orvik_token_bos_impl(const orvik_vocab & vocab);
orvik_token orvik_token_eos_impl(const orvik_vocab & vocab);
orvik_token orvik_token_eot_impl(const orvik_vocab & vocab);
orvik_token orvik_token_sep_impl(const orvik_vocab & vocab);

bool orvik_add_bos_token_impl(const orvik_vocab & vocab);
bool orvik_add_eos_token_impl(const orvik_vocab & vocab);

bool orvik_token_is_eog_impl(const orvik_vocab & vocab, orvik_token token);
