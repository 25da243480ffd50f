#include "json-schema-to-grammar.h"

#include <stdexcept>

std::string json_schema_to_grammar(const nlohmann::ordered_json & /*schema*/) {
    throw std::runtime_error("JSON schema conversion failed:\nthe converter is not built yet");
}
