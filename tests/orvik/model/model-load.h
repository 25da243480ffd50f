// Loading a model file from bytes in the tests: the log of the load is
// collected instead of printed, the progress dots are switched off, and the
// model is freed by its owner.
#pragma once

#include "orvik.h"
#include "support/temp-files.h"
#include "support/vexf-writer.h"
#include "vexo-backend.h"
#include "vexo.h"
#include "orvik/orvik-test.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orvik_test {

struct model_deleter {
    void operator()(orvik_model * m) const { orvik_free_model(m); }
};
using model_ptr = std::unique_ptr<orvik_model, model_deleter>;

// Loads the bytes as a model file (from a temporary file); the log of the load goes to `log`.
inline model_ptr load_model(const vexf_test::bytes & file_bytes, bool use_mmap, std::string * log = nullptr,
                            bool check_tensors = false) {
    test_support::temp_file file(file_bytes);
    log_capture          capture;
    orvik_model_params   params = orvik_model_default_params();
    params.use_mmap             = use_mmap;
    params.check_tensors        = check_tensors;
    params.progress_callback    = quiet_progress;
    model_ptr model(orvik_load_model_from_file(file.c_str(), params));
    if (log != nullptr) {
        *log = capture.all();
    }
    return model;
}

// Whether the CPU device runs the state-space (mamba) or recurrent (rwkv6)
// operator that such weights are placed by; a model of those architectures
// cannot load before it does. True for every other architecture.
inline bool cpu_runs_arch_ops(const std::string & arch) {
    if (arch != "mamba" && arch != "rwkv6") {
        return true;
    }
    vexo_backend_dev_t cpu = vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) {
        return false;
    }
    const vexo_init_params params = { vexo_tensor_overhead() * 16, nullptr, true };
    vexo_context *         ctx    = vexo_init(params);
    bool                   ok     = false;
    if (arch == "mamba") {
        vexo_tensor * x = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, 8, 4, 1);
        vexo_tensor * c = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 4);
        ok = vexo_backend_dev_supports_op(cpu, vexo_ssm_conv(ctx, x, c));
    } else {
        vexo_tensor * k  = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 4, 1, 2, 3);
        vexo_tensor * v  = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 1, 4, 2, 3);
        vexo_tensor * r  = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 1, 4, 2, 3);
        vexo_tensor * tf = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 2);
        vexo_tensor * td = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 1, 4, 2, 3);
        vexo_tensor * st = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 4, 1, 4, 2);
        ok = vexo_backend_dev_supports_op(cpu, vexo_rwkv_wkv6(ctx, k, v, r, tf, td, st));
    }
    vexo_free(ctx);
    return ok;
}

#define ORVIK_SKIP_UNLESS_CPU_RUNS(arch)                                                                      \
    if (!orvik_test::cpu_runs_arch_ops(arch)) {                                                              \
        GTEST_SKIP() << (arch) << ": the CPU device does not run its state-space/recurrent operators yet"; \
    }

} // namespace orvik_test
