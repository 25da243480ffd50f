// Vocabulary loading, first stage: the tokenizer kind of a model without a
// vocabulary, and the token table (texts, scores, attributes) read straight
// from the container's arrays. The special ids keep the record's defaults.
#include "orvik-vocab.h"

#include "orvik-arch.h"
#include "orvik-vocab-rwkv.h"
#include "orvik-vocab-ugm.h"
#include "orvik-vocab-wpm.h"
#include "orvik-impl.h"
#include "orvik-model-loader.h"
#include "orvik-model.h"

#include "vexo.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

// ---- the trie ----------------------------------------------------------------

void naive_trie::insert(const char * key, size_t len, orvik_token value) {
    naive_trie * node = this;
    for (size_t i = 0; i < len; i++) {
        node = &node->children[key[i]];
    }
    node->has_value = true;
    node->value     = value;
}

const naive_trie * naive_trie::traverse(char c) const {
    const auto it = children.find(c);
    return it != children.end() ? &it->second : nullptr;
}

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
    return { key, depth };
}

// ---- the record ----------------------------------------------------------------

orvik_vocab::~orvik_vocab() {
    tokenizer.reset(); // it may point into the tables below
}

int orvik_vocab::find_bpe_rank(const std::string & token_left, const std::string & token_right) const {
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
    VEXO_ASSERT(vocab.type != ORVIK_VOCAB_TYPE_NONE);
    return vocab.id_to_token.at(id).attr;
}

bool orvik_is_normal_token(const orvik_vocab & vocab, orvik_token id) {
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
    if (id < 0) {
        return -1;
    }
    const enum vexf_type type = vexf_get_kv_type(meta, id);
    if (type != VEXF_TYPE_ARRAY) {
        throw std::runtime_error(format("key %s has wrong type %s but expected type arr[%s]", key.c_str(),
                                        vexf_type_name(type), vexf_type_name(elem_type)));
    }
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
    if (id >= 0 && vexf_get_arr_n(meta, id) != n_tokens) {
        throw std::runtime_error(format("key %s has %d elements but %s has %d", key.c_str(), vexf_get_arr_n(meta, id),
                                        tokens_key.c_str(), n_tokens));
    }
    return id;
}

} // namespace

void llm_load_vocab(orvik_model_loader & ml, orvik_model & model) {
    orvik_vocab &        vocab = model.vocab;
    const vexf_context * meta  = ml.meta.get();

    std::string tokenizer_model;
    ml.get_key(LLM_KV_TOKENIZER_MODEL, tokenizer_model);

    if (tokenizer_model == "no_vocab") {
        vocab.type = ORVIK_VOCAB_TYPE_NONE;

        vocab.special_bos_id  = -1;
        vocab.special_eos_id  = -1;
        vocab.special_unk_id  = -1;
        vocab.special_sep_id  = -1;
        vocab.special_pad_id  = -1;
        vocab.special_cls_id  = -1;
        vocab.special_mask_id = -1;
        vocab.linefeed_id     = -1;

        // a model without vocabulary still names its token count
        if (!ml.get_key(LLM_KV_VOCAB_SIZE, vocab.n_vocab, false)) {
            vocab.n_vocab = 0;
            ORVIK_LOG_WARN("%s: there is no vocab_size in metadata, vocab.n_vocab will be set to %u\n", __func__,
                           vocab.n_vocab);
        }
        return;
    }

    const std::string tokens_key = ml.llm_kv(LLM_KV_TOKENIZER_LIST);
    const int         tokens_id  = find_array(meta, tokens_key, VEXF_TYPE_STRING);
    if (tokens_id < 0) {
        return;
    }

    const int n_tokens = vexf_get_arr_n(meta, tokens_id);
    if (n_tokens < 0) {
        throw std::runtime_error(format("key %s has too many elements", tokens_key.c_str()));
    }
    const int scores_id = find_token_array(meta, ml.llm_kv(LLM_KV_TOKENIZER_SCORES), VEXF_TYPE_FLOAT32, n_tokens, tokens_key);
    const int kinds_id  = find_token_array(meta, ml.llm_kv(LLM_KV_TOKENIZER_TOKEN_TYPE), VEXF_TYPE_INT32, n_tokens, tokens_key);

    const float *   scores = scores_id >= 0 ? (const float *) vexf_get_arr_data(meta, scores_id) : nullptr;
    const int32_t * kinds  = kinds_id >= 0 ? (const int32_t *) vexf_get_arr_data(meta, kinds_id) : nullptr;

    vocab.n_vocab = (uint32_t) n_tokens;
    vocab.id_to_token.resize(n_tokens);
    vocab.token_to_id.reserve(n_tokens);

    for (int i = 0; i < n_tokens; i++) {
        orvik_vocab::token_data & entry = vocab.id_to_token[i];

        entry.text  = vexf_get_arr_str(meta, tokens_id, i);
        entry.score = scores != nullptr ? scores[i] : 0.0f;
        entry.attr  = kinds != nullptr ? token_attr_from_kind((uint32_t) kinds[i]) : ORVIK_TOKEN_ATTR_NORMAL;

        // a later duplicate text takes the text's id
        vocab.token_to_id[entry.text] = i;
        vocab.max_token_len           = std::max(vocab.max_token_len, (int32_t) entry.text.size());
    }
}

// ---- special ids ----------------------------------------------------------------

orvik_token orvik_token_bos_impl(const orvik_vocab & vocab) {
    return vocab.special_bos_id;
}

orvik_token orvik_token_eos_impl(const orvik_vocab & vocab) {
    return vocab.special_eos_id;
}

orvik_token orvik_token_eot_impl(const orvik_vocab & vocab) {
    return vocab.special_eot_id;
}

orvik_token orvik_token_sep_impl(const orvik_vocab & vocab) {
    return vocab.special_sep_id;
}

bool orvik_add_bos_token_impl(const orvik_vocab & vocab) {
    return vocab.tokenizer_add_bos;
}

bool orvik_add_eos_token_impl(const orvik_vocab & vocab) {
    return vocab.tokenizer_add_eos;
}

bool orvik_token_is_eog_impl(const orvik_vocab & vocab, orvik_token token) {
    return token != ORVIK_TOKEN_NULL && vocab.special_eog_ids.count(token) > 0;
}
