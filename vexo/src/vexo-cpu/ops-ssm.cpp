// State-space and recurrent operators of the CPU engine: SSM_CONV (the short
// causal convolution of a Mamba-style layer), SSM_SCAN (its selective scan)
// and RWKV_WKV6 (the RWKV-6 time-mixing recurrence over heads). The running
// state of SSM_SCAN and RWKV_WKV6 lives in the tail of the node itself: the
// input state is read at a sequence's first token, and every later token
// reads what the token before wrote there.
//
// A channel (SSM_*) or a head (RWKV_WKV6) stays on one worker for the whole
// sequence, so the recurrences need no synchronisation, and every sum runs
// in single precision in index order from 0: results are the same for every
// thread count.
#include "ops-index.h"
#include "ops-util.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

// ---- SSM_CONV -------------------------------------------------------------------------

// dst[i1, i2, i3] = sum over i0 < d_conv of window[i2 + i0] * c[i0, i1], where
// the window of channel i1 holds its d_conv - 1 previous inputs followed by
// the n_t new ones.
static void vexo_compute_forward_ssm_conv_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0]; // conv_x
    const struct vexo_tensor * src1 = dst->src[1]; // conv1d.weight

    const int ith = params->ith;
    const int nth = params->nth;

    const int nc  = (int) src1->ne[0]; // d_conv
    const int ncs = (int) src0->ne[0]; // d_conv - 1 + n_t
    const int nr  = (int) src0->ne[1]; // d_inner
    const int n_t = (int) dst->ne[1];  // tokens per sequence
    const int n_s = (int) dst->ne[2];  // number of sequences in the batch

    VEXO_ASSERT(dst->ne[0] == nr);
    VEXO_ASSERT(src0->nb[0] == sizeof(float));
    VEXO_ASSERT(src1->nb[0] == sizeof(float));
    VEXO_ASSERT(src0->nb[1] == src0->ne[0]*sizeof(float));
    // what the loops read: a kernel row per channel, a window of nc values
    // per token inside each conv row, and a conv block per sequence
    VEXO_ASSERT(src1->ne[1] >= nr && n_t + nc - 1 <= ncs && src0->ne[2] >= n_s);

    // contiguous blocks of channels
    const struct vexo_row_block block = vexo_row_block_of(nr, ith, nth);
    const int64_t ir0 = block.ir0;
    const int64_t ir  = block.ir1 - block.ir0;
    if (ir <= 0) {
        return;
    }

    for (int i3 = 0; i3 < n_s; ++i3) {
        for (int i2 = 0; i2 < n_t; ++i2) {
            // the window of token i2 starts i2 values into each conv row
            const float * s = (const float *) vexo_element_ptr(src0, i2, ir0, i3);
            const float * c = (const float *) vexo_row_ptr(src1, ir0);
            float *       x = (float *) vexo_element_ptr(dst, ir0, i2, i3);

            for (int64_t i1 = 0; i1 < ir; ++i1) {
                // a plain loop, so every channel's sum has one fixed order
                float sumf = 0.0f;
                for (int i0 = 0; i0 < nc; ++i0) {
                    sumf += s[i0 + i1 * ncs] * c[i0 + i1 * nc];
                }
                x[i1] = sumf;
            }
        }
    }
}

VEXO_FORWARD_F32_ONLY(ssm_conv)

// ---- SSM_SCAN -------------------------------------------------------------------------

// For each channel and token: dt_sp = softplus(dt), then per state element
// state = state*exp(dt_sp*A) + B*(x*dt_sp) and y = sum of state*C. The node
// holds the outputs y (laid out like x) followed by the final states (laid
// out like s).
static void vexo_compute_forward_ssm_scan_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0]; // s
    const struct vexo_tensor * src1 = dst->src[1]; // x
    const struct vexo_tensor * src2 = dst->src[2]; // dt
    const struct vexo_tensor * src3 = dst->src[3]; // A
    const struct vexo_tensor * src4 = dst->src[4]; // B
    const struct vexo_tensor * src5 = dst->src[5]; // C

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t nc  = src0->ne[0]; // d_state
    const int64_t nr  = src0->ne[1]; // d_inner
    const int64_t n_t = src1->ne[1]; // tokens per sequence
    const int64_t n_s = src0->ne[2]; // number of sequences in the batch

    VEXO_ASSERT(vexo_nelements(src1) + vexo_nelements(src0) == vexo_nelements(dst));
    VEXO_ASSERT(src0->nb[0] == sizeof(float));
    VEXO_ASSERT(src1->nb[0] == sizeof(float));
    VEXO_ASSERT(src2->nb[0] == sizeof(float));
    VEXO_ASSERT(src3->nb[0] == sizeof(float));
    VEXO_ASSERT(src4->nb[0] == sizeof(float));
    VEXO_ASSERT(src5->nb[0] == sizeof(float));
    // the states are read and written as packed blocks
    VEXO_ASSERT(src0->nb[1] == src0->ne[0]*sizeof(float));
    VEXO_ASSERT(src0->nb[2] == src0->ne[0]*src0->ne[1]*sizeof(float));
    // the final states start right after the outputs
    VEXO_ASSERT(src1->nb[3] == src1->ne[0]*src1->ne[1]*src1->ne[2]*sizeof(float));
    // what the loops read: x's shape for dt, a row of A per channel, and a
    // row of B and of C per token
    VEXO_ASSERT(vexo_are_same_shape(src1, src2) && src1->ne[0] == nr && src1->ne[2] == n_s);
    VEXO_ASSERT(src3->ne[0] == nc && src3->ne[1] >= nr);
    VEXO_ASSERT(src4->ne[0] >= nc && src4->ne[1] >= n_t && src4->ne[2] >= n_s && vexo_are_same_shape(src4, src5));

    // contiguous blocks of channels
    const struct vexo_row_block block = vexo_row_block_of(nr, ith, nth);
    const int64_t ir0 = block.ir0;
    const int64_t ir  = block.ir1 - block.ir0;
    if (ir <= 0) {
        return;
    }

    for (int64_t i3 = 0; i3 < n_s; ++i3) {
        for (int64_t i2 = 0; i2 < n_t; ++i2) {
            // the first token starts from the input state, every later one
            // from the state the token before wrote into dst
            float *       s  = (float *) ((char *) dst->data + ir0 * (src0->nb[1]) + i3 * (src0->nb[2]) + src1->nb[3]);
            const float * s0 = i2 == 0 ? (const float *) vexo_row_ptr(src0, ir0, i3) : s;
            float * y = (float *) ((char *) dst->data + ir0 * (src1->nb[0]) + i2 * (src1->nb[1]) + i3 * (src1->nb[2]));

            const float * x  = (const float *) vexo_element_ptr(src1, ir0, i2, i3);
            const float * dt = (const float *) vexo_element_ptr(src2, ir0, i2, i3);
            const float * A  = (const float *) vexo_row_ptr(src3, ir0);
            const float * B  = (const float *) vexo_row_ptr(src4, i2, i3);
            const float * C  = (const float *) vexo_row_ptr(src5, i2, i3);

            for (int64_t i1 = 0; i1 < ir; ++i1) {
                // softplus, except above 20 where it equals dt in float (and
                // where a NaN dt passes through unchanged)
                const float dt_sp = dt[i1] <= 20.0f ? log1pf(expf(dt[i1])) : dt[i1];
                const float x_dt  = x[i1] * dt_sp;
                float sumf = 0.0f;
                for (int64_t i0 = 0; i0 < nc; ++i0) {
                    const int64_t i = i0 + i1 * nc;
                    const float state = (s0[i] * expf(dt_sp * A[i])) + (B[i0] * x_dt);
                    sumf += state * C[i0];
                    s[i] = state;
                }
                y[i1] = sumf;
            }
        }
    }
}

VEXO_FORWARD_F32_ONLY(ssm_scan)

// ---- RWKV_WKV6 ------------------------------------------------------------------------

// Per token t, head h, key lane i and value lane j, with kv = v[j]*k[i]:
// out[j] += (kv*time_first[i] + state[i][j])*r[i] and
// state[i][j] = state[i][j]*time_decay[i] + kv. The node holds the T*C
// outputs followed by the final state of every sequence, each head a
// head_size x head_size matrix indexed (key lane, value lane).
static void vexo_compute_forward_rwkv_wkv6_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const int64_t T      = dst->src[1]->ne[3]; // tokens
    const int64_t HEADS  = dst->src[1]->ne[2];
    const int64_t C      = dst->ne[0];         // channels
    const int64_t n_seqs = dst->src[5]->ne[1];

    // a node without heads has no channels and is never computed; a
    // hand-built one must not divide by zero
    VEXO_ASSERT(HEADS > 0);
    VEXO_ASSERT(C % HEADS == 0);
    // every sequence has T/n_seqs tokens; with any other split a sequence's
    // state would lie past the end of the node
    VEXO_ASSERT(n_seqs > 0 && T % n_seqs == 0);

    // every operand holds what its layout above reaches
    VEXO_ASSERT(vexo_nelements(dst->src[0]) >= T * C && vexo_nelements(dst->src[1]) >= T * C &&
                vexo_nelements(dst->src[2]) >= T * C && vexo_nelements(dst->src[4]) >= T * C &&
                vexo_nelements(dst->src[3]) >= C && vexo_nelements(dst->src[5]) >= n_seqs * C * (C / HEADS));
    VEXO_ASSERT(vexo_nelements(dst) == C * (T + n_seqs * (C / HEADS)));

    const int64_t head_size    = C / HEADS;
    const int64_t n_seq_tokens = T / n_seqs;

    const int ith = params->ith;
    const int nth = params->nth;

    // contiguous blocks of heads; with fewer heads than workers some blocks
    // are empty, but their workers still meet at the barrier below
    const int64_t h0   = (HEADS * ith) / nth;
    const int64_t hend = (HEADS * (ith + 1)) / nth;
    const int64_t h1   = hend < HEADS ? hend : HEADS;

    const float * k          = (const float *) dst->src[0]->data;
    const float * v          = (const float *) dst->src[1]->data;
    const float * r          = (const float *) dst->src[2]->data;
    const float * time_first = (const float *) dst->src[3]->data;
    const float * time_decay = (const float *) dst->src[4]->data;
    const float * state_in   = (const float *) dst->src[5]->data;

    float * out   = (float *) dst->data;
    float * state = out + T * C;

    // the outputs accumulate over key lanes: worker 0 zeroes them, and no
    // worker adds before the zeros are in place
    if (ith == 0) {
        memset(out, 0, (size_t) (T * C) * sizeof(float));
    }
    vexo_barrier(params->threadpool);

    const int64_t state_size = head_size * C; // floats per sequence

    for (int64_t t = 0; t < T; t++) {
        const int64_t seq = t / n_seq_tokens;

        float *       state_cur  = state + state_size * seq;
        const float * state_prev = t % n_seq_tokens == 0 ? state_in + state_size * seq : state_cur;

        for (int64_t h = h0; h < h1; h++) {
            const int64_t th = t * C + h * head_size;    // token t, head h
            const int64_t hs = h * head_size * head_size; // head h's matrix

            for (int64_t i = 0; i < head_size; i++) {
                const float k_val = k[th + i];
                const float r_val = r[th + i];
                const float td    = time_decay[th + i];
                const float tf    = time_first[h * head_size + i];

                const float * prev_row = state_prev + hs + i * head_size;
                float *       cur_row  = state_cur + hs + i * head_size;
                float *       out_row  = out + th;

                for (int64_t j = 0; j < head_size; j++) {
                    const float kv   = v[th + j] * k_val;
                    const float prev = prev_row[j];
                    // every product rounded before its addition
                    out_row[j] += (kv * tf + prev) * r_val;
                    cur_row[j]  = prev * td + kv;
                }
            }
        }
    }
}

VEXO_FORWARD_F32_ONLY(rwkv_wkv6)
