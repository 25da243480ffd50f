// The result codes of decoding and encoding, as orvik_decode and orvik_encode
// return them (include/orvik.h documents the numbers for callers).
#pragma once

#include <cstdint>

enum orvik_decode_status : int32_t {
    ORVIK_DECODE_OK             = 0,
    ORVIK_DECODE_NO_SLOT        = 1,  // a micro-batch found no room in the KV cache; those computed before stay
    ORVIK_DECODE_ABORTED        = 2,  // the abort callback stopped the computation
    ORVIK_DECODE_INVALID_INPUT  = -1, // a batch, or a thread count or attention setting, the context cannot take
    ORVIK_DECODE_ALLOC_FAILED   = -2, // the output rows or the graph's buffers could not be allocated
    ORVIK_DECODE_COMPUTE_FAILED = -3, // the KV cache update, the graph's build or its computation failed, or
                                      // the graph lacks its result, or an exception ended the call
};
