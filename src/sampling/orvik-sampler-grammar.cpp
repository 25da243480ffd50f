// The grammar sampler: the matching engine behind the sampler interface.
// Applied to candidates it sets the logit of every token the grammar cannot
// take next to minus infinity; told the chosen token it advances the grammar
// over that token's text. It keeps the grammar text and the start rule's name
// so that a reset can start again from the text.
#include "orvik-grammar.h"
#include "orvik-impl.h"
#include "orvik-sampling.h"

#include <exception>

void orvik_grammar_deleter::operator()(orvik_grammar * grammar) const {
    orvik_grammar_free_impl(grammar);
}

static const char * orvik_sampler_grammar_name(const orvik_sampler * /*smpl*/) {
    return "grammar";
}

// The engine throws on a token it does not allow and keeps its state; the
// refusal is logged here so that no exception crosses the C interface and the
// grammar goes on from where it stood.
static void orvik_sampler_grammar_accept_impl(orvik_sampler * smpl, orvik_token token) {
    auto & state = orvik_sampler_state<orvik_sampler_grammar>(smpl);
    if (!state.grammar) {
        return;
    }
    try {
        orvik_grammar_accept_impl(*state.grammar, token);
    } catch (const std::exception & e) {
        ORVIK_LOG_ERROR("%s: token %d refused, the grammar stays where it was: %s\n", "orvik_sampler_grammar_accept",
                        token, e.what());
    }
}

// A candidate id outside the vocabulary makes the engine throw before it has
// changed anything; that is logged and the candidates are left as they are.
static void orvik_sampler_grammar_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    auto & state = orvik_sampler_state<orvik_sampler_grammar>(smpl);
    if (!state.grammar) {
        return;
    }
    try {
        orvik_grammar_apply_impl(*state.grammar, cur_p);
    } catch (const std::exception & e) {
        ORVIK_LOG_ERROR("%s: %s\n", "orvik_sampler_grammar_apply", e.what());
    }
}

// Back to the start of the text: a new grammar built from the stored texts.
static void orvik_sampler_grammar_reset(orvik_sampler * smpl) {
    auto & state = orvik_sampler_state<orvik_sampler_grammar>(smpl);
    if (!state.grammar) {
        return;
    }
    state.grammar.reset(
        orvik_grammar_init_impl(state.vocab, state.grammar_str.c_str(), state.grammar_root.c_str()));
}

// The clone goes on from the source's current position, not from the start.
static orvik_sampler * orvik_sampler_grammar_clone(const orvik_sampler * smpl) {
    const auto &          source = orvik_sampler_state<orvik_sampler_grammar>(smpl);
    orvik_sampler_grammar state  = { source.vocab, {}, {}, nullptr };
    if (source.grammar) {
        state.grammar_str  = source.grammar_str;
        state.grammar_root = source.grammar_root;
        state.grammar.reset(orvik_grammar_clone_impl(*source.grammar));
    }
    return orvik_sampler_new(smpl->iface, std::move(state));
}

static const orvik_sampler_i orvik_sampler_grammar_i = {
    /* .name   = */ orvik_sampler_grammar_name,
    /* .accept = */ orvik_sampler_grammar_accept_impl,
    /* .apply  = */ orvik_sampler_grammar_apply,
    /* .reset  = */ orvik_sampler_grammar_reset,
    /* .clone  = */ orvik_sampler_grammar_clone,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_grammar>,
};

orvik_sampler * orvik_sampler_init_grammar_impl(const orvik_vocab & vocab, const char * grammar_str,
                                                const char * grammar_root) {
    orvik_sampler_grammar state = { &vocab, {}, {}, nullptr };

    if (grammar_str != nullptr && grammar_str[0] != '\0') {
        // A text that does not build is refused here rather than turned into
        // a sampler that lets every token through: the caller asked for a
        // constraint. The parser or the engine has said why.
        state.grammar.reset(orvik_grammar_init_impl(&vocab, grammar_str, grammar_root));
        if (!state.grammar) {
            return nullptr;
        }
        state.grammar_str  = grammar_str;
        state.grammar_root = grammar_root;
    }

    return orvik_sampler_new(&orvik_sampler_grammar_i, std::move(state));
}
