// Matrix products of the CPU engine: MUL_MAT (a weight matrix times columns of
// activations), MUL_MAT_ID (the same with one weight matrix per expert, chosen
// per column) and OUT_PROD (the accumulated outer product of training graphs).
//
// Every output of MUL_MAT and MUL_MAT_ID is one dot product over a whole row,
// computed by the weight type's dot kernel, so the results do not depend on
// how the work is cut among the workers.
#include "ops-index.h"
#include "ops-util.h"
#include "sgemm.h"
#include "vec.h"

#include <string.h>

#include <new>
#include <vector>

namespace {

constexpr int BLK = VEXO_VEC_DOT_BLOCK; // rows and columns of one block of results

// The weights of one panel of a prompt-shaped product (half a core's L2) and
// the columns it serves.
constexpr int64_t PANEL_BYTES   = 512*1024;
constexpr int64_t PANEL_COLUMNS = 128;
// Rows a chunk of several columns asks for before it starts, at most.
constexpr size_t SMALL_CHUNK_BYTES = 64*1024;

inline int64_t min64(int64_t a, int64_t b) {
    return a < b ? a : b;
}

// The dot kernel of a weight type and the conversion of activations into the
// type it pairs with.
struct dot_kernel {
    vexo_vec_dot_t       vec_dot;
    vexo_vec_dot_block_t block;        // its block form, or NULL
    const struct vexo_vec_prepared * prepared; // its block form on columns laid out once, or NULL
    enum vexo_type       vec_dot_type; // type the activations must have
    vexo_from_float_t    from_float;   // of vec_dot_type; NULL when the type has none
    int64_t              nrows;        // rows the kernel computes at once
};

// A type whose row of the table has no kernel (the lattice types) stops here
// rather than call through a null pointer.
dot_kernel dot_kernel_of(enum vexo_type type) {
    const struct vexo_type_traits_cpu * traits = vexo_get_type_traits_cpu(type);
    if (traits->vec_dot == NULL) {
        VEXO_ABORT("fatal error: no dot-product kernel for weights of type %s", vexo_type_name(type));
    }
    dot_kernel k;
    k.vec_dot      = traits->vec_dot;
    k.block        = vexo_vec_dot_block_of(traits->vec_dot);
    k.prepared     = vexo_vec_prepared_of(traits->vec_dot);
    k.vec_dot_type = traits->vec_dot_type;
    k.from_float   = vexo_get_type_traits_cpu(traits->vec_dot_type)->from_float;
    k.nrows        = traits->nrows;
    return k;
}

// The most activations a worker converts whole for itself into the type:
// about as many as it converts in a microsecond.
int64_t own_conversion_elements(enum vexo_type type) {
    switch (type) {
        case VEXO_TYPE_F16:  return 8192;
        case VEXO_TYPE_BF16:
        case VEXO_TYPE_Q8_0:
        case VEXO_TYPE_Q8_K: return 4096;
        default:             return 0;
    }
}

// Stops where src1 cannot be converted for the kernel.
void check_conversion(const struct vexo_tensor * src1, const dot_kernel & k) {
    VEXO_ASSERT(src1->type == VEXO_TYPE_F32);
    if (k.from_float == NULL) {
        VEXO_ABORT("fatal error: no conversion of activations to type %s", vexo_type_name(k.vec_dot_type));
    }
}

// Rows [ir0, ir1) of src1 (counted over its dimensions 1 to 3) converted
// whole into packed rows of the kernel's type at dst.
void convert_rows(const struct vexo_tensor * src1, const dot_kernel & k, char * dst, int64_t ir0, int64_t ir1) {
    const size_t nbw1 = vexo_row_size(k.vec_dot_type, src1->ne[0]);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const vexo_row_index r = vexo_row_index_of(ir, src1->ne[1], src1->ne[2]);
        k.from_float((const float *) vexo_row_ptr(src1, r.i1, r.i2, r.i3), dst + ir*nbw1, src1->ne[0]);
    }
}

// Converts this worker's share of src1 into packed rows of the kernel's type at
// wdata and returns the bytes of one converted row. Each worker takes one
// block of consecutive rows, the block the operators that make such rows
// (soft-max, the element-wise ones) give it, so that it mostly reads rows it
// has just written rather than lines of other workers' caches; with fewer rows
// than workers (generation: one column, or a few heads) each row is cut into
// equal runs of whole blocks instead, so that one worker does not convert the
// whole row while the rest wait at the next barrier. Every block is converted
// on its own, so the bytes do not depend on the cut.
size_t convert_activations(const struct vexo_compute_params * params, const struct vexo_tensor * src1,
                           const dot_kernel & k) {
    check_conversion(src1, k);
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nbw1 = vexo_row_size(k.vec_dot_type, ne10);
    const int64_t nrows = ne11*ne12*ne13;
    VEXO_ASSERT(params->wsize >= nbw1*nrows);

    char * wdata = (char *) params->wdata;
    const int64_t ith = params->ith;
    const int64_t nth = params->nth;
    if (nrows >= nth) {
        const struct vexo_row_block block = vexo_row_block_of(nrows, (int) ith, (int) nth);
        convert_rows(src1, k, wdata, block.ir0, block.ir1);
        return nbw1;
    }
    const int64_t blck   = vexo_blck_size(k.vec_dot_type);
    const size_t  bbytes = vexo_type_size(k.vec_dot_type);
    const int64_t nblk   = ne10/blck;
    const int64_t b0 = nblk*ith/nth;
    const int64_t b1 = nblk*(ith + 1)/nth;
    if (b0 < b1) {
        for (int64_t ir = 0; ir < nrows; ++ir) {
            const vexo_row_index r = vexo_row_index_of(ir, ne11, ne12);
            const float * row = (const float *) vexo_row_ptr(src1, r.i1, r.i2, r.i3);
            k.from_float(row + b0*blck, wdata + ir*nbw1 + b0*bbytes, (b1 - b0)*blck);
        }
    }
    return nbw1;
}

// Offers every (i12, i13) slice to the tiled hook; true when it took them all.
bool mul_mat_try_sgemm(const struct vexo_compute_params * params, struct vexo_tensor * dst,
                       const void * b, size_t nb11, size_t nb12, size_t nb13, enum vexo_type btype) {
    const struct vexo_tensor * src0 = dst->src[0];
    const int64_t r2 = dst->ne[2]/src0->ne[2];
    const int64_t r3 = dst->ne[3]/src0->ne[3];
    for (int64_t i13 = 0; i13 < dst->ne[3]; ++i13) {
        for (int64_t i12 = 0; i12 < dst->ne[2]; ++i12) {
            if (!orvikfile_sgemm(src0->ne[1], dst->ne[1], src0->ne[0]/vexo_blck_size(src0->type),
                                 vexo_row_ptr(src0, 0, i12/r2, i13/r3),
                                 src0->nb[1]/vexo_type_size(src0->type),
                                 (const char *) b + i12*nb12 + i13*nb13, nb11/vexo_type_size(btype),
                                 vexo_row_ptr(dst, 0, i12, i13),
                                 dst->nb[1]/vexo_type_size(dst->type),
                                 params->ith, params->nth, src0->type, btype, dst->type)) {
                return false;
            }
        }
    }
    return true;
}

// The second operand of the products: src1 itself or its converted copy.
struct activations {
    const char * data;
    bool         packed;   // rows at row_size apart (contiguous or converted)
    size_t       row_size; // bytes of one row in the kernel's type
};

// The largest buffer of laid-out columns or rows a worker keeps (16 MiB:
// columns of a quarter of a million elements); longer ones take the plain
// block form.
constexpr size_t PREPARED_MAX_FLOATS = (size_t) 1 << 22;

// need floats of buf, which only grows, aligned for the layout's 32-byte
// loads; NULL where that is more than PREPARED_MAX_FLOATS or the buffer
// cannot grow (the caller then uses the plain block form).
float * prepared_buffer(std::vector<float> & buf, size_t need) {
    constexpr size_t ALIGN = 8; // floats of the 32-byte alignment the layout is read with
    if (need == 0 || need > PREPARED_MAX_FLOATS) {
        return NULL;
    }
    if (buf.size() < need + ALIGN) {
        try {
            buf.resize(need + ALIGN);
        } catch (const std::bad_alloc &) {
            return NULL;
        }
    }
    float * p = buf.data();
    return p + (ALIGN - ((uintptr_t) p/sizeof(float)) % ALIGN) % ALIGN;
}

// The columns cols[0..nc) of n elements laid out by the prepared form into
// this thread's buffer of columns, or NULL (see prepared_buffer; also where
// the form takes no columns of n elements).
const float * prepared_columns(const struct vexo_vec_prepared * prepared, int n, const void * const * cols, int nc) {
    thread_local std::vector<float> buf;
    float * p = prepared_buffer(buf, prepared->floats(n));
    if (p != NULL) {
        prepared->prepare(n, cols, nc, p);
    }
    return p;
}

// The columns of one worker's chunks laid out by the prepared form, kept for
// its next chunk over the same columns (the chunks of a panel of columns come
// one row panel after another). One lives for one product on each worker:
// the columns' data, the converted activations above all, change between
// products.
class column_cache {
public:
    // panels: the product is cut in panels, so that a worker's chunks mostly
    // follow one another over the same columns
    column_cache(const struct vexo_vec_prepared * prepared, int n, bool panels)
        : prepared_(prepared), n_(n), panels_(panels) {
        per_block_ = prepared != NULL ? prepared->floats(n) : 0;
    }

    // Whether columns laid out here serve the chunks that follow, not only
    // the blocks of rows of the chunk at hand.
    bool serves_next_chunks() const {
        return panels_;
    }

    // Keeps the columns laid out for [ir1_start, ir1_end) where that was the
    // last chunk's range, forgets them otherwise.
    void begin(int64_t ir1_start, int64_t ir1_end) {
        if (ir1_start != start_ || ir1_end != end_) {
            start_ = ir1_start;
            end_   = ir1_end;
            laid_  = 0;
        }
    }

    // The nc columns cols of the block at iir1, laid out here at its first
    // use in this range, or NULL (the caller then lays them out itself):
    // where the form takes no such columns, the range has more than
    // MAX_BLOCKS blocks or the buffer cannot hold them.
    const float * block(int64_t iir1, const void * const * cols, int nc) {
        const int64_t nblocks = (end_ - start_ + BLK - 1)/BLK;
        if (per_block_ == 0 || nblocks > MAX_BLOCKS || (size_t) nblocks > PREPARED_MAX_FLOATS/per_block_) {
            return NULL;
        }
        float * base = prepared_buffer(buffer(), (size_t) nblocks*per_block_);
        if (base == NULL) {
            return NULL;
        }
        const int b = (int) ((iir1 - start_)/BLK);
        float * p = base + b*per_block_;
        if ((laid_ >> b & 1) == 0) {
            prepared_->prepare(n_, cols, nc, p);
            laid_ |= (uint64_t) 1 << b;
        }
        return p;
    }

private:
    static constexpr int64_t MAX_BLOCKS = 64; // one bit each in laid_

    static std::vector<float> & buffer() {
        thread_local std::vector<float> buf;
        return buf;
    }

    const struct vexo_vec_prepared * prepared_;
    int      n_;
    bool     panels_;
    size_t   per_block_ = 0;
    int64_t  start_ = -1, end_ = -1;
    uint64_t laid_ = 0; // the blocks of [start_, end_) laid out
};

// The rows [0, nr) at x (bx bytes apart) laid out by the prepared form, a
// block of BLK rows after another (floats(n) each), into this thread's
// buffer of rows, or NULL as prepared_columns.
const float * prepared_rows(const struct vexo_vec_prepared * prepared, int n, const char * x, size_t bx, int64_t nr) {
    thread_local std::vector<float> buf;
    const size_t per_block = prepared->floats(n);
    const int64_t nblocks = (nr + BLK - 1)/BLK;
    if (per_block == 0 || (size_t) nblocks > PREPARED_MAX_FLOATS/per_block) {
        return NULL;
    }
    float * p = prepared_buffer(buf, (size_t) nblocks*per_block);
    if (p == NULL) {
        return NULL;
    }
    for (int64_t b = 0; b < nblocks; ++b) {
        const void * rows[BLK];
        const int nb = (int) min64(BLK, nr - b*BLK);
        for (int r = 0; r < nb; ++r) {
            rows[r] = x + (b*BLK + r)*bx;
        }
        prepared->prepare(n, rows, nb, p + b*per_block);
    }
    return p;
}

// One rectangle of MUL_MAT results: rows [ir0_start, ir0_end) of columns
// [ir1_start, ir1_end), where column ir1 runs over (i11, i12, i13).
void mul_mat_one_chunk(struct vexo_tensor * dst, const dot_kernel & k, const activations & act, int64_t nrc,
                       int64_t ir0_start, int64_t ir0_end, int64_t ir1_start, int64_t ir1_end, column_cache & columns) {
    if (ir0_start >= ir0_end || ir1_start >= ir1_end) {
        return;
    }
    columns.begin(ir1_start, ir1_end);
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];

    const int64_t ne00 = src0->ne[0], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb01 = src0->nb[1];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t  nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const int64_t ne1  = dst->ne[1];
    const size_t  nb1  = dst->nb[1];

    const int64_t r2 = ne12/ne02;
    const int64_t r3 = ne13/ne03;
    const size_t col_stride = act.packed ? act.row_size : nb11;

    // results of one block, gathered here and copied out per column, so that
    // workers do not write single floats into the destination's shared lines
    alignas(64) float tmp[BLK*BLK];

    // Where the chunk has more than one block of columns, the prepared form
    // lays its rows out once (for the weight slice they were laid out from)
    // for all of them.
    const bool rows_once = k.prepared != NULL && nrc == 1 && ir1_end - ir1_start > BLK;
    const float * rows_ready = NULL;
    const char *  rows_slice = NULL;
    const size_t  rows_block_floats = k.prepared != NULL ? k.prepared->floats((int) ne00) : 0;

    for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += BLK) {
        const int64_t iir1_end = min64(iir1 + BLK, ir1_end);

        // the block's columns, their weight slices and destinations
        const void * cols[BLK];
        const char * slices[BLK];
        float *      dsts[BLK];
        int nc = 0;
        for (int64_t ir1 = iir1; ir1 < iir1_end; ir1 += nrc, ++nc) {
            const vexo_row_index c = vexo_row_index_of(ir1, ne1, ne12);
            const int64_t i11 = c.i1;
            const int64_t i12 = c.i2;
            const int64_t i13 = c.i3;
            slices[nc] = vexo_row_ptr(src0, 0, i12/r2, i13/r3);
            cols[nc] = act.packed
                ? act.data + (i11 + i12*ne11 + i13*ne12*ne11)*act.row_size
                : act.data + i11*nb11 + i12*nb12 + i13*nb13;
            dsts[nc] = (float *) vexo_row_ptr(dst, i11, i12, i13);
        }

        // Small rectangles of several columns, each run of columns with its
        // own weight slice (one token's attention over the cache: rows
        // strided through the cache, cold after the weights streamed past),
        // ask for their rows at once, so that the misses overlap instead of
        // coming one tile of rows after another.
        if (nc > 1) {
            const size_t row_bytes = vexo_row_size(src0->type, ne00);
            int runs = 1;
            for (int c = 1; c < nc; ++c) {
                runs += slices[c] != slices[c - 1];
            }
            if ((size_t) (ir0_end - ir0_start)*row_bytes*runs <= SMALL_CHUNK_BYTES) {
                for (int c = 0; c < nc; ++c) {
                    if (c > 0 && slices[c] == slices[c - 1]) {
                        continue;
                    }
                    for (int64_t ir0 = ir0_start; ir0 < ir0_end; ++ir0) {
                        const char * row = slices[c] + ir0*nb01;
                        for (size_t o = 0; o < row_bytes; o += 64) {
                            __builtin_prefetch(row + o);
                        }
                    }
                }
            }
        }

        // columns of one weight slice against more than one block of rows,
        // here or in the chunks that follow, are laid out once for all of
        // them where the block form can take them so
        const float * ready = NULL;
        bool one_slice = false;
        if (k.prepared != NULL && nrc == 1) {
            one_slice = true;
            for (int c = 1; c < nc; ++c) {
                one_slice = one_slice && slices[c] == slices[0];
            }
        }
        if (one_slice && rows_once && slices[0] != rows_slice) {
            rows_ready = prepared_rows(k.prepared, (int) ne00, slices[0] + ir0_start*nb01, nb01, ir0_end - ir0_start);
            rows_slice = rows_ready != NULL ? slices[0] : NULL;
        }
        const float * xready = one_slice && slices[0] == rows_slice ? rows_ready : NULL;
        if (one_slice && nc > 1 && (ir0_end - ir0_start > BLK || columns.serves_next_chunks())) {
            ready = columns.block(iir1, cols, nc);
            if (ready == NULL) {
                ready = prepared_columns(k.prepared, (int) ne00, cols, nc);
            }
        }

        for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += BLK) {
            const int64_t iir0_end = min64(iir0 + BLK, ir0_end);
            const int nr = (int) (iir0_end - iir0);

            if (ready != NULL || xready != NULL || (k.block != NULL && nrc == 1)) {
                if (ready != NULL || xready != NULL) {
                    const float * xb = xready != NULL ? xready + (iir0 - ir0_start)/BLK*rows_block_floats : NULL;
                    k.prepared->block((int) ne00, tmp, slices[0] + iir0*nb01, nb01, nr, xb, ready, cols, nc);
                } else {
                    // runs of columns that share a weight slice go to the block form together
                    for (int c0 = 0; c0 < nc; ) {
                        int c1 = c0 + 1;
                        while (c1 < nc && slices[c1] == slices[c0]) {
                            ++c1;
                        }
                        k.block((int) ne00, tmp + c0*BLK, slices[c0] + iir0*nb01, nb01, nr, cols + c0, c1 - c0);
                        c0 = c1;
                    }
                }
                for (int c = 0; c < nc; ++c) {
                    memcpy(dsts[c] + iir0, tmp + c*BLK, nr*sizeof(float));
                }
                continue;
            }

            // one kernel call per nrc rows and nrc columns, results nrc x BLK
            for (int c = 0; c < nc; ++c) {
                for (int64_t ir0 = iir0; ir0 < iir0_end; ir0 += nrc) {
                    k.vec_dot((int) ne00, tmp + (ir0 - iir0), nrc > 1 ? BLK : 0,
                              slices[c] + ir0*nb01, nrc > 1 ? nb01 : 0,
                              cols[c], nrc > 1 ? col_stride : 0, (int) nrc);
                }
                for (int64_t cn = 0; cn < nrc; ++cn) {
                    memcpy((char *) (dsts[c] + iir0) + cn*nb1, tmp + cn*BLK, nr*sizeof(float));
                }
            }
        }
    }
}

// The rows (and columns) the kernel takes per call in a chunk of rows x cols
// of a product of nr0 rows and ne11 columns a slice: a kernel of several rows
// at once needs even counts on both sides.
int64_t rows_at_once(const dot_kernel & k, int64_t nr0, int64_t ne11, int64_t rows, int64_t cols) {
    return nr0 % 2 != 0 || ne11 % 2 != 0 || rows % 2 != 0 || cols % 2 != 0 ? 1 : k.nrows;
}

// The rows of a product of one column (or of a few) cut into one contiguous
// range per worker (on multiples of SMALL rows), each range in units of big
// rows but for its last 2*SMALL rows or fewer, which take units of SMALL. A
// worker computes its own range's units in order, so that its reads of the
// weights are one long stream, apart from the other workers' (the weights of
// units handed out in turn from one shared counter, every worker's next unit
// beside the other workers' latest, come from memory at about two thirds of
// the rate); a worker done with its range takes what is left of the others',
// the small last units shortening the wait for the slowest.
struct row_ranges {
    static constexpr int64_t SMALL = 16;
    // the big units of one column's rows
    static constexpr int64_t ONE_COLUMN = 64;
    int64_t nr;
    int     nth;
    int64_t big;

    row_ranges(int64_t nr0, int nth0, int64_t big0) : nr(nr0), nth(nth0), big(big0) {}

    // the first row of worker t's range (t == nth: the end of the last)
    int64_t begin(int t) const {
        return t >= nth ? nr : nr*t/nth/SMALL*SMALL;
    }

    // the big units of a range of len rows
    int64_t big_units(int64_t len) const {
        return (len - min64(len, 2*SMALL))/big;
    }

    // the units of worker t's range
    int64_t units(int t) const {
        const int64_t len  = begin(t + 1) - begin(t);
        const int64_t nbig = big_units(len);
        return nbig + (len - nbig*big + SMALL - 1)/SMALL;
    }

    // rows [start, end) of unit u of worker t's range
    void rows(int t, int64_t u, int64_t & start, int64_t & end) const {
        const int64_t b    = begin(t);
        const int64_t e    = begin(t + 1);
        const int64_t nbig = big_units(e - b);
        start = b + (u < nbig ? u*big : nbig*big + (u - nbig)*SMALL);
        end   = min64(start + (u < nbig ? big : SMALL), e);
    }
};

} // namespace

// ---- MUL_MAT ------------------------------------------------------------------

void vexo_compute_forward_mul_mat(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0  = dst->ne[0],  ne1  = dst->ne[1],  ne2  = dst->ne[2],  ne3  = dst->ne[3];
    const size_t  nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t  nb0  = dst->nb[0],  nb1  = dst->nb[1],  nb2  = dst->nb[2],  nb3  = dst->nb[3];

    const int ith = params->ith;
    const int nth = params->nth;

    VEXO_ASSERT(ne0 == ne01);
    VEXO_ASSERT(ne1 == ne11);
    VEXO_ASSERT(ne2 == ne12);
    VEXO_ASSERT(ne3 == ne13);

    // neither source is permuted in dimension 0
    VEXO_ASSERT(nb00 == vexo_type_size(src0->type));
    VEXO_ASSERT(nb10 == vexo_type_size(src1->type));

    // the destination is neither transposed nor permuted
    VEXO_ASSERT(nb0 == sizeof(float));
    VEXO_ASSERT(nb0 <= nb1);
    VEXO_ASSERT(nb1 <= nb2);
    VEXO_ASSERT(nb2 <= nb3);

    // the rows must pair up and the weight slices tile the activations'
    VEXO_ASSERT(ne10 == ne00);
    VEXO_ASSERT(ne12 % ne02 == 0);
    VEXO_ASSERT(ne13 % ne03 == 0);

    const dot_kernel k = dot_kernel_of(src0->type);

    if (vexo_is_contiguous(src1) &&
        mul_mat_try_sgemm(params, dst, src1->data, src1->nb[1], src1->nb[2], src1->nb[3], src1->type)) {
        return;
    }

    const int64_t nr0 = ne0;
    const int64_t nr1 = ne1*ne2*ne3;

    // One column (generation), or a few columns against rows enough for two
    // blocks of them a worker (one token's attention over the cache, where
    // every column meets its cache head's part of the same cached tokens):
    // every worker's own range of rows first, in units of 64 rows for one
    // column and of 16 for a few, then what is left of the others' (see
    // row_ranges).
    const bool ranged = nr1 == 1 || (nr1 <= 2*BLK && nr0 >= 2*BLK*(int64_t) nth);

    activations act;
    act.row_size = vexo_row_size(k.vec_dot_type, ne10);
    const bool convert = src1->type != k.vec_dot_type;
    // Few activations (a token's column, a token's heads) are converted whole
    // by every worker into a buffer of its own where that costs less than the
    // barrier after which the workers could read one shared conversion (about
    // a microsecond); each worker then reads its columns from its own cache.
    // The bytes are the same either way.
    const bool own = convert && ranged && nth > 1 && act.row_size*nr1 <= VEXO_OWN_COLUMNS_BYTES &&
                     nr1*ne10 <= own_conversion_elements(k.vec_dot_type);
    if (own) {
        check_conversion(src1, k);
        char * buf = (char *) vexo_threadpool_own_columns(params->threadpool, ith);
        convert_rows(src1, k, buf, 0, nr1);
        act.data   = buf;
        act.packed = true;
    } else if (convert) {
        convert_activations(params, src1, k);
        act.data   = (const char *) params->wdata;
        act.packed = true;
    } else {
        act.data   = (const char *) src1->data;
        act.packed = vexo_is_contiguous(src1);
    }

    // the counter hands out chunks after each worker's first, which is its
    // own; the ranges of rows below start at their first units, each opened
    // by its worker for this product
    const uint64_t epoch = ranged ? vexo_threadpool_range_epoch(params->threadpool) : 0;
    if (ranged) {
        vexo_threadpool_range_open(params->threadpool, ith, epoch);
    } else if (ith == 0) {
        vexo_threadpool_chunk_set(params->threadpool, nth);
    }
    // Only a shared conversion and the shared chunk counter need every
    // worker past this point before any goes on.
    if (!ranged || (convert && !own)) {
        vexo_barrier(params->threadpool);
    }

    if (convert) {
        const size_t nbw1 = act.row_size;
        if (mul_mat_try_sgemm(params, dst, act.data, nbw1, nbw1*ne11, nbw1*ne11*ne12, k.vec_dot_type)) {
            return;
        }
    }

    if (ranged) {
        const row_ranges ranges(nr0, nth, nr1 == 1 ? row_ranges::ONE_COLUMN : BLK);
        column_cache columns(k.prepared, (int) ne00, false);
        // A worker with fewer than three units of its own leaves the others'
        // ranges to them: going over them costs it a read of every other
        // worker's line, more than its share of such a product's imbalance.
        const int others = ranges.units(ith) < 3 ? 1 : nth;
        for (int o = 0; o < others; ++o) {
            const int t = (ith + o) % nth;
            const int64_t units = ranges.units(t);
            // a range not yet opened is left to its worker; one seen finished
            // costs one read, not a claim
            if (o > 0 && (!vexo_threadpool_range_opened(params->threadpool, t, epoch) ||
                          vexo_threadpool_range_get(params->threadpool, t) >= units)) {
                continue;
            }
            for (;;) {
                const int64_t u = vexo_threadpool_range_add(params->threadpool, t, 1);
                if (u >= units) {
                    break;
                }
                int64_t ir0_start, ir0_end;
                ranges.rows(t, u, ir0_start, ir0_end);
                mul_mat_one_chunk(dst, k, act, rows_at_once(k, nr0, ne11, ir0_end - ir0_start, nr1),
                                  ir0_start, ir0_end, 0, nr1, columns);
            }
        }
        return;
    }

    // Chunks of 16 x 16 results (64 along a single row) balance the load; with
    // fewer than four chunks per worker, one share per worker along the longer
    // side.
    const int64_t chunk_size = (nr0 == 1 || nr1 == 1) ? 64 : 16;
    int64_t nchunk0 = (nr0 + chunk_size - 1)/chunk_size;
    int64_t nchunk1 = (nr1 + chunk_size - 1)/chunk_size;
    if (nchunk0*nchunk1 < 4*(int64_t) nth) {
        nchunk0 = nr0 > nr1 ? nth : 1;
        nchunk1 = nr0 > nr1 ? 1 : nth;
    }
    // Products with many rows and many columns (prompts) take panels of rows
    // whose weights stay in a core's L2 cache across up to 128 columns: each
    // weight row then comes from memory (and is laid out, where the kernel
    // lays rows out) once per 128 columns rather than once per 16, and every
    // worker still has four panels or more to claim. The chunks of a panel of
    // columns come one panel of rows after another, so that a worker's next
    // chunk mostly finds its columns laid out. Which worker computes a result
    // never changes the result.
    const bool panels = nr0 >= 64*(int64_t) nth && nr1 >= 64;
    if (panels) {
        int64_t rows = min64(PANEL_BYTES/(int64_t) src0->nb[1], nr0/(4*(int64_t) nth));
        rows = rows < 16 ? 16 : rows/16*16;
        nchunk0 = (nr0 + rows - 1)/rows;
        nchunk1 = (nr1 + PANEL_COLUMNS - 1)/PANEL_COLUMNS;
    }
    const int64_t dr0 = (nr0 + nchunk0 - 1)/nchunk0;
    const int64_t dr1 = (nr1 + nchunk1 - 1)/nchunk1;
    const int64_t nchunk = nchunk0*nchunk1;

    column_cache columns(k.prepared, (int) ne00, panels);
    int64_t current_chunk = ith;
    while (current_chunk < nchunk) {
        const int64_t ith0 = current_chunk % nchunk0;
        const int64_t ith1 = current_chunk / nchunk0;

        const int64_t ir0_start = dr0*ith0;
        const int64_t ir0_end   = min64(ir0_start + dr0, nr0);
        const int64_t ir1_start = dr1*ith1;
        const int64_t ir1_end   = min64(ir1_start + dr1, nr1);

        mul_mat_one_chunk(dst, k, act, rows_at_once(k, nr0, ne11, ir0_end - ir0_start, ir1_end - ir1_start),
                          ir0_start, ir0_end, ir1_start, ir1_end, columns);

        if (nth >= nchunk) {
            break;
        }
        current_chunk = vexo_threadpool_chunk_add(params->threadpool, 1);
    }
}

bool vexo_cpu_mul_mat_own_weights(const struct vexo_compute_params * params, const struct vexo_tensor * node,
                                  const void ** data, size_t * bytes) {
    if (node->op != VEXO_OP_MUL_MAT) {
        return false;
    }
    const struct vexo_tensor * src0 = node->src[0];
    if (src0->data == NULL || src0->ne[2] != 1 || src0->ne[3] != 1 || vexo_nrows(node->src[1]) != 1) {
        return false;
    }
    const row_ranges ranges(src0->ne[1], params->nth, row_ranges::ONE_COLUMN);
    const int64_t first = ranges.begin(params->ith);
    *data  = (const char *) src0->data + first*src0->nb[1];
    *bytes = (size_t) (ranges.begin(params->ith + 1) - first)*src0->nb[1];
    return true;
}

// ---- MUL_MAT_ID -----------------------------------------------------------------

namespace {

// One column of an expert's product: slot i1 of token i2.
struct mmid_row_mapping {
    int32_t i1;
    int32_t i2;
};

} // namespace

void vexo_compute_forward_mul_mat_id(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];
    const struct vexo_tensor * ids  = dst->src[2];

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const size_t  nb01 = src0->nb[1];
    const size_t  nb11 = src1->nb[1], nb12 = src1->nb[2];
    const size_t  nb0  = dst->nb[0],  nb1  = dst->nb[1],  nb2  = dst->nb[2],  nb3  = dst->nb[3];

    const int ith = params->ith;
    const int nth = params->nth;

    VEXO_ASSERT(src0->nb[0] == vexo_type_size(src0->type));
    VEXO_ASSERT(src1->nb[0] == vexo_type_size(src1->type));
    VEXO_ASSERT(nb0 == sizeof(float));
    VEXO_ASSERT(nb0 <= nb1);
    VEXO_ASSERT(nb1 <= nb2);
    VEXO_ASSERT(nb2 <= nb3);

    // the destination's columns are exactly the (slot, token) pairs of ids
    VEXO_ASSERT(ids->type == VEXO_TYPE_I32);
    VEXO_ASSERT(ne10 == ne00);
    VEXO_ASSERT(dst->ne[0] == ne01);
    VEXO_ASSERT(dst->ne[1] == ids->ne[0]);
    VEXO_ASSERT(dst->ne[2] == ids->ne[1]);
    VEXO_ASSERT(ids->ne[1] == ne12);

    const int     n_as  = (int) src0->ne[2]; // experts
    const int64_t n_ids = ids->ne[0];        // experts chosen per token

    const dot_kernel k = dot_kernel_of(src0->type);

    activations act;
    act.row_size = vexo_row_size(k.vec_dot_type, ne10);
    const bool convert = src1->type != k.vec_dot_type;
    size_t converted_size = 0;
    if (convert) {
        convert_activations(params, src1, k);
        converted_size = vexo_row_size(k.vec_dot_type, vexo_nelements(src1));
        act.data   = (const char *) params->wdata;
        act.packed = true;
    } else {
        act.data   = (const char *) src1->data;
        act.packed = vexo_is_contiguous(src1);
    }

    // after the converted rows: one row counter per expert, then ne12 mappings per expert
    const size_t counts_offset = VEXO_PAD(converted_size, sizeof(int64_t));
    VEXO_ASSERT(params->wsize >= counts_offset + n_as*sizeof(int64_t) + n_as*ne12*sizeof(struct mmid_row_mapping));
    int64_t * matrix_row_counts = (int64_t *) ((char *) params->wdata + counts_offset);
    struct mmid_row_mapping * matrix_rows = (struct mmid_row_mapping *) (matrix_row_counts + n_as);

    if (ith == 0) {
        // group the columns by expert, in token order and then slot order
        memset(matrix_row_counts, 0, n_as*sizeof(int64_t));
        for (int64_t t = 0; t < ne12; ++t) {
            for (int64_t id = 0; id < n_ids; ++id) {
                const int32_t e = *(const int32_t *) vexo_element_ptr(ids, id, t);
                // an id out of range would index past the experts and the table below
                VEXO_ASSERT(e >= 0 && e < n_as);
                // an expert has room for ne12 columns, one per token
                VEXO_ASSERT(matrix_row_counts[e] < ne12);
                struct mmid_row_mapping & m = matrix_rows[e*ne12 + matrix_row_counts[e]];
                m.i1 = (int32_t) id;
                m.i2 = (int32_t) t;
                matrix_row_counts[e] += 1;
            }
        }
    }
    vexo_barrier(params->threadpool);

    alignas(64) float tmp[BLK*BLK];

    for (int e = 0; e < n_as; ++e) {
        const int64_t cne1 = matrix_row_counts[e];
        if (cne1 == 0) {
            continue;
        }
        const char * slice = vexo_row_ptr(src0, 0, e);
        const struct mmid_row_mapping * rows = matrix_rows + e*ne12;

        // one share per worker along the longer side
        const int64_t nr0 = ne01;
        const int64_t nr1 = cne1;
        const int nth0 = nr0 > nr1 ? nth : 1;
        const int nth1 = nr0 > nr1 ? 1 : nth;
        const int ith0 = ith % nth0;
        const int ith1 = ith / nth0;
        const int64_t dr0 = (nr0 + nth0 - 1)/nth0;
        const int64_t dr1 = (nr1 + nth1 - 1)/nth1;
        const int64_t ir0_start = dr0*ith0;
        const int64_t ir0_end   = min64(ir0_start + dr0, nr0);
        const int64_t ir1_start = dr1*ith1;
        const int64_t ir1_end   = min64(ir1_start + dr1, nr1);

        for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += BLK) {
            const int nc = (int) (min64(iir1 + BLK, ir1_end) - iir1);
            const void * cols[BLK];
            float *      dsts[BLK];
            for (int c = 0; c < nc; ++c) {
                const struct mmid_row_mapping m = rows[iir1 + c];
                const int64_t i11 = m.i1 % ne11;
                const int64_t i12 = m.i2;
                cols[c] = act.packed ? act.data + (i11 + i12*ne11)*act.row_size
                                     : act.data + i11*nb11 + i12*nb12;
                dsts[c] = (float *) vexo_row_ptr(dst, m.i1, m.i2);
            }
            for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += BLK) {
                const int nr = (int) (min64(iir0 + BLK, ir0_end) - iir0);
                if (k.block != NULL) {
                    k.block((int) ne00, tmp, slice + iir0*nb01, nb01, nr, cols, nc);
                } else {
                    for (int c = 0; c < nc; ++c) {
                        for (int r = 0; r < nr; ++r) {
                            k.vec_dot((int) ne00, tmp + c*BLK + r, 0, slice + (iir0 + r)*nb01, 0, cols[c], 0, 1);
                        }
                    }
                }
                for (int c = 0; c < nc; ++c) {
                    memcpy(dsts[c] + iir0, tmp + c*BLK, nr*sizeof(float));
                }
            }
        }
    }
}

// ---- OUT_PROD -------------------------------------------------------------------

namespace {

// Worker 0 clears the destination row by row (sizes and strides in 64 bits),
// then every worker waits for it.
void out_prod_clear(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    if (params->ith == 0) {
        for (int64_t i3 = 0; i3 < dst->ne[3]; ++i3) {
            for (int64_t i2 = 0; i2 < dst->ne[2]; ++i2) {
                for (int64_t i1 = 0; i1 < dst->ne[1]; ++i1) {
                    memset(vexo_row_ptr(dst, i1, i2, i3), 0, dst->ne[0]*sizeof(float));
                }
            }
        }
    }
    vexo_barrier(params->threadpool);
}

// This worker's even share [start, end) of the destination rows.
void out_prod_rows(const struct vexo_compute_params * params, const struct vexo_tensor * dst,
                   int64_t & start, int64_t & end) {
    const int64_t nr = dst->ne[1]*dst->ne[2]*dst->ne[3];
    const int64_t dr = (nr + params->nth - 1)/params->nth;
    start = min64(dr*params->ith, nr);
    end   = min64(start + dr, nr);
}

void out_prod_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0  = dst->ne[0],  ne1  = dst->ne[1],  ne2  = dst->ne[2],  ne3  = dst->ne[3];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1];
    const size_t  nb11 = src1->nb[1];
    const size_t  nb0  = dst->nb[0];

    VEXO_ASSERT(dst->type == VEXO_TYPE_F32);
    VEXO_ASSERT(src1->type == VEXO_TYPE_F32);
    VEXO_ASSERT(ne0 == ne00);
    VEXO_ASSERT(ne1 == ne10);
    VEXO_ASSERT(ne2 == ne02);
    VEXO_ASSERT(ne02 == ne12);
    VEXO_ASSERT(ne3 == ne13);
    VEXO_ASSERT(ne03 == ne13);
    // no broadcasting, and packed rows on the side that is summed into
    VEXO_ASSERT(nb00 == sizeof(float));
    VEXO_ASSERT(nb0 == sizeof(float));

    out_prod_clear(params, dst);

    int64_t ir_start, ir_end;
    out_prod_rows(params, dst, ir_start, ir_end);

    // Blocks of 16 destination rows and 32 source rows keep both in cache;
    // every destination value still adds its products in increasing i01.
    const int64_t blck_0 = 16;
    const int64_t blck_1 = 32;
    for (int64_t bir = ir_start; bir < ir_end; bir += blck_0) {
        const int64_t bir_end = min64(bir + blck_0, ir_end);
        for (int64_t bi01 = 0; bi01 < ne01; bi01 += blck_1) {
            const int64_t bi01_end = min64(bi01 + blck_1, ne01);
            for (int64_t ir = bir; ir < bir_end; ++ir) {
                const vexo_row_index r = vexo_row_index_of(ir, ne1, ne2);
                float * d = (float *) vexo_row_ptr(dst, r.i1, r.i2, r.i3);
                const char * s0 = vexo_row_ptr(src0, 0, r.i2, r.i3);
                // column i1 of src1's plane (i2, i3)
                const char * s1 = vexo_element_ptr(src1, r.i1, 0, r.i2, r.i3);
                for (int64_t i01 = bi01; i01 < bi01_end; ++i01) {
                    vexo_vec_mad_f32(ne0, d, (const float *) (s0 + i01*nb01), *(const float *) (s1 + i01*nb11));
                }
            }
        }
    }
}

void out_prod_q(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0  = dst->ne[0],  ne1  = dst->ne[1],  ne2  = dst->ne[2],  ne3  = dst->ne[3];
    const size_t  nb00 = src0->nb[0];
    const size_t  nb0  = dst->nb[0];

    VEXO_ASSERT(ne02 == ne12);
    VEXO_ASSERT(ne03 == ne13);
    VEXO_ASSERT(ne2 == ne12);
    VEXO_ASSERT(ne3 == ne13);
    VEXO_ASSERT(nb00 == vexo_type_size(src0->type));
    VEXO_ASSERT(nb0 == sizeof(float));
    VEXO_ASSERT(ne0 == ne00);
    VEXO_ASSERT(ne1 == ne10);
    // the values are read and written as floats
    VEXO_ASSERT(dst->type == VEXO_TYPE_F32);
    VEXO_ASSERT(src1->type == VEXO_TYPE_F32);

    const vexo_to_float_t to_float = vexo_get_type_traits(src0->type)->to_float;

    // each worker dequantizes into its own row of the work buffer, a cache line apart
    VEXO_ASSERT(params->wsize >= (ne0 + CACHE_LINE_SIZE_F32)*params->nth*sizeof(float));
    float * wdata = (float *) params->wdata + (ne0 + CACHE_LINE_SIZE_F32)*params->ith;

    out_prod_clear(params, dst);

    int64_t ir_start, ir_end;
    out_prod_rows(params, dst, ir_start, ir_end);

    for (int64_t ir = ir_start; ir < ir_end; ++ir) {
        const vexo_row_index r = vexo_row_index_of(ir, ne1, ne2);
        float * d = (float *) vexo_row_ptr(dst, r.i1, r.i2, r.i3);
        for (int64_t i01 = 0; i01 < ne01; ++i01) {
            to_float(vexo_row_ptr(src0, i01, r.i2, r.i3), wdata, ne0);
            const float v = *(const float *) vexo_element_ptr(src1, r.i1, i01, r.i2, r.i3);
            vexo_vec_mad_f32(ne0, d, wdata, v);
        }
    }
}

} // namespace

void vexo_compute_forward_out_prod(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const enum vexo_type type = dst->src[0]->type;
    if (type == VEXO_TYPE_F32) {
        out_prod_f32(params, dst);
        return;
    }
    // quantized weights go through their row dequantizer; f16 and the types
    // without one (q8_1, q8_K, and every format whose kernels are not in this
    // build yet) are not served
    if (vexo_is_quantized(type) && vexo_get_type_traits(type)->to_float != NULL) {
        out_prod_q(params, dst);
        return;
    }
    VEXO_CPU_FATAL();
}
