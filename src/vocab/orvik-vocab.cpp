// The vocabulary record and its loading from the model's metadata: the
// tokenizer kind and flags, the token table, merges, special ids, the
// detection of end-of-turn and fill-in-the-middle tokens by their texts, the
// end-of-generation set, the two caches and the attribute fix-ups of a few
// model families; also the trie, the attribute queries and the special-id
// accessors.
#include "orvik-vocab.h"

#include "orvik-arch.h"
#include "orvik-unicode.h"
#include "orvik-vocab-bpe.h"
#include "orvik-vocab-rwkv.h"
#include "orvik-vocab-spm.h"
#include "orvik-vocab-ugm.h"
#include "orvik-vocab-wpm.h"
#include "orvik-impl.h"
#include "orvik-model-loader.h"
#include "orvik-model.h"

#include "vexo.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

// ---- the trie ----------------------------------------------------------------

void naive_trie::insert(const char * key, size_t len, orvik_token value) {
    // The walk starts at the node insert is called on, so a key of length 0 puts its value on the
    // root itself. The length is explicit, which lets keys hold zero bytes, as an unescaped RWKV
    // token may.
    naive_trie * node = this;
    for (size_t i = 0; i < len; i++) {
        // Indexing creates a missing child and reuses an existing one, so keys with a common start
        // share nodes. After "ab" and "abc" are inserted there are three nodes below the root, and
        // those for "b" and "c" carry values.
        node = &node->children[key[i]];
    }
    // Inserting the same key again overwrites the value, so the last caller wins. The nodes passed
    // on the way keep their own has_value, which is how a short token and a longer one that
    // extends it coexist.
    node->has_value = true;
    node->value     = value;
}

// One step down the trie, or null when no key continues with this byte. The node is not created
// here, unlike in insert, and null ends the walks of the tokenizers. A non-null result may still
// lack a value, so has_value must be checked before value is used.
const naive_trie * naive_trie::traverse(char c) const {
    const auto it = children.find(c);
    return it != children.end() ? &it->second : nullptr;
}

// Counts how many bytes from offset on follow a path in the trie. With "abc" inserted, the input
// "xabd" at offset 1 gives depth 2: 'a' and 'b' match, 'd' has no child.
std::pair<const char *, size_t> naive_trie::get_longest_prefix(const char * key, size_t len, size_t offset) const {
    const naive_trie * node  = this;
    size_t             depth = 0;
    while (offset + depth < len) {
        node = node->traverse(key[offset + depth]);
        if (node == nullptr) {
            break;
        }
        depth++;
    }
    // The first member is the start of the whole buffer as passed in, not the position at offset;
    // the length counts from offset.
    return { key, depth };
}

// ---- the record ----------------------------------------------------------------

orvik_vocab::~orvik_vocab() {
    // The unigram tokenizer holds raw pointers into precompiled_charsmap, so it is destroyed while
    // that vector still exists.
    tokenizer.reset(); // it may point into the tables below
}

// Looks up the rank load_merges gave a pair, which is the index of its rule in the merges array,
// so a smaller number means an earlier rule. A pair without a rule gives -1, which callers must
// test before comparing ranks.
int orvik_vocab::find_bpe_rank(const std::string & token_left, const std::string & token_right) const {
    // A rule is split at a space when it is loaded, and byte-level vocabularies write spaces and
    // line feeds as other characters. A raw one in either half means the caller passed text that
    // was not converted to that form.
    VEXO_ASSERT(token_left.find(' ') == std::string::npos);
    VEXO_ASSERT(token_left.find('\n') == std::string::npos);
    VEXO_ASSERT(token_right.find(' ') == std::string::npos);
    VEXO_ASSERT(token_right.find('\n') == std::string::npos);

    const auto it = bpe_ranks.find(std::make_pair(token_left, token_right));
    return it != bpe_ranks.end() ? it->second : -1;
}

enum orvik_vocab_type orvik_vocab_get_type(const orvik_vocab & vocab) {
    return vocab.type;
}

orvik_token_attr orvik_token_get_attr_impl(const orvik_vocab & vocab, orvik_token id) {
    // The type stays NONE until a vocabulary is loaded, so this catches queries on an empty
    // record. The checked access below throws std::out_of_range for an id beyond the table, and a
    // negative id ends there too, because it converts to a huge index.
    VEXO_ASSERT(vocab.type != ORVIK_VOCAB_TYPE_NONE);
    return vocab.id_to_token.at(id).attr;
}

bool orvik_is_normal_token(const orvik_vocab & vocab, orvik_token id) {
    // The attributes are bit flags: the masked value converts to true when the bit is set,
    // whatever other bits the token carries. The three queries below work the same way.
    return orvik_token_get_attr_impl(vocab, id) & ORVIK_TOKEN_ATTR_NORMAL;
}

bool orvik_is_control_token(const orvik_vocab & vocab, orvik_token id) {
    return orvik_token_get_attr_impl(vocab, id) & ORVIK_TOKEN_ATTR_CONTROL;
}

bool orvik_is_user_defined_token(const orvik_vocab & vocab, orvik_token id) {
    return orvik_token_get_attr_impl(vocab, id) & ORVIK_TOKEN_ATTR_USER_DEFINED;
}

bool orvik_is_byte_token(const orvik_vocab & vocab, orvik_token id) {
    return orvik_token_get_attr_impl(vocab, id) & ORVIK_TOKEN_ATTR_BYTE;
}

namespace {

// The attribute of a container token kind; 0 and unknown kinds are UNDEFINED.
orvik_token_attr token_attr_from_kind(uint32_t kind) {
    // The stored kind is a signed integer that the caller casts to unsigned, so a negative kind
    // becomes a large number and takes the default branch.
    switch (kind) {
        case 1:  return ORVIK_TOKEN_ATTR_NORMAL;
        case 2:  return ORVIK_TOKEN_ATTR_UNKNOWN;
        case 3:  return ORVIK_TOKEN_ATTR_CONTROL;
        case 4:  return ORVIK_TOKEN_ATTR_USER_DEFINED;
        case 5:  return ORVIK_TOKEN_ATTR_UNUSED;
        case 6:  return ORVIK_TOKEN_ATTR_BYTE;
        default: return ORVIK_TOKEN_ATTR_UNDEFINED;
    }
}

// The pair index of an array key whose elements have type elem_type, or -1
// when the key is absent. The container's array getters assume their
// element type, so a stored array of another type is refused here.
int find_array(const vexf_context * meta, const std::string & key, enum vexf_type elem_type) {
    const int id = vexf_find_key(meta, key.c_str());
    // Absence is reported as -1 and left to the caller, because some arrays are optional:
    // load_merges and load_tokens turn it into an error, while missing scores or kinds are
    // accepted.
    if (id < 0) {
        return -1;
    }
    const enum vexf_type type = vexf_get_kv_type(meta, id);
    if (type != VEXF_TYPE_ARRAY) {
        throw std::runtime_error(format("key %s has wrong type %s but expected type arr[%s]", key.c_str(),
                                        vexf_type_name(type), vexf_type_name(elem_type)));
    }
    // The element type is asked for after the pair is known to be an array, since a scalar has
    // none.
    const enum vexf_type arr_type = vexf_get_arr_type(meta, id);
    if (arr_type != elem_type) {
        throw std::runtime_error(format("key %s has wrong type arr[%s] but expected type arr[%s]", key.c_str(),
                                        vexf_type_name(arr_type), vexf_type_name(elem_type)));
    }
    return id;
}

// The pair index of an optional per-token array, which must hold one element per token.
int find_token_array(const vexf_context * meta, const std::string & key, enum vexf_type elem_type, int n_tokens,
                     const std::string & tokens_key) {
    const int id = find_array(meta, key, elem_type);
    // load_tokens reads scores and kinds through raw pointers with the token index, so a shorter
    // array would be read past its end. An absent array skips the check and passes on -1.
    if (id >= 0 && vexf_get_arr_n(meta, id) != n_tokens) {
        throw std::runtime_error(format("key %s has %d elements but %s has %d", key.c_str(), vexf_get_arr_n(meta, id),
                                        tokens_key.c_str(), n_tokens));
    }
    return id;
}

} // namespace

namespace {

// The pair index of a byte array (elements of one byte), or -1 when the key is absent.
int find_byte_array(const vexf_context * meta, const std::string & key) {
    const int id = vexf_find_key(meta, key.c_str());
    // Signed bytes are accepted here because the character map is copied as plain chars and the
    // sign makes no difference. Whatever else is found goes to find_array, which accepts unsigned
    // bytes, returns -1 for a missing key and throws for other types.
    if (id >= 0 && vexf_get_kv_type(meta, id) == VEXF_TYPE_ARRAY && vexf_get_arr_type(meta, id) == VEXF_TYPE_INT8) {
        return id;
    }
    return find_array(meta, key, VEXF_TYPE_UINT8);
}

// Tokenizer model name, its kind and the special ids it sets.
struct tokenizer_model_row {
    const char *     name;
    enum orvik_vocab_type type;
    // An id of -1 means the kind has no such token. These are starting values that ids from the
    // metadata may replace later in the load.
    orvik_token      bos, eos, unk, sep, pad, cls, mask;
};

// The ids follow the field order bos, eos, unk, sep, pad, cls, mask. The "bert" row thus sets sep
// to 102, pad to 0 and cls to 101, and leaves bos and eos at -1. "rwkv" has no row; llm_load_vocab
// handles it in a branch of its own.
constexpr tokenizer_model_row tokenizer_models[] = {
    { "orvik", ORVIK_VOCAB_TYPE_SPM,  1,  2,  0,   -1,  -1, -1,  -1  },
    { "bert",  ORVIK_VOCAB_TYPE_WPM,  -1, -1, 100, 102, 0,  101, 103 },
    { "gpt2",  ORVIK_VOCAB_TYPE_BPE,  11, 11, -1,  -1,  -1, -1,  -1  },
    { "t5",    ORVIK_VOCAB_TYPE_UGM,  -1, 1,  2,   -1,  0,  -1,  -1  },
};

// Pre-tokenizer names of byte-pair vocabularies and what each sets.
struct pre_tokenizer_row {
    const char *         name;
    orvik_vocab_pre_type type;
    // Three states in one int: 0 turns cleaning off, a positive value turns it on, and a negative
    // one leaves what set_bpe_pre_tokenizer set beforehand.
    int                  clean_spaces;  // -1 keeps the kind's default
    bool                 ignore_merges;
    bool                 add_bos;       // sets tokenizer_add_bos
    bool                 no_bos;        // special_bos_id -1
};

// Searched from the top for an exact, case-sensitive name. Several names may share one kind, as
// "gpt-2" and "phi-2" do, but their flags are taken from their own row, so an alias has to repeat
// them.
constexpr pre_tokenizer_row pre_tokenizers[] = {
    { "default",        ORVIK_VOCAB_PRE_TYPE_DEFAULT,        -1, false, false, false },
    { "orvik3",         ORVIK_VOCAB_PRE_TYPE_ORVIK3,         -1, true,  true,  false },
    { "orvik-v3",       ORVIK_VOCAB_PRE_TYPE_ORVIK3,         -1, true,  true,  false },
    { "orvik-bpe",      ORVIK_VOCAB_PRE_TYPE_ORVIK3,         -1, true,  true,  false },
    { "deepseek-llm",   ORVIK_VOCAB_PRE_TYPE_DEEPSEEK_LLM,   0,  false, false, false },
    { "deepseek-coder", ORVIK_VOCAB_PRE_TYPE_DEEPSEEK_CODER, 0,  false, false, false },
    { "falcon",         ORVIK_VOCAB_PRE_TYPE_FALCON,         -1, false, false, false },
    { "mpt",            ORVIK_VOCAB_PRE_TYPE_MPT,            -1, false, false, false },
    { "starcoder",      ORVIK_VOCAB_PRE_TYPE_STARCODER,      -1, false, false, false },
    { "gpt-2",          ORVIK_VOCAB_PRE_TYPE_GPT2,           -1, false, false, false },
    { "phi-2",          ORVIK_VOCAB_PRE_TYPE_GPT2,           -1, false, false, false },
    { "jina-es",        ORVIK_VOCAB_PRE_TYPE_GPT2,           -1, false, false, false },
    { "jina-de",        ORVIK_VOCAB_PRE_TYPE_GPT2,           -1, false, false, false },
    { "gigachat",       ORVIK_VOCAB_PRE_TYPE_GPT2,           -1, false, false, false },
    { "jina-v1-en",     ORVIK_VOCAB_PRE_TYPE_GPT2,           -1, false, false, false },
    { "jina-v2-es",     ORVIK_VOCAB_PRE_TYPE_GPT2,           -1, false, false, false },
    { "jina-v2-de",     ORVIK_VOCAB_PRE_TYPE_GPT2,           -1, false, false, false },
    { "jina-v2-code",   ORVIK_VOCAB_PRE_TYPE_GPT2,           -1, false, false, false },
    { "refact",         ORVIK_VOCAB_PRE_TYPE_REFACT,         -1, false, false, false },
    { "command-r",      ORVIK_VOCAB_PRE_TYPE_COMMAND_R,      0,  false, false, false },
    { "qwen2",          ORVIK_VOCAB_PRE_TYPE_QWEN2,          0,  false, false, false },
    { "stablelm2",      ORVIK_VOCAB_PRE_TYPE_STABLELM2,      -1, false, false, false },
    { "olmo",           ORVIK_VOCAB_PRE_TYPE_OLMO,           -1, false, false, false },
    { "dbrx",           ORVIK_VOCAB_PRE_TYPE_DBRX,           -1, false, false, false },
    { "smaug-bpe",      ORVIK_VOCAB_PRE_TYPE_SMAUG,          -1, false, false, false },
    { "poro-chat",      ORVIK_VOCAB_PRE_TYPE_PORO,           0,  false, false, false },
    { "chatglm-bpe",    ORVIK_VOCAB_PRE_TYPE_CHATGLM4,       -1, false, false, true  },
    { "viking",         ORVIK_VOCAB_PRE_TYPE_VIKING,         0,  false, false, false },
    { "jais",           ORVIK_VOCAB_PRE_TYPE_JAIS,           -1, false, false, false },
    { "tekken",         ORVIK_VOCAB_PRE_TYPE_TEKKEN,         0,  true,  true,  false },
    { "smollm",         ORVIK_VOCAB_PRE_TYPE_SMOLLM,         0,  false, false, false },
    { "codeshell",      ORVIK_VOCAB_PRE_TYPE_CODESHELL,      -1, false, false, false },
    { "bloom",          ORVIK_VOCAB_PRE_TYPE_BLOOM,          -1, false, false, false },
    { "gpt3-finnish",   ORVIK_VOCAB_PRE_TYPE_GPT3_FINNISH,   -1, false, false, false },
    { "exaone",         ORVIK_VOCAB_PRE_TYPE_EXAONE,         -1, false, false, false },
    { "chameleon",      ORVIK_VOCAB_PRE_TYPE_CHAMELEON,      0,  false, true,  false },
    { "minerva-7b",     ORVIK_VOCAB_PRE_TYPE_MINERVA,        -1, false, false, false },
};

// Step 2 for "gpt2": the merge rules, left and right text separated by the
// first space after the first byte; the first occurrence of a pair keeps its rank.
void load_merges(const orvik_model_loader & ml, orvik_vocab & vocab) {
    const vexf_context * meta = ml.meta.get();
    const int merges_id = find_array(meta, ml.llm_kv(LLM_KV_TOKENIZER_MERGES), VEXF_TYPE_STRING);
    if (merges_id < 0) {
        throw std::runtime_error("cannot find tokenizer merges in model file\n");
    }

    // The loop index becomes the rank, so the order of the array is the priority of the merges and
    // must be kept.
    const int n_merges = vexf_get_arr_n(meta, merges_id);
    for (int i = 0; i < n_merges; i++) {
        const std::string word = vexf_get_arr_str(meta, merges_id, i);
        // An empty rule is refused before the search below, which starts at the second byte.
        if (word.empty()) {
            throw std::runtime_error(format("empty merge string at index %d", i));
        }
        unicode_cpts_from_utf8(word); // refuses a merge that is not UTF-8

        std::string first;
        std::string second;

        // Starting at byte 1 keeps a leading space as part of the left text. For "h e" the space
        // is at 1, which gives "h" and "e"; for a left text of two bytes it is at 2. Later spaces
        // stay in the right text.
        const size_t pos = word.find(' ', 1);
        if (pos != std::string::npos) {
            first  = word.substr(0, pos);
            second = word.substr(pos + 1);
        }

        // Emplace leaves an existing entry alone. If the same pair stands at indexes 5 and 9 it
        // keeps rank 5, and rank 9 is simply unused.
        vocab.bpe_ranks.emplace(std::make_pair(first, second), i);
    }
}

// Step 3 for byte-pair vocabularies: the pre-tokenizer kind and its settings.
void set_bpe_pre_tokenizer(orvik_vocab & vocab, const std::string & tokenizer_pre) {
    // Both defaults are set before the table is searched, so a row with -1 for clean_spaces
    // inherits true: "falcon" keeps cleaning on, while "qwen2" turns it off with 0.
    vocab.tokenizer_add_space_prefix = false;
    vocab.tokenizer_clean_spaces     = true;

    // Both an absent key and a stored empty string arrive here as an empty name. The load goes on
    // with the default kind after a loud warning, whereas a name that is present but unknown is an
    // error at the end of the function.
    if (tokenizer_pre.empty()) {
        ORVIK_LOG_WARN("%s: missing pre-tokenizer type, using: 'default'\n", "llm_load_vocab");
        ORVIK_LOG_WARN("%s:                                             \n", "llm_load_vocab");
        ORVIK_LOG_WARN("%s: ************************************        \n", "llm_load_vocab");
        ORVIK_LOG_WARN("%s: GENERATION QUALITY WILL BE DEGRADED!        \n", "llm_load_vocab");
        ORVIK_LOG_WARN("%s: CONSIDER REGENERATING THE MODEL             \n", "llm_load_vocab");
        ORVIK_LOG_WARN("%s: ************************************        \n", "llm_load_vocab");
        ORVIK_LOG_WARN("%s:                                             \n", "llm_load_vocab");
        vocab.type_pre = ORVIK_VOCAB_PRE_TYPE_DEFAULT;
        return;
    }

    for (const pre_tokenizer_row & row : pre_tokenizers) {
        if (tokenizer_pre == row.name) {
            vocab.type_pre = row.type;
            if (row.clean_spaces >= 0) {
                vocab.tokenizer_clean_spaces = row.clean_spaces != 0;
            }
            // The flags in a row can switch a setting on but not off: false leaves the
            // vocabulary's current value as it is.
            if (row.ignore_merges) {
                vocab.tokenizer_ignore_merges = true;
            }
            if (row.add_bos) {
                vocab.tokenizer_add_bos = true;
            }
            // This replaces the begin id that the "gpt2" row set just before, so it depends on
            // running after step 2. A begin id in the metadata can still set it again in step 8.
            if (row.no_bos) {
                vocab.special_bos_id = -1;
            }
            return;
        }
    }
    // Guessing a kind would split text differently from how the model was trained, without any
    // visible error, so an unknown name ends the load.
    throw std::runtime_error(format("unknown pre-tokenizer type: '%s'", tokenizer_pre.c_str()));
}

// Step 5: the token table. Every text must be distinct: two ids with one
// text would leave one of them unreachable and the text-to-id map short.
void load_tokens(const orvik_model_loader & ml, orvik_vocab & vocab) {
    const vexf_context * meta       = ml.meta.get();
    const std::string    tokens_key = ml.llm_kv(LLM_KV_TOKENIZER_LIST);
    const int            tokens_id  = find_array(meta, tokens_key, VEXF_TYPE_STRING);
    if (tokens_id < 0) {
        throw std::runtime_error("cannot find tokenizer vocab in model file\n");
    }

    const int n_tokens = vexf_get_arr_n(meta, tokens_id);
    // The count is returned as an int, so a number of elements too large for it shows up as
    // negative. It is refused before it is used as a size.
    if (n_tokens < 0) {
        throw std::runtime_error(format("key %s has too many elements", tokens_key.c_str()));
    }
    const int scores_id = find_token_array(meta, ml.llm_kv(LLM_KV_TOKENIZER_SCORES), VEXF_TYPE_FLOAT32, n_tokens, tokens_key);
    const int kinds_id  = find_token_array(meta, ml.llm_kv(LLM_KV_TOKENIZER_TOKEN_TYPE), VEXF_TYPE_INT32, n_tokens, tokens_key);

    // These pointers refer to the metadata's own storage and are used within this function only.
    // Null stands for a missing array and is tested for each token below.
    const float *   scores = scores_id >= 0 ? (const float *) vexf_get_arr_data(meta, scores_id) : nullptr;
    const int32_t * kinds  = kinds_id >= 0 ? (const int32_t *) vexf_get_arr_data(meta, kinds_id) : nullptr;

    vocab.n_vocab = (uint32_t) n_tokens;
    vocab.id_to_token.resize(n_tokens);
    // Room for every token is reserved up front, so the inserts cause no rehash. The number of
    // buckets also shapes the order in which the map is walked, and detect_special_by_text depends
    // on that order when several texts fit one target.
    vocab.token_to_id.max_load_factor(1.0f);
    vocab.token_to_id.reserve(n_tokens);

    for (uint32_t i = 0; i < (uint32_t) n_tokens; i++) {
        std::string word = vexf_get_arr_str(meta, tokens_id, i);
        // An empty text gets a name made from its index, "[EMPTY_7]" for token 7, so several empty
        // tokens stay distinct. Should the file also contain a real token with that text, the
        // duplicate check below refuses it.
        if (word.empty()) {
            ORVIK_LOG_WARN("%s: empty token at index %u\n", "llm_load_vocab", i);
            word = "[EMPTY_" + std::to_string(i) + "]";
        }

        // The map stores its own copy of the text, so word can still be used in the error message
        // and then moved into the table.
        const auto inserted = vocab.token_to_id.emplace(word, (orvik_token) i);
        if (!inserted.second) {
            throw std::runtime_error(format("duplicate token text '%s' (ids %d and %d)", word.c_str(),
                                            inserted.first->second, (int) i));
        }
        // Measured in bytes, not characters. The word-piece tokenizer uses it to limit how long a
        // piece it looks up, so it has to cover the placeholder names as well.
        vocab.max_token_len = std::max(vocab.max_token_len, (int32_t) word.size());

        orvik_vocab::token_data & entry = vocab.id_to_token[i];
        // The move leaves word unspecified, so it comes after the last use of word; later code
        // reads entry.text.
        entry.text  = std::move(word);
        entry.score = scores != nullptr ? scores[i] : 0.0f;
        // Without a kinds array each token is taken as NORMAL, and without scores each score is 0.
        // Tokens that are really markers can then become CONTROL only through their texts, in
        // force_control.
        entry.attr  = kinds != nullptr ? token_attr_from_kind((uint32_t) kinds[i]) : ORVIK_TOKEN_ATTR_NORMAL;

        // word-piece text rendering has no byte tokens: such a token would stop the process when its
        // piece is rendered
        if (vocab.type == ORVIK_VOCAB_TYPE_WPM && (entry.attr & ORVIK_TOKEN_ATTR_BYTE)) {
            throw std::runtime_error(format("token %u '%s' is a byte token, which a word-piece vocabulary cannot have",
                                            i, entry.text.c_str()));
        }
    }
}

// Step 7: the token of a line break.
void find_linefeed(orvik_vocab & vocab) {
    // This runs before the metadata's special ids are read, so the padding id used as a fallback
    // here is the one from the tokenizer model's row: -1 for "orvik" and "gpt2", 0 for "bert" and
    // "t5".
    switch (vocab.type) {
        case ORVIK_VOCAB_TYPE_SPM:
            // A missing byte token is reported by an exception. It is caught here because a
            // vocabulary without a line feed can still be used, so the load continues with the
            // fallback.
            try {
                vocab.linefeed_id = orvik_byte_to_token_impl(vocab, '\n');
            } catch (const std::exception & e) {
                ORVIK_LOG_WARN("%s: SPM vocabulary, but newline token not found: %s! Using special_pad_id instead.",
                               "llm_load_vocab", e.what());
                vocab.linefeed_id = vocab.special_pad_id;
            }
            break;
        case ORVIK_VOCAB_TYPE_WPM:
            vocab.linefeed_id = vocab.special_pad_id;
            break;
        case ORVIK_VOCAB_TYPE_RWKV:
            {
                const std::vector<orvik_token> ids = orvik_tokenize_internal(vocab, "\n", false);
                if (ids.empty()) {
                    // an RWKV vocabulary covers every byte; one that cannot is damaged
                    throw std::runtime_error("model vocab missing newline token");
                }
                vocab.linefeed_id = ids[0];
            }
            break;
        default:
            {
                // U+010A, the byte-level form of a line feed
                const std::vector<orvik_token> ids = orvik_tokenize_internal(vocab, "\xC4\x8A", false);
                if (ids.empty()) {
                    ORVIK_LOG_WARN("%s: model vocab missing newline token, using special_pad_id instead\n",
                                   "llm_load_vocab");
                    vocab.linefeed_id = vocab.special_pad_id;
                } else {
                    // If the text splits into several tokens, the first one stands for the line
                    // break.
                    vocab.linefeed_id = ids[0];
                }
            }
            break;
    }
}

// Step 8: special ids from the metadata; an id outside the token table is refused with a warning.
void load_special_ids(orvik_model_loader & ml, orvik_vocab & vocab) {
    // The second members are references to the vocabulary's fields, so assigning through the table
    // changes the vocabulary. Order matters where a field appears twice: the later entry
    // overwrites the earlier one if its key is present and its id is in range.
    const std::pair<enum llm_kv, orvik_token &> special_token_types[] = {
        { LLM_KV_TOKENIZER_BOS_ID,     vocab.special_bos_id     },
        { LLM_KV_TOKENIZER_EOS_ID,     vocab.special_eos_id     },
        { LLM_KV_TOKENIZER_EOT_ID,     vocab.special_eot_id     },
        { LLM_KV_TOKENIZER_EOM_ID,     vocab.special_eom_id     },
        { LLM_KV_TOKENIZER_UNK_ID,     vocab.special_unk_id     },
        { LLM_KV_TOKENIZER_SEP_ID,     vocab.special_sep_id     },
        { LLM_KV_TOKENIZER_PAD_ID,     vocab.special_pad_id     },
        { LLM_KV_TOKENIZER_CLS_ID,     vocab.special_cls_id     },
        { LLM_KV_TOKENIZER_MASK_ID,    vocab.special_mask_id    },
        { LLM_KV_TOKENIZER_FIM_PRE_ID, vocab.special_fim_pre_id },
        { LLM_KV_TOKENIZER_FIM_SUF_ID, vocab.special_fim_suf_id },
        { LLM_KV_TOKENIZER_FIM_MID_ID, vocab.special_fim_mid_id },
        { LLM_KV_TOKENIZER_FIM_PAD_ID, vocab.special_fim_pad_id },
        { LLM_KV_TOKENIZER_FIM_REP_ID, vocab.special_fim_rep_id },
        { LLM_KV_TOKENIZER_FIM_SEP_ID, vocab.special_fim_sep_id },
        // the older names, read last so that they win
        { LLM_KV_TOKENIZER_PREFIX_ID,  vocab.special_fim_pre_id },
        { LLM_KV_TOKENIZER_SUFFIX_ID,  vocab.special_fim_suf_id },
        { LLM_KV_TOKENIZER_MIDDLE_ID,  vocab.special_fim_mid_id },
    };

    // The pair is const but the id in it is a reference to a field that is not, so the loop body
    // can assign to it.
    for (const auto & [kid, id] : special_token_types) {
        const std::string key = ml.llm_kv(kid);
        uint32_t          new_id;
        // new_id has no value until the read succeeds, so it must not be used after a failed one.
        // An absent key leaves the id from the model row or the pre-tokenizer row in place.
        if (!ml.get_key(kid, new_id, false)) {
            continue;
        }
        // The comparison is made on the unsigned value, before the cast. A stored 4294967295 is
        // therefore refused instead of turning into -1, and the metadata cannot unset an id this
        // way.
        if (new_id >= vocab.id_to_token.size()) {
            ORVIK_LOG_WARN("%s: bad special token: '%s' = %ud, using default id %d\n", "llm_load_vocab", key.c_str(),
                           new_id, id);
        } else {
            id = (orvik_token) new_id;
        }
    }
}

// A token whose text says it is a marker but whose kind is not CONTROL becomes CONTROL.
void force_control(orvik_vocab & vocab, const std::string & text, orvik_token id) {
    // The attribute is replaced as a whole, so a token that was NORMAL loses that bit and does not
    // carry both. build_special_cache selects by attributes, so the calls to this function have to
    // come first.
    if ((vocab.id_to_token[id].attr & ORVIK_TOKEN_ATTR_CONTROL) == 0) {
        ORVIK_LOG_WARN("%s: control-looking token: %6d '%s' was not control-type; this is probably a bug in the "
                       "model. its type will be overridden\n",
                       "llm_load_vocab", id, text.c_str());
        vocab.id_to_token[id].attr = ORVIK_TOKEN_ATTR_CONTROL;
    }
}

// Step 10: end-of-turn, end-of-message and fill-in-the-middle tokens the metadata does not name, found by their texts.
void detect_special_by_text(orvik_vocab & vocab) {
    // Some literals are cut in two because a hex escape takes in each hex digit that follows:
    // "\x9c" directly before "end" would swallow the 'e'. "\x81hole" needs no cut, since 'h' is
    // not a hex digit. New texts with such escapes need the same care.
    const std::pair<orvik_token &, std::vector<std::string>> detected[] = {
        { vocab.special_eot_id,
          { "<|eot_id|>", "<|im_end|>", "<|end|>", "<end_of_turn>", "<|endoftext|>", "<EOT>",
            "<\xef\xbd\x9c" "end\xe2\x96\x81of\xe2\x96\x81sentence\xef\xbd\x9c>" } },
        { vocab.special_eom_id, { "<|eom_id|>" } },
        { vocab.special_fim_pre_id,
          { "<|fim_prefix|>", "<fim-prefix>", "<\xef\xbd\x9c" "fim\xe2\x96\x81" "begin\xef\xbd\x9c>", "<PRE>" } },
        { vocab.special_fim_suf_id,
          { "<|fim_suffix|>", "<fim-suffix>", "<\xef\xbd\x9c" "fim\xe2\x96\x81hole\xef\xbd\x9c>", "<SUF>" } },
        { vocab.special_fim_mid_id,
          { "<|fim_middle|>", "<fim-middle>", "<\xef\xbd\x9c" "fim\xe2\x96\x81" "end\xef\xbd\x9c>", "<MID>" } },
        { vocab.special_fim_pad_id, { "<|fim_pad|>", "<fim-pad>", "<PAD>" } },
        { vocab.special_fim_rep_id, { "<|fim_repo|>", "<fim-repo>", "<|repo_name|>", "<REPO>" } },
        { vocab.special_fim_sep_id, { "<|file_sep|>" } },
    };

    // The outer loop walks the token map, not the lists. If a vocabulary has both "<|im_end|>" and
    // "<|endoftext|>", the one the map yields first becomes the end-of-turn token, and the order
    // within a list has no effect.
    for (const auto & [text, id] : vocab.token_to_id) {
        for (const auto & [target, texts] : detected) {
            // A target that already has an id is left alone, so an id from the metadata wins over
            // detection, and so does the first text found. A later match for the same target is
            // then not forced to CONTROL here either.
            if (target != -1) {
                continue;
            }
            if (std::find(texts.begin(), texts.end(), text) != texts.end()) {
                target = id;
                force_control(vocab, text, id);
            }
        }
    }
}

// Step 11: the tokens that end generation.
void build_eog_set(orvik_vocab & vocab) {
    // Close to the end-of-turn texts above but not the same: "<|eom_id|>" is added, and the
    // end-of-sentence text with the wide bars is absent. That one joins the set through
    // special_eot_id further down, with a warning.
    static const char * const eog_texts[] = {
        "<|eot_id|>", "<|im_end|>", "<|end|>", "<end_of_turn>", "<|endoftext|>", "<|eom_id|>", "<EOT>",
    };

    vocab.special_eog_ids.clear();

    // Of the fill-in-the-middle tokens, padding, repository and file separator end generation,
    // while prefix, suffix and middle do not. They go in before the token walk so that it does not
    // log them as missing from the set.
    for (const orvik_token id : { vocab.special_fim_pad_id, vocab.special_fim_rep_id, vocab.special_fim_sep_id }) {
        if (id != -1) {
            vocab.special_eog_ids.insert(id);
        }
    }

    for (const auto & entry : vocab.token_to_id) {
        const std::string & text   = entry.first;
        const orvik_token   id     = entry.second;
        const bool          listed = std::find_if(std::begin(eog_texts), std::end(eog_texts),
                                                  [&](const char * t) { return text == t; }) != std::end(eog_texts);
        // All listed texts found in the vocabulary join the set, not just the one chosen as
        // end-of-turn. A vocabulary with "<|im_end|>" and "<|endoftext|>" therefore stops at
        // either.
        if (listed) {
            vocab.special_eog_ids.insert(id);
            force_control(vocab, text, id);
        } else if ((vocab.id_to_token[id].attr & ORVIK_TOKEN_ATTR_CONTROL) && vocab.special_eog_ids.count(id) == 0) {
            ORVIK_LOG_DEBUG("%s: control token: %6d '%s' is not marked as EOG\n", "llm_load_vocab", id, text.c_str());
        }
    }

    // The ids are copied here, after detection has run, so they include those found by text.
    const std::pair<orvik_token, const char *> required[] = {
        { vocab.special_eos_id, "special_eos_id" },
        { vocab.special_eot_id, "special_eot_id" },
        { vocab.special_eom_id, "special_eom_id" },
    };
    for (const auto & [id, name] : required) {
        // The set is checked again for each name. If end-of-sequence and end-of-turn share one id,
        // the first adds it and warns, and the second finds it present and stays silent.
        if (id != -1 && vocab.special_eog_ids.count(id) == 0) {
            vocab.special_eog_ids.insert(id);
            ORVIK_LOG_WARN("%s: %s is not in special_eog_ids - the tokenizer config may be incorrect\n",
                           "llm_load_vocab", name);
        }
    }
}

// Step 12: the tokens the special-token partition looks for, longest text first.
void build_special_cache(orvik_vocab & vocab) {
    // The cache stores ids and reads texts and attributes from the table. It is a snapshot: a
    // token that becomes special after this point would not be in it.
    vocab.cache_special_tokens.clear();
    for (orvik_token id = 0; id < (orvik_token) vocab.id_to_token.size(); ++id) {
        if (vocab.id_to_token[id].attr & ORVIK_TOKEN_ATTR_MASK_SPECIAL_USER_DEFINED) {
            vocab.cache_special_tokens.push_back(id);
        }
    }

    // Longest first lets a marker win over a shorter one contained in it. Lengths are in bytes:
    // "<|endoftext|>" with 13 comes before "<|eot_id|>" with 10 and "</s>" with 4. The stable sort
    // keeps equal lengths in id order, so the result is the same on each load.
    std::stable_sort(vocab.cache_special_tokens.begin(), vocab.cache_special_tokens.end(),
                     [&](orvik_token a, orvik_token b) {
                         return vocab.id_to_token[a].text.size() > vocab.id_to_token[b].text.size();
                     });

    ORVIK_LOG_INFO("%s: special tokens cache size = %u\n", "llm_load_vocab",
                   (uint32_t) vocab.cache_special_tokens.size());
}

// Step 13: the rendered text of every id, special tokens rendered, no space stripping.
void build_piece_cache(orvik_vocab & vocab) {
    // The pieces are collected in a local vector and swapped in when complete, so the rendering
    // calls in the loop do not see a half-filled cache in the vocabulary.
    std::vector<std::string> cache_token_to_piece(vocab.n_vocab);
    size_t                   size_cache = 0;

    for (uint32_t id = 0; id < vocab.n_vocab; ++id) {
        std::string piece;
        piece.resize(22);
        // A negative result means the buffer was too small, and its magnitude is the size needed.
        // A piece of 30 bytes returns -30 for the first 22-byte buffer; the string grows to 30 and
        // the second call must return 30.
        const int n_chars = orvik_token_to_piece_impl(vocab, (orvik_token) id, &piece[0], (int32_t) piece.size(), 0, true);
        if (n_chars < 0) {
            piece.resize(-n_chars);
            const int check = orvik_token_to_piece_impl(vocab, (orvik_token) id, &piece[0], (int32_t) piece.size(), 0, true);
            VEXO_ASSERT(check == -n_chars);
        } else {
            // Cuts the buffer to the bytes written, so a 5-byte piece is stored as 5 bytes without
            // the zero padding from the first resize.
            piece.resize(n_chars);
        }
        size_cache += piece.size();
        cache_token_to_piece[id] = std::move(piece);
    }

    std::swap(vocab.cache_token_to_piece, cache_token_to_piece);

    ORVIK_LOG_INFO("%s: token to piece cache size = %.4f MB\n", "llm_load_vocab", size_cache / 1024.0 / 1024.0);
}

// Step 14: attribute fix-ups of model families whose files carry wrong token kinds.
void fix_token_attrs(orvik_model_loader & ml, orvik_vocab & vocab, const std::string & tokenizer_pre) {
    // Matches anywhere in the string, so a model name such as "my-phi-3-mini" counts as "phi-3".
    // An empty string matches none of the names used below.
    const auto _contains_any = [](const std::string & str, const std::vector<std::string> & substrs) {
        for (const std::string & substr : substrs) {
            if (str.find(substr) != std::string::npos) {
                return true;
            }
        }
        return false;
    };

    // Changes the given bits and keeps the rest, unlike force_control, so a CONTROL token stays
    // CONTROL when a strip flag is set or cleared. The checked access rejects a bad id before the
    // plain index below uses it.
    const auto _set_tokenid_attr = [&](orvik_token id, orvik_token_attr attr, bool value) {
        uint32_t current = vocab.id_to_token.at(id).attr;
        current          = value ? (current | attr) : (current & ~attr);
        vocab.id_to_token[id].attr = (orvik_token_attr) current;
    };

    const auto _set_token_attr = [&](const std::string & token, orvik_token_attr attr, bool value) {
        _set_tokenid_attr(orvik_token_id_at(vocab, token), attr, value);
    };

    // Stays empty when the metadata has no name, and then the branch that tests the model name
    // does not apply.
    std::string model_name;
    ml.get_key(LLM_KV_GENERAL_NAME, model_name, false);
    // lowercase, ASCII letters only
    std::transform(model_name.begin(), model_name.end(), model_name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c; });

    if (_contains_any(tokenizer_pre, { "jina-v2-de", "jina-v2-es", "jina-v2-code" })) {
        _set_token_attr("<mask>", ORVIK_TOKEN_ATTR_LSTRIP, true);
    } else if (_contains_any(model_name, { "phi-3", "phi3" })) {
        // The general rule comes first and the exceptions after it. "<|endoftext|>" may receive
        // RSTRIP in this loop and loses it again below; in the opposite order the loop would undo
        // the exceptions.
        for (const orvik_token id : vocab.cache_special_tokens) {
            _set_tokenid_attr(id, ORVIK_TOKEN_ATTR_RSTRIP, true);
        }
        // Set by name, so that "</s>" has the flag even if its kind kept it out of the
        // special-token cache.
        for (const char * token : { "</s>" }) {
            _set_token_attr(token, ORVIK_TOKEN_ATTR_RSTRIP, true);
        }
        for (const char * token : { "<unk>", "<s>", "<|endoftext|>" }) {
            _set_token_attr(token, ORVIK_TOKEN_ATTR_RSTRIP, false);
        }
    }
}

// The markers the tokenize entry adds must exist: refused here, at load time,
// instead of failing an assertion in every later tokenize call.
void check_markers(const orvik_vocab & vocab) {
    // Ids from the metadata were range-checked when read, but the defaults of the model row were
    // not. A "gpt2" vocabulary of 8 tokens that adds a begin token without naming one still has id
    // 11 and is refused here.
    const auto require = [&](bool added, orvik_token id, const char * name) {
        if (!added) {
            return;
        }
        // Tested before the range, because -1 cast to an unsigned size would be reported as an id
        // outside the vocabulary instead of a missing one.
        if (id == -1) {
            throw std::runtime_error(format("the vocabulary adds a %s token but has no %s id", name, name));
        }
        if ((size_t) id >= vocab.id_to_token.size()) {
            throw std::runtime_error(format("the vocabulary adds a %s token but its id %d is outside the vocabulary of %zu tokens",
                                            name, id, vocab.id_to_token.size()));
        }
    };

    switch (vocab.type) {
        case ORVIK_VOCAB_TYPE_SPM:
        case ORVIK_VOCAB_TYPE_BPE:
        case ORVIK_VOCAB_TYPE_UGM:
            require(vocab.tokenizer_add_bos, vocab.special_bos_id, "BOS");
            require(vocab.tokenizer_add_eos, vocab.special_eos_id, "EOS");
            break;
        case ORVIK_VOCAB_TYPE_WPM:
            // Word-piece text gets both markers whatever the add flags say, so the condition is
            // fixed to true.
            require(true, vocab.special_cls_id, "CLS");
            require(true, vocab.special_sep_id, "SEP");
            break;
        default:
            break;
    }
}

} // namespace

void orvik_vocab::init_tokenizer() {
    // The constructors receive this record, and those for unigram and RWKV read the token table at
    // once, so type and table must be final. The unigram one also keeps pointers into
    // precompiled_charsmap, which must not be reassigned or resized afterwards.
    switch (type) {
        case ORVIK_VOCAB_TYPE_SPM:
            tokenizer = std::make_unique<llm_tokenizer_spm>(*this);
            break;
        case ORVIK_VOCAB_TYPE_BPE:
            tokenizer = std::make_unique<llm_tokenizer_bpe>(*this);
            break;
        case ORVIK_VOCAB_TYPE_WPM:
            tokenizer = std::make_unique<llm_tokenizer_wpm>(*this);
            break;
        case ORVIK_VOCAB_TYPE_UGM:
            tokenizer = std::make_unique<llm_tokenizer_ugm>(*this);
            break;
        case ORVIK_VOCAB_TYPE_RWKV:
            tokenizer = std::make_unique<llm_tokenizer_rwkv>(*this);
            break;
        default:
            VEXO_ABORT("unsupported vocab type");
    }
}

void llm_load_vocab(orvik_model_loader & ml, orvik_model & model) {
    // The record is filled in place and later steps read what earlier ones wrote, so the numbered
    // order is part of the contract. An exception from a step leaves the vocabulary partly filled.
    orvik_vocab & vocab = model.vocab;

    // 1. the tokenizer model and pre-tokenizer names
    std::string tokenizer_model;
    std::string tokenizer_pre;
    ml.get_key(LLM_KV_TOKENIZER_MODEL, tokenizer_model);
    // Optional for each kind. The byte-pair setup turns the name into a pre-tokenizer kind, and
    // fix_token_attrs looks at it again at the end, whatever the kind is.
    ml.get_key(LLM_KV_TOKENIZER_PRE, tokenizer_pre, false);

    // 2. the tokenizer kind and the special ids it implies
    if (tokenizer_model == "no_vocab") {
        // nothing could tokenize or render text for such a model
        throw std::runtime_error("the model has no vocabulary (tokenizer model 'no_vocab')");
    }
    // The class and mask ids are not assigned in this branch, so they keep the values the record
    // was created with.
    if (tokenizer_model == "rwkv") {
        vocab.type            = ORVIK_VOCAB_TYPE_RWKV;
        vocab.special_bos_id  = -1;
        vocab.special_eos_id  = -1;
        vocab.special_unk_id  = -1;
        vocab.special_sep_id  = -1;
        vocab.special_pad_id  = -1;
    } else {
        const tokenizer_model_row * row = nullptr;
        for (const tokenizer_model_row & r : tokenizer_models) {
            if (tokenizer_model == r.name) {
                // The loop runs on after a match; the names in the table are distinct, so at most
                // one row can be chosen.
                row = &r;
            }
        }
        if (row == nullptr) {
            throw std::runtime_error(format("unknown tokenizer: '%s'", tokenizer_model.c_str()));
        }
        vocab.type = row->type;
        // The merges are kept as pairs of texts, not ids, which is why they can be read before the
        // token table exists.
        if (vocab.type == ORVIK_VOCAB_TYPE_BPE) {
            load_merges(ml, vocab);
        }
        // Set before find_linefeed, which may fall back to the padding id, and before
        // load_special_ids, which replaces those that the metadata names.
        vocab.special_bos_id  = row->bos;
        vocab.special_eos_id  = row->eos;
        vocab.special_unk_id  = row->unk;
        vocab.special_sep_id  = row->sep;
        vocab.special_pad_id  = row->pad;
        vocab.special_cls_id  = row->cls;
        vocab.special_mask_id = row->mask;
        if (vocab.type == ORVIK_VOCAB_TYPE_UGM) {
            const vexf_context * meta = ml.meta.get();
            const int charsmap_id = find_byte_array(meta, ml.llm_kv(LLM_KV_TOKENIZER_PRECOMPILED_CHARSMAP));
            if (charsmap_id >= 0) {
                const size_t n_precompiled_charsmap = (size_t) vexf_get_arr_n(meta, charsmap_id);
                const char * charsmap = (const char *) vexf_get_arr_data(meta, charsmap_id);
                // The bytes are copied into the vocabulary because the unigram tokenizer points
                // into them for as long as it lives. If the key is absent the vector stays empty
                // and the tokenizer works without a character map. This has to happen before
                // init_tokenizer.
                vocab.precompiled_charsmap.assign(charsmap, charsmap + n_precompiled_charsmap);
            }
        }
    }

    // 3. flags and pre-tokenizer kind
    switch (vocab.type) {
        case ORVIK_VOCAB_TYPE_SPM:
            vocab.type_pre                   = ORVIK_VOCAB_PRE_TYPE_DEFAULT;
            vocab.tokenizer_add_space_prefix = true;
            vocab.tokenizer_clean_spaces     = false;
            vocab.tokenizer_add_bos          = true;
            vocab.tokenizer_add_eos          = false;
            break;
        case ORVIK_VOCAB_TYPE_WPM:
            vocab.type_pre                   = ORVIK_VOCAB_PRE_TYPE_DEFAULT;
            vocab.tokenizer_add_space_prefix = false;
            vocab.tokenizer_clean_spaces     = true;
            vocab.tokenizer_add_bos          = true;
            vocab.tokenizer_add_eos          = false;
            break;
        case ORVIK_VOCAB_TYPE_UGM:
            // The space-prefix and clean-spaces flags are not set for this kind, so they keep the
            // record's initial values unless the metadata gives a space prefix in step 4.
            vocab.type_pre          = ORVIK_VOCAB_PRE_TYPE_DEFAULT;
            vocab.tokenizer_add_bos = false;
            vocab.tokenizer_add_eos = true;
            break;
        case ORVIK_VOCAB_TYPE_RWKV:
            vocab.type_pre                   = ORVIK_VOCAB_PRE_TYPE_DEFAULT;
            vocab.tokenizer_add_space_prefix = false;
            vocab.tokenizer_clean_spaces     = false;
            vocab.tokenizer_add_bos          = false;
            vocab.tokenizer_add_eos          = false;
            break;
        case ORVIK_VOCAB_TYPE_BPE:
            set_bpe_pre_tokenizer(vocab, tokenizer_pre);
            break;
        default:
            break;
    }

    // 4. flags the metadata may override for every kind
    ml.get_key(LLM_KV_TOKENIZER_ADD_PREFIX, vocab.tokenizer_add_space_prefix, false);
    // Both overrides follow the per-kind defaults, which would otherwise overwrite the
    // space-prefix value from the file. They also precede find_linefeed, which already tokenizes
    // text with these flags. An absent key leaves the flag as it is.
    ml.get_key(LLM_KV_TOKENIZER_REMOVE_EXTRA_WS, vocab.tokenizer_remove_extra_whitespaces, false);

    // 5. the token table
    load_tokens(ml, vocab);

    // 6. the tokenizer object reads the finished table
    vocab.init_tokenizer();

    // 7. the line feed
    find_linefeed(vocab);

    // 8. special ids from the metadata
    load_special_ids(ml, vocab);

    // 9. the markers, both read through one temporary
    {
        // A flag changes only if its own key was read. Testing both results keeps the begin value,
        // still in the temporary, from leaking into the end flag when the second key is absent.
        bool temp = true;
        if (ml.get_key(LLM_KV_TOKENIZER_ADD_BOS, temp, false)) {
            vocab.tokenizer_add_bos = temp;
        }
        if (ml.get_key(LLM_KV_TOKENIZER_ADD_EOS, temp, false)) {
            vocab.tokenizer_add_eos = temp;
        }
    }
    // Ids and flags can both come from the metadata, so the check waits until both are settled.
    // The steps after it do not change the begin, end, class or separator ids.
    check_markers(vocab);

    // 10. to 14.
    detect_special_by_text(vocab);
    // Needs the end-of-turn, end-of-message and fill-in-the-middle ids that detection may just
    // have filled in.
    build_eog_set(vocab);
    // Comes after the two steps that may turn tokens into CONTROL, so those tokens are judged by
    // their new attribute.
    build_special_cache(vocab);
    build_piece_cache(vocab);
    // Last because its "phi-3" branch walks the special-token cache. It changes strip flags only,
    // so the kinds by which the cache was selected still hold.
    fix_token_attrs(ml, vocab, tokenizer_pre);
}

// ---- special ids ----------------------------------------------------------------

orvik_token orvik_token_bos_impl(const orvik_vocab & vocab) {
    // Gives -1 when the vocabulary has no such token, so callers must test the result before using
    // it as an index. The accessors below follow the same rule.
    return vocab.special_bos_id;
}

orvik_token orvik_token_eos_impl(const orvik_vocab & vocab) {
    return vocab.special_eos_id;
}

orvik_token orvik_token_eot_impl(const orvik_vocab & vocab) {
    // May have been found by its text during loading, so a value here does not mean that the
    // metadata named one.
    return vocab.special_eot_id;
}

orvik_token orvik_token_sep_impl(const orvik_vocab & vocab) {
    return vocab.special_sep_id;
}

bool orvik_add_bos_token_impl(const orvik_vocab & vocab) {
    // The final setting: the default of the kind, possibly switched on by a pre-tokenizer row,
    // then overridden by the metadata. check_markers relies on the same flag.
    return vocab.tokenizer_add_bos;
}

bool orvik_add_eos_token_impl(const orvik_vocab & vocab) {
    return vocab.tokenizer_add_eos;
}

bool orvik_token_is_eog_impl(const orvik_vocab & vocab, orvik_token token) {
    // The null token is answered with false before the lookup, so the result of a failed selection
    // can be passed in directly. Several tokens may end generation, which is why this asks the set
    // instead of comparing with the end-of-sequence id.
    return token != ORVIK_TOKEN_NULL && vocab.special_eog_ids.count(token) > 0;
}
