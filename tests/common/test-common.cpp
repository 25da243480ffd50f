// The settings record: its defaults field by field, deep copies that restore
// every field, and the string splitters the options cut their lists with.
#include "common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One field to compare. Numbers, flags and enum values are all widened to double, so fields of
// different types fit in one table and one loop.
struct default_row {
    // The field's name as written in the table, printed when the comparison fails.
    const char * field;
    double       actual;
    double       expected; // the decimal rounded through the field's own type
};

// The expected value goes through the field's type, so a float default is the
// single-precision value nearest to the decimal written here.
#define ROW(rec, field, value) \
    default_row { #field, static_cast<double>(rec.field), static_cast<double>(static_cast<decltype(rec.field)>(value)) }

TEST(CommonParams, NumbersFlagsAndKindsHaveTheirDefaults) {
    // Nothing is assigned before the checks, so each value is what construction alone leaves
    // behind.
    const common_params p;
    // The macro puts the record in front of the field text, so the two callback rows at the end
    // expand to a comparison of the member with nullptr. Its result is a bool, which is compared
    // with true.
    const default_row   rows[] = {
        ROW(p, n_predict, -1), ROW(p, n_ctx, 4096), ROW(p, n_batch, 2048), ROW(p, n_ubatch, 512),
        ROW(p, n_keep, 0), ROW(p, n_chunks, -1), ROW(p, n_parallel, 1), ROW(p, n_sequences, 1),
        ROW(p, grp_attn_n, 1), ROW(p, grp_attn_w, 512), ROW(p, n_print, -1),
        ROW(p, rope_freq_base, 0.0), ROW(p, rope_freq_scale, 0.0), ROW(p, yarn_ext_factor, -1.0),
        ROW(p, yarn_attn_factor, 1.0), ROW(p, yarn_beta_fast, 32.0), ROW(p, yarn_beta_slow, 1.0),
        ROW(p, yarn_orig_ctx, 0), ROW(p, defrag_thold, 0.1),
        ROW(p, n_gpu_layers, -1), ROW(p, main_gpu, 0), ROW(p, split_mode, ORVIK_SPLIT_MODE_LAYER),
        ROW(p, numa, VEXO_NUMA_STRATEGY_DISABLED),
        ROW(p, rope_scaling_type, ORVIK_ROPE_SCALING_TYPE_UNSPECIFIED),
        ROW(p, pooling_type, ORVIK_POOLING_TYPE_UNSPECIFIED),
        ROW(p, attention_type, ORVIK_ATTENTION_TYPE_UNSPECIFIED),
        ROW(p, lora_init_without_apply, false), ROW(p, verbosity, 0),
        ROW(p, control_vector_layer_start, -1), ROW(p, control_vector_layer_end, -1),
        ROW(p, ppl_stride, 0), ROW(p, ppl_output_type, 0), ROW(p, hellaswag, false), ROW(p, hellaswag_tasks, 400),
        ROW(p, winogrande, false), ROW(p, winogrande_tasks, 0), ROW(p, multiple_choice, false),
        ROW(p, multiple_choice_tasks, 0), ROW(p, kl_divergence, false),
        ROW(p, usage, false), ROW(p, use_color, false), ROW(p, special, false), ROW(p, interactive, false),
        ROW(p, interactive_first, false), ROW(p, conversation, false), ROW(p, prompt_cache_all, false),
        ROW(p, prompt_cache_ro, false), ROW(p, escape, true), ROW(p, multiline_input, false),
        ROW(p, simple_io, false), ROW(p, cont_batching, true), ROW(p, flash_attn, false), ROW(p, no_perf, false),
        ROW(p, ctx_shift, true), ROW(p, input_prefix_bos, false), ROW(p, logits_all, false),
        ROW(p, use_mmap, true), ROW(p, use_mlock, false), ROW(p, verbose_prompt, false),
        ROW(p, display_prompt, true), ROW(p, dump_kv_cache, false), ROW(p, no_kv_offload, false),
        ROW(p, warmup, true), ROW(p, check_tensors, false),
        ROW(p, cache_type_k, VEXO_TYPE_F16), ROW(p, cache_type_v, VEXO_TYPE_F16),
        ROW(p, embedding, false), ROW(p, embd_normalize, 2), ROW(p, reranking, false),
        ROW(p, port, 8080), ROW(p, timeout_read, 600), ROW(p, timeout_write, 600), ROW(p, n_threads_http, -1),
        ROW(p, n_cache_reuse, 0), ROW(p, enable_chat_template, true),
        ROW(p, webui, true), ROW(p, endpoint_slots, false), ROW(p, endpoint_props, false),
        ROW(p, endpoint_metrics, false), ROW(p, log_json, false), ROW(p, slot_prompt_similarity, 0.5),
        ROW(p, is_pp_shared, false), ROW(p, chunk_size, 64), ROW(p, n_junk, 250), ROW(p, i_pos, -1),
        ROW(p, n_out_freq, 10), ROW(p, n_save_freq, 0), ROW(p, i_chunk, 0), ROW(p, process_output, false),
        ROW(p, compute_ppl, true), ROW(p, n_pca_batch, 100), ROW(p, n_pca_iterations, 1000),
        ROW(p, cvector_dimre_method, DIMRE_METHOD_PCA), ROW(p, spm_infill, false),
        ROW(p, batched_bench_output_jsonl, false),
        ROW(p, cb_eval == nullptr, true), ROW(p, cb_eval_user_data == nullptr, true),
    };
    // The check is non-fatal, so one run reports every default that differs, each with its field
    // name.
    for (const default_row & row : rows) {
        EXPECT_EQ(row.actual, row.expected) << row.field;
    }
    // The shares are an array, which does not fit a table row, so its elements are checked one at
    // a time.
    for (float share : p.tensor_split) {
        EXPECT_EQ(share, 0.0f);
    }

    // The texts whose default is empty are gathered so that one loop can check them. The two
    // separators below are left out because they default to a line feed.
    const std::vector<std::string> empty_texts = {
        p.model, p.model_alias, p.model_url, p.hf_token, p.hf_repo, p.hf_file, p.prompt, p.prompt_file,
        p.path_prompt_cache, p.input_prefix, p.input_suffix, p.lookup_cache_static, p.lookup_cache_dynamic,
        p.logits_file, p.rpc_servers, p.mmproj, p.embd_out, p.public_path, p.chat_template, p.ssl_file_key,
        p.ssl_file_cert, p.slot_save_path,
    };
    for (const std::string & text : empty_texts) {
        EXPECT_EQ(text, "");
    }
    EXPECT_EQ(p.embd_sep, "\n");
    EXPECT_EQ(p.chunk_separator, "\n");
    // Only the presence of a host name is required here, not which one it is.
    EXPECT_FALSE(p.hostname.empty());
    EXPECT_TRUE(p.devices.empty() && p.in_files.empty() && p.antiprompt.empty() && p.kv_overrides.empty());
    EXPECT_TRUE(p.lora_adapters.empty() && p.control_vectors.empty() && p.image.empty() && p.api_keys.empty());
    EXPECT_TRUE(p.n_pp.empty() && p.n_tg.empty() && p.n_pl.empty() && p.context_files.empty());
}

TEST(CommonParams, SamplingAndSpeculativeSettingsHaveTheirDefaults) {
    const common_params_sampling s;
    // The cast through the field's type matters for decimals: as a float, temp holds 0.8 as about
    // 0.800000012, and the expected side is rounded to the same number. Compared with the double
    // 0.8 it would differ.
    const default_row            rows[] = {
        ROW(s, seed, 0xFFFFFFFFu), ROW(s, n_prev, 64), ROW(s, n_probs, 0), ROW(s, min_keep, 0), ROW(s, top_k, 40),
        ROW(s, top_p, 0.95), ROW(s, min_p, 0.05), ROW(s, xtc_probability, 0.0), ROW(s, xtc_threshold, 0.1),
        ROW(s, typ_p, 1.0), ROW(s, temp, 0.8), ROW(s, dynatemp_range, 0.0), ROW(s, dynatemp_exponent, 1.0),
        ROW(s, penalty_last_n, 64), ROW(s, penalty_repeat, 1.0), ROW(s, penalty_freq, 0.0),
        ROW(s, penalty_present, 0.0), ROW(s, dry_multiplier, 0.0), ROW(s, dry_base, 1.75),
        ROW(s, dry_allowed_length, 2), ROW(s, dry_penalty_last_n, -1), ROW(s, mirostat, 0),
        ROW(s, mirostat_tau, 5.0), ROW(s, mirostat_eta, 0.1), ROW(s, ignore_eos, false), ROW(s, no_perf, false),
        ROW(s, timing_per_token, false),
    };
    for (const default_row & row : rows) {
        EXPECT_EQ(row.actual, row.expected) << row.field;
    }
    EXPECT_EQ(s.dry_sequence_breakers, (std::vector<std::string>{ "\n", ":", "\"", "*" }));
    // Vectors compare element by element, so this fixes the order of the samplers as well as the
    // selection: penalties come first and temperature last.
    EXPECT_EQ(s.samplers, (std::vector<common_sampler_type>{
                              COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_DRY, COMMON_SAMPLER_TYPE_TOP_K,
                              COMMON_SAMPLER_TYPE_TYPICAL_P, COMMON_SAMPLER_TYPE_TOP_P, COMMON_SAMPLER_TYPE_MIN_P,
                              COMMON_SAMPLER_TYPE_XTC, COMMON_SAMPLER_TYPE_TEMPERATURE }));
    EXPECT_EQ(s.grammar, "");
    EXPECT_TRUE(s.logit_bias.empty());

    // A separate record with a context size, layer count and devices of its own, so its defaults
    // are checked apart from the fields of the same names in the main record.
    const common_params_speculative d;
    const default_row               spec_rows[] = {
        ROW(d, n_ctx, 0), ROW(d, n_max, 16), ROW(d, n_min, 5), ROW(d, n_gpu_layers, -1),
        ROW(d, p_split, 0.1), ROW(d, p_min, 0.9),
    };
    for (const default_row & row : spec_rows) {
        EXPECT_EQ(row.actual, row.expected) << row.field;
    }
    EXPECT_TRUE(d.devices.empty());
    EXPECT_EQ(d.model, "");

    // Every thread set of the record: four of them, all unresolved.
    const common_params p;
    // The list holds pointers, so the loop looks at the members of the record itself and copies
    // none of them. The speculative settings bring their own pair of thread sets.
    for (const cpu_params * c : { &p.cpuparams, &p.cpuparams_batch, &p.speculative.cpuparams,
                                  &p.speculative.cpuparams_batch }) {
        EXPECT_EQ(c->n_threads, -1);
        EXPECT_FALSE(c->mask_valid);
        EXPECT_EQ(c->priority, VEXO_SCHED_PRIO_NORMAL);
        EXPECT_FALSE(c->strict_cpu);
        EXPECT_EQ(c->poll, 50u);
        // A fatal check, so a mask that is set throughout gives one failure and not one for each
        // processor entry.
        for (bool allowed : c->cpumask) {
            ASSERT_FALSE(allowed);
        }
    }
}

TEST(CommonParams, SamplerKindsHaveTheirValues) {
    // The numbers are written out and not counted from the position in the list, because the table
    // goes from 4 to 6. Inserting or reordering a kind in the enum would shift values, and this
    // test would show it.
    const std::pair<common_sampler_type, int> values[] = {
        { COMMON_SAMPLER_TYPE_NONE, 0 },      { COMMON_SAMPLER_TYPE_DRY, 1 },         { COMMON_SAMPLER_TYPE_TOP_K, 2 },
        { COMMON_SAMPLER_TYPE_TOP_P, 3 },     { COMMON_SAMPLER_TYPE_MIN_P, 4 },       { COMMON_SAMPLER_TYPE_TYPICAL_P, 6 },
        { COMMON_SAMPLER_TYPE_TEMPERATURE, 7 }, { COMMON_SAMPLER_TYPE_XTC, 8 },       { COMMON_SAMPLER_TYPE_INFILL, 9 },
        { COMMON_SAMPLER_TYPE_PENALTIES, 10 },
    };
    for (const auto & [kind, value] : values) {
        EXPECT_EQ(static_cast<int>(kind), value);
    }
}

// The option parser keeps a copy, the parse changes the record, and the copy
// assigned back must bring back every field, nested sequences included.
TEST(CommonParams, CopyAssignedBackRestoresEveryField) {
    // The record is first given values that differ from the defaults. Otherwise, resetting the
    // fields to their defaults would look the same as restoring them.
    common_params p;
    p.antiprompt    = { "User:", "###" };
    p.lora_adapters = { { "a.vexf", 0.5f } };
    p.sampling.dry_sequence_breakers.push_back("\t");
    p.cpuparams.cpumask[3] = true;
    p.cpuparams.mask_valid = true;
    // The braces zero the whole override first, so the tag and value, which are not set here, are
    // defined when the record is copied.
    orvik_model_kv_override kvo{};
    // The size limit keeps the key within its array and leaves it terminated.
    std::snprintf(kvo.key, sizeof(kvo.key), "%s", "general.name");
    p.kv_overrides.push_back(kvo);
    p.n_pp = { 1, 2 };

    // Taken after the values above and before the changes below, and const, so that nothing later
    // in the test can alter the reference.
    const common_params saved = p;

    // The changes cover different shapes: plain numbers and texts, elements edited in place, lists
    // that grow, lists that are emptied, single array entries, and members of nested records.
    p.n_ctx = 16;
    p.antiprompt.push_back("Assistant:");
    p.antiprompt[0] = "changed";
    p.lora_adapters[0].scale = 2.0f;
    p.lora_adapters.push_back({ "b.vexf", 1.0f });
    p.sampling.samplers = { COMMON_SAMPLER_TYPE_TOP_K };
    p.sampling.dry_sequence_breakers.clear();
    p.sampling.logit_bias.push_back({ 2, -1.0f });
    p.sampling.temp = 0.1f;
    p.cpuparams.cpumask[3] = false;
    p.cpuparams.n_threads  = 7;
    p.speculative.cpuparams.poll = 0;
    p.kv_overrides.clear();
    p.model = "other.vexf";
    p.n_pp.clear();
    p.tensor_split[5] = 0.25f;

    // The one statement under test. It must undo all of the changes above, whether a list now has
    // to shrink or to grow again.
    p = saved;

    // This field was not touched before the copy, so restoring it brings back the default of 4096.
    EXPECT_EQ(p.n_ctx, 4096);
    // Both kinds of change are gone: the first entry is "User:" again and the appended third entry
    // has been dropped.
    EXPECT_EQ(p.antiprompt, (std::vector<std::string>{ "User:", "###" }));
    // The size is checked fatally before the element is read. It was 2 after the push, and the
    // scale of the first adapter had been changed from 0.5 to 2.
    ASSERT_EQ(p.lora_adapters.size(), 1u);
    EXPECT_EQ(p.lora_adapters[0].path, "a.vexf");
    EXPECT_EQ(p.lora_adapters[0].scale, 0.5f);
    // The samplers still had their defaults when the copy was taken, so a newly built record
    // serves as the reference.
    EXPECT_EQ(p.sampling.samplers, common_params_sampling().samplers);
    // The four default breakers plus the tab added before the copy, although the list was empty at
    // the moment of the assignment.
    EXPECT_EQ(p.sampling.dry_sequence_breakers, (std::vector<std::string>{ "\n", ":", "\"", "*", "\t" }));
    EXPECT_TRUE(p.sampling.logit_bias.empty());
    EXPECT_EQ(p.sampling.temp, 0.8f);
    // The mask entry was set before the copy and cleared after it, so true can only come from the
    // saved record. The thread count next to it goes back from 7 to -1.
    EXPECT_TRUE(p.cpuparams.cpumask[3]);
    EXPECT_EQ(p.cpuparams.n_threads, -1);
    EXPECT_EQ(p.speculative.cpuparams.poll, 50u);
    // The list had been cleared, so the override and its key text must come back from the copy.
    ASSERT_EQ(p.kv_overrides.size(), 1u);
    EXPECT_STREQ(p.kv_overrides[0].key, "general.name");
    EXPECT_EQ(p.model, "");
    EXPECT_EQ(p.n_pp, (std::vector<int32_t>{ 1, 2 }));
    EXPECT_EQ(p.tensor_split[5], 0.0f);

    // A copy shares nothing with its source.
    common_params copy = saved;
    // Changing an element of the copy must leave the source as it was; list storage shared between
    // the two would show the "x" in both.
    copy.antiprompt[1] = "x";
    EXPECT_EQ(saved.antiprompt[1], "###");
}

TEST(StringSplit, TextsKeepEmptyPiecesAndThePieceAfterTheLastSeparator) {
    // There is always one piece more than there are separators: "a,,b," has three commas and gives
    // four pieces, two of them empty. An empty input has no separator and gives one empty piece.
    const struct {
        std::string              input;
        std::vector<std::string> pieces;
    } cases[] = {
        { "a,b,c", { "a", "b", "c" } },
        { "whole text", { "whole text" } },
        { ",", { "", "" } },
        { "a,,b,", { "a", "", "b", "" } },
        { "", { "" } },
        { ",a", { "", "a" } },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(string_split<std::string>(c.input, ','), c.pieces) << "'" << c.input << "'";
    }
    // The separator is an argument, so another character must split just as the comma does.
    EXPECT_EQ(string_split<std::string>("0;1", ';'), (std::vector<std::string>{ "0", "1" }));
}

TEST(StringSplit, NumbersAreReadFromTheStartOfEachPiece) {
    // Leading blanks are skipped, reading stops at the first character that is not a digit, and a
    // piece without digits gives 0. So " 5" is 5, "12x" is 12 and "x" is 0. An empty piece between
    // two separators also counts as 0, unlike the one after the last separator. 99999999999 is
    // above 2147483647 and is held at that limit.
    const struct {
        std::string          input;
        std::vector<int32_t> values;
    } cases[] = {
        { "1,2,3", { 1, 2, 3 } },
        { "4,x", { 4, 0 } },
        { "7,", { 7 } },          // a trailing separator adds no piece
        { "", {} },               // nor does an empty input
        { " 5,-6,12x", { 5, -6, 12 } },
        { "99999999999,-99999999999,,x7", { INT32_MAX, INT32_MIN, 0, 0 } }, // out of range: the nearest limit
    };
    // The lists are compared whole, so a dropped or an extra piece fails the case just as a wrong
    // number does.
    for (const auto & c : cases) {
        EXPECT_EQ(string_split<int32_t>(c.input, ','), c.values) << "'" << c.input << "'";
    }
}

} // namespace
