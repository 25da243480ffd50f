// The tiled matrix-multiply hook. This build has no tiled kernels for the
// instruction set it targets (SSE3/SSSE3), so the hook declines every block,
// whatever its arguments, and the matrix product runs its generic chunked
// loop.
#include "sgemm.h"

bool orvikfile_sgemm(int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B, int64_t ldb,
                     void * C, int64_t ldc, int ith, int nth, enum vexo_type Atype, enum vexo_type Btype,
                     enum vexo_type Ctype) {
    (void) m;
    (void) n;
    (void) k;
    (void) A;
    (void) lda;
    (void) B;
    (void) ldb;
    (void) C;
    (void) ldc;
    (void) ith;
    (void) nth;
    (void) Atype;
    (void) Btype;
    (void) Ctype;
    return false;
}
