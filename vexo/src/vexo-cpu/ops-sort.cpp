// ARGSORT of the CPU engine: per row, the permutation that sorts the row's
// values, found by an exchange sort over an index row kept in the node
// itself. The sort is quadratic in the row length; it serves short rows
// such as the expert scores of one token (top-k selection).
#include "ops-index.h"
#include "ops-util.h"

#include <stdint.h>

// Orders idx[0..n) by x: for every pair j < k, idx[j] and idx[k] swap when
// they are out of order. The comparisons are strict, so equal keys and NaN
// never swap; the result is therefore not stable, and callers (top-k)
// depend on exactly this tie order.
template <bool descending>
static void exchange_sort(int64_t n, int32_t * idx, const float * x) {
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t k = j + 1; k < n; ++k) {
            const float a = x[idx[j]];
            const float b = x[idx[k]];
            if (descending ? a < b : a > b) {
                const int32_t t = idx[j];
                idx[j] = idx[k];
                idx[k] = t;
            }
        }
    }
}

static void vexo_compute_forward_argsort_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];

    const size_t nb0 = dst->nb[0];
    VEXO_ASSERT(nb0 == sizeof(float));

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t n  = dst->ne[0];
    const int64_t nr = vexo_nrows(src0);

    const enum vexo_sort_order order = (enum vexo_sort_order) vexo_get_op_params_i32(dst, 0);

    // rows interleaved over the workers
    for (int64_t i = ith; i < nr; i += nth) {
        const float * x   = (const float *) vexo_row_ptr(src0, i);
        int32_t *     idx = (int32_t *) vexo_row_ptr(dst, i);

        for (int64_t j = 0; j < n; ++j) {
            idx[j] = (int32_t) j;
        }

        // an unknown order leaves the identity permutation
        if (order == VEXO_SORT_ORDER_ASC) {
            exchange_sort<false>(n, idx, x);
        } else if (order == VEXO_SORT_ORDER_DESC) {
            exchange_sort<true>(n, idx, x);
        }
    }
}

VEXO_FORWARD_F32_ONLY(argsort)
