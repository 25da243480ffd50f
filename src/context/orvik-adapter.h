// A LoRA adapter of a model: its low-rank weight pairs by base-weight name and
// the contexts and buffers that hold them. An adapter registers itself with its
// model when made and removes itself when freed; the model frees the adapters
// still registered when it is freed.
#pragma once

#include "orvik-impl.h"
#include "orvik-model.h"
#include "vexo-cpp.h"
#include "vexo.h"

#include <string>
#include <unordered_map>
#include <vector>

struct orvik_lora_weight {
    vexo_tensor * a = nullptr;
    vexo_tensor * b = nullptr;
};

struct orvik_lora_adapter {
    orvik_model * base_model;

    // base weight name -> low-rank pair
    std::unordered_map<std::string, orvik_lora_weight> ab_map;

    std::vector<vexo_context_ptr>        ctxs;
    std::vector<vexo_backend_buffer_ptr> bufs;

    float alpha = 0.0f;

    // The pair adapting weight w, or null when the adapter does not cover it.
    orvik_lora_weight * get_weight(const vexo_tensor * w) {
        auto it = ab_map.find(vexo_get_name(w));
        return it == ab_map.end() ? nullptr : &it->second;
    }

    explicit orvik_lora_adapter(orvik_model * base_model) : base_model(base_model) {
        base_model->lora_adapters.insert(this);
    }

    ~orvik_lora_adapter() {
        base_model->lora_adapters.erase(this);
        orvik_release_last_first(bufs);
        orvik_release_last_first(ctxs);
    }

    orvik_lora_adapter(const orvik_lora_adapter &)             = delete;
    orvik_lora_adapter & operator=(const orvik_lora_adapter &) = delete;
};

// Frees an adapter before its model (null is ignored); it must be attached to
// no context. The library's callers leave adapters to their model; the tests
// free theirs to share one model.
void orvik_lora_adapter_free(struct orvik_lora_adapter * adapter);
