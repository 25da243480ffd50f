// The converter from a JSON schema to grammar text in the rule notation the
// grammar sampler reads: every JSON document the grammar accepts is one the
// schema allows.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// The grammar text for the schema. Every problem the converter finds is
// reported at once, as one std::runtime_error whose message begins "JSON
// schema conversion failed:\n"; warnings are written to standard error and
// do not stop the conversion. Exceptions of the JSON library raised while the
// schema is read pass through unchanged.
std::string json_schema_to_grammar(const nlohmann::ordered_json & schema);
