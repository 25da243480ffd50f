// The entry points into the graph builders: the forward graph of a micro-batch
// (or the worst case for memory reservation) and the KV-cache maintenance graphs.
#pragma once

#include "orvik-context.h"

#include <cstdint>
#include <vector>

// The graph of one micro-batch for the context's model; with worst_case the
// largest graph a micro-batch of ubatch.n_tokens tokens can need.
struct vexo_cgraph * orvik_build_graph(orvik_context & lctx, const orvik_ubatch & ubatch, bool worst_case);

// Rotates the stored keys of every cell by its accumulated position change.
struct vexo_cgraph * orvik_build_graph_k_shift(orvik_context & lctx);

// Moves the K and V rows of cell i to cell ids[i] (ids[i] == i or == ids.size(): stays).
struct vexo_cgraph * orvik_build_graph_defrag(orvik_context & lctx, const std::vector<uint32_t> & ids);
