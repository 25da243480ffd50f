// The CPU backend as the backend framework sees it: the backend object that
// computes graphs on the CPU engine, the one device "CPU" with its
// operator-support rules and buffer types, the registration "CPU" with the
// extension functions it answers by name, and the build's feature list.
#include "vexo-cpu-backend-impl.h"
#include "vec.h"

#include "vexo-impl.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

// ---- the backend ------------------------------------------------------------------

namespace {

// Shared by every CPU backend; vexo_backend_is_cpu compares against it.
vexo_guid cpu_backend_guid = { 0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a,
                               0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89 };

// The backend's settings for its next computation and its work buffer,
// which grows to the largest plan seen and is released with the backend.
struct cpu_backend_context {
    int                 n_threads           = VEXO_DEFAULT_N_THREADS;
    vexo_threadpool_t   threadpool          = nullptr;
    uint8_t *           work_data           = nullptr;
    size_t              work_size           = 0;
    vexo_abort_callback abort_callback      = nullptr;
    void *              abort_callback_data = nullptr;

    cpu_backend_context() = default;
    cpu_backend_context(const cpu_backend_context &) = delete;
    cpu_backend_context & operator=(const cpu_backend_context &) = delete;
    ~cpu_backend_context() { release_work(); }

    void release_work() {
        if (work_data != nullptr) {
            vexo_aligned_free(work_data, work_size);
        }
        work_data = nullptr;
        work_size = 0;
    }
};

// A plan keeps what the backend had when it was made: thread count, pool,
// abort callback and a work buffer of its own. The graph record is copied,
// but its node and leaf arrays are shared, so the graph must stay unchanged.
struct cpu_backend_plan {
    struct vexo_cplan  cplan;
    struct vexo_cgraph cgraph;
};

cpu_backend_context * context_of(vexo_backend_t backend) {
    return static_cast<cpu_backend_context *>(backend->context);
}

const char * cpu_backend_get_name(vexo_backend_t backend) {
    (void) backend;
    return "CPU";
}

void cpu_backend_free(vexo_backend_t backend) {
    delete context_of(backend);
    delete backend;
}

// A block for a plan's work buffer; NULL with the reason logged once.
uint8_t * alloc_work(const char * who, size_t size) {
    uint8_t * data = static_cast<uint8_t *>(vexo_aligned_malloc(size));
    if (data == nullptr) {
        VEXO_LOG_ERROR("%s: failed to allocate a work buffer of %zu bytes\n", who, size);
    }
    return data;
}

vexo_backend_graph_plan_t cpu_backend_graph_plan_create(vexo_backend_t backend, const struct vexo_cgraph * cgraph) {
    cpu_backend_context * ctx = context_of(backend);

    cpu_backend_plan * plan = new cpu_backend_plan;
    plan->cplan  = vexo_graph_plan(cgraph, ctx->n_threads, ctx->threadpool);
    plan->cgraph = *cgraph;

    if (plan->cplan.work_size > 0) {
        plan->cplan.work_data = alloc_work(__func__, plan->cplan.work_size);
        if (plan->cplan.work_data == nullptr) {
            delete plan;
            return nullptr;
        }
    }

    plan->cplan.abort_callback      = ctx->abort_callback;
    plan->cplan.abort_callback_data = ctx->abort_callback_data;

    return plan;
}

void cpu_backend_graph_plan_free(vexo_backend_t backend, vexo_backend_graph_plan_t plan) {
    (void) backend;
    cpu_backend_plan * p = static_cast<cpu_backend_plan *>(plan);
    if (p->cplan.work_data != nullptr) {
        vexo_aligned_free(p->cplan.work_data, p->cplan.work_size);
    }
    delete p;
}

enum vexo_status cpu_backend_graph_plan_compute(vexo_backend_t backend, vexo_backend_graph_plan_t plan) {
    (void) backend;
    cpu_backend_plan * p = static_cast<cpu_backend_plan *>(plan);
    return vexo_graph_compute(&p->cgraph, &p->cplan);
}

enum vexo_status cpu_backend_graph_compute(vexo_backend_t backend, struct vexo_cgraph * cgraph) {
    cpu_backend_context * ctx = context_of(backend);

    struct vexo_cplan cplan = vexo_graph_plan(cgraph, ctx->n_threads, ctx->threadpool);

    if (ctx->work_size < cplan.work_size) {
        ctx->release_work();
        ctx->work_data = alloc_work(__func__, cplan.work_size);
        if (ctx->work_data == nullptr) {
            // computing without the buffer would write through a null pointer
            return VEXO_STATUS_ALLOC_FAILED;
        }
        ctx->work_size = cplan.work_size;
    }
    cplan.work_data = ctx->work_data;

    cplan.abort_callback      = ctx->abort_callback;
    cplan.abort_callback_data = ctx->abort_callback_data;

    return vexo_graph_compute(cgraph, &cplan);
}

const struct vexo_backend_i cpu_backend_i = {
    /* .get_name           = */ cpu_backend_get_name,
    /* .free               = */ cpu_backend_free,
    /* .set_tensor_async   = */ nullptr,
    /* .get_tensor_async   = */ nullptr,
    /* .cpy_tensor_async   = */ nullptr,
    /* .synchronize        = */ nullptr,
    /* .graph_plan_create  = */ cpu_backend_graph_plan_create,
    /* .graph_plan_free    = */ cpu_backend_graph_plan_free,
    /* .graph_plan_update  = */ nullptr,
    /* .graph_plan_compute = */ cpu_backend_graph_plan_compute,
    /* .graph_compute      = */ cpu_backend_graph_compute,
    /* .event_record       = */ nullptr,
    /* .event_wait         = */ nullptr,
};

} // namespace

vexo_backend_t vexo_backend_cpu_init(void) {
    vexo_cpu_init();
    VEXO_LOG_INFO("%s: vector path = %s\n", __func__, vexo_vec_path_name(vexo_vec_path_active()));

    // released by cpu_backend_free, across the C boundary
    return new vexo_backend{
        /* .guid    = */ &cpu_backend_guid,
        /* .iface   = */ cpu_backend_i,
        /* .device  = */ vexo_backend_reg_dev_get(vexo_backend_cpu_reg(), 0),
        /* .context = */ new cpu_backend_context,
    };
}

bool vexo_backend_is_cpu(vexo_backend_t backend) {
    return backend != NULL && vexo_guid_matches(backend->guid, &cpu_backend_guid);
}

void vexo_backend_cpu_set_n_threads(vexo_backend_t backend_cpu, int n_threads) {
    VEXO_ASSERT(vexo_backend_is_cpu(backend_cpu));
    context_of(backend_cpu)->n_threads = n_threads;
}

void vexo_backend_cpu_set_threadpool(vexo_backend_t backend_cpu, vexo_threadpool_t threadpool) {
    VEXO_ASSERT(vexo_backend_is_cpu(backend_cpu));
    cpu_backend_context * ctx = context_of(backend_cpu);

    // The pool given up sleeps until it is next given a graph, so two pools
    // never spin against each other. Detaching (NULL) leaves the old pool as
    // it is: its owner may still be using it.
    if (threadpool != NULL && ctx->threadpool != NULL && ctx->threadpool != threadpool) {
        vexo_threadpool_pause(ctx->threadpool);
    }
    ctx->threadpool = threadpool;
}

void vexo_backend_cpu_set_abort_callback(vexo_backend_t backend_cpu, vexo_abort_callback abort_callback,
                                         void * abort_callback_data) {
    VEXO_ASSERT(vexo_backend_is_cpu(backend_cpu));
    cpu_backend_context * ctx = context_of(backend_cpu);
    ctx->abort_callback      = abort_callback;
    ctx->abort_callback_data = abort_callback_data;
}

// ---- operator support ---------------------------------------------------------------

// Mirrors the dispatch of vexo_compute_forward_dup: equal types copy bytes;
// f16 and bf16 widen into f32 (bf16 also narrows into f16); f32, f16 and bf16
// go into any type with a CPU quantizer; any other source goes only into f32,
// through its dequantizer.
bool vexo_cpu_copy_supported(enum vexo_type src, enum vexo_type dst) {
    if (src == dst) {
        return true;
    }
    const bool has_quantizer = vexo_get_type_traits_cpu(dst)->from_float != NULL;
    switch (src) {
        case VEXO_TYPE_F32:
            return has_quantizer;
        case VEXO_TYPE_F16:
            return dst == VEXO_TYPE_F32 || has_quantizer;
        case VEXO_TYPE_BF16:
            return dst == VEXO_TYPE_F32 || dst == VEXO_TYPE_F16 || has_quantizer;
        default:
            return dst == VEXO_TYPE_F32 && vexo_get_type_traits(src)->to_float != NULL;
    }
}

namespace {

// A matrix product needs a dot-product kernel for the weight type, and the
// activations either in the type that kernel pairs with or in f32 with a
// conversion into it.
bool mul_mat_supported(const struct vexo_tensor * weights, const struct vexo_tensor * activations) {
    const struct vexo_type_traits_cpu * traits = vexo_get_type_traits_cpu(weights->type);
    if (traits->vec_dot == NULL) {
        return false;
    }
    if (activations->type == traits->vec_dot_type) {
        return true;
    }
    return activations->type == VEXO_TYPE_F32 && vexo_get_type_traits_cpu(traits->vec_dot_type)->from_float != NULL;
}

bool cpu_device_supports_op(vexo_backend_dev_t dev, const struct vexo_tensor * op) {
    if (op->op == VEXO_OP_NONE || vexo_is_view_op(op->op)) {
        return true;
    }

    // weights in an extra buffer type are that type's to judge
    for (vexo_backend_buffer_type_t extra : vexo_backend_cpu_get_extra_buffers_type()) {
        if (extra != NULL && extra->context != NULL &&
            static_cast<vexo::cpu::extra_buffer_type *>(extra->context)->supports_op(dev, op)) {
            return true;
        }
    }

    // the engine reads every source directly
    for (int i = 0; i < VEXO_MAX_SRC; i++) {
        const struct vexo_tensor * src = op->src[i];
        if (src != NULL && src->buffer != NULL && !vexo_backend_buft_is_host(src->buffer->buft)) {
            return false;
        }
    }

    if (!vexo_cpu_op_is_computed(op->op)) {
        return false;
    }

    const struct vexo_tensor * src0 = op->src[0];
    const struct vexo_tensor * src1 = op->src[1];

    switch (op->op) {
        case VEXO_OP_MUL_MAT:
        case VEXO_OP_MUL_MAT_ID:
            return mul_mat_supported(src0, src1);
        case VEXO_OP_OUT_PROD:
            // f32 weights, or quantized ones through their dequantizer
            return src1->type == VEXO_TYPE_F32 &&
                   (src0->type == VEXO_TYPE_F32 ||
                    (vexo_is_quantized(src0->type) && vexo_get_type_traits(src0->type)->to_float != NULL));
        case VEXO_OP_DUP:
        case VEXO_OP_CPY:
        case VEXO_OP_CONT:
            return vexo_cpu_copy_supported(src0->type, op->type);
        case VEXO_OP_ROPE_BACK:
            // bit 2 of the mode selects the vision variant
            return op->src[2] == NULL && (op->op_params[2] & 4) == 0;
        case VEXO_OP_IM2COL_BACK:
            return src0->type == VEXO_TYPE_F32 && src1->type == VEXO_TYPE_F32;
        default:
            return true;
    }
}

} // namespace

// ---- the device -------------------------------------------------------------------

std::string vexo_cpu_read_description(const char * cpuinfo_path) {
    std::string description = "CPU";

    FILE * f = fopen(cpuinfo_path, "r");
    if (f == NULL) {
        return description;
    }

    // a line longer than the buffer is read in pieces, each judged alone
    char buf[1024];
    while (fgets(buf, sizeof(buf), f) != NULL) {
        if (strncmp(buf, "model name", 10) != 0) {
            continue;
        }
        const char * colon = strchr(buf, ':');
        if (colon == NULL) {
            continue;
        }
        static const char * const blanks = " \t\n\v\f\r";
        const char * begin = colon + 1;
        begin += strspn(begin, blanks);
        const char * end = begin + strlen(begin);
        while (end > begin && strchr(blanks, end[-1]) != NULL) {
            end--;
        }
        description.assign(begin, end);
        break;
    }

    fclose(f);
    return description;
}

namespace {

struct cpu_device_context {
    std::string description;
};

cpu_device_context * device_context_of(vexo_backend_dev_t dev) {
    return static_cast<cpu_device_context *>(dev->context);
}

const char * cpu_device_get_name(vexo_backend_dev_t dev) {
    (void) dev;
    return "CPU";
}

const char * cpu_device_get_description(vexo_backend_dev_t dev) {
    return device_context_of(dev)->description.c_str();
}

// Host memory is the system's: the device reports none of its own.
void cpu_device_get_memory(vexo_backend_dev_t dev, size_t * free_bytes, size_t * total_bytes) {
    (void) dev;
    *free_bytes  = 0;
    *total_bytes = 0;
}

enum vexo_backend_dev_type cpu_device_get_type(vexo_backend_dev_t dev) {
    (void) dev;
    return VEXO_BACKEND_DEVICE_TYPE_CPU;
}

void cpu_device_get_props(vexo_backend_dev_t dev, struct vexo_backend_dev_props * props) {
    props->name        = cpu_device_get_name(dev);
    props->description = cpu_device_get_description(dev);
    props->type        = cpu_device_get_type(dev);
    cpu_device_get_memory(dev, &props->memory_free, &props->memory_total);
    props->caps.async                = false;
    props->caps.host_buffer          = false;
    props->caps.buffer_from_host_ptr = true;
    props->caps.events               = false;
}

vexo_backend_t cpu_device_init_backend(vexo_backend_dev_t dev, const char * params) {
    (void) dev;
    (void) params;
    return vexo_backend_cpu_init();
}

vexo_backend_buffer_type_t cpu_device_get_buffer_type(vexo_backend_dev_t dev) {
    (void) dev;
    return vexo_backend_cpu_buffer_type();
}

vexo_backend_buffer_t cpu_device_buffer_from_host_ptr(vexo_backend_dev_t dev, void * ptr, size_t size,
                                                      size_t max_tensor_size) {
    (void) dev;
    (void) max_tensor_size;
    return vexo_backend_cpu_buffer_from_ptr(ptr, size);
}

bool cpu_device_supports_buft(vexo_backend_dev_t dev, vexo_backend_buffer_type_t buft) {
    (void) dev;
    if (vexo_backend_buft_is_host(buft)) {
        return true;
    }
    for (vexo_backend_buffer_type_t extra : vexo_backend_cpu_get_extra_buffers_type()) {
        if (extra != NULL && extra == buft) {
            return true;
        }
    }
    return false;
}

const struct vexo_backend_device_i cpu_device_i = {
    /* .get_name             = */ cpu_device_get_name,
    /* .get_description      = */ cpu_device_get_description,
    /* .get_memory           = */ cpu_device_get_memory,
    /* .get_type             = */ cpu_device_get_type,
    /* .get_props            = */ cpu_device_get_props,
    /* .init_backend         = */ cpu_device_init_backend,
    /* .get_buffer_type      = */ cpu_device_get_buffer_type,
    /* .get_host_buffer_type = */ nullptr,
    /* .buffer_from_host_ptr = */ cpu_device_buffer_from_host_ptr,
    /* .supports_op          = */ cpu_device_supports_op,
    /* .supports_buft        = */ cpu_device_supports_buft,
    /* .offload_op           = */ nullptr,
    /* .event_new            = */ nullptr,
    /* .event_free           = */ nullptr,
    /* .event_synchronize    = */ nullptr,
};

} // namespace

const std::vector<vexo_backend_buffer_type_t> & vexo_backend_cpu_get_extra_buffers_type(void) {
    static const std::vector<vexo_backend_buffer_type_t> bufts = [] {
        std::vector<vexo_backend_buffer_type_t> list;
        if (vexo_backend_buffer_type_t aarch64 = vexo_backend_cpu_aarch64_buffer_type()) {
            list.push_back(aarch64);
        }
        list.push_back(NULL);
        return list;
    }();
    return bufts;
}

// ---- the registration -------------------------------------------------------------

namespace {

const char * cpu_reg_get_name(vexo_backend_reg_t reg) {
    (void) reg;
    return "CPU";
}

size_t cpu_reg_get_device_count(vexo_backend_reg_t reg) {
    (void) reg;
    return 1;
}

vexo_backend_dev_t cpu_reg_get_device(vexo_backend_reg_t reg, size_t index) {
    VEXO_ASSERT(index == 0);

    static cpu_device_context ctx = { vexo_cpu_read_description("/proc/cpuinfo") };
    static struct vexo_backend_device device = {
        /* .iface   = */ cpu_device_i,
        /* .reg     = */ reg,
        /* .context = */ &ctx,
    };
    return &device;
}

// Answered for "vexo_backend_dev_get_extra_bufts": the NULL-terminated list.
vexo_backend_buffer_type_t * cpu_device_get_extra_buffers_type(vexo_backend_dev_t dev) {
    (void) dev;
    return const_cast<vexo_backend_buffer_type_t *>(vexo_backend_cpu_get_extra_buffers_type().data());
}

// Answered for "vexo_backend_get_features": what the kernels were built for,
// ending with {NULL, NULL}.
struct vexo_backend_feature * cpu_get_features(vexo_backend_reg_t reg) {
    (void) reg;
    static std::vector<struct vexo_backend_feature> features = [] {
        vexo_cpu_init();

        std::vector<struct vexo_backend_feature> list;
        auto add = [&list](const char * name, int flag) {
            if (flag) {
                list.push_back({ name, "1" });
            }
        };
        add("SSE3",        vexo_cpu_has_sse3());
        add("SSSE3",       vexo_cpu_has_ssse3());
        add("AVX",         vexo_cpu_has_avx());
        add("AVX_VNNI",    vexo_cpu_has_avx_vnni());
        add("AVX2",        vexo_cpu_has_avx2());
        add("F16C",        vexo_cpu_has_f16c());
        add("FMA",         vexo_cpu_has_fma());
        add("AVX512",      vexo_cpu_has_avx512());
        add("AVX512_VBMI", vexo_cpu_has_avx512_vbmi());
        add("AVX512_VNNI", vexo_cpu_has_avx512_vnni());
        add("AVX512_BF16", vexo_cpu_has_avx512_bf16());
        add("AMX_INT8",    vexo_cpu_has_amx_int8());
        add("NEON",        vexo_cpu_has_neon());
        add("ARM_FMA",     vexo_cpu_has_arm_fma());
        add("FP16_VA",     vexo_cpu_has_fp16_va());
        add("MATMUL_INT8", vexo_cpu_has_matmul_int8());
        add("SVE",         vexo_cpu_has_sve());
        if (vexo_cpu_get_sve_cnt() > 0) {
            static const std::string sve_cnt = std::to_string(vexo_cpu_get_sve_cnt());
            list.push_back({ "SVE_CNT", sve_cnt.c_str() });
        }
        add("RISCV_V",     vexo_cpu_has_riscv_v());
        add("VSX",         vexo_cpu_has_vsx());
        add("WASM_SIMD",   vexo_cpu_has_wasm_simd());
        add("ORVIKFILE",   vexo_cpu_has_orvikfile());
        add("AARCH64_REPACK", 1);
        list.push_back({ NULL, NULL });
        return list;
    }();
    return features.data();
}

struct proc_entry {
    const char * name;
    void *       fn;
};

void * cpu_reg_get_proc_address(vexo_backend_reg_t reg, const char * name) {
    (void) reg;
    static const proc_entry procs[] = {
        { "vexo_backend_set_n_threads",       (void *) vexo_backend_cpu_set_n_threads },
        { "vexo_backend_dev_get_extra_bufts", (void *) cpu_device_get_extra_buffers_type },
        { "vexo_backend_get_features",        (void *) cpu_get_features },
        { "vexo_backend_set_abort_callback",  (void *) vexo_backend_cpu_set_abort_callback },
        { "vexo_backend_cpu_numa_init",       (void *) vexo_numa_init },
        { "vexo_backend_cpu_is_numa",         (void *) vexo_is_numa },
        { "vexo_threadpool_new",              (void *) vexo_threadpool_new },
        { "vexo_threadpool_free",             (void *) vexo_threadpool_free },
        { "vexo_backend_cpu_set_threadpool",  (void *) vexo_backend_cpu_set_threadpool },
    };
    for (const proc_entry & p : procs) {
        if (strcmp(name, p.name) == 0) {
            return p.fn;
        }
    }
    return NULL;
}

const struct vexo_backend_reg_i cpu_reg_i = {
    /* .get_name         = */ cpu_reg_get_name,
    /* .get_device_count = */ cpu_reg_get_device_count,
    /* .get_device       = */ cpu_reg_get_device,
    /* .get_proc_address = */ cpu_reg_get_proc_address,
};

} // namespace

vexo_backend_reg_t vexo_backend_cpu_reg(void) {
    vexo_cpu_init();

    static struct vexo_backend_reg reg = {
        /* .api_version = */ VEXO_BACKEND_API_VERSION,
        /* .iface       = */ cpu_reg_i,
        /* .context     = */ NULL,
    };
    return &reg;
}
