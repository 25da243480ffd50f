// What the start-up tests share: quick settings for the bundled model and a
// holder that frees what start-up made.
#pragma once

#include "common.h"

#include <string>

namespace common_test {

// Frees what start-up made (context first) when the test ends.
struct init_holder {
    common_init_result r;
    ~init_holder() {
        orvik_free(r.context);
        orvik_free_model(r.model);
    }
};

// Settings for a quick start-up: small context and batch, two threads.
inline common_params quick_params(const std::string & model) {
    common_params p;
    p.model               = model;
    p.n_ctx               = 64;
    p.n_batch             = 32;
    p.n_ubatch            = 32;
    p.cpuparams.n_threads = 2;
    return p;
}

} // namespace common_test
