// Graph planning and the compute loop of the CPU engine: the task count and
// work bytes of every operator, the plan of a graph, the computation on a
// thread pool, the node loop every worker runs, and the dispatch of one node
// to its operator's forward computation.
#include "ops-index.h"
#include "threadpool.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

// ---- planning ---------------------------------------------------------------------

// The n_tasks field of a MAP_CUSTOM node's record.
static int vexo_map_custom_n_tasks(const struct vexo_tensor * node) {
    switch (node->op) {
        case VEXO_OP_MAP_CUSTOM1: {
            struct vexo_map_custom1_op_params p;
            memcpy(&p, node->op_params, sizeof(p));
            return p.n_tasks;
        }
        case VEXO_OP_MAP_CUSTOM2: {
            struct vexo_map_custom2_op_params p;
            memcpy(&p, node->op_params, sizeof(p));
            return p.n_tasks;
        }
        case VEXO_OP_MAP_CUSTOM3: {
            struct vexo_map_custom3_op_params p;
            memcpy(&p, node->op_params, sizeof(p));
            return p.n_tasks;
        }
        default:
            VEXO_CPU_FATAL();
    }
}

// How many workers can share the node. Operators that do not divide their
// rows get 1 and run on worker 0 while the others wait at the node's barrier.
static int vexo_get_n_tasks(struct vexo_tensor * node, int n_threads) {
    if (vexo_is_empty(node)) {
        // no need to multi-thread a no-op
        return 1;
    }

    switch (node->op) {
        case VEXO_OP_NONE:
        case VEXO_OP_SUB:
        case VEXO_OP_SQR:
        case VEXO_OP_SQRT:
        case VEXO_OP_LOG:
        case VEXO_OP_SIN:
        case VEXO_OP_COS:
        case VEXO_OP_SUM:
        case VEXO_OP_SUM_ROWS:
        case VEXO_OP_MEAN:
        case VEXO_OP_ARGMAX:
        case VEXO_OP_REPEAT:
        case VEXO_OP_REPEAT_BACK:
        case VEXO_OP_SCALE:
        case VEXO_OP_SET:
        case VEXO_OP_RESHAPE:
        case VEXO_OP_VIEW:
        case VEXO_OP_PERMUTE:
        case VEXO_OP_TRANSPOSE:
        case VEXO_OP_GET_ROWS:
        case VEXO_OP_GET_ROWS_BACK:
        case VEXO_OP_DIAG:
        case VEXO_OP_CLAMP:
        case VEXO_OP_POOL_1D:
        case VEXO_OP_POOL_2D:
        case VEXO_OP_POOL_2D_BACK:
        case VEXO_OP_LEAKY_RELU:
        case VEXO_OP_WIN_PART:
        case VEXO_OP_WIN_UNPART:
        case VEXO_OP_GET_REL_POS:
        case VEXO_OP_RWKV_WKV6:
        case VEXO_OP_MAP_UNARY:
        case VEXO_OP_MAP_BINARY:
        case VEXO_OP_MAP_CUSTOM1_F32:
        case VEXO_OP_MAP_CUSTOM2_F32:
        case VEXO_OP_MAP_CUSTOM3_F32:
            return 1;

        case VEXO_OP_DUP:
        case VEXO_OP_ADD:
        case VEXO_OP_ADD1:
        case VEXO_OP_ACC:
        case VEXO_OP_MUL:
        case VEXO_OP_DIV:
        case VEXO_OP_COUNT_EQUAL:
        case VEXO_OP_CONCAT:
        case VEXO_OP_SILU_BACK:
        case VEXO_OP_NORM:
        case VEXO_OP_RMS_NORM:
        case VEXO_OP_RMS_NORM_BACK:
        case VEXO_OP_GROUP_NORM:
        case VEXO_OP_MUL_MAT:
        case VEXO_OP_MUL_MAT_ID:
        case VEXO_OP_OUT_PROD:
        case VEXO_OP_CPY:
        case VEXO_OP_CONT:
        case VEXO_OP_DIAG_MASK_INF:
        case VEXO_OP_DIAG_MASK_ZERO:
        case VEXO_OP_SOFT_MAX_BACK:
        case VEXO_OP_ROPE:
        case VEXO_OP_ROPE_BACK:
        case VEXO_OP_CONV_TRANSPOSE_1D:
        case VEXO_OP_IM2COL:
        case VEXO_OP_IM2COL_BACK:
        case VEXO_OP_CONV_TRANSPOSE_2D:
        case VEXO_OP_UPSCALE:
        case VEXO_OP_PAD:
        case VEXO_OP_PAD_REFLECT_1D:
        case VEXO_OP_ARANGE:
        case VEXO_OP_TIMESTEP_EMBEDDING:
        case VEXO_OP_ARGSORT:
        case VEXO_OP_FLASH_ATTN_EXT:
        case VEXO_OP_FLASH_ATTN_BACK:
        case VEXO_OP_SSM_CONV:
        case VEXO_OP_SSM_SCAN:
        case VEXO_OP_ADD_REL_POS:
        case VEXO_OP_CROSS_ENTROPY_LOSS:
        case VEXO_OP_CROSS_ENTROPY_LOSS_BACK:
        case VEXO_OP_OPT_STEP_ADAMW:
            return n_threads;

        case VEXO_OP_SOFT_MAX: {
            const int64_t nrows = vexo_nrows(node->src[0]);
            return nrows < n_threads ? (int) nrows : n_threads;
        }

        case VEXO_OP_UNARY:
            switch (vexo_get_unary_op(node)) {
                case VEXO_UNARY_OP_GELU:
                case VEXO_UNARY_OP_GELU_QUICK:
                case VEXO_UNARY_OP_SILU:
                    return n_threads;
                case VEXO_UNARY_OP_ABS:
                case VEXO_UNARY_OP_SGN:
                case VEXO_UNARY_OP_NEG:
                case VEXO_UNARY_OP_STEP:
                case VEXO_UNARY_OP_TANH:
                case VEXO_UNARY_OP_ELU:
                case VEXO_UNARY_OP_RELU:
                case VEXO_UNARY_OP_SIGMOID:
                case VEXO_UNARY_OP_HARDSWISH:
                case VEXO_UNARY_OP_HARDSIGMOID:
                case VEXO_UNARY_OP_EXP:
                    return 1;
                default:
                    VEXO_CPU_FATAL();
            }

        case VEXO_OP_MAP_CUSTOM1:
        case VEXO_OP_MAP_CUSTOM2:
        case VEXO_OP_MAP_CUSTOM3: {
            const int n_tasks = vexo_map_custom_n_tasks(node);
            if (n_tasks == -1) {
                return n_threads;
            }
            return n_tasks < n_threads ? n_tasks : n_threads;
        }

        case VEXO_OP_COUNT:
            VEXO_CPU_FATAL();
    }

    fprintf(stderr, "%s: op not implemented: ", __func__);
    fprintf(stderr, "%d\n", (int) node->op);
    VEXO_CPU_FATAL();
}

// Bytes of shared work buffer the node needs with n_tasks workers, before the
// planner's per-thread spacing.
static size_t vexo_get_work_size(struct vexo_tensor * node, int n_tasks, int n_threads) {
    size_t cur = 0;

    if (vexo_cpu_extra_work_size(n_threads, node, &cur)) {
        return cur;
    }

    const struct vexo_tensor * src0 = node->src[0];
    const struct vexo_tensor * src1 = node->src[1];

    switch (node->op) {
        case VEXO_OP_CPY:
        case VEXO_OP_DUP:
            // conversions that go through a row of floats
            if (vexo_is_quantized(node->type) ||
                (src0->type == VEXO_TYPE_F16  && src1 && src1->type == VEXO_TYPE_BF16) ||
                (src0->type == VEXO_TYPE_BF16 && src1 && src1->type == VEXO_TYPE_F16)) {
                cur = sizeof(float) * src0->ne[0] * n_tasks;
            }
            break;
        case VEXO_OP_ADD:
        case VEXO_OP_ADD1:
            if (vexo_is_quantized(src0->type)) {
                cur = sizeof(float) * src0->ne[0] * n_tasks;
            }
            break;
        case VEXO_OP_ACC:
            if (vexo_is_quantized(src0->type)) {
                cur = sizeof(float) * src1->ne[0] * n_tasks;
            }
            break;
        case VEXO_OP_COUNT_EQUAL:
            cur = vexo_type_size(node->type) * n_tasks;
            break;
        case VEXO_OP_MUL_MAT: {
            // src1 converted to the type the weight's dot product pairs with
            const enum vexo_type vec_dot_type = vexo_get_type_traits_cpu(src0->type)->vec_dot_type;
            if (src1->type != vec_dot_type) {
                cur = vexo_row_size(vec_dot_type, vexo_nelements(src1));
            }
        } break;
        case VEXO_OP_MUL_MAT_ID: {
            const enum vexo_type vec_dot_type = vexo_get_type_traits_cpu(src0->type)->vec_dot_type;
            if (src1->type != vec_dot_type) {
                cur += vexo_row_size(vec_dot_type, vexo_nelements(src1));
            }
            // then the per-expert row counts and row lists
            const int n_as = (int) src0->ne[2];
            cur  = VEXO_PAD(cur, sizeof(int64_t));
            cur += n_as * sizeof(int64_t);
            cur += n_as * src1->ne[2] * sizeof(int64_t);
        } break;
        case VEXO_OP_OUT_PROD:
            if (vexo_is_quantized(src0->type)) {
                cur = sizeof(float) * src0->ne[0] * n_tasks;
            }
            break;
        case VEXO_OP_SOFT_MAX:
        case VEXO_OP_ROPE:
        case VEXO_OP_ROPE_BACK:
            cur = sizeof(float) * node->ne[0] * n_tasks;
            break;
        case VEXO_OP_CONV_TRANSPOSE_1D: {
            VEXO_ASSERT(node->src[0]->ne[3] == 1);
            VEXO_ASSERT(node->src[1]->ne[2] == 1);
            VEXO_ASSERT(node->src[1]->ne[3] == 1);

            const int64_t ne00 = src0->ne[0]; // K
            const int64_t ne01 = src0->ne[1]; // Cout
            const int64_t ne02 = src0->ne[2]; // Cin
            const int64_t ne10 = src1->ne[0]; // L
            const int64_t ne11 = src1->ne[1]; // Cin

            if ((src0->type == VEXO_TYPE_F16 || src0->type == VEXO_TYPE_BF16) && src1->type == VEXO_TYPE_F32) {
                cur += sizeof(vexo_fp16_t) * ne00 * ne01 * ne02;
                cur += sizeof(vexo_fp16_t) * ne10 * ne11;
            } else if (src0->type == VEXO_TYPE_F32 && src1->type == VEXO_TYPE_F32) {
                cur += sizeof(float) * ne00 * ne01 * ne02;
                cur += sizeof(float) * ne10 * ne11;
            } else {
                VEXO_CPU_FATAL();
            }
        } break;
        case VEXO_OP_CONV_TRANSPOSE_2D: {
            const int64_t ne00 = src0->ne[0]; // W
            const int64_t ne01 = src0->ne[1]; // H
            const int64_t ne02 = src0->ne[2]; // Channels Out
            const int64_t ne03 = src0->ne[3]; // Channels In
            const int64_t ne10 = src1->ne[0]; // W
            const int64_t ne11 = src1->ne[1]; // H
            const int64_t ne12 = src1->ne[2]; // Channels In

            cur += sizeof(vexo_fp16_t) * ne00 * ne01 * ne02 * ne03;
            cur += sizeof(vexo_fp16_t) * ne10 * ne11 * ne12;
        } break;
        case VEXO_OP_FLASH_ATTN_EXT: {
            // three rows of the head size per worker
            const int64_t ne00 = src0->ne[0];
            cur = 3 * sizeof(float) * ne00 * n_tasks;
        } break;
        case VEXO_OP_FLASH_ATTN_BACK: {
            const int64_t D    = src0->ne[0];
            const int64_t ne11 = VEXO_PAD(src1->ne[1], 4);
            const int64_t mxDM = D > ne11 ? D : ne11;
            if (src1->type == VEXO_TYPE_F32 || src1->type == VEXO_TYPE_F16 || src1->type == VEXO_TYPE_BF16) {
                cur = 4 * sizeof(float) * mxDM * n_tasks;
                // the operator's two rows of mxDM + 16 floats per worker
                const size_t rows = 2 * sizeof(float) * (mxDM + 16) * n_tasks;
                cur = cur > rows ? cur : rows;
            }
        } break;
        case VEXO_OP_CROSS_ENTROPY_LOSS:
            cur = vexo_type_size(node->type) * n_tasks * (src0->ne[0] + 1);
            break;
        case VEXO_OP_COUNT:
            VEXO_CPU_FATAL();
        default:
            break;
    }

    return cur;
}

struct vexo_cplan vexo_graph_plan(const struct vexo_cgraph * cgraph, int n_threads, struct vexo_threadpool * threadpool) {
    if (n_threads <= 0) {
        n_threads = threadpool ? threadpool->n_threads_max : VEXO_DEFAULT_N_THREADS;
    }

    struct vexo_cplan cplan;
    memset(&cplan, 0, sizeof(cplan));

    int    max_tasks = 1;
    size_t work_size = 0;

    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct vexo_tensor * node = cgraph->nodes[i];

        const int n_tasks = vexo_get_n_tasks(node, n_threads);
        max_tasks = n_tasks > max_tasks ? n_tasks : max_tasks;

        const size_t cur = vexo_get_work_size(node, n_tasks, n_threads);
        work_size = cur > work_size ? cur : work_size;
    }

    if (work_size > 0) {
        // one cache line per thread keeps the per-thread scratch rows apart
        work_size += CACHE_LINE_SIZE * (size_t) n_threads;
    }

    cplan.threadpool = threadpool;
    cplan.n_threads  = max_tasks < n_threads ? max_tasks : n_threads;
    cplan.work_size  = work_size;
    cplan.work_data  = NULL;

    return cplan;
}

// ---- dispatch -------------------------------------------------------------------

bool vexo_cpu_op_is_computed(enum vexo_op op) {
    // every operator family has its forward computation in the switch below
    return op >= 0 && op < VEXO_OP_COUNT;
}

void vexo_compute_forward(const struct vexo_compute_params * params, struct vexo_tensor * node) {
    if (node->op == VEXO_OP_NONE || vexo_is_empty(node)) {
        return;
    }

    // repacked weights bring their own computation
    if (vexo_cpu_extra_compute_forward(params, node)) {
        return;
    }

    // in the order of the operator enumeration, as the index lists the entries
    switch (node->op) {
        case VEXO_OP_DUP:                     vexo_compute_forward_dup(params, node);                     break;
        case VEXO_OP_ADD:                     vexo_compute_forward_add(params, node);                     break;
        case VEXO_OP_ADD1:                    vexo_compute_forward_add1(params, node);                    break;
        case VEXO_OP_ACC:                     vexo_compute_forward_acc(params, node);                     break;
        case VEXO_OP_SUB:                     vexo_compute_forward_sub(params, node);                     break;
        case VEXO_OP_MUL:                     vexo_compute_forward_mul(params, node);                     break;
        case VEXO_OP_DIV:                     vexo_compute_forward_div(params, node);                     break;
        case VEXO_OP_SQR:                     vexo_compute_forward_sqr(params, node);                     break;
        case VEXO_OP_SQRT:                    vexo_compute_forward_sqrt(params, node);                    break;
        case VEXO_OP_LOG:                     vexo_compute_forward_log(params, node);                     break;
        case VEXO_OP_SIN:                     vexo_compute_forward_sin(params, node);                     break;
        case VEXO_OP_COS:                     vexo_compute_forward_cos(params, node);                     break;
        case VEXO_OP_SUM:                     vexo_compute_forward_sum(params, node);                     break;
        case VEXO_OP_SUM_ROWS:                vexo_compute_forward_sum_rows(params, node);                break;
        case VEXO_OP_MEAN:                    vexo_compute_forward_mean(params, node);                    break;
        case VEXO_OP_ARGMAX:                  vexo_compute_forward_argmax(params, node);                  break;
        case VEXO_OP_COUNT_EQUAL:             vexo_compute_forward_count_equal(params, node);             break;
        case VEXO_OP_REPEAT:                  vexo_compute_forward_repeat(params, node);                  break;
        case VEXO_OP_REPEAT_BACK:             vexo_compute_forward_repeat_back(params, node);             break;
        case VEXO_OP_CONCAT:                  vexo_compute_forward_concat(params, node);                  break;
        case VEXO_OP_SILU_BACK:               vexo_compute_forward_silu_back(params, node);               break;
        case VEXO_OP_NORM:                    vexo_compute_forward_norm(params, node);                    break;
        case VEXO_OP_RMS_NORM:                vexo_compute_forward_rms_norm(params, node);                break;
        case VEXO_OP_RMS_NORM_BACK:           vexo_compute_forward_rms_norm_back(params, node);           break;
        case VEXO_OP_GROUP_NORM:              vexo_compute_forward_group_norm(params, node);              break;
        case VEXO_OP_MUL_MAT:                 vexo_compute_forward_mul_mat(params, node);                 break;
        case VEXO_OP_MUL_MAT_ID:              vexo_compute_forward_mul_mat_id(params, node);              break;
        case VEXO_OP_OUT_PROD:                vexo_compute_forward_out_prod(params, node);                break;
        case VEXO_OP_SCALE:                   vexo_compute_forward_scale(params, node);                   break;
        case VEXO_OP_SET:                     vexo_compute_forward_set(params, node);                     break;
        case VEXO_OP_CPY:                     vexo_compute_forward_dup(params, node);                     break;
        case VEXO_OP_CONT:                    vexo_compute_forward_dup(params, node);                     break;
        case VEXO_OP_GET_ROWS:                vexo_compute_forward_get_rows(params, node);                break;
        case VEXO_OP_GET_ROWS_BACK:           vexo_compute_forward_get_rows_back(params, node);           break;
        case VEXO_OP_DIAG:                    vexo_compute_forward_diag(params, node);                    break;
        case VEXO_OP_DIAG_MASK_INF:           vexo_compute_forward_diag_mask_inf(params, node);           break;
        case VEXO_OP_DIAG_MASK_ZERO:          vexo_compute_forward_diag_mask_zero(params, node);          break;
        case VEXO_OP_SOFT_MAX:                vexo_compute_forward_soft_max(params, node);                break;
        case VEXO_OP_SOFT_MAX_BACK:           vexo_compute_forward_soft_max_back(params, node);           break;
        case VEXO_OP_ROPE:                    vexo_compute_forward_rope(params, node);                    break;
        case VEXO_OP_ROPE_BACK:               vexo_compute_forward_rope_back(params, node);               break;
        case VEXO_OP_CLAMP:                   vexo_compute_forward_clamp(params, node);                   break;
        case VEXO_OP_CONV_TRANSPOSE_1D:       vexo_compute_forward_conv_transpose_1d(params, node);       break;
        case VEXO_OP_IM2COL:                  vexo_compute_forward_im2col(params, node);                  break;
        case VEXO_OP_IM2COL_BACK:             vexo_compute_forward_im2col_back_f32(params, node);         break;
        case VEXO_OP_CONV_TRANSPOSE_2D:       vexo_compute_forward_conv_transpose_2d(params, node);       break;
        case VEXO_OP_POOL_1D:                 vexo_compute_forward_pool_1d(params, node);                 break;
        case VEXO_OP_POOL_2D:                 vexo_compute_forward_pool_2d(params, node);                 break;
        case VEXO_OP_POOL_2D_BACK:            vexo_compute_forward_pool_2d_back(params, node);            break;
        case VEXO_OP_UPSCALE:                 vexo_compute_forward_upscale(params, node);                 break;
        case VEXO_OP_PAD:                     vexo_compute_forward_pad(params, node);                     break;
        case VEXO_OP_PAD_REFLECT_1D:          vexo_compute_forward_pad_reflect_1d(params, node);          break;
        case VEXO_OP_ARANGE:                  vexo_compute_forward_arange(params, node);                  break;
        case VEXO_OP_TIMESTEP_EMBEDDING:      vexo_compute_forward_timestep_embedding(params, node);      break;
        case VEXO_OP_ARGSORT:                 vexo_compute_forward_argsort(params, node);                 break;
        case VEXO_OP_LEAKY_RELU:              vexo_compute_forward_leaky_relu(params, node);              break;
        case VEXO_OP_FLASH_ATTN_EXT:          vexo_compute_forward_flash_attn_ext(params, node);          break;
        case VEXO_OP_FLASH_ATTN_BACK:         vexo_compute_forward_flash_attn_back(params, node);         break;
        case VEXO_OP_SSM_CONV:                vexo_compute_forward_ssm_conv(params, node);                break;
        case VEXO_OP_SSM_SCAN:                vexo_compute_forward_ssm_scan(params, node);                break;
        case VEXO_OP_WIN_PART:                vexo_compute_forward_win_part(params, node);                break;
        case VEXO_OP_WIN_UNPART:              vexo_compute_forward_win_unpart(params, node);              break;
        case VEXO_OP_GET_REL_POS:             vexo_compute_forward_get_rel_pos(params, node);             break;
        case VEXO_OP_ADD_REL_POS:             vexo_compute_forward_add_rel_pos(params, node);             break;
        case VEXO_OP_RWKV_WKV6:               vexo_compute_forward_rwkv_wkv6(params, node);               break;
        case VEXO_OP_UNARY:                   vexo_compute_forward_unary(params, node);                   break;
        case VEXO_OP_MAP_UNARY:               vexo_compute_forward_map_unary(params, node);               break;
        case VEXO_OP_MAP_BINARY:              vexo_compute_forward_map_binary(params, node);              break;
        case VEXO_OP_MAP_CUSTOM1_F32:         vexo_compute_forward_map_custom1_f32(params, node);         break;
        case VEXO_OP_MAP_CUSTOM2_F32:         vexo_compute_forward_map_custom2_f32(params, node);         break;
        case VEXO_OP_MAP_CUSTOM3_F32:         vexo_compute_forward_map_custom3_f32(params, node);         break;
        case VEXO_OP_MAP_CUSTOM1:             vexo_compute_forward_map_custom1(params, node);             break;
        case VEXO_OP_MAP_CUSTOM2:             vexo_compute_forward_map_custom2(params, node);             break;
        case VEXO_OP_MAP_CUSTOM3:             vexo_compute_forward_map_custom3(params, node);             break;
        case VEXO_OP_CROSS_ENTROPY_LOSS:      vexo_compute_forward_cross_entropy_loss(params, node);      break;
        case VEXO_OP_CROSS_ENTROPY_LOSS_BACK: vexo_compute_forward_cross_entropy_loss_back(params, node); break;
        case VEXO_OP_OPT_STEP_ADAMW:          vexo_compute_forward_opt_step_adamw(params, node);          break;

        // views share their source's data: nothing to compute
        case VEXO_OP_NONE:
        case VEXO_OP_RESHAPE:
        case VEXO_OP_VIEW:
        case VEXO_OP_PERMUTE:
        case VEXO_OP_TRANSPOSE:
            break;

        case VEXO_OP_COUNT:
        default:
            VEXO_CPU_FATAL();
    }
}

// ---- the compute loop -------------------------------------------------------------

// The processor time the calling thread has had so far, in microseconds, or
// -1 where the system does not say.
static int64_t vexo_thread_cpu_us(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) {
        return -1;
    }
    return (int64_t) ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Graphs whose results depend on how many threads compute them (the loss
// sums its threads' partial sums) keep the thread count they were planned for.
static bool vexo_graph_fits_any_thread_count(const struct vexo_cgraph * cgraph) {
    for (int i = 0; i < cgraph->n_nodes; i++) {
        if (cgraph->nodes[i]->op == VEXO_OP_CROSS_ENTROPY_LOSS) {
            return false;
        }
    }
    return true;
}

// True for the nodes the computation leaves as they are: views of their
// source and nodes with nothing to compute.
static bool writes_nothing(const struct vexo_tensor * node) {
    return node->op == VEXO_OP_NONE || vexo_is_view_op(node->op) || vexo_is_empty(node);
}

bool vexo_cpu_runs_on_worker0_alone(const struct vexo_tensor * node) {
    switch (node->op) {
        case VEXO_OP_ADD:
        case VEXO_OP_MUL:
            // rows dealt out in runs of ceil(rows / workers): one row is worker
            // 0's, unless the compute loop has it shared (see share_single_row)
            return vexo_nrows(node->src[0]) == 1;
        case VEXO_OP_NORM:
        case VEXO_OP_RMS_NORM:
            // rows ith, ith + nth, ... of every plane
            return node->ne[1] == 1;
        default:
            return false;
    }
}

// The most of a one-column product's own weights a worker asks for ahead of
// it: about half the second-level cache of a core, so that the nodes before
// the product keep theirs.
#define VEXO_PREFETCH_WEIGHTS_BYTES (256*1024)

// Finds the first one-column product after node_n and names the first of its
// weights this worker will read to the barriers that follow; node becomes
// that product's index (n_nodes if there is none, and nothing is named).
static void prefetch_next_weights(const struct vexo_compute_params * params, struct vexo_tensor ** nodes, int n_nodes,
                                  int node_n, int & node) {
    const void * data  = NULL;
    size_t       bytes = 0;
    for (node = node_n + 1; node < n_nodes; ++node) {
        if (vexo_cpu_mul_mat_own_weights(params, nodes[node], &data, &bytes)) {
            break;
        }
    }
    vexo_barrier_set_prefetch(data, bytes < VEXO_PREFETCH_WEIGHTS_BYTES ? bytes : VEXO_PREFETCH_WEIGHTS_BYTES);
}

void vexo_graph_compute_thread(struct vexo_compute_state * state) {
    struct vexo_threadpool * tp = state->threadpool;

    // Everything read from the pool is read here, before the first barrier:
    // once the last barrier opens, worker 0 may hand the pool a new graph.
    struct vexo_cgraph *      cgraph  = tp->cgraph;
    const struct vexo_cplan * cplan   = tp->cplan;
    const vexo_forward_t      forward = tp->forward;

    struct vexo_compute_params params;
    params.ith        = state->ith;
    params.nth        = tp->n_threads_cur.load(std::memory_order_relaxed);
    params.wsize      = cplan->work_size;
    params.wdata      = cplan->work_data;
    params.threadpool = tp;
    params.share_single_row = false;

    vexo_barrier_set_worker(state->ith);

    const int n_nodes = cgraph->n_nodes;
    struct vexo_tensor ** nodes = cgraph->nodes;
    // the wall and processor time the worker starts the graph with: what it
    // was kept off its core is the growth of the one beyond the other's, less
    // its sleeps at the barriers
    const int64_t wall0  = params.nth > 1 ? vexo_time_us() : 0;
    const int64_t cpu0   = params.nth > 1 ? vexo_thread_cpu_us() : -1;
    const int64_t slept0 = vexo_barrier_slept_us();

    if (n_nodes == 0) {
        // without nodes there is no barrier; meet once so that no worker is
        // still reading the pool when worker 0 returns
        vexo_barrier(tp);
        return;
    }

    const bool skip_barriers = forward == vexo_compute_forward && cplan->abort_callback == NULL;
    // the next one-column product whose weights this worker asks for while it
    // waits at the barriers before it (see vexo_barrier_set_prefetch)
    int prefetch_node = params.nth > 1 ? -1 : n_nodes;
    for (int node_n = 0; node_n < n_nodes; node_n++) {
        const int stop_at = tp->abort.load(std::memory_order_relaxed);
        if (stop_at != VEXO_ABORT_NONE && node_n >= stop_at) {
            // Every worker reads the stop point before any leaves: worker 0
            // clears it for the next computation once it returns.
            vexo_barrier(tp);
            break;
        }

        // Nodes that worker 0 can compute alone follow each other without
        // barriers (below); one such node with no such neighbour has barriers
        // on both sides, so its element-wise work, if it has some, is shared.
        const bool alone      = vexo_cpu_runs_on_worker0_alone(nodes[node_n]);
        const bool alone_prev = node_n > 0 && vexo_cpu_runs_on_worker0_alone(nodes[node_n - 1]);
        const bool alone_next = node_n < n_nodes - 1 && vexo_cpu_runs_on_worker0_alone(nodes[node_n + 1]);
        params.share_single_row = alone && !alone_prev && !alone_next;

        forward(&params, nodes[node_n]);

        if (state->ith == 0 && cplan->abort_callback && cplan->abort_callback(cplan->abort_callback_data)) {
            // stored before this node's barrier, so every worker sees it after
            tp->abort.store(node_n + 1, std::memory_order_seq_cst);
            tp->ec = VEXO_STATUS_ABORTED;
        }

        // A view of data, an empty tensor or a node without an operator writes
        // nothing, so the next node can follow it without a barrier; so can a
        // node computed by worker 0 alone follow another such node, since
        // worker 0 computes both in order and the other workers neither read
        // nor write for either. With an abort callback every node keeps its
        // barrier, after which all workers see where the computation stops.
        if (skip_barriers && node_n < n_nodes - 1 && (writes_nothing(nodes[node_n]) || (alone && alone_next))) {
            continue;
        }

        if (prefetch_node <= node_n) {
            prefetch_next_weights(&params, nodes, n_nodes, node_n, prefetch_node);
        }

        if (node_n == n_nodes - 1 && cpu0 >= 0) {
            // before the last barrier, after which worker 0 reads the sum
            const int64_t cpu1 = vexo_thread_cpu_us();
            const int64_t lost = (vexo_time_us() - wall0) - (cpu1 - cpu0) - (vexo_barrier_slept_us() - slept0);
            if (cpu1 >= 0 && lost > 0) {
                tp->lost_us.fetch_add(lost, std::memory_order_relaxed);
            }
        }
        vexo_barrier(tp);
    }
}

enum vexo_status vexo_graph_compute_with(struct vexo_cgraph * cgraph, struct vexo_cplan * cplan, vexo_forward_t forward) {
    vexo_cpu_init();

    VEXO_ASSERT(cplan);
    VEXO_ASSERT(cplan->n_threads > 0);
    VEXO_ASSERT(cplan->work_size == 0 || cplan->work_data != NULL);

    int n_threads = cplan->n_threads;
    struct vexo_threadpool * threadpool = cplan->threadpool;

    bool disposable_threadpool = false;

    if (threadpool == NULL) {
        struct vexo_threadpool_params ttp = vexo_threadpool_params_default(n_threads);
        threadpool = vexo_threadpool_new_impl(&ttp, cgraph, cplan);
        if (threadpool == NULL) {
            return VEXO_STATUS_ALLOC_FAILED;
        }
        disposable_threadpool = true;
    } else {
        // reset the pool for this computation
        threadpool->cgraph = cgraph;
        threadpool->cplan  = cplan;
        threadpool->current_chunk.store(0, std::memory_order_relaxed);
        threadpool->abort.store(VEXO_ABORT_NONE, std::memory_order_seq_cst);
        threadpool->ec = VEXO_STATUS_SUCCESS;
    }
    threadpool->forward = forward;

    if (n_threads > threadpool->n_threads_max) {
        VEXO_LOG_WARN("cplan requested more threads (%d) than available (%d)\n", n_threads, threadpool->n_threads_max);
        n_threads = threadpool->n_threads_max;
    }

    // under shared cores, the thread count the pool has found to keep its cores
    const bool adapt = !disposable_threadpool && threadpool->fit_threads && n_threads > 1 &&
                       vexo_graph_fits_any_thread_count(cgraph);
    if (adapt && threadpool->fit.n_threads < n_threads) {
        n_threads = threadpool->fit.n_threads;
    }
    threadpool->lost_us.store(0, std::memory_order_relaxed);
    const int64_t t_start = adapt ? vexo_time_us() : 0;

    vexo_graph_compute_kickoff(threadpool, n_threads);

    // this thread is worker 0
    vexo_graph_compute_thread(&threadpool->workers[0]);

    if (adapt && threadpool->abort.load(std::memory_order_relaxed) == VEXO_ABORT_NONE) {
        vexo_threadpool_fit_update(&threadpool->fit, threadpool->n_threads_max, n_threads,
                                   threadpool->lost_us.load(std::memory_order_relaxed), vexo_time_us() - t_start);
    }

    const enum vexo_status ret = threadpool->ec;

    if (disposable_threadpool) {
        vexo_threadpool_free(threadpool);
    }

    return ret;
}

enum vexo_status vexo_graph_compute(struct vexo_cgraph * cgraph, struct vexo_cplan * cplan) {
    return vexo_graph_compute_with(cgraph, cplan, vexo_compute_forward);
}
