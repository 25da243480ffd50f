// Which tensor kind fills which field of the model record: for every kind
// the name its stored tensors get, the suffix that marks its weight, and the
// fields of orvik_model or orvik_layer that receive its weight, bias and
// scale; and every weight field of the two records by name.
//
// Written from the model-file description and the rule "a kind lands in the
// field of its name, a bias in that name with _b", not from the loader's
// tables, so that a tensor the loader puts in the wrong field, or names
// wrongly, shows up for every architecture. The architecture fixtures build
// their files from it; the loading and tensor-set tests check the records
// against it.
#pragma once

#include "orvik-arch.h"
#include "orvik-model.h"

#include <map>
#include <string>
#include <vector>

namespace test_support {

using model_field = vexo_tensor * orvik_model::*;
using layer_field = vexo_tensor * orvik_layer::*;

struct tensor_kind {
    llm_tensor   kind;
    const char * name;          // the kind without its prefix: "ATTN_Q" for LLM_TENSOR_ATTN_Q
    const char * pattern;       // the stored tensor's name before its suffix, "%d" the layer
    const char * weight_suffix; // "weight", or what ends the weight's name instead ("scales", "" for none)
    const char * weight;        // the field of orvik_model or orvik_layer that receives the weight
    const char * bias;          // ... the "bias", null when the kind has none
    const char * scale;         // ... the "scale", null when the kind has none
    bool         mat;           // a matrix (the fixtures' F16 option stores it as F16)
};

// Every tensor kind the model files name.
const std::vector<tensor_kind> & tensor_kinds();

// The kind; null when the table has none.
const tensor_kind * tensor_kind_of(llm_tensor kind);

// The kind of that name; throws std::logic_error when the table has none.
const tensor_kind & tensor_kind_named(const std::string & name);

// The field name a stored tensor of the kind with this suffix fills; null
// when the suffix fills none.
const char * field_for_suffix(const tensor_kind & k, const std::string & suffix);

// Every weight field of the model record and of the layer record, by name.
const std::map<std::string, model_field> & model_fields();
const std::map<std::string, layer_field> & layer_fields();

} // namespace test_support
