// What the grammar tests and the grammar benchmark share: a vocabulary made
// from a list of texts, an owning pointer for grammars, and a JSON grammar.
#pragma once

#include "orvik-grammar.h"
#include "orvik-vocab.h"

#include <memory>
#include <string>
#include <vector>

namespace grammar_fixture {

// The text of the tokens that end generation.
inline const std::string eog_text = "</s>";

// A vocabulary of the given texts, ids in order (SPM, every token normal);
// the tokens whose text is eog_text end generation.
inline std::unique_ptr<orvik_vocab> make_vocab(const std::vector<std::string> & texts) {
    auto vocab     = std::make_unique<orvik_vocab>();
    vocab->type    = ORVIK_VOCAB_TYPE_SPM;
    vocab->n_vocab = (uint32_t) texts.size();
    for (size_t id = 0; id < texts.size(); id++) {
        vocab->id_to_token.push_back({ texts[id], 0.0f, ORVIK_TOKEN_ATTR_NORMAL });
        vocab->cache_token_to_piece.push_back(texts[id]);
        vocab->token_to_id.emplace(texts[id], (orvik_token) id);
        if (texts[id] == eog_text) {
            vocab->special_eog_ids.insert((orvik_token) id);
        }
    }
    return vocab;
}

struct grammar_deleter {
    void operator()(orvik_grammar * grammar) const { orvik_grammar_free_impl(grammar); }
};
using grammar_ptr = std::unique_ptr<orvik_grammar, grammar_deleter>;

// Objects, arrays, strings with their escapes, numbers and the three words,
// with optional white space between the parts.
inline const char * const json_grammar = R"GRAMMAR(
root   ::= value
value  ::= object | array | string | number | "true" | "false" | "null"
object ::= "{" ws ( member ( "," ws member )* )? "}"
member ::= string ws ":" ws value ws
array  ::= "[" ws ( value ws ( "," ws value ws )* )? "]"
string ::= "\"" ( [^"\\\x00-\x1F] | "\\" ( ["\\/bfnrt] | "u" [0-9a-fA-F]{4} ) )* "\""
number ::= "-"? ( "0" | [1-9] [0-9]* ) ( "." [0-9]+ )? ( [eE] [-+]? [0-9]+ )?
ws     ::= [ \t\n]*
)GRAMMAR";

} // namespace grammar_fixture
