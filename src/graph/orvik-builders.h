// The graph builders of the architecture families, one builder file each. The
// table of architectures (orvik-arch.cpp) names the builder of every architecture,
// and orvik_build_graph calls the one of the model's row.
#pragma once

#include <string>

struct llm_build_context;
struct orvik_model;
struct vexo_cgraph;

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
