// The graph builders of the architecture families, one builder file each. The
// table of architectures (orvik-arch.cpp) names the builder of every architecture,
// and orvik_build_graph calls the one of the model's row.
#pragma once

struct llm_build_context;
struct vexo_cgraph;

// orvik, minicpm, granite and granitemoe (orvik-build-orvik.cpp).
vexo_cgraph * llm_build_orvik(llm_build_context & llm);

// gptj and the unknown architecture, which can never have a graph: fatal (orvik-graph.cpp).
vexo_cgraph * llm_build_fatal(llm_build_context & llm);
