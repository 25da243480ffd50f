// Loading a model file from bytes in the tests: the log of the load is
// collected instead of printed, the progress dots are switched off, and the
// model is freed by its owner.
#pragma once

#include "orvik.h"
#include "support/temp-files.h"
#include "support/vexf-writer.h"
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
    log_capture             capture;
    orvik_model_params      params = orvik_model_default_params();
    params.use_mmap                = use_mmap;
    params.check_tensors           = check_tensors;
    params.progress_callback       = quiet_progress;
    model_ptr model(orvik_load_model_from_file(file.c_str(), params));
    if (log != nullptr) {
        *log = capture.all();
    }
    return model;
}

} // namespace orvik_test
