// The graph builders of the architecture families, one builder file each. The
// table of architectures (orvik-arch.cpp) names the builder of every architecture,
// and orvik_build_graph calls the one of the model's row.
#pragma once

#include <cstdint>
#include <string>

struct llm_build_context;
struct orvik_hparams;
struct orvik_model;
struct vexo_cgraph;
struct vexo_context;
struct vexo_tensor;

// orvik, minicpm, granite and granitemoe (orvik-build-orvik.cpp).
vexo_cgraph * llm_build_orvik(llm_build_context & llm);

// gptj and the unknown architecture, which can never have a graph: fatal (orvik-graph.cpp).
vexo_cgraph * llm_build_fatal(llm_build_context & llm);

// The pre-norm rotary decoders (orvik-build-prenorm.cpp): qwen2 serves qwen2,
// baichuan, qwen, qwen2vl, internlm2 and xverse (RMS norms); exaone (RMS norms,
// the second residual sum named "ffn_out" again); orion (layer norms with weight
// and shift); olmo (parameter-free layer norms, the sum named again).
vexo_cgraph * llm_build_qwen2(llm_build_context & llm);
vexo_cgraph * llm_build_exaone(llm_build_context & llm);
vexo_cgraph * llm_build_orion(llm_build_context & llm);
vexo_cgraph * llm_build_olmo(llm_build_context & llm);

// The decoders with query-key norms and post-norms (orvik-build-prenorm.cpp).
vexo_cgraph * llm_build_olmo2(llm_build_context & llm);
vexo_cgraph * llm_build_chameleon(llm_build_context & llm);

// The latent-attention decoder with depth scaling (orvik-build-minicpm3.cpp).
vexo_cgraph * llm_build_minicpm3(llm_build_context & llm);

// Why the builders above cannot serve a model of their architectures (sizes,
// head counts or hyper-parameters their graphs have no path for), as a message
// that begins with the architecture's name; "" when they can, and for every
// other architecture. Context creation refuses the model with it.
std::string llm_prenorm_refusal(const orvik_model & model);

// The sequential decoders (orvik-build-sequential.cpp): starcoder2, nemotron,
// stablelm and refact share one layer; bitnet adds sub-norms and scales; phi3,
// chatglm and openelm project queries, keys and values with one fused matrix.
vexo_cgraph * llm_build_starcoder2(llm_build_context & llm);
vexo_cgraph * llm_build_nemotron(llm_build_context & llm);
vexo_cgraph * llm_build_stablelm(llm_build_context & llm);
vexo_cgraph * llm_build_refact(llm_build_context & llm);
vexo_cgraph * llm_build_bitnet(llm_build_context & llm);
vexo_cgraph * llm_build_phi3(llm_build_context & llm);
vexo_cgraph * llm_build_chatglm(llm_build_context & llm);
vexo_cgraph * llm_build_openelm(llm_build_context & llm);

// The Gemma decoders and the parallel-residual decoders (orvik-build-gemma.cpp).
vexo_cgraph * llm_build_gemma(llm_build_context & llm);
vexo_cgraph * llm_build_gemma2(llm_build_context & llm);
vexo_cgraph * llm_build_command_r(llm_build_context & llm);
vexo_cgraph * llm_build_plamo(llm_build_context & llm);

// Why the sequential, Gemma and parallel-residual builders cannot serve a
// model of their architectures, as a message that begins with the
// architecture's name; "" when they can, and for every other architecture.
std::string llm_sequential_refusal(const orvik_model & model);

// The reason no graph of the model's architecture can be built for it, or ""
// when its builder can serve it: asks each family's check in turn (orvik-graph.cpp).
std::string llm_graph_refusal(const orvik_model & model);

// The layer-norm decoders with a fused attention projection
// (orvik-build-layernorm.cpp): gpt2 serves gpt2, starcoder, bloom and mpt
// (learned positions where the file has them, ALiBi otherwise); codeshell and
// gptneox rotate; jais has a gated SiLU block and scores scaled by 1/d.
vexo_cgraph * llm_build_gpt2(llm_build_context & llm);
vexo_cgraph * llm_build_codeshell(llm_build_context & llm);
vexo_cgraph * llm_build_gptneox(llm_build_context & llm);
vexo_cgraph * llm_build_jais(llm_build_context & llm);

// The decoders with parallel attention and feed-forward (orvik-build-layernorm.cpp).
vexo_cgraph * llm_build_falcon(llm_build_context & llm);
vexo_cgraph * llm_build_phi2(llm_build_context & llm);

// Why the builders above cannot serve a model of their architectures (head
// counts and rotations their graphs have no path for, phi2's fused projection
// without its bias), as a message that begins with the architecture's name;
// "" when they can, and for every other architecture.
std::string llm_layernorm_refusal(const orvik_model & model);
// The mixture-of-experts decoders (orvik-build-moe.cpp): deepseek, grok,
// qwen2moe, dbrx, olmoe and arctic, one shared layer with their variations.
vexo_cgraph * llm_build_deepseek(llm_build_context & llm);
vexo_cgraph * llm_build_grok(llm_build_context & llm);
vexo_cgraph * llm_build_qwen2moe(llm_build_context & llm);
vexo_cgraph * llm_build_dbrx(llm_build_context & llm);
vexo_cgraph * llm_build_olmoe(llm_build_context & llm);
vexo_cgraph * llm_build_arctic(llm_build_context & llm);

// The latent-attention expert decoder (orvik-build-deepseek2.cpp).
vexo_cgraph * llm_build_deepseek2(llm_build_context & llm);

// In the last layer: only the rows whose output is wanted go through the
// residual adds, the feed-forward stage and the head, so cur and inpSA
// become their selected rows [n_embd, n_outputs] (orvik-build-moe.cpp).
void llm_keep_output_rows(llm_build_context & llm, vexo_tensor *& cur, vexo_tensor *& inpSA);

// The latent attention of layer il (deepseek2, minicpm3) from its normalised
// input [n_embd, n_tokens]: queries from wq where the layer has it, else
// from wq_a, its norm and wq_b; keys and values expanded from the compressed
// vector; the rotary parts rotated with the given frequency factors (may be
// null) and attention factor; attention with kq_scale, then wo
// (orvik-build-deepseek2.cpp).
vexo_tensor * llm_build_latent_attn(llm_build_context & llm, vexo_tensor * cur, vexo_tensor * inp_pos,
                                    vexo_tensor * KQ_mask, vexo_tensor * rope_factors, float rope_attn_factor,
                                    float kq_scale, int il);

// The feed-forward stage of layer il of deepseek and deepseek2 from its
// normalised input: the dense block in the leading layers, else the routed
// experts (their weights times expert_weights_scale when scale_w) plus the
// shared experts (orvik-build-moe.cpp).
vexo_tensor * llm_build_deepseek_ffn(llm_build_context & llm, vexo_tensor * cur, int il, bool scale_w);

// Why a model's attention cannot be split into heads as the graphs split
// it: no layers, head counts that differ by layer (unless the graph reads
// each layer's own, per_layer_heads), or query heads of a layer that do not
// share its key-value heads evenly; "" when it can (orvik-build-moe.cpp).
std::string llm_head_count_refusal(const orvik_model & model, bool per_layer_heads = false);

// Why key and value heads of two sizes cannot be served, or "": the graphs
// that read one head size for both (orvik-build-moe.cpp).
std::string llm_head_size_refusal(const orvik_hparams & hp);

// Why n_head query heads do not make the embedding width that the query,
// output or fused projections are cut by, or "" (orvik-build-moe.cpp).
std::string llm_query_width_refusal(const orvik_hparams & hp);

// Why query and key norms that cover whole projected rows (all heads
// together) do not fit the model's heads, or "" (orvik-build-moe.cpp).
std::string llm_qk_row_norm_refusal(const orvik_model & model);

// Why a model of the expert families cannot be built (the head counts above,
// expert or dense blocks a layer lacks, an expert count the router cannot
// pick from), or "".
std::string llm_moe_layer_refusal(const orvik_model & model);

// The same as llm_prenorm_refusal for the mixture-of-experts decoders and
// for deepseek2: a message that begins with the architecture's name, "" when
// the builder can serve the model and for every other architecture.
std::string llm_moe_refusal(const orvik_model & model);
std::string llm_deepseek2_refusal(const orvik_model & model);

// The bidirectional encoders bert, nomic-bert and jina-bert-v2
// (orvik-build-bert.cpp): per-token embeddings "result_embd" from attention
// within the micro-batch, without the KV cache.
vexo_cgraph * llm_build_bert(llm_build_context & llm);

// Why the encoder graph cannot serve a model of these architectures (fewer
// key-value heads than query heads, head sizes, nomic-bert's rotation), as a
// message that begins with the architecture's name; "" when it can, and for
// every other architecture.
std::string llm_bert_refusal(const orvik_model & model);

// Throws, naming the architecture, where a position of the micro-batch has no
// row in the model's learned position embedding (orvik-build-layernorm.cpp).
void llm_check_learned_positions(const llm_build_context & llm);
// The recurrent-state graphs (orvik-build-recurrent.cpp): mamba and rwkv6,
// whose KV cache holds one state per sequence.
vexo_cgraph * llm_build_mamba(llm_build_context & llm);
vexo_cgraph * llm_build_rwkv6(llm_build_context & llm);

// The states [n_state, n_seqs] that the micro-batch's sequences start from,
// gathered from the layer's K or V cache tensor s through the s_copy and
// s_mask inputs (zero for a fresh state); the gathered states of the other
// cells of the range (n_seqs to n_kv - 1 after kv_head) are written back
// to their own rows by copies expanded into graph.
vexo_tensor * llm_build_copy_mask_state(vexo_context * ctx, vexo_cgraph * graph, vexo_tensor * s,
                                        vexo_tensor * state_copy, vexo_tensor * state_mask, int32_t n_state,
                                        int32_t kv_size, int32_t kv_head, int32_t n_kv, int32_t n_seqs);

// Why the recurrent graphs cannot serve a model of their architectures (key-
// value heads, whose rows the state cache does not have room for; rwkv6
// heads that do not divide the embedding), as a message that begins with
// the architecture's name; "" when they can, and for every other architecture.
std::string llm_recurrent_refusal(const orvik_model & model);
// The encoder-decoder graphs (orvik-build-t5.cpp): t5 builds its encoder while
// the context encodes and its decoder (causal self-attention over the cache,
// then cross-attention over the encoder rows) otherwise; t5encoder always
// builds the encoder.
vexo_cgraph * llm_build_t5(llm_build_context & llm);
vexo_cgraph * llm_build_t5encoder(llm_build_context & llm);

// Why the T5 graphs cannot serve a model of t5 or t5encoder (fewer key-value
// heads than query heads, key and value heads of two sizes, no relative bias
// in layer 0 for the layers that share it), as a message that begins with the
// architecture's name; "" when they can, and for every other architecture.
std::string llm_t5_refusal(const orvik_model & model);
