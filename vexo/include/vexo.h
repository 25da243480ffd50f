/* The tensor library's public interface: tensors in context arenas, element
 * types and their conversions, operator constructors, computation graphs,
 * logging and fatal errors, and the vexf container-file reader. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_MAX_DIMS 4
#define VEXO_MAX_OP_PARAMS 64 /* bytes: 16 words of 32 bits */
#define VEXO_MAX_SRC 10
#define VEXO_MAX_NAME 64
#define VEXO_MEM_ALIGN 16
#define VEXO_DEFAULT_GRAPH_SIZE 2048
#define VEXO_KQ_MASK_PAD 32

#define VEXO_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

#define VEXO_FILE_MAGIC "VEXF"

#if defined(__GNUC__)
#define VEXO_NORETURN __attribute__((noreturn))
#define VEXO_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#define VEXO_NORETURN
#define VEXO_ATTRIBUTE_FORMAT(...)
#endif

/* ---- fatal errors -------------------------------------------------------- */

/* Prints "file:line: message" and a backtrace to standard error, then aborts. */
VEXO_NORETURN VEXO_ATTRIBUTE_FORMAT(3, 4) void vexo_abort(const char * file, int line, const char * fmt, ...);

#define VEXO_ABORT(...) vexo_abort(__FILE__, __LINE__, __VA_ARGS__)
#define VEXO_ASSERT(x) do { if (!(x)) VEXO_ABORT("VEXO_ASSERT(%s) failed", #x); } while (0)

/* Prints the calling process's stack to standard error. */
void vexo_print_backtrace(void);

/* ---- basic enumerations -------------------------------------------------- */

enum vexo_status {
    VEXO_STATUS_ALLOC_FAILED = -2,
    VEXO_STATUS_FAILED       = -1,
    VEXO_STATUS_SUCCESS      =  0,
    VEXO_STATUS_ABORTED      =  1,
};

typedef uint16_t vexo_fp16_t;
typedef struct { uint16_t bits; } vexo_bf16_t;

/* Element types. The removed slots 4, 5, 31-33 and 36-38 keep their numbers. */
enum vexo_type {
    VEXO_TYPE_F32     = 0,
    VEXO_TYPE_F16     = 1,
    VEXO_TYPE_Q4_0    = 2,
    VEXO_TYPE_Q4_1    = 3,
    VEXO_TYPE_Q5_0    = 6,
    VEXO_TYPE_Q5_1    = 7,
    VEXO_TYPE_Q8_0    = 8,
    VEXO_TYPE_Q8_1    = 9,
    VEXO_TYPE_Q2_K    = 10,
    VEXO_TYPE_Q3_K    = 11,
    VEXO_TYPE_Q4_K    = 12,
    VEXO_TYPE_Q5_K    = 13,
    VEXO_TYPE_Q6_K    = 14,
    VEXO_TYPE_Q8_K    = 15,
    VEXO_TYPE_IQ2_XXS = 16,
    VEXO_TYPE_IQ2_XS  = 17,
    VEXO_TYPE_IQ3_XXS = 18,
    VEXO_TYPE_IQ1_S   = 19,
    VEXO_TYPE_IQ4_NL  = 20,
    VEXO_TYPE_IQ3_S   = 21,
    VEXO_TYPE_IQ2_S   = 22,
    VEXO_TYPE_IQ4_XS  = 23,
    VEXO_TYPE_I8      = 24,
    VEXO_TYPE_I16     = 25,
    VEXO_TYPE_I32     = 26,
    VEXO_TYPE_I64     = 27,
    VEXO_TYPE_F64     = 28,
    VEXO_TYPE_IQ1_M   = 29,
    VEXO_TYPE_BF16    = 30,
    VEXO_TYPE_TQ1_0   = 34,
    VEXO_TYPE_TQ2_0   = 35,
    VEXO_TYPE_COUNT   = 39,
};

enum vexo_prec {
    VEXO_PREC_DEFAULT = 0,
    VEXO_PREC_F32     = 1,
};

/* Legacy placement tag: every tensor is created with CPU and keeps it. */
enum vexo_backend_type {
    VEXO_BACKEND_TYPE_CPU       = 0,
    VEXO_BACKEND_TYPE_GPU       = 10,
    VEXO_BACKEND_TYPE_GPU_SPLIT = 20,
};

enum vexo_op {
    VEXO_OP_NONE = 0,

    VEXO_OP_DUP,
    VEXO_OP_ADD,
    VEXO_OP_ADD1,
    VEXO_OP_ACC,
    VEXO_OP_SUB,
    VEXO_OP_MUL,
    VEXO_OP_DIV,
    VEXO_OP_SQR,
    VEXO_OP_SQRT,
    VEXO_OP_LOG,
    VEXO_OP_SIN,
    VEXO_OP_COS,
    VEXO_OP_SUM,
    VEXO_OP_SUM_ROWS,
    VEXO_OP_MEAN,
    VEXO_OP_ARGMAX,
    VEXO_OP_COUNT_EQUAL,
    VEXO_OP_REPEAT,
    VEXO_OP_REPEAT_BACK,
    VEXO_OP_CONCAT,
    VEXO_OP_SILU_BACK,
    VEXO_OP_NORM,
    VEXO_OP_RMS_NORM,
    VEXO_OP_RMS_NORM_BACK,
    VEXO_OP_GROUP_NORM,

    VEXO_OP_MUL_MAT,
    VEXO_OP_MUL_MAT_ID,
    VEXO_OP_OUT_PROD,

    VEXO_OP_SCALE,
    VEXO_OP_SET,
    VEXO_OP_CPY,
    VEXO_OP_CONT,
    VEXO_OP_RESHAPE,
    VEXO_OP_VIEW,
    VEXO_OP_PERMUTE,
    VEXO_OP_TRANSPOSE,
    VEXO_OP_GET_ROWS,
    VEXO_OP_GET_ROWS_BACK,
    VEXO_OP_DIAG,
    VEXO_OP_DIAG_MASK_INF,
    VEXO_OP_DIAG_MASK_ZERO,
    VEXO_OP_SOFT_MAX,
    VEXO_OP_SOFT_MAX_BACK,
    VEXO_OP_ROPE,
    VEXO_OP_ROPE_BACK,
    VEXO_OP_CLAMP,
    VEXO_OP_CONV_TRANSPOSE_1D,
    VEXO_OP_IM2COL,
    VEXO_OP_IM2COL_BACK,
    VEXO_OP_CONV_TRANSPOSE_2D,
    VEXO_OP_POOL_1D,
    VEXO_OP_POOL_2D,
    VEXO_OP_POOL_2D_BACK,
    VEXO_OP_UPSCALE,
    VEXO_OP_PAD,
    VEXO_OP_PAD_REFLECT_1D,
    VEXO_OP_ARANGE,
    VEXO_OP_TIMESTEP_EMBEDDING,
    VEXO_OP_ARGSORT,
    VEXO_OP_LEAKY_RELU,

    VEXO_OP_FLASH_ATTN_EXT,
    VEXO_OP_FLASH_ATTN_BACK,
    VEXO_OP_SSM_CONV,
    VEXO_OP_SSM_SCAN,
    VEXO_OP_WIN_PART,
    VEXO_OP_WIN_UNPART,
    VEXO_OP_GET_REL_POS,
    VEXO_OP_ADD_REL_POS,
    VEXO_OP_RWKV_WKV6,

    VEXO_OP_UNARY,

    VEXO_OP_MAP_UNARY,
    VEXO_OP_MAP_BINARY,

    VEXO_OP_MAP_CUSTOM1_F32,
    VEXO_OP_MAP_CUSTOM2_F32,
    VEXO_OP_MAP_CUSTOM3_F32,

    VEXO_OP_MAP_CUSTOM1,
    VEXO_OP_MAP_CUSTOM2,
    VEXO_OP_MAP_CUSTOM3,

    VEXO_OP_CROSS_ENTROPY_LOSS,
    VEXO_OP_CROSS_ENTROPY_LOSS_BACK,
    VEXO_OP_OPT_STEP_ADAMW,

    VEXO_OP_COUNT,
};

enum vexo_unary_op {
    VEXO_UNARY_OP_ABS,
    VEXO_UNARY_OP_SGN,
    VEXO_UNARY_OP_NEG,
    VEXO_UNARY_OP_STEP,
    VEXO_UNARY_OP_TANH,
    VEXO_UNARY_OP_ELU,
    VEXO_UNARY_OP_RELU,
    VEXO_UNARY_OP_SIGMOID,
    VEXO_UNARY_OP_GELU,
    VEXO_UNARY_OP_GELU_QUICK,
    VEXO_UNARY_OP_SILU,
    VEXO_UNARY_OP_HARDSWISH,
    VEXO_UNARY_OP_HARDSIGMOID,
    VEXO_UNARY_OP_EXP,

    VEXO_UNARY_OP_COUNT,
};

enum vexo_object_type {
    VEXO_OBJECT_TYPE_TENSOR,
    VEXO_OBJECT_TYPE_GRAPH,
    VEXO_OBJECT_TYPE_WORK_BUFFER,
};

enum vexo_log_level {
    VEXO_LOG_LEVEL_NONE  = 0,
    VEXO_LOG_LEVEL_DEBUG = 1,
    VEXO_LOG_LEVEL_INFO  = 2,
    VEXO_LOG_LEVEL_WARN  = 3,
    VEXO_LOG_LEVEL_ERROR = 4,
    VEXO_LOG_LEVEL_CONT  = 5, /* continues the previous line */
};

enum vexo_tensor_flag {
    VEXO_TENSOR_FLAG_INPUT  = 1,
    VEXO_TENSOR_FLAG_OUTPUT = 2,
    VEXO_TENSOR_FLAG_PARAM  = 4,
    VEXO_TENSOR_FLAG_LOSS   = 8,
};

enum vexo_cgraph_eval_order {
    VEXO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    VEXO_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT,
    VEXO_CGRAPH_EVAL_ORDER_COUNT,
};

/* ---- records ------------------------------------------------------------- */

struct vexo_object {
    size_t offs; /* payload offset from the start of the arena */
    size_t size; /* payload size, a multiple of VEXO_MEM_ALIGN */
    struct vexo_object * next;
    enum vexo_object_type type;
    char padding[4];
};

static const size_t VEXO_OBJECT_SIZE = sizeof(struct vexo_object);

struct vexo_backend_buffer;

/* An n-dimensional tensor: dimension 0 is the innermost (one row). */
struct vexo_tensor {
    enum vexo_type type;
    enum vexo_backend_type backend;

    struct vexo_backend_buffer * buffer;

    int64_t ne[VEXO_MAX_DIMS]; /* element counts */
    size_t  nb[VEXO_MAX_DIMS]; /* byte strides */

    enum vexo_op op;

    /* 16 words, read as int32 or float; words 0-1 hold a view's byte offset */
    int32_t op_params[VEXO_MAX_OP_PARAMS / sizeof(int32_t)];

    int32_t flags;

    struct vexo_tensor * src[VEXO_MAX_SRC];

    struct vexo_tensor * view_src; /* never itself a view */
    size_t               view_offs;

    void * data;

    char name[VEXO_MAX_NAME];

    void * extra; /* opaque data of a backend */

    char padding[8];
};

static const size_t VEXO_TENSOR_SIZE = sizeof(struct vexo_tensor);

struct vexo_context;
struct vexo_cgraph;

struct vexo_init_params {
    size_t mem_size;   /* arena bytes */
    void * mem_buffer; /* caller's arena, or NULL to allocate one */
    bool   no_alloc;   /* tensors get no data space */
};

typedef void (*vexo_to_float_t)(const void * x, float * y, int64_t k);
typedef void (*vexo_from_float_t)(const float * x, void * y, int64_t k);

struct vexo_type_traits {
    const char *      type_name;
    int64_t           blck_size;
    int64_t           blck_size_interleave;
    size_t            type_size;
    bool              is_quantized;
    vexo_to_float_t   to_float;
    vexo_from_float_t from_float_ref;
};

typedef uint8_t vexo_guid[16];
typedef vexo_guid * vexo_guid_t;

/* ---- logging and time ---------------------------------------------------- */

typedef void (*vexo_log_callback)(enum vexo_log_level level, const char * text, void * user_data);
typedef bool (*vexo_abort_callback)(void * data);

/* Installs the log callback; NULL restores the default, which writes to stderr. */
void vexo_log_set(vexo_log_callback log_callback, void * user_data);

/* Sets up the clock; nothing to do on this platform. */
void vexo_time_init(void);
/* Microseconds of the monotonic clock. */
int64_t vexo_time_us(void);

/* The platform's buffered fopen; NULL on failure with errno set. */
FILE * vexo_fopen(const char * fname, const char * mode);

/* Releases the lattice tables of the quantized formats. */
void vexo_quantize_free(void);

/* ---- element types ------------------------------------------------------- */

/* The traits row of a type; type must be below VEXO_TYPE_COUNT. */
const struct vexo_type_traits * vexo_get_type_traits(enum vexo_type type);
/* The type's name, "NONE" for values of VEXO_TYPE_COUNT or more. */
const char * vexo_type_name(enum vexo_type type);
/* Elements per block (1 for plain types, 0 for removed slots). */
int64_t vexo_blck_size(enum vexo_type type);
/* Bytes per block. */
size_t vexo_type_size(enum vexo_type type);
/* Whether the type is block-quantized. */
bool vexo_is_quantized(enum vexo_type type);
/* Bytes of one row of ne elements. */
size_t vexo_row_size(enum vexo_type type, int64_t ne);
/* Whether nbytes of data of the type hold no infinity or NaN (in values or block scales); false after a message on stderr. */
bool vexo_validate_row_data(enum vexo_type type, const void * data, size_t nbytes);
/* Name of an operator, such as "MUL_MAT". */
const char * vexo_op_name(enum vexo_op op);

/* Whether two backend kinds are the same. */
bool vexo_guid_matches(vexo_guid_t guid_a, vexo_guid_t guid_b);

/* Half and brain float conversions of n values. */
void vexo_fp16_to_fp32_row(const vexo_fp16_t * x, float * y, int64_t n);
void vexo_fp32_to_fp16_row(const float * x, vexo_fp16_t * y, int64_t n);
void vexo_bf16_to_fp32_row(const vexo_bf16_t * x, float * y, int64_t n);
void vexo_fp32_to_bf16_row_ref(const float * x, vexo_bf16_t * y, int64_t n);
void vexo_fp32_to_bf16_row(const float * x, vexo_bf16_t * y, int64_t n);

/* ---- tensor measures and predicates -------------------------------------- */

int64_t vexo_nelements(const struct vexo_tensor * tensor);
int64_t vexo_nrows(const struct vexo_tensor * tensor);
/* Bytes spanned by the tensor's elements under its strides. */
size_t vexo_nbytes(const struct vexo_tensor * tensor);
size_t vexo_element_size(const struct vexo_tensor * tensor);
enum vexo_unary_op vexo_get_unary_op(const struct vexo_tensor * tensor);

bool vexo_is_scalar(const struct vexo_tensor * tensor);
bool vexo_is_vector(const struct vexo_tensor * tensor);
bool vexo_is_matrix(const struct vexo_tensor * tensor);
bool vexo_is_3d(const struct vexo_tensor * tensor);
/* 1 plus the index of the last dimension larger than 1. */
int vexo_n_dims(const struct vexo_tensor * tensor);
bool vexo_is_empty(const struct vexo_tensor * tensor);
bool vexo_is_transposed(const struct vexo_tensor * tensor);
bool vexo_is_contiguous(const struct vexo_tensor * tensor);
bool vexo_is_contiguous_0(const struct vexo_tensor * tensor);
/* Rows packed, the rows themselves spaced freely. */
bool vexo_is_contiguous_1(const struct vexo_tensor * tensor);
bool vexo_is_padded_1d(const struct vexo_tensor * tensor);
bool vexo_are_same_shape(const struct vexo_tensor * t0, const struct vexo_tensor * t1);
/* Whether t0 can be tiled to t1's shape. */
bool vexo_can_repeat(const struct vexo_tensor * t0, const struct vexo_tensor * t1);
bool vexo_can_mul_mat(const struct vexo_tensor * t0, const struct vexo_tensor * t1);

/* ---- contexts and tensors ------------------------------------------------ */

/* A new context; failures are fatal, so it never returns NULL. */
struct vexo_context * vexo_init(struct vexo_init_params params);
/* Frees a context and, when it owns it, its arena; NULL is ignored. */
void vexo_free(struct vexo_context * ctx);

/* Arena bytes one tensor takes besides its data. */
size_t vexo_tensor_overhead(void);

bool vexo_get_no_alloc(struct vexo_context * ctx);
void vexo_set_no_alloc(struct vexo_context * ctx, bool no_alloc);

/* The largest vexo_nbytes over the context's tensors. */
size_t vexo_get_max_tensor_size(const struct vexo_context * ctx);

/* Appends an arena object of the given payload size and returns its header. */
struct vexo_object * vexo_new_object(struct vexo_context * ctx, enum vexo_object_type type, size_t size);

/* The one tensor creation routine; view_src may be NULL. */
struct vexo_tensor * vexo_new_tensor_impl(struct vexo_context * ctx, enum vexo_type type, int n_dims,
                                          const int64_t * ne, struct vexo_tensor * view_src, size_t view_offs);
struct vexo_tensor * vexo_new_tensor(struct vexo_context * ctx, enum vexo_type type, int n_dims, const int64_t * ne);
struct vexo_tensor * vexo_new_tensor_1d(struct vexo_context * ctx, enum vexo_type type, int64_t ne0);
struct vexo_tensor * vexo_new_tensor_2d(struct vexo_context * ctx, enum vexo_type type, int64_t ne0, int64_t ne1);
struct vexo_tensor * vexo_new_tensor_3d(struct vexo_context * ctx, enum vexo_type type, int64_t ne0, int64_t ne1,
                                        int64_t ne2);
struct vexo_tensor * vexo_new_tensor_4d(struct vexo_context * ctx, enum vexo_type type, int64_t ne0, int64_t ne1,
                                        int64_t ne2, int64_t ne3);

/* A tensor of src's type and sizes with packed strides; nothing else copied. */
struct vexo_tensor * vexo_dup_tensor(struct vexo_context * ctx, const struct vexo_tensor * src);
/* A tensor viewing src at offset 0 with src's strides, named "<src> (view)". */
struct vexo_tensor * vexo_view_tensor(struct vexo_context * ctx, struct vexo_tensor * src);

/* The context's tensors in creation order; NULL at the end. */
struct vexo_tensor * vexo_get_first_tensor(const struct vexo_context * ctx);
struct vexo_tensor * vexo_get_next_tensor(const struct vexo_context * ctx, struct vexo_tensor * tensor);
/* The first tensor with this exact name, or NULL. */
struct vexo_tensor * vexo_get_tensor(struct vexo_context * ctx, const char * name);

const char * vexo_get_name(const struct vexo_tensor * tensor);
/* Copies at most 63 characters of name. */
struct vexo_tensor * vexo_set_name(struct vexo_tensor * tensor, const char * name);
/* Formats the name printf-style, truncated to 63 characters. */
VEXO_ATTRIBUTE_FORMAT(2, 3) struct vexo_tensor * vexo_format_name(struct vexo_tensor * tensor, const char * fmt, ...);

/* The data pointer as floats, whatever the type. */
float * vexo_get_data_f32(const struct vexo_tensor * tensor);

void vexo_set_input(struct vexo_tensor * tensor);
void vexo_set_output(struct vexo_tensor * tensor);

/* ---- computation graphs -------------------------------------------------- */

/* Arena bytes of a graph of the given capacity. */
size_t vexo_graph_overhead_custom(size_t size, bool grads);

/* A graph of VEXO_DEFAULT_GRAPH_SIZE nodes without gradients. */
struct vexo_cgraph * vexo_new_graph(struct vexo_context * ctx);
struct vexo_cgraph * vexo_new_graph_custom(struct vexo_context * ctx, size_t size, bool grads);

/* Adds tensor and every not yet visited tensor it depends on. */
void vexo_build_forward_expand(struct vexo_cgraph * cgraph, struct vexo_tensor * tensor);

/* Node i; a negative i counts from the end. */
struct vexo_tensor * vexo_graph_node(struct vexo_cgraph * cgraph, int i);
int vexo_graph_n_nodes(struct vexo_cgraph * cgraph);

/* ---- operator constructors ----------------------------------------------- */

/* Operator constructors add one operation to a graph under construction: they
 * check the operands, create the result tensor in ctx and record the
 * operation, its parameter words and its sources; nothing is computed. A
 * result "like a" has a's type and sizes with packed strides; a result
 * "viewing a" shares a's data and is named "<a> (view)". Failed checks are
 * fatal VEXO_ASSERTs. */

/* Sort directions of vexo_argsort. */
enum vexo_sort_order {
    VEXO_SORT_ORDER_ASC  = 0,
    VEXO_SORT_ORDER_DESC = 1,
};

/* a + b with b broadcast over a; the result views a when inplace is set. */
struct vexo_tensor * vexo_add_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                   bool inplace);
/* a - b with b broadcast over a; the result views a when inplace is set. */
struct vexo_tensor * vexo_sub_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                   bool inplace);
/* a * b element-wise, b broadcast over a; the result views a when inplace is set. */
struct vexo_tensor * vexo_mul_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                   bool inplace);
/* a / b element-wise, b broadcast over a; the result views a when inplace is set. */
struct vexo_tensor * vexo_div_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                   bool inplace);
/* a + b into a new tensor like a. */
struct vexo_tensor * vexo_add(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b);
/* a - b into a new tensor like a. */
struct vexo_tensor * vexo_sub(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b);
/* a * b element-wise into a new tensor like a. */
struct vexo_tensor * vexo_mul(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b);
/* a / b element-wise into a new tensor like a. */
struct vexo_tensor * vexo_div(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b);

/* The square of every element. */
struct vexo_tensor * vexo_sqr(struct vexo_context * ctx, struct vexo_tensor * a);
/* The sum of every row: sizes [1, ne1, ne2, ne3]. */
struct vexo_tensor * vexo_sum_rows(struct vexo_context * ctx, struct vexo_tensor * a);
/* Each row shifted to mean 0 and scaled to variance 1 (eps added to the variance). */
struct vexo_tensor * vexo_norm(struct vexo_context * ctx, struct vexo_tensor * a, float eps);
/* Each row divided by its root mean square (eps added to the mean square). */
struct vexo_tensor * vexo_rms_norm(struct vexo_context * ctx, struct vexo_tensor * a, float eps);
/* Every element times s; a's rows must be packed. */
struct vexo_tensor * vexo_scale(struct vexo_context * ctx, struct vexo_tensor * a, float s);
/* Every element limited to [min, max], computed in place. */
struct vexo_tensor * vexo_clamp(struct vexo_context * ctx, struct vexo_tensor * a, float min, float max);

/* Element-wise -x. */
struct vexo_tensor * vexo_neg(struct vexo_context * ctx, struct vexo_tensor * a);
/* Element-wise tanh(x). */
struct vexo_tensor * vexo_tanh(struct vexo_context * ctx, struct vexo_tensor * a);
/* Element-wise max(x, 0). */
struct vexo_tensor * vexo_relu(struct vexo_context * ctx, struct vexo_tensor * a);
/* Element-wise 1 / (1 + exp(-x)). */
struct vexo_tensor * vexo_sigmoid(struct vexo_context * ctx, struct vexo_tensor * a);
/* Element-wise GELU (tanh approximation). */
struct vexo_tensor * vexo_gelu(struct vexo_context * ctx, struct vexo_tensor * a);
/* Element-wise x * sigmoid(x). */
struct vexo_tensor * vexo_silu(struct vexo_context * ctx, struct vexo_tensor * a);
/* Element-wise exp(x). */
struct vexo_tensor * vexo_exp(struct vexo_context * ctx, struct vexo_tensor * a);

/* a tiled to b's sizes; b only gives the shape. */
struct vexo_tensor * vexo_repeat(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b);
/* a followed by b along dimension dim; the other sizes must agree. */
struct vexo_tensor * vexo_concat(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b, int dim);

/* F32 [a.ne1, b.ne1, b.ne2, b.ne3]: each element the dot product of a row of a and one of b. */
struct vexo_tensor * vexo_mul_mat(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b);
/* Sets the accumulation precision of a matrix product node. */
void vexo_mul_mat_set_prec(struct vexo_tensor * a, enum vexo_prec prec);
/* F32 [as.ne1, ids.ne0, b.ne2]: products with the expert matrices of as that ids picks per token. */
struct vexo_tensor * vexo_mul_mat_id(struct vexo_context * ctx, struct vexo_tensor * as, struct vexo_tensor * b,
                                     struct vexo_tensor * ids);

/* Writes a's values, converted to b's type, into b; the result views b. */
struct vexo_tensor * vexo_cpy(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b);
/* A new tensor of the given type holding a's values converted. */
struct vexo_tensor * vexo_cast(struct vexo_context * ctx, struct vexo_tensor * a, enum vexo_type type);
/* A packed copy of a possibly strided tensor. */
struct vexo_tensor * vexo_cont(struct vexo_context * ctx, struct vexo_tensor * a);
/* A packed copy of a with sizes [ne0, ne1]. */
struct vexo_tensor * vexo_cont_2d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0, int64_t ne1);
/* A copy of a (a itself when inplace) with b written at byte offset under strides nb1, nb2, nb3. */
struct vexo_tensor * vexo_set_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                   size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace);
/* A copy of a with b written at byte offset under a's strides. */
struct vexo_tensor * vexo_set_1d(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                 size_t offset);

/* A view of the contiguous a with sizes [ne0] and packed strides. */
struct vexo_tensor * vexo_reshape_1d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0);
/* A view of the contiguous a with sizes [ne0, ne1] and packed strides. */
struct vexo_tensor * vexo_reshape_2d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0, int64_t ne1);
/* A view of the contiguous a with sizes [ne0, ne1, ne2] and packed strides. */
struct vexo_tensor * vexo_reshape_3d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0, int64_t ne1,
                                     int64_t ne2);
/* A view of the contiguous a with sizes [ne0, ne1, ne2, ne3] and packed strides. */
struct vexo_tensor * vexo_reshape_4d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0, int64_t ne1,
                                     int64_t ne2, int64_t ne3);

/* A packed 1-D view of a at a byte offset. */
struct vexo_tensor * vexo_view_1d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0, size_t offset);
/* A 2-D view of a at a byte offset with row stride nb1. */
struct vexo_tensor * vexo_view_2d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0, int64_t ne1,
                                  size_t nb1, size_t offset);
/* A 3-D view of a at a byte offset with strides nb1 and nb2. */
struct vexo_tensor * vexo_view_3d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2, size_t nb1, size_t nb2, size_t offset);
/* A view of a with its dimension i moved to position axis_i. */
struct vexo_tensor * vexo_permute(struct vexo_context * ctx, struct vexo_tensor * a, int axis0, int axis1, int axis2,
                                  int axis3);
/* A view of a with dimensions 0 and 1 swapped. */
struct vexo_tensor * vexo_transpose(struct vexo_context * ctx, struct vexo_tensor * a);

/* The rows of a whose I32 numbers stand in b, per plane: [a.ne0, b.ne0, b.ne1, b.ne2]. */
struct vexo_tensor * vexo_get_rows(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b);

/* Soft-max of each row of a * scale + mask (mask may be NULL; ALiBi slopes when max_bias > 0). */
struct vexo_tensor * vexo_soft_max_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * mask,
                                        float scale, float max_bias, bool inplace);
/* Soft-max of each row of a. */
struct vexo_tensor * vexo_soft_max(struct vexo_context * ctx, struct vexo_tensor * a);
/* Soft-max of each row of a * scale + mask, not in place. */
struct vexo_tensor * vexo_soft_max_ext(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * mask,
                                       float scale, float max_bias);

/* Rotary embedding of a by the I32 positions b, optional F32 frequency factors c; in place when set. */
struct vexo_tensor * vexo_rope_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                    struct vexo_tensor * c, int n_dims, int mode, int n_ctx_orig, float freq_base,
                                    float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                    float beta_slow, bool inplace);
/* Rotary position embedding into a new tensor like a. */
struct vexo_tensor * vexo_rope_ext(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                   struct vexo_tensor * c, int n_dims, int mode, int n_ctx_orig, float freq_base,
                                   float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                   float beta_slow);
/* Rotary position embedding of a in place (the KV-cache shift). */
struct vexo_tensor * vexo_rope_ext_inplace(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                           struct vexo_tensor * c, int n_dims, int mode, int n_ctx_orig,
                                           float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                           float beta_fast, float beta_slow);
/* Multi-section rotary embedding: four I32 positions per token in b. */
struct vexo_tensor * vexo_rope_multi(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                     struct vexo_tensor * c, int n_dims, int sections[4], int mode, int n_ctx_orig,
                                     float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                     float beta_fast, float beta_slow);
/* The range [dims[0], dims[1]] of rotary dimensions that YaRN scaling blends. */
void vexo_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow,
                              float dims[2]);

/* I32 indices that sort each row of a in the given order. */
struct vexo_tensor * vexo_argsort(struct vexo_context * ctx, struct vexo_tensor * a, enum vexo_sort_order order);
/* I32 indices of the k largest values of each row of a, largest first (a view of an argsort). */
struct vexo_tensor * vexo_top_k(struct vexo_context * ctx, struct vexo_tensor * a, int k);

/* Attention of q over keys k and values v, optional padded mask: F32 [q.ne0, q.ne2, q.ne1, q.ne3]. */
struct vexo_tensor * vexo_flash_attn_ext(struct vexo_context * ctx, struct vexo_tensor * q, struct vexo_tensor * k,
                                         struct vexo_tensor * v, struct vexo_tensor * mask, float scale,
                                         float max_bias, float logit_softcap);
/* Sets the accumulation precision of a flash attention node. */
void vexo_flash_attn_ext_set_prec(struct vexo_tensor * a, enum vexo_prec prec);

/* The convolution of a Mamba layer: F32 [d_inner, n_t, n_s] from sx and the kernels c [d_conv, d_inner]. */
struct vexo_tensor * vexo_ssm_conv(struct vexo_context * ctx, struct vexo_tensor * sx, struct vexo_tensor * c);
/* The selective scan of a Mamba layer: the outputs (like x) followed by the updated states (like s), 1-D F32. */
struct vexo_tensor * vexo_ssm_scan(struct vexo_context * ctx, struct vexo_tensor * s, struct vexo_tensor * x,
                                   struct vexo_tensor * dt, struct vexo_tensor * A, struct vexo_tensor * B,
                                   struct vexo_tensor * C);
/* The RWKV-6 time mix: F32 [S*H, n_tokens + S*n_seqs], the outputs followed by the new states. */
struct vexo_tensor * vexo_rwkv_wkv6(struct vexo_context * ctx, struct vexo_tensor * k, struct vexo_tensor * v,
                                    struct vexo_tensor * r, struct vexo_tensor * tf, struct vexo_tensor * td,
                                    struct vexo_tensor * state);

/* ---- the vexf container file --------------------------------------------- */

enum vexf_type {
    VEXF_TYPE_UINT8   = 0,
    VEXF_TYPE_INT8    = 1,
    VEXF_TYPE_UINT16  = 2,
    VEXF_TYPE_INT16   = 3,
    VEXF_TYPE_UINT32  = 4,
    VEXF_TYPE_INT32   = 5,
    VEXF_TYPE_FLOAT32 = 6,
    VEXF_TYPE_BOOL    = 7,
    VEXF_TYPE_STRING  = 8,
    VEXF_TYPE_ARRAY   = 9,
    VEXF_TYPE_UINT64  = 10,
    VEXF_TYPE_INT64   = 11,
    VEXF_TYPE_FLOAT64 = 12,
    VEXF_TYPE_COUNT,
};

struct vexf_context;

struct vexf_init_params {
    bool no_alloc;
    /* when set, receives a tensor context holding one tensor per description */
    struct vexo_context ** ctx;
};

/* Parses a container file; NULL after a reason written to stderr. */
struct vexf_context * vexf_init_from_file(const char * fname, struct vexf_init_params params);
/* Frees the parsed file (not the tensor context); NULL is ignored. */
void vexf_free(struct vexf_context * ctx);

/* Name of a value type, such as "u32"; type must be below VEXF_TYPE_COUNT. */
const char * vexf_type_name(enum vexf_type type);

int    vexf_get_version(const struct vexf_context * ctx);
size_t vexf_get_data_offset(const struct vexf_context * ctx);

int vexf_get_n_kv(const struct vexf_context * ctx);
/* Index of the first pair with this key, -1 when none. */
int vexf_find_key(const struct vexf_context * ctx, const char * key);
const char * vexf_get_key(const struct vexf_context * ctx, int key_id);

enum vexf_type vexf_get_kv_type(const struct vexf_context * ctx, int key_id);
enum vexf_type vexf_get_arr_type(const struct vexf_context * ctx, int key_id);

/* Scalar values; each asserts the pair's type. */
uint16_t     vexf_get_val_u16(const struct vexf_context * ctx, int key_id);
uint32_t     vexf_get_val_u32(const struct vexf_context * ctx, int key_id);
int32_t      vexf_get_val_i32(const struct vexf_context * ctx, int key_id);
float        vexf_get_val_f32(const struct vexf_context * ctx, int key_id);
bool         vexf_get_val_bool(const struct vexf_context * ctx, int key_id);
const char * vexf_get_val_str(const struct vexf_context * ctx, int key_id);
/* Pointer to a stored scalar (not an array or string). */
const void * vexf_get_val_data(const struct vexf_context * ctx, int key_id);

/* Arrays; each asserts that the pair is an array. */
int          vexf_get_arr_n(const struct vexf_context * ctx, int key_id);
const void * vexf_get_arr_data(const struct vexf_context * ctx, int key_id);
const char * vexf_get_arr_str(const struct vexf_context * ctx, int key_id, int i);

int    vexf_get_n_tensors(const struct vexf_context * ctx);
/* Index of the first tensor description with this name, -1 when none. */
int    vexf_find_tensor(const struct vexf_context * ctx, const char * name);
size_t vexf_get_tensor_offset(const struct vexf_context * ctx, int i);
const char * vexf_get_tensor_name(const struct vexf_context * ctx, int i);

#ifdef __cplusplus
}
#endif
