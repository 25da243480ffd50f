// Loading whole models: the model report, weight placement and buffers, data
// equal to the file's in every mode (mapped, read, split into parts), progress
// and cancellation, vocabulary-only loads, memory locking, the refusals of
// damaged files and bad parameters, and the small public helpers.
#include "orvik-model-loader.h"
#include "orvik-model.h"
#include "orvik.h"

#include "support/temp-files.h"
#include "support/vexf-writer.h"
#include "vexo-backend.h"
#include "vexo.h"
#include "orvik/orvik-test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ORVIK_MODELS_DIR
#    error "ORVIK_MODELS_DIR must name the folder of the tiny test models"
#endif

namespace {

using orvik_test::in_child;
using orvik_test::log_capture;

using test_support::temp_dir;
using vexf_test::bytes;
using vexf_test::read_file;

// ---- helpers ----------------------------------------------------------------------

struct model_deleter {
    void operator()(orvik_model * model) { orvik_free_model(model); }
};
using model_ptr = std::unique_ptr<orvik_model, model_deleter>;

model_ptr load(const std::string & path, orvik_model_params params) {
    return model_ptr(orvik_load_model_from_file(path.c_str(), params));
}

orvik_model_params params_with(bool use_mmap) {
    orvik_model_params params = orvik_model_default_params();
    params.use_mmap           = use_mmap;
    return params;
}

// A parsed container with its tensor descriptions, for computing expectations independently.
struct container {
    vexf_context * vexf = nullptr;
    vexo_context * ctx  = nullptr;

    explicit container(const std::string & path) {
        vexf_init_params params = { true, &ctx };
        vexf                    = vexf_init_from_file(path.c_str(), params);
    }
    ~container() {
        vexf_free(vexf);
        vexo_free(ctx);
    }
    container(const container &)             = delete;
    container & operator=(const container &) = delete;

    // File offset of the data of tensor name.
    size_t data_offset(const char * name) const {
        const int i = vexf_find_tensor(vexf, name);
        EXPECT_GE(i, 0) << name;
        return vexf_get_data_offset(vexf) + vexf_get_tensor_offset(vexf, i);
    }
};

// Every tensor of the model holds exactly the bytes the file stores for it.
void expect_data_equal(const orvik_model & model, const std::map<std::string, bytes> & expected) {
    ASSERT_EQ(model.tensors_by_name.size(), expected.size());
    for (const auto & [name, t] : model.tensors_by_name) {
        SCOPED_TRACE(name);
        auto it = expected.find(name);
        ASSERT_NE(it, expected.end());
        ASSERT_EQ(vexo_nbytes(t), it->second.size());
        bytes got(vexo_nbytes(t));
        vexo_backend_tensor_get(t, got.data(), 0, got.size());
        EXPECT_TRUE(got == it->second) << "tensor data differ from the file's bytes";
    }
}

// The bytes every tensor of a container file stores, by name.
std::map<std::string, bytes> stored_tensor_data(const std::string & path) {
    container                    c(path);
    const bytes                  file = read_file(path);
    std::map<std::string, bytes> out;
    for (vexo_tensor * t = vexo_get_first_tensor(c.ctx); t != nullptr; t = vexo_get_next_tensor(c.ctx, t)) {
        const size_t offs = c.data_offset(t->name);
        out[t->name]      = bytes(file.begin() + offs, file.begin() + offs + vexo_nbytes(t));
    }
    return out;
}

// ---- small synthetic models ----------------------------------------------------------

// One metadata pair as the writer stores it.
struct kv_entry {
    std::string key;
    uint32_t    type;
    bytes       value;
};

kv_entry kv_u32(const std::string & key, uint32_t v) { return { key, VEXF_TYPE_UINT32, vexf_test::encoder().u32(v) }; }
kv_entry kv_i32(const std::string & key, int32_t v) { return { key, VEXF_TYPE_INT32, vexf_test::encoder().put(v) }; }
kv_entry kv_f32(const std::string & key, float v) { return { key, VEXF_TYPE_FLOAT32, vexf_test::encoder().f32(v) }; }
kv_entry kv_str(const std::string & key, const std::string & v) { return { key, VEXF_TYPE_STRING, vexf_test::encoder().str(v) }; }

kv_entry kv_str_arr(const std::string & key, const std::vector<std::string> & values) {
    vexf_test::encoder e;
    e.u32(VEXF_TYPE_STRING).u64(values.size());
    for (const std::string & v : values) {
        e.str(v);
    }
    return { key, VEXF_TYPE_ARRAY, e };
}

// n distinct token texts of a small SPM vocabulary: unknown, BOS, EOS, the
// line-feed byte token, then numbered pieces.
std::vector<std::string> small_vocab_tokens(uint32_t n) {
    std::vector<std::string> tokens = { "<unk>", "<s>", "</s>", "<0x0A>" };
    tokens.resize(std::min<size_t>(tokens.size(), n));
    for (uint32_t i = (uint32_t) tokens.size(); i < n; ++i) {
        tokens.push_back("\xe2\x96\x81t" + std::to_string(i));
    }
    return tokens;
}

// A small "orvik" model: its metadata and its standard tensor set, both
// editable by a test before the file is built.
struct small_model {
    uint32_t n_embd    = 16;
    uint32_t n_vocab   = 32;
    uint32_t n_layer   = 2;
    uint32_t n_head    = 2;
    uint32_t n_head_kv = 1;
    uint32_t n_ff      = 24;

    std::vector<kv_entry>                kvs;
    std::vector<vexf_test::tensor_desc> tensors;

    small_model() { fill(); }

    small_model(uint32_t n_embd, uint32_t n_vocab, uint32_t n_layer, uint32_t n_head, uint32_t n_head_kv, uint32_t n_ff) :
        n_embd(n_embd), n_vocab(n_vocab), n_layer(n_layer), n_head(n_head), n_head_kv(n_head_kv), n_ff(n_ff) {
        fill();
    }

    void fill() {
        kvs = {
            kv_str("general.architecture", "orvik"),
            kv_str("general.name", "small"),
            kv_u32("orvik.vocab_size", n_vocab),
            kv_u32("orvik.context_length", 64),
            kv_u32("orvik.embedding_length", n_embd),
            kv_u32("orvik.block_count", n_layer),
            kv_u32("orvik.feed_forward_length", n_ff),
            kv_u32("orvik.attention.head_count", n_head),
            kv_u32("orvik.attention.head_count_kv", n_head_kv),
            kv_f32("orvik.attention.layer_norm_rms_epsilon", 1e-5f),
            kv_str("tokenizer.vexo.model", "orvik"),
            kv_str_arr("tokenizer.vexo.tokens", small_vocab_tokens(n_vocab)),
        };

        const uint64_t e    = n_embd;
        const uint64_t head = n_embd / n_head;
        const uint64_t kv   = head * n_head_kv;
        tensors = {
            { "token_embd.weight", VEXO_TYPE_F32, { e, n_vocab }, {}, {}, {} },
            { "output_norm.weight", VEXO_TYPE_F32, { e }, {}, {}, {} },
            { "output.weight", VEXO_TYPE_F32, { e, n_vocab }, {}, {}, {} },
        };
        for (uint32_t i = 0; i < n_layer; ++i) {
            const std::string blk = "blk." + std::to_string(i) + ".";
            for (const auto & [name, ne] : std::vector<std::pair<std::string, std::vector<uint64_t>>>{
                     { "attn_norm", { e } },
                     { "attn_q", { e, e } },
                     { "attn_k", { e, kv } },
                     { "attn_v", { e, kv } },
                     { "attn_output", { e, e } },
                     { "ffn_norm", { e } },
                     { "ffn_gate", { e, n_ff } },
                     { "ffn_down", { n_ff, e } },
                     { "ffn_up", { e, n_ff } },
                 }) {
                tensors.push_back({ blk + name + ".weight", VEXO_TYPE_F32, ne, {}, {}, {} });
            }
        }
    }

    kv_entry & kv(const std::string & key) {
        for (kv_entry & entry : kvs) {
            if (entry.key == key) {
                return entry;
            }
        }
        kvs.push_back({ key, VEXF_TYPE_UINT8, {} });
        return kvs.back();
    }

    vexf_test::tensor_desc & tensor(const std::string & name) {
        for (vexf_test::tensor_desc & t : tensors) {
            if (t.name == name) {
                return t;
            }
        }
        ADD_FAILURE() << "no tensor " << name;
        return tensors.front();
    }

    void erase(const std::string & name) {
        tensors.erase(std::remove_if(tensors.begin(), tensors.end(),
                                     [&](const vexf_test::tensor_desc & t) { return t.name == name; }),
                      tensors.end());
    }

    vexf_test::writer writer() const {
        vexf_test::writer w;
        for (const kv_entry & entry : kvs) {
            w.kv_raw(entry.key, entry.type, entry.value);
        }
        for (const vexf_test::tensor_desc & t : tensors) {
            w.tensor(t);
        }
        return w;
    }

    bytes build() const { return writer().to_bytes(); }
};

// ---- the tiny models ------------------------------------------------------------------

std::string tiny_path(const char * kind) {
    return std::string(ORVIK_MODELS_DIR) + "/tiny-orvik-" + kind + ".vexf";
}

// The longest token text of a vocabulary file, computed from its container.
int max_token_len_of(const std::string & path) {
    container  c(path);
    const int  id  = vexf_find_key(c.vexf, "tokenizer.vexo.tokens");
    size_t     len = 0;
    for (int i = 0; i < vexf_get_arr_n(c.vexf, id); ++i) {
        len = std::max(len, strlen(vexf_get_arr_str(c.vexf, id, i)));
    }
    return (int) len;
}

// The report of the tiny model, from its README and the report's formats.
std::vector<std::string> tiny_report(const std::string & ftype, const std::string & size_line, int max_token_len) {
    const std::vector<std::string> values = {
        "format           = VEXF V3 (latest)",
        "arch             = orvik",
        "vocab type       = SPM",
        "n_vocab          = 4000",
        "n_merges         = 0",
        "vocab_only       = 0",
        "n_ctx_train      = 256",
        "n_embd           = 256",
        "n_layer          = 6",
        "n_head           = 8",
        "n_head_kv        = 4",
        "n_rot            = 32",
        "n_swa            = 0",
        "n_embd_head_k    = 32",
        "n_embd_head_v    = 32",
        "n_gqa            = 2",
        "n_embd_k_gqa     = 128",
        "n_embd_v_gqa     = 128",
        "f_norm_eps       = 0.0e+00",
        "f_norm_rms_eps   = 1.0e-05",
        "f_clamp_kqv      = 0.0e+00",
        "f_max_alibi_bias = 0.0e+00",
        "f_logit_scale    = 0.0e+00",
        "n_ff             = 688",
        "n_expert         = 0",
        "n_expert_used    = 0",
        "causal attn      = 1",
        "pooling type     = 0",
        "rope type        = 0",
        "rope scaling     = linear",
        "freq_base_train  = 20000.0",
        "freq_scale_train = 1",
        "n_ctx_orig_yarn  = 256",
        "rope_finetuned   = unknown",
        "ssm_d_conv       = 0",
        "ssm_d_inner      = 0",
        "ssm_d_state      = 0",
        "ssm_dt_rank      = 0",
        "ssm_dt_b_c_rms   = 0",
        "model type       = ?B",
        "model ftype      = " + ftype,
        // 2 x 256 x 4000 + 256 + 6 x (2 x 256 + 2 x 256 x 256 + 2 x 256 x 128 + 3 x 256 x 688) weights
        "model params     = 6.40 M",
        size_line,
        "general.name     = tiny-orvik",
        "BOS token        = 1 '<s>'",
        "EOS token        = 2 '</s>'",
        "UNK token        = 0 '<unk>'",
        // the byte tokens start at id 3, so <0x0A> is id 13
        "LF token         = 13 '<0x0A>'",
        "EOG token        = 2 '</s>'",
        "max token length = " + std::to_string(max_token_len),
    };
    std::vector<std::string> lines;
    for (const std::string & v : values) {
        lines.push_back("llm_load_print_meta: " + v + "\n");
    }
    return lines;
}

struct tiny_case {
    const char * kind;
    bool         use_mmap;
    const char * ftype;
    const char * size_line;    // 6401280 weights of 4 bytes, or 2 bytes but for the 3328 norm weights
    const char * buffer_line;
    const char * first_type;   // element type of the token embedding
};

const tiny_case tiny_cases[] = {
    { "f32", true,  "all F32", "model size       = 24.42 MiB (32.00 BPW) ", "llm_load_tensors:   CPU_Mapped model buffer size =    24.42 MiB\n", "f32" },
    { "f32", false, "all F32", "model size       = 24.42 MiB (32.00 BPW) ", "llm_load_tensors:          CPU model buffer size =    24.42 MiB\n", "f32" },
    { "f16", true,  "F16",     "model size       = 12.22 MiB (16.01 BPW) ", "llm_load_tensors:   CPU_Mapped model buffer size =    12.22 MiB\n", "f16" },
    { "f16", false, "F16",     "model size       = 12.22 MiB (16.01 BPW) ", "llm_load_tensors:          CPU model buffer size =    12.22 MiB\n", "f16" },
};

TEST(TinyModel, LoadsWithReportBuffersAndFileData) {
    for (const tiny_case & c : tiny_cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.use_mmap ? " mapped" : " read"));
        const std::string path = tiny_path(c.kind);

        log_capture capture;
        model_ptr   model = load(path, params_with(c.use_mmap));
        ASSERT_NE(model, nullptr) << capture.all();

        EXPECT_EQ(capture.starting_with("llm_load_print_meta: "), tiny_report(c.ftype, c.size_line, max_token_len_of(path)));

        // one buffer for the one context of the CPU type
        EXPECT_EQ(capture.starting_with("llm_load_tensors: "),
                  (std::vector<std::string>{
                      std::string("llm_load_tensors: tensor 'token_embd.weight' (") + c.first_type +
                          ") (and 56 others) cannot be used with preferred buffer type CPU_AARCH64, using CPU instead\n",
                      c.buffer_line,
                  }));
        EXPECT_EQ(capture.starting_with("llm_load_tensors: tensor ").size(), 1u);
        EXPECT_NE(capture.at_level(VEXO_LOG_LEVEL_DEBUG).find("llm_load_tensors: tensor 'token_embd.weight'"), std::string::npos)
            << "the moved-tensor line is a debug line";
        EXPECT_EQ(capture.all().find("using device"), std::string::npos);
        EXPECT_EQ(capture.all().find("offload"), std::string::npos);

        // placement: everything on the CPU, the CPU list with the repacking type first
        ASSERT_EQ(model->cpu_buft_list.size(), 2u);
        EXPECT_STREQ(vexo_backend_buft_name(model->cpu_buft_list[0].second), "CPU_AARCH64");
        EXPECT_STREQ(vexo_backend_buft_name(model->cpu_buft_list[1].second), "CPU");
        EXPECT_TRUE(model->devices.empty());
        EXPECT_EQ(model->dev_input.buft_list, &model->cpu_buft_list);
        EXPECT_EQ(model->dev_output.buft_list, &model->cpu_buft_list);
        ASSERT_EQ(model->dev_layer.size(), 6u);
        for (const orvik_model::layer_dev & d : model->dev_layer) {
            EXPECT_EQ(d.buft_list, &model->cpu_buft_list);
            EXPECT_EQ(vexo_backend_dev_type(d.dev), VEXO_BACKEND_DEVICE_TYPE_CPU);
        }
        EXPECT_EQ(model->ctxs.size(), 1u);
        ASSERT_EQ(model->bufs.size(), 1u);
        EXPECT_STREQ(vexo_backend_buffer_name(model->bufs[0].get()), c.use_mmap ? "CPU_Mapped" : "CPU");
        EXPECT_EQ(model->mappings.size(), c.use_mmap ? 1u : 0u);

        // the weights by role, in creation order
        EXPECT_EQ(model->n_elements, 6401280u);
        ASSERT_EQ(model->tensors_by_name.size(), 57u);
        EXPECT_EQ(model->tensors_by_name.front().first, "token_embd.weight");
        EXPECT_EQ(model->tensors_by_name.back().first, "blk.5.ffn_up.weight");
        EXPECT_EQ(orvik_model_max_nodes(*model), 8192u);
        EXPECT_EQ(orvik_rope_type(model.get()), ORVIK_ROPE_TYPE_NORM);

        ASSERT_NE(model->tok_embd, nullptr);
        ASSERT_NE(model->output, nullptr);
        ASSERT_NE(model->output_norm, nullptr);
        EXPECT_STREQ(model->tok_embd->name, "token_embd.weight");
        EXPECT_STREQ(model->output->name, "output.weight");
        EXPECT_NE(model->output, model->tok_embd) << "the file has an output matrix of its own";
        ASSERT_EQ(model->layers.size(), 6u);
        for (int il = 0; il < 6; ++il) {
            const orvik_layer & l   = model->layers[il];
            const std::string   blk = "blk." + std::to_string(il) + ".";
            ASSERT_NE(l.wq, nullptr);
            ASSERT_NE(l.ffn_down, nullptr);
            EXPECT_EQ(l.wq->name, blk + "attn_q.weight");
            EXPECT_EQ(l.wk->name, blk + "attn_k.weight");
            EXPECT_EQ(l.wv->name, blk + "attn_v.weight");
            EXPECT_EQ(l.wo->name, blk + "attn_output.weight");
            EXPECT_EQ(l.attn_norm->name, blk + "attn_norm.weight");
            EXPECT_EQ(l.ffn_norm->name, blk + "ffn_norm.weight");
            EXPECT_EQ(l.ffn_gate->name, blk + "ffn_gate.weight");
            EXPECT_EQ(l.ffn_down->name, blk + "ffn_down.weight");
            EXPECT_EQ(l.ffn_up->name, blk + "ffn_up.weight");
            EXPECT_EQ(l.rope_freqs, nullptr);
            EXPECT_EQ(l.bq, nullptr);
            EXPECT_EQ(l.wo->ne[0], 256);
            EXPECT_EQ(l.wk->ne[1], 128);
            EXPECT_EQ(l.ffn_down->ne[0], 688);
        }

        for (const auto & [name, t] : model->tensors_by_name) {
            ASSERT_NE(t->buffer, nullptr) << name;
            EXPECT_EQ(t->buffer, model->bufs[0].get()) << name;
        }
        expect_data_equal(*model, stored_tensor_data(path));
        EXPECT_GT(model->t_load_us, 0);
    }
}

// ---- progress -------------------------------------------------------------------------

struct progress_log {
    std::vector<float> calls;
    int                cancel_at = -1; // the call that answers false; -1: never, -2: the final one
};

bool record_progress(float progress, void * user_data) {
    progress_log & log = *static_cast<progress_log *>(user_data);
    log.calls.push_back(progress);
    if (log.cancel_at == -2) {
        return progress < 1.0f;
    }
    return log.cancel_at != (int) log.calls.size() - 1;
}

TEST(Progress, RisesToExactlyOneFinalCall) {
    for (bool use_mmap : { true, false }) {
        SCOPED_TRACE(use_mmap ? "mapped" : "read");
        progress_log       log;
        orvik_model_params params          = params_with(use_mmap);
        params.progress_callback           = record_progress;
        params.progress_callback_user_data = &log;
        model_ptr model                    = load(tiny_path("f32"), params);
        ASSERT_NE(model, nullptr);

        // one call before each of the 57 weights, then the final one
        ASSERT_EQ(log.calls.size(), 58u);
        EXPECT_EQ(log.calls.front(), 0.0f);
        EXPECT_TRUE(std::is_sorted(log.calls.begin(), log.calls.end()));
        EXPECT_EQ(log.calls.back(), 1.0f);
        EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), 1.0f), 1);
    }
}

TEST(Progress, CancelGivesNoModel) {
    struct row {
        int    cancel_at;
        size_t calls;
    };
    for (const row & r : { row{ 0, 1 }, row{ -2, 58 } }) {
        for (bool use_mmap : { true, false }) {
            SCOPED_TRACE(testing::Message() << "cancel at " << r.cancel_at << (use_mmap ? " mapped" : " read"));
            progress_log log;
            log.cancel_at = r.cancel_at;

            orvik_model_params params          = params_with(use_mmap);
            params.progress_callback           = record_progress;
            params.progress_callback_user_data = &log;

            log_capture capture;
            model_ptr   model = load(tiny_path("f32"), params);
            EXPECT_EQ(model, nullptr);
            EXPECT_EQ(log.calls.size(), r.calls);
            EXPECT_EQ(capture.starting_with("orvik_load_model_from_file: "),
                      std::vector<std::string>{ "orvik_load_model_from_file: cancelled model load\n" });
            EXPECT_EQ(capture.at_level(VEXO_LOG_LEVEL_ERROR), "");
        }
    }
}

// Without a callback one dot is printed for every call that raises the whole
// percentage, and a line break after 100. This model's 12 weights are sized
// so that the calls before them (in creation order) are at 0, 49.2, 49.3,
// 98.5, 98.6, 98.8, 98.97, 99.2, 99.4, 99.4, 99.6 and 99.8 percent, then 100.
TEST(Progress, DefaultPrinterWritesOneDotPerRaise) {
    // n_embd 4, vocabulary 1000, one layer of one head, feed-forward width 4:
    // 4000 + 4 + 4000 + 4 + 4 x 16 + 4 + 3 x 16 = 8124 floats
    small_model m(4, 1000, 1, 1, 1, 4);
    test_support::temp_file file(m.build());

    for (bool use_mmap : { true, false }) {
        SCOPED_TRACE(use_mmap ? "mapped" : "read");
        log_capture capture;
        model_ptr   model = load(file.path(), params_with(use_mmap));
        ASSERT_NE(model, nullptr) << capture.all();
        // 0 and 49.2 -> 49: "."; 49.3: nothing; 98.5: "."; 99.1: "."; 100: ".\n"
        EXPECT_EQ(capture.at_level(VEXO_LOG_LEVEL_CONT), "....\n");
    }
}

// ---- split models ---------------------------------------------------------------------

// Encodes the value of pair id of a container as the writer stores it.
bytes encode_value(const vexf_context * vexf, int id) {
    static const size_t scalar_size[VEXF_TYPE_COUNT] = { 1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8 };

    vexf_test::encoder     e;
    const enum vexf_type type = vexf_get_kv_type(vexf, id);
    if (type == VEXF_TYPE_STRING) {
        e.str(vexf_get_val_str(vexf, id));
    } else if (type == VEXF_TYPE_ARRAY) {
        const enum vexf_type elem = vexf_get_arr_type(vexf, id);
        const int            n    = vexf_get_arr_n(vexf, id);
        e.u32(elem).u64((uint64_t) n);
        if (elem == VEXF_TYPE_STRING) {
            for (int i = 0; i < n; ++i) {
                e.str(vexf_get_arr_str(vexf, id, i));
            }
        } else {
            const uint8_t * data = (const uint8_t *) vexf_get_arr_data(vexf, id);
            e.raw(bytes(data, data + n * scalar_size[elem]));
        }
    } else {
        const uint8_t * data = (const uint8_t *) vexf_get_val_data(vexf, id);
        e.raw(bytes(data, data + scalar_size[type]));
    }
    return e;
}

// The tiny model's tensors written into three parts: every metadata pair and
// the split keys in the first part, the weights spread over all three.
TEST(SplitModel, PartsLoadToTheWholeFilesData) {
    const std::string whole = tiny_path("f32");
    const bytes       file  = read_file(whole);
    container         c(whole);
    ASSERT_NE(c.vexf, nullptr);

    std::vector<vexf_test::writer> parts(3);
    for (int id = 0; id < vexf_get_n_kv(c.vexf); ++id) {
        parts[0].kv_raw(vexf_get_key(c.vexf, id), vexf_get_kv_type(c.vexf, id), encode_value(c.vexf, id));
    }
    for (uint16_t no = 0; no < 3; ++no) {
        parts[no].kv("split.no", no).kv("split.count", uint16_t(3)).kv("split.tensors.count", int32_t(57));
    }

    // the first part holds the global weights and layer 0, the second layers
    // 1 to 3, the third the rest
    for (vexo_tensor * t = vexo_get_first_tensor(c.ctx); t != nullptr; t = vexo_get_next_tensor(c.ctx, t)) {
        const std::string name  = t->name;
        int               layer = -1;
        sscanf(name.c_str(), "blk.%d.", &layer);
        const size_t part = layer <= 0 ? 0 : layer <= 3 ? 1 : 2;
        const size_t offs = c.data_offset(t->name);

        vexf_test::tensor_desc d;
        d.name = name;
        d.type = t->type;
        for (int i = 0; i < vexo_n_dims(t); ++i) {
            d.ne.push_back((uint64_t) t->ne[i]);
        }
        d.data = bytes(file.begin() + offs, file.begin() + offs + vexo_nbytes(t));
        parts[part].tensor(d);
    }

    temp_dir dir;
    std::vector<std::string> paths;
    for (int no = 0; no < 3; ++no) {
        char name[64];
        snprintf(name, sizeof(name), "tiny-%05d-of-%05d.vexf", no + 1, 3);
        paths.push_back(dir.file(name));
        ASSERT_TRUE(vexf_test::write_file(paths.back(), parts[no].to_bytes()));
    }

    const std::map<std::string, bytes> expected = stored_tensor_data(whole);
    for (bool use_mmap : { true, false }) {
        SCOPED_TRACE(use_mmap ? "mapped" : "read");
        log_capture capture;
        model_ptr   model = load(paths[0], params_with(use_mmap));
        ASSERT_NE(model, nullptr) << capture.all();
        expect_data_equal(*model, expected);

        // mapped: one buffer over each part's range; read: one buffer for all
        EXPECT_EQ(model->bufs.size(), use_mmap ? 3u : 1u);
        EXPECT_EQ(model->mappings.size(), use_mmap ? 3u : 0u);
        EXPECT_EQ(capture.starting_with("llm_load_tensors: ").size(), use_mmap ? 4u : 2u);
    }
}

// ---- the smaller cases of placement ------------------------------------------------------

TEST(Placement, OutputFallsBackToTheTokenEmbedding) {
    small_model m;
    m.erase("output.weight");
    test_support::temp_file file(m.build());

    for (bool use_mmap : { true, false }) {
        SCOPED_TRACE(use_mmap ? "mapped" : "read");
        log_capture capture;
        model_ptr   model = load(file.path(), params_with(use_mmap));
        ASSERT_NE(model, nullptr) << capture.all();
        EXPECT_EQ(model->output, model->tok_embd) << "same buffer type, so the same tensor";
        EXPECT_EQ(model->tensors_by_name.size(), m.tensors.size());
        expect_data_equal(*model, stored_tensor_data(file.path()));
    }
}

TEST(Placement, RopeFactorsAreSharedByEveryLayer) {
    small_model m;
    m.tensors.push_back({ "rope_freqs.weight", VEXO_TYPE_F32, { 4 }, {}, {}, {} }); // n_rot / 2 of head size 8
    test_support::temp_file file(m.build());

    log_capture capture;
    model_ptr   model = load(file.path(), params_with(true));
    ASSERT_NE(model, nullptr) << capture.all();
    ASSERT_NE(model->layers[0].rope_freqs, nullptr);
    EXPECT_EQ(model->layers[1].rope_freqs, model->layers[0].rope_freqs);
    EXPECT_STREQ(model->layers[0].rope_freqs->name, "rope_freqs.weight");
    expect_data_equal(*model, stored_tensor_data(file.path()));
}

// A data section that does not start on 32 bytes cannot be wrapped by the CPU's
// mapped buffer: the context is then allocated and filled from the mapping.
TEST(Placement, UnalignedMappedRangeIsCopiedInstead) {
    small_model m;
    bytes       image;
    for (size_t pad = 0; pad < 4 && image.empty(); ++pad) {
        m.kv("general.description") = kv_str("general.description", std::string(pad * 8, 'x'));
        vexf_test::writer w = m.writer();
        w.alignment(8);
        const vexf_test::file_image built = w.build();
        if (built.data_offset % 32 != 0) {
            image = built.data;
        }
    }
    ASSERT_FALSE(image.empty());
    test_support::temp_file file(image);

    log_capture capture;
    model_ptr   model = load(file.path(), params_with(true));
    ASSERT_NE(model, nullptr) << capture.all();
    ASSERT_EQ(model->bufs.size(), 1u);
    EXPECT_STREQ(vexo_backend_buffer_name(model->bufs[0].get()), "CPU");
    expect_data_equal(*model, stored_tensor_data(file.path()));
}

// ---- vocabulary only ------------------------------------------------------------------

TEST(VocabOnly, ReportThenSkipsTheTensors) {
    const std::string path = tiny_path("f32");

    orvik_model_params params = params_with(true);
    params.vocab_only         = true;

    log_capture capture;
    model_ptr   model = load(path, params);
    ASSERT_NE(model, nullptr) << capture.all();

    std::vector<std::string> expected;
    for (const char * v : {
             "format           = VEXF V3 (latest)",
             "arch             = orvik",
             "vocab type       = SPM",
             "n_vocab          = 4000",
             "n_merges         = 0",
             "vocab_only       = 1",
             // the hyper-parameters after the vocabulary size are not read
             "model type       = ?B",
             "model ftype      = all F32",
             "model params     = 6.40 M",
             "model size       = 24.42 MiB (32.00 BPW) ",
             "general.name     = tiny-orvik",
             "BOS token        = 1 '<s>'",
             "EOS token        = 2 '</s>'",
             "UNK token        = 0 '<unk>'",
             "LF token         = 13 '<0x0A>'",
             "EOG token        = 2 '</s>'",
         }) {
        expected.push_back(std::string("llm_load_print_meta: ") + v + "\n");
    }
    expected.push_back("llm_load_print_meta: max token length = " + std::to_string(max_token_len_of(path)) + "\n");
    EXPECT_EQ(capture.starting_with("llm_load_print_meta: "), expected);

    // the skip line follows the report directly
    const std::vector<log_capture::message> & lines = capture.messages();
    auto last_report = std::find_if(lines.rbegin(), lines.rend(), [](const log_capture::message & l) {
        return l.text.rfind("llm_load_print_meta: ", 0) == 0;
    });
    ASSERT_NE(last_report, lines.rend());
    ASSERT_NE(last_report, lines.rbegin());
    EXPECT_EQ(std::prev(last_report)->text, "orvik_model_load: vocab only - skipping tensors\n");

    EXPECT_TRUE(model->tensors_by_name.empty());
    EXPECT_TRUE(model->ctxs.empty());
    EXPECT_TRUE(model->bufs.empty());
    EXPECT_EQ(model->tok_embd, nullptr);
    EXPECT_EQ(model->t_load_us, 0);
    EXPECT_EQ(model->vocab.id_to_token.size(), 4000u);
}

// ---- memory locking -------------------------------------------------------------------

// Without CAP_IPC_LOCK (which root has in most containers) the lock limit binds.
bool drop_ipc_lock() {
    __user_cap_header_struct header = { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct   data[2];
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
    data[CAP_IPC_LOCK / 32].permitted &= ~(1u << (CAP_IPC_LOCK % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(MemoryLock, FailedLockWarnsAndTheModelLoads) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer replaces mlock by a call that always succeeds";
#endif
    small_model          m;
    test_support::temp_file file(m.build());

    for (bool use_mmap : { true, false }) {
        SCOPED_TRACE(use_mmap ? "mapped" : "read");
        const std::string out = in_child([&] {
            struct rlimit lim = { 0, 0 };
            if (setrlimit(RLIMIT_MEMLOCK, &lim) != 0 || !drop_ipc_lock()) {
                return std::string("cannot set up the lock limit");
            }
            orvik_model_params params = params_with(use_mmap);
            params.use_mlock          = true;
            log_capture capture;
            model_ptr   model = load(file.path(), params);
            const size_t locks = model ? (use_mmap ? model->mlock_mmaps.size() : model->mlock_bufs.size()) : 0;
            return std::string(model ? "loaded" : "failed") + " locks=" + std::to_string(locks) +
                   " warned=" + std::to_string(capture.all().find("warning: failed to mlock") != std::string::npos);
        });
        EXPECT_EQ(out, "loaded locks=1 warned=1");
    }
}

// ---- refusals ---------------------------------------------------------------------------

struct refusal_case {
    const char *                         what;
    std::function<void(small_model &)>   edit;
    std::string                          message; // the reason after "orvik_model_load: error loading model: "
};

TEST(Refusal, DamagedFilesGiveNoModelAndTheReason) {
    const refusal_case cases[] = {
        { "tensor outside the file",
          [](small_model & m) {
              m.tensor("blk.1.ffn_up.weight").offset = uint64_t(1) << 20;
              m.tensor("blk.1.ffn_up.weight").data   = bytes{};
          },
          "orvik_model_loader: failed to load model from %s\n" },
        { "wrong shape",
          [](small_model & m) { m.tensor("blk.0.attn_k.weight").ne = { 16, 9 }; },
          "check_tensor_dims: tensor 'blk.0.attn_k.weight' has wrong shape; expected    16,     8, got    16,     9,     1,     1" },
        { "third size under a row gather",
          [](small_model & m) { m.tensor("token_embd.weight").ne = { 16, 32, 2 }; },
          "check_tensor_dims: tensor 'token_embd.weight' has wrong shape; expected    16,    32, got    16,    32,     2,     1" },
        { "missing tensor",
          [](small_model & m) { m.erase("blk.1.ffn_gate.weight"); },
          "missing tensor 'blk.1.ffn_gate.weight'" },
        { "wrong key type",
          [](small_model & m) { m.kv("orvik.context_length") = kv_i32("orvik.context_length", 64); },
          "error loading model hyperparameters: key orvik.context_length has wrong type i32 but expected type u32" },
        { "tokens that are not strings",
          [](small_model & m) {
              m.kv("tokenizer.vexo.model") = kv_str("tokenizer.vexo.model", "orvik");
              m.kv("tokenizer.vexo.tokens") = { "tokenizer.vexo.tokens", VEXF_TYPE_ARRAY,
                                                vexf_test::encoder().u32(VEXF_TYPE_INT32).u64(1).u32(7) };
          },
          "error loading model vocabulary: key tokenizer.vexo.tokens has wrong type arr[i32] but expected type arr[str]" },
        { "scores of another length",
          [](small_model & m) {
              std::vector<std::string> tokens;
              for (int i = 0; i < 32; ++i) {
                  tokens.push_back("t" + std::to_string(i));
              }
              m.kv("tokenizer.vexo.model")  = kv_str("tokenizer.vexo.model", "orvik");
              m.kv("tokenizer.vexo.tokens") = kv_str_arr("tokenizer.vexo.tokens", tokens);
              m.kv("tokenizer.vexo.scores") = { "tokenizer.vexo.scores", VEXF_TYPE_ARRAY,
                                                vexf_test::encoder().u32(VEXF_TYPE_FLOAT32).u64(1).f32(0.5f) };
          },
          "error loading model vocabulary: key tokenizer.vexo.scores has 1 elements but tokenizer.vexo.tokens has 32" },
        { "unclaimed tensor",
          [](small_model & m) { m.tensors.push_back({ "blk.0.extra.weight", VEXO_TYPE_F32, { 4 }, {}, {}, {} }); },
          "done_getting_tensors: wrong number of tensors; expected 22, got 21" },
        { "model without vocabulary",
          [](small_model & m) { m.kv("tokenizer.vexo.model") = kv_str("tokenizer.vexo.model", "no_vocab"); },
          "error loading model vocabulary: the model has no vocabulary (tokenizer model 'no_vocab')" },
        { "unknown architecture",
          [](small_model & m) { m.kv("general.architecture") = kv_str("general.architecture", "nonesuch"); },
          "error loading model architecture: unknown model architecture: 'nonesuch'" },
        { "vocab size mismatch",
          [](small_model & m) {
              m.kv("tokenizer.vexo.model")  = kv_str("tokenizer.vexo.model", "orvik");
              m.kv("tokenizer.vexo.tokens") = kv_str_arr("tokenizer.vexo.tokens", { "a", "b", "c" });
          },
          "vocab size mismatch" },
        { "rope factors of another type",
          [](small_model & m) { m.tensors.push_back({ "rope_freqs.weight", VEXO_TYPE_F16, { 4 }, {}, {}, {} }); },
          "tensor 'rope_freqs.weight' of shape [    4,     1,     1,     1] cannot be used with op ROPE: "
          "frequency factors must be F32" },
        { "rows of part of a block",
          [](small_model & m) { m.tensor("blk.0.attn_q.weight").type = VEXO_TYPE_Q4_0; }, // 16 of 32 per block
          "tensor 'blk.0.attn_q.weight' of shape [   16,    16,     1,     1] cannot be used with op MUL_MAT: "
          "its rows must hold whole blocks of its element type" },
        { "split part given first",
          [](small_model & m) {
              m.kvs.push_back({ "split.count", VEXF_TYPE_UINT16, vexf_test::encoder().u16(2) });
              m.kvs.push_back({ "split.no", VEXF_TYPE_UINT16, vexf_test::encoder().u16(1) });
          },
          "illegal split file: 1, model must be loaded with the first split" },
    };

    for (const refusal_case & c : cases) {
        SCOPED_TRACE(c.what);
        small_model m;
        c.edit(m);
        test_support::temp_file file(m.build());

        std::string message = c.message;
        const size_t at     = message.find("%s");
        if (at != std::string::npos) {
            message.replace(at, 2, file.path());
        }

        log_capture capture;
        model_ptr   model = load(file.path(), params_with(true));
        EXPECT_EQ(model, nullptr);
        const std::vector<std::string> errors = capture.starting_with("orvik_");
        ASSERT_GE(errors.size(), 2u) << capture.all();
        EXPECT_EQ(errors[errors.size() - 2], "orvik_model_load: error loading model: " + message + "\n");
        EXPECT_EQ(errors.back(), "orvik_load_model_from_file: failed to load model\n");
    }
}

// The lattice types decode through grids this build does not carry: a model
// holding any tensor of theirs is refused, naming the tensor and its type.
TEST(Refusal, LatticeGridTypes) {
    for (enum vexo_type type : { VEXO_TYPE_IQ2_XXS, VEXO_TYPE_IQ2_XS, VEXO_TYPE_IQ2_S, VEXO_TYPE_IQ3_XXS,
                                 VEXO_TYPE_IQ3_S, VEXO_TYPE_IQ1_S, VEXO_TYPE_IQ1_M }) {
        const std::string name = vexo_type_name(type);
        SCOPED_TRACE(name);
        small_model m;
        m.tensor("blk.0.attn_q.weight").type = type; // 16 x 16: one block of 256
        test_support::temp_file file(m.build());

        log_capture capture;
        model_ptr   model = load(file.path(), params_with(true));
        EXPECT_EQ(model, nullptr);
        const std::vector<std::string> errors = capture.starting_with("orvik_");
        ASSERT_GE(errors.size(), 2u) << capture.all();
        EXPECT_EQ(errors[errors.size() - 2], "orvik_model_load: error loading model: tensor 'blk.0.attn_q.weight' has type " +
                                                 name + ", which this build cannot read (it has no " + name +
                                                 " lattice grid)\n");
    }
}

// A part that names a neighbour which holds a weight of the first part again.
TEST(Refusal, SplitPartsThatDoNotBelong) {
    small_model first;
    small_model second;
    first.kvs.push_back({ "split.count", VEXF_TYPE_UINT16, vexf_test::encoder().u16(2) });
    first.kvs.push_back({ "split.no", VEXF_TYPE_UINT16, vexf_test::encoder().u16(0) });
    first.kvs.push_back(kv_i32("split.tensors.count", 21));
    second.tensors.erase(second.tensors.begin() + 1, second.tensors.end()); // token_embd.weight again

    temp_dir dir;
    const std::string p1 = dir.file("small-00001-of-00002.vexf");
    const std::string p2 = dir.file("small-00002-of-00002.vexf");
    ASSERT_TRUE(vexf_test::write_file(p1, first.build()));
    ASSERT_TRUE(vexf_test::write_file(p2, second.build()));

    log_capture capture;
    EXPECT_EQ(load(p1, params_with(true)), nullptr);
    EXPECT_NE(capture.all().find("orvik_model_load: error loading model: invalid model: tensor 'token_embd.weight' is duplicated\n"),
              std::string::npos)
        << capture.all();

    // a part count that does not match the weights found
    ASSERT_TRUE(vexf_test::write_file(p2, vexf_test::writer().tensor("blk.9.extra", VEXO_TYPE_F32, { 4 }).to_bytes()));
    log_capture capture2;
    EXPECT_EQ(load(p1, params_with(true)), nullptr);
    EXPECT_NE(capture2.all().find("orvik_model_load: error loading model: corrupted model: 21 tensors expected but 22 found\n"),
              std::string::npos)
        << capture2.all();
}

TEST(Refusal, BadParametersFailBeforeTheFileIsRead) {
    struct row {
        const char *                               what;
        std::function<void(orvik_model_params &)> edit;
        const char *                               message;
    };
    const row rows[] = {
        { "main_gpu in split mode NONE", [](orvik_model_params & p) { p.split_mode = ORVIK_SPLIT_MODE_NONE; },
          "orvik_load_model_from_file: invalid value for main_gpu: 0 (available devices: 0)\n" },
        { "remote servers", [](orvik_model_params & p) { p.rpc_servers = "localhost:50052"; },
          "orvik_load_model_from_file: failed to find RPC backend\n" },
        { "an empty server list entry", [](orvik_model_params & p) { p.rpc_servers = "a,"; },
          "orvik_load_model_from_file: failed to find RPC backend\n" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        orvik_model_params params = params_with(true);
        r.edit(params);
        log_capture capture;
        EXPECT_EQ(load("/nonexistent/model.vexf", params), nullptr);
        ASSERT_EQ(capture.messages().size(), 1u) << capture.all();
        EXPECT_EQ(capture.messages()[0].level, VEXO_LOG_LEVEL_ERROR);
        EXPECT_EQ(capture.messages()[0].text, r.message);
    }

    // an empty server text asks for no backend at all
    orvik_model_params params = params_with(true);
    params.rpc_servers        = "";
    log_capture capture;
    EXPECT_EQ(load("/nonexistent/model.vexf", params), nullptr);
    EXPECT_EQ(capture.all().find("RPC"), std::string::npos);
    EXPECT_NE(capture.all().find("orvik_load_model_from_file: failed to load model\n"), std::string::npos);
}

// ---- the public helpers -----------------------------------------------------------------

TEST(ModelParams, Defaults) {
    const orvik_model_params p = orvik_model_default_params();
    EXPECT_EQ(p.devices, nullptr);
    EXPECT_EQ(p.n_gpu_layers, 0);
    EXPECT_EQ(p.split_mode, ORVIK_SPLIT_MODE_LAYER);
    EXPECT_EQ(p.main_gpu, 0);
    EXPECT_EQ(p.tensor_split, nullptr);
    EXPECT_EQ(p.rpc_servers, nullptr);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(p.progress_callback_user_data, nullptr);
    EXPECT_EQ(p.kv_overrides, nullptr);
    EXPECT_FALSE(p.vocab_only);
    EXPECT_TRUE(p.use_mmap);
    EXPECT_FALSE(p.use_mlock);
    EXPECT_FALSE(p.check_tensors);
    orvik_free_model(nullptr);
}

TEST(SplitPrefix, Cases) {
    struct row {
        const char * path;
        int          split_no;
        int          split_count;
        size_t       maxlen;
        int          result;
        const char * dest; // "" when dest stays untouched
    };
    const row rows[] = {
        { "/m/model-00001-of-00003.vexf", 0, 3, 64, 8, "/m/model" },
        { "/m/model-00001-of-00003.vexf", 0, 4, 64, 0, "" },
        { "/m/model-00001-of-00003.vexf", 1, 3, 64, 0, "" },
        { "/m/model-00002-of-00003.vexf", 1, 3, 64, 8, "/m/model" },
        { "/m/model-00001-of-00003.vexf", 0, 3, 4, 8, "/m/" },       // cut to maxlen - 1, length still the prefix's
        { "-00001-of-00003.vexf", 0, 3, 64, 0, "" },                  // an empty prefix is no prefix
        { "x-00001-of-00003.vexf", 0, 3, 64, 1, "x" },
        { "/m/model.vexf", 0, 1, 64, 0, "" },
        { "/m/model-00001-of-00003.vexf.bak", 0, 3, 64, 0, "" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(testing::Message() << r.path << " " << r.split_no << " " << r.split_count << " " << r.maxlen);
        char dest[64] = "";
        EXPECT_EQ(orvik_split_prefix(dest, r.maxlen, r.path, r.split_no, r.split_count), r.result);
        EXPECT_STREQ(dest, r.dest);
    }
}

TEST(FtypeName, Cases) {
    const std::pair<int, const char *> rows[] = {
        { 0, "all F32" },
        { 1, "F16" },
        { 15, "Q4_K - Medium" },
        { 27, "IQ3_S mix - 3.66 bpw" },
        { 32, "BF16" },
        { 37, "TQ2_0 - 2.06 bpw ternary" },
        { 1039, "Q4_K - Medium (guessed)" },
        { 1024, "all F32 (guessed)" },
        { 1025, "F16 (guessed)" },
        { 5, "unknown, may not work" },
        { 6, "unknown, may not work" },
        { 38, "unknown, may not work" },
    };
    for (const auto & [value, name] : rows) {
        EXPECT_EQ(orvik_model_ftype_name((orvik_ftype) value), name) << value;
    }
}

// The report's size lines and per-layer values, through the report step itself
// on a loader of a small file and a hand-filled model.
TEST(ModelReport, SizesAndPerLayerValues) {
    small_model          m;
    test_support::temp_file file(m.build());
    orvik_model_loader   ml(file.path(), false, false, nullptr);

    struct row {
        uint64_t     n_elements;
        size_t       n_bytes;
        const char * params_line;
        const char * size_line;
    };
    const row rows[] = {
        { 999, 999 * 4, "model params     = 1.00 K\n", "model size       = 0.00 MiB (32.00 BPW) \n" },
        { 1500000, 3000000, "model params     = 1.50 M\n", "model size       = 2.86 MiB (16.00 BPW) \n" },
        { 7240000000ull, 3620000000ull, "model params     = 7.24 B\n", "model size       = 3.37 GiB (4.00 BPW) \n" },
        { 1ull << 28, (size_t) 1 << 30, "model params     = 268.44 M\n", "model size       = 1.00 GiB (32.00 BPW) \n" },
        { 1ull << 28, ((size_t) 1 << 30) - (1 << 20), "model params     = 268.44 M\n", "model size       = 1023.00 MiB (31.97 BPW) \n" },
        { 2000000000000ull, 1000000000000ull, "model params     = 2.00 T\n", "model size       = 931.32 GiB (4.00 BPW) \n" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.params_line);
        orvik_model model;
        model.arch               = LLM_ARCH_ORVIK;
        model.hparams.vocab_only = true;
        model.n_elements         = r.n_elements;
        model.n_bytes            = r.n_bytes;

        log_capture capture;
        llm_load_print_meta(ml, model);
        const std::vector<std::string> params_lines = capture.starting_with("llm_load_print_meta: model params");
        const std::vector<std::string> size_lines   = capture.starting_with("llm_load_print_meta: model size");
        EXPECT_EQ(params_lines, std::vector<std::string>{ std::string("llm_load_print_meta: ") + r.params_line });
        EXPECT_EQ(size_lines, std::vector<std::string>{ std::string("llm_load_print_meta: ") + r.size_line });
    }

    struct layer_row {
        std::vector<uint32_t> n_head;
        std::vector<uint32_t> n_head_kv;
        std::vector<uint32_t> n_ff;
        std::vector<std::string> lines; // n_head, n_head_kv, n_gqa, n_embd_k_gqa, n_ff
    };
    const layer_row layer_rows[] = {
        { { 4, 4, 4 }, { 2, 2, 2 }, { 64, 64, 64 }, { "4", "2", "2", "16", "64" } },
        { { 4, 4, 8 }, { 2, 2, 2 }, { 64, 64, 32 }, { "[4, 4, 8]", "2", "[2, 2, 4]", "16", "[64, 64, 32]" } },
        { { 4, 4, 4 }, { 2, 0, 1 }, { 64, 64, 64 }, { "4", "[2, 0, 1]", "[2, 0, 4]", "[16, 0, 8]", "64" } },
        { { 6 }, { 3 }, { 10 }, { "6", "3", "2", "24", "10" } },
    };
    for (const layer_row & r : layer_rows) {
        SCOPED_TRACE(r.lines[0]);
        orvik_model model;
        model.arch                  = LLM_ARCH_ORVIK;
        model.hparams.n_layer       = (uint32_t) r.n_head.size();
        model.hparams.n_embd_head_k = 8;
        model.hparams.n_embd_head_v = 8;
        for (size_t il = 0; il < r.n_head.size(); ++il) {
            model.hparams.n_head_arr[il]    = r.n_head[il];
            model.hparams.n_head_kv_arr[il] = r.n_head_kv[il];
            model.hparams.n_ff_arr[il]      = r.n_ff[il];
        }

        log_capture capture;
        llm_load_print_meta(ml, model);
        const auto line = [&](const char * label) {
            const std::vector<std::string> found = capture.starting_with(std::string("llm_load_print_meta: ") + label);
            return found.size() == 1 ? found[0] : "(" + std::to_string(found.size()) + " lines)";
        };
        EXPECT_EQ(line("n_head    "), "llm_load_print_meta: n_head           = " + r.lines[0] + "\n");
        EXPECT_EQ(line("n_head_kv "), "llm_load_print_meta: n_head_kv        = " + r.lines[1] + "\n");
        EXPECT_EQ(line("n_gqa "), "llm_load_print_meta: n_gqa            = " + r.lines[2] + "\n");
        EXPECT_EQ(line("n_embd_k_gqa "), "llm_load_print_meta: n_embd_k_gqa     = " + r.lines[3] + "\n");
        EXPECT_EQ(line("n_embd_v_gqa "), "llm_load_print_meta: n_embd_v_gqa     = " + r.lines[3] + "\n");
        EXPECT_EQ(line("n_ff "), "llm_load_print_meta: n_ff             = " + r.lines[4] + "\n");
    }
}

} // namespace
