// The vocabulary record of a model: token texts, scores and attributes, the
// tokenizer kind, merge ranks and the special token ids, with the defaults a
// new model starts from and the load step that fills it from the metadata.
#pragma once

#include "orvik.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct orvik_model_loader;
struct orvik_model;

// Pre-tokenizer kind of byte-pair vocabularies.
enum orvik_vocab_pre_type : int32_t {
    ORVIK_VOCAB_PRE_TYPE_DEFAULT = 0,
};

// Attribute bits of one token.
enum orvik_token_attr : int32_t {
    ORVIK_TOKEN_ATTR_UNDEFINED    = 0,
    ORVIK_TOKEN_ATTR_UNKNOWN      = 1 << 0,
    ORVIK_TOKEN_ATTR_UNUSED       = 1 << 1,
    ORVIK_TOKEN_ATTR_NORMAL       = 1 << 2,
    ORVIK_TOKEN_ATTR_CONTROL      = 1 << 3,
    ORVIK_TOKEN_ATTR_USER_DEFINED = 1 << 4,
    ORVIK_TOKEN_ATTR_BYTE         = 1 << 5,
    ORVIK_TOKEN_ATTR_NORMALIZED   = 1 << 6,
    ORVIK_TOKEN_ATTR_LSTRIP       = 1 << 7,
    ORVIK_TOKEN_ATTR_RSTRIP       = 1 << 8,
    ORVIK_TOKEN_ATTR_SINGLE_WORD  = 1 << 9,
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

    std::vector<id>    cache_special_tokens;
    std::vector<token> cache_token_to_piece;

    std::map<std::pair<std::string, std::string>, int32_t> bpe_ranks;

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
};

// Fills model.vocab from the loader's metadata; throws std::runtime_error on a refusal.
void llm_load_vocab(orvik_model_loader & ml, orvik_model & model);
