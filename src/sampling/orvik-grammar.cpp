// The grammar matching engine: UTF-8 decoding with a carried partial
// character, character matching, stack expansion, the candidate filter, the
// left-recursion check and the grammar's construction, application,
// acceptance, copy and release.
#include "orvik-grammar.h"

#include "orvik-impl.h"
#include "orvik-vocab.h"

#include "vexo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace {

// ---- stack sets ---------------------------------------------------------------

size_t hash_stack(const orvik_grammar_stack & stack) {
    size_t seed = stack.size();
    for (const orvik_grammar_element * pos : stack) {
        seed ^= std::hash<const void *>()(pos) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    }
    return seed;
}

struct stack_hash {
    size_t operator()(const orvik_grammar_stack & stack) const { return hash_stack(stack); }
};

// Turns stacks into stacks with a character element (or nothing) on top and
// adds them to `out` without duplicates.
//
// The expansion runs on a worklist, not on the call stack, so a long chain of
// rules that each begin with the next cannot exhaust it; an intermediate
// stack (a rule reference on top) is expanded once per collector, so rules
// that may match nothing in several ways cannot make the work grow
// exponentially. Left recursion, which would make stacks grow without end,
// is refused when the grammar is built.
class stack_collector {
public:
    // steps, when given, counts the expansion steps of several collectors
    // together (one apply runs one collector per stack it visits).
    stack_collector(const orvik_grammar_rules & rules, orvik_grammar_stacks & out, size_t * steps = nullptr) :
        rules_(rules),
        out_(out),
        added_(0, index_hash{ &out }, index_equal{ &out }),
        steps_(steps != nullptr ? steps : &own_steps_) {}

    void advance(const orvik_grammar_stack & stack) {
        work_.push_back(stack);
        while (!work_.empty()) {
            // A hostile grammar can make the parses kept at once grow without
            // a useful bound (many optional items in a row, ambiguous
            // recursion); past these limits the step is refused instead of
            // running for minutes. Real grammars stay far below them.
            if (++*steps_ > ORVIK_GRAMMAR_MAX_EXPANSION_STEPS || out_elements_ > ORVIK_GRAMMAR_MAX_STACK_ELEMENTS) {
                throw orvik_grammar_limit_error(format("grammar: the text so far can be parsed in too many ways "
                                                       "(more than %zu stack elements or %zu expansion steps)",
                                                       (size_t) ORVIK_GRAMMAR_MAX_STACK_ELEMENTS,
                                                       (size_t) ORVIK_GRAMMAR_MAX_EXPANSION_STEPS));
            }
            orvik_grammar_stack current = std::move(work_.back());
            work_.pop_back();
            if (current.empty()) {
                add(std::move(current));
                continue;
            }
            const orvik_grammar_element * pos = current.back();
            switch (pos->type) {
                case ORVIK_GRETYPE_RULE_REF: {
                    const auto inserted = expanded_.insert(std::move(current));
                    if (inserted.second) {
                        expand(*inserted.first);
                    }
                    break;
                }
                case ORVIK_GRETYPE_CHAR:
                case ORVIK_GRETYPE_CHAR_NOT:
                case ORVIK_GRETYPE_CHAR_ANY:
                    add(std::move(current));
                    break;
                default:
                    // stacks are only ever built with character elements or references on top
                    VEXO_ABORT("fatal error");
            }
        }
    }

private:
    // One stack per alternative of the referenced rule: the element after the
    // reference (unless the reference ends its sequence), then the
    // alternative's first element (unless it is empty). They are queued so
    // that the first alternative is taken first.
    void expand(const orvik_grammar_stack & stack) {
        const orvik_grammar_element * pos    = stack.back();
        const orvik_grammar_element * subpos = rules_[pos->value].data();
        const size_t                  first  = work_.size();
        while (true) {
            orvik_grammar_stack next(stack.begin(), stack.end() - 1);
            if (!orvik_grammar_is_end_of_sequence(pos + 1)) {
                next.push_back(pos + 1);
            }
            if (!orvik_grammar_is_end_of_sequence(subpos)) {
                next.push_back(subpos);
            }
            work_.push_back(std::move(next));
            while (!orvik_grammar_is_end_of_sequence(subpos)) {
                subpos++;
            }
            if (subpos->type != ORVIK_GRETYPE_ALT) {
                break;
            }
            subpos++;
        }
        std::reverse(work_.begin() + first, work_.end());
    }

    // Small sets are searched directly; from a few dozen stacks on, a hash of
    // the stacks keeps every insertion at the cost of one stack.
    void add(orvik_grammar_stack && stack) {
        constexpr size_t n_linear = 16;
        if (added_.empty() && out_.size() < n_linear) {
            if (std::find(out_.begin(), out_.end(), stack) == out_.end()) {
                out_elements_ += stack.size();
                out_.push_back(std::move(stack));
            }
            return;
        }
        if (added_.empty()) {
            for (size_t i = 0; i < out_.size(); i++) {
                added_.insert(i);
            }
        }
        out_.push_back(std::move(stack));
        if (!added_.insert(out_.size() - 1).second) {
            out_.pop_back();
        } else {
            out_elements_ += out_.back().size();
        }
    }

    struct index_hash {
        const orvik_grammar_stacks * stacks;
        size_t                       operator()(size_t i) const { return hash_stack((*stacks)[i]); }
    };

    struct index_equal {
        const orvik_grammar_stacks * stacks;
        bool                         operator()(size_t a, size_t b) const { return (*stacks)[a] == (*stacks)[b]; }
    };

    const orvik_grammar_rules &                                  rules_;
    orvik_grammar_stacks &                                       out_;
    std::unordered_set<size_t, index_hash, index_equal>          added_;
    std::unordered_set<orvik_grammar_stack, stack_hash>          expanded_;
    std::vector<orvik_grammar_stack>                             work_;
    size_t                                                       own_steps_    = 0;
    size_t                                                       out_elements_ = 0;
    size_t *                                                     steps_;
};

// The stack that follows a matched character element: the stack without its
// top, with the element after the character element unless that ends the
// sequence.
orvik_grammar_stack stack_after(const orvik_grammar_stack & stack, const orvik_grammar_element * next) {
    orvik_grammar_stack result(stack.begin(), stack.end() - 1);
    if (!orvik_grammar_is_end_of_sequence(next)) {
        result.push_back(next);
    }
    return result;
}

// ---- decoding -------------------------------------------------------------------

// Appends the code points of text and a terminating 0 to out and returns the
// incomplete character at the end. At most strlen(text) + 1 values are
// appended; invalid UTF-8 leaves exactly one 0.
orvik_partial_utf8 decode_utf8_append(const char * text, orvik_partial_utf8 partial_start,
                                      std::vector<uint32_t> & out) {
    static const int lookup[] = { 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4 };

    const size_t   start    = out.size();
    const uint8_t * pos     = reinterpret_cast<const uint8_t *>(text);
    uint32_t       value    = partial_start.value;
    int            n_remain = partial_start.n_remain;

    const auto invalid = [&]() {
        out.resize(start);
        out.push_back(0);
        return orvik_partial_utf8{ 0, -1 };
    };

    // finish a character the previous text left incomplete
    while (*pos != 0 && n_remain > 0) {
        const uint8_t next = *pos;
        if ((next >> 6) != 2) {
            return invalid();
        }
        value = (value << 6) + (next & 0x3F);
        ++pos;
        --n_remain;
    }
    if (partial_start.n_remain > 0 && n_remain == 0) {
        out.push_back(value);
    }

    while (*pos != 0) {
        const uint8_t first = *pos;
        n_remain            = lookup[first >> 4] - 1;
        if (n_remain < 0) {
            // a continuation byte where a character should start
            return invalid();
        }
        const uint8_t mask = static_cast<uint8_t>((1 << (7 - n_remain)) - 1);
        value              = first & mask;
        ++pos;
        while (*pos != 0 && n_remain > 0) {
            value = (value << 6) + (*pos & 0x3F);
            ++pos;
            --n_remain;
        }
        if (n_remain == 0) {
            out.push_back(value);
        }
    }
    out.push_back(0);
    return { value, n_remain };
}

// ---- character matching -------------------------------------------------------

inline std::pair<bool, const orvik_grammar_element *> match_char(const orvik_grammar_element * pos, uint32_t chr) {
    const bool is_positive = pos->type == ORVIK_GRETYPE_CHAR || pos->type == ORVIK_GRETYPE_CHAR_ANY;
    VEXO_ASSERT(is_positive || pos->type == ORVIK_GRETYPE_CHAR_NOT);

    bool found = false;
    do {
        if (pos[1].type == ORVIK_GRETYPE_CHAR_RNG_UPPER) {
            // inclusive range, e.g. [a-z]
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else if (pos->type == ORVIK_GRETYPE_CHAR_ANY) {
            found = true;
            pos += 1;
        } else {
            // exact char match, e.g. [a] or "a"
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == ORVIK_GRETYPE_CHAR_ALT);

    return { found == is_positive, pos };
}

// ---- the candidate filter -------------------------------------------------------

// One place in the search: the stack and how many code points of its
// candidates are matched, with the candidates already tried there (the list
// of its first visit, and a bit per slot once it is visited again).
struct filter_node {
    const orvik_grammar_stack * stack;
    uint32_t                    depth;
    size_t                      tried_offset;
    size_t                      tried_size; // 0: not visited yet
    size_t                      tried_bits; // index of its bit set, or no_bits
};

constexpr size_t no_bits    = SIZE_MAX;
constexpr size_t no_buckets = SIZE_MAX;

struct node_key {
    uint32_t            depth;
    orvik_grammar_stack stack;

    bool operator==(const node_key & other) const { return depth == other.depth && stack == other.stack; }
};

struct node_key_hash {
    size_t operator()(const node_key & key) const { return hash_stack(key.stack) * 31 + key.depth; }
};

// A list of candidates that waits at the stacks following one node: a range
// of the slot arena, sorted into buckets by the next code point when it is
// long. The stacks take it in turn; before each turn after the first, a list
// without buckets drops what the turns before passed.
struct filter_list {
    size_t offset;
    size_t size;
    size_t buckets; // index of the bucket bounds, or no_buckets
    bool   taken;   // a stack has read it
};

// A list waiting at one node.
struct filter_work {
    size_t node;
    size_t list;
};

// Buckets of a long list: one per ASCII code point (bucket 0 holds the
// candidates with no code point left) and one for all others.
constexpr uint32_t n_ascii        = 128;
constexpr size_t   n_buckets      = n_ascii + 1;
constexpr size_t   bucket_minimum = 256; // shorter lists are scanned whole

inline size_t bucket_of(uint32_t chr) {
    return chr < n_ascii ? chr : n_ascii;
}

// Whether the stacks a long list goes to (all but the one at skip) make
// buckets worth their sorting: when at least two of them take only a few
// ASCII code points (or are
// complete parses, which read only the candidates that have ended), and the
// first one searched is among them. A first stack that takes most code
// points reads nearly the whole list anyway and passes most of it, so the
// stacks after it find little left to skip.
bool worth_buckets(const orvik_grammar_stacks & stacks, size_t skip) {
    constexpr int few         = 16;
    int           n_selective = 0;
    bool          first       = true;
    for (size_t i = 0; i < stacks.size(); i++) {
        if (i == skip) {
            continue;
        }
        int n_taken = 0;
        if (!stacks[i].empty()) {
            for (uint32_t c = 1; c < n_ascii && n_taken <= few; c++) {
                n_taken += match_char(stacks[i].back(), c).first;
            }
        }
        const bool selective = n_taken <= few;
        if (first && !selective) {
            return false;
        }
        first = false;
        n_selective += selective;
    }
    return n_selective >= 2;
}

} // namespace

// The filter's storage, kept by a grammar from step to step so that apply
// does not allocate per candidate: the candidates' code points back to back
// (reserved for the whole list, so the candidates' pointers stay valid), the
// candidates, and the search state.
//
// The code points of every token, decoded with no character pending, are
// made once (the vocabulary does not change while a grammar uses it) and
// serve every step that starts on a character boundary; only a step after a
// token that ended inside a character decodes the candidates again.
//
// The search walks the stacks depth first, as a tree whose nodes are a stack
// and the number of code points matched so far. At each node every waiting
// candidate is matched against the top together, and those that match move
// on together to the stacks that follow, one code point deeper. A candidate
// that passes is marked once and skipped everywhere after, so a later stack
// sees only what the earlier ones refused. Candidates are lists of slots
// (positions in the candidate list) in an arena that only grows during one
// search. A long list is sorted into buckets by the next code point once,
// and every stack it goes to reads only the buckets its top can take: at the
// start of a JSON value, each stack (one per character or class a value can
// begin with) looks at the few candidates that can begin there instead of at
// all of them.
//
// A node remembers the candidates tried at it: one that comes back to the
// same stack at the same depth by another way through the grammar has the
// same outcome, so it is not tried again. That bounds the work by the number
// of distinct nodes times the number of candidates, where ambiguous grammars
// such as ("a" | "a")* would otherwise double it with every code point.
struct orvik_grammar_scratch {
    size_t expansion_steps = 0; // of the stack expansions of one run, bounded like one collector's

    // per token of the vocabulary: its code points from a character boundary
    // (from token_offsets[id]), the character its text ends inside, and its kind
    enum token_kind : uint8_t { token_text, token_eog, token_empty };
    std::vector<uint32_t>           token_code_points;
    std::vector<size_t>             token_offsets;
    std::vector<orvik_partial_utf8> token_partials;
    std::vector<token_kind>         token_kinds;

    std::vector<uint32_t>    code_points; // decoded after a pending character
    std::vector<size_t>      offsets;     // of each candidate's code points, until they are in place
    orvik_grammar_candidates candidates;

    std::vector<uint8_t>                                allowed; // per slot
    std::vector<const uint32_t *>                       text_of; // per slot: its code points, packed for the scans
    std::vector<uint32_t>                               arena;
    std::vector<size_t>                                 bucket_bounds; // n_buckets + 1 per bucketed list
    std::vector<std::vector<uint64_t>>                  tried_bits;
    std::vector<filter_node>                            nodes;
    std::unordered_map<node_key, size_t, node_key_hash> node_ids;
    std::vector<filter_list>                            lists;
    std::vector<filter_work>                            work;
    std::vector<uint32_t>                               fresh;
    std::vector<uint32_t>                               kept;
    std::vector<uint8_t>                                list_buckets; // the bucket of each entry of a list being placed
    orvik_grammar_stacks                                children;

    // Decodes every token of the vocabulary once.
    void prepare(const orvik_vocab & vocab);

    // Marks in `allowed` every candidate some stack takes whole.
    void run(const orvik_grammar_rules & rules, const orvik_grammar_stacks & stacks,
             const orvik_grammar_candidates & cands);

private:
    size_t node_of(uint32_t depth, const orvik_grammar_stack & stack);

    // Puts the list into the arena, in buckets by the code point at depth
    // when it is long and the stacks it goes to are worth it.
    size_t place(const uint32_t * list, size_t size, uint32_t depth, const orvik_grammar_stacks & to,
                 size_t skip = SIZE_MAX);

    // The waiting candidates not passed yet and not tried before at a node
    // visited before, into `fresh`; they are then recorded as tried.
    void take_fresh(filter_node & node, const filter_list & list);

    void visit(const orvik_grammar_rules & rules, const orvik_grammar_candidates & cands, const filter_work & item);

    // For a node whose top, once matched, leads back to the same stack (a
    // repeated character class such as the body of a string, a run of digits
    // or of spaces): each kept candidate is followed along that loop in one
    // pass over its own code points instead of one visit of the whole list
    // per depth, and the list of every depth goes to the other stacks that
    // follow, exactly as the walk would send it.
    void follow_loop(const orvik_grammar_stack & stack, uint32_t depth, size_t self,
                     const orvik_grammar_candidates & cands);

    struct loop_run {
        uint32_t slot;
        uint32_t end; // the depth at which the top stopped taking its code points
    };
    std::vector<loop_run> runs;
};

void orvik_grammar_scratch::prepare(const orvik_vocab & vocab) {
    const std::vector<std::string> & token_texts = vocab.cache_token_to_piece;
    if (token_offsets.size() == token_texts.size() + 1) {
        return;
    }
    size_t n_code_points = 0;
    for (const std::string & text : token_texts) {
        n_code_points += text.size() + 1;
    }
    token_code_points.clear();
    token_code_points.reserve(n_code_points);
    token_offsets.assign(1, 0);
    token_partials.clear();
    token_kinds.clear();
    for (size_t id = 0; id < token_texts.size(); id++) {
        const std::string & text = token_texts[id];
        token_kind          kind  = token_text;
        orvik_partial_utf8  partial{ 0, 0 };
        if (orvik_token_is_eog_impl(vocab, (orvik_token) id)) {
            kind = token_eog;
        } else if (text.empty() || text[0] == 0) {
            kind = token_empty;
        } else {
            partial = decode_utf8_append(text.c_str(), { 0, 0 }, token_code_points);
        }
        token_kinds.push_back(kind);
        token_partials.push_back(partial);
        token_offsets.push_back(token_code_points.size());
    }
}

size_t orvik_grammar_scratch::node_of(uint32_t depth, const orvik_grammar_stack & stack) {
    const auto result = node_ids.emplace(node_key{ depth, stack }, nodes.size());
    if (result.second) {
        nodes.push_back({ &result.first->first.stack, depth, 0, 0, no_bits });
    }
    return result.first->second;
}

size_t orvik_grammar_scratch::place(const uint32_t * list, size_t size, uint32_t depth,
                                    const orvik_grammar_stacks & to, size_t skip) {
    const size_t offset = arena.size();
    if (size < bucket_minimum || !worth_buckets(to, skip)) {
        arena.insert(arena.end(), list, list + size);
        lists.push_back({ offset, size, no_buckets, false });
        return lists.size() - 1;
    }
    // a counting sort by the next code point
    const size_t buckets = bucket_bounds.size();
    bucket_bounds.resize(buckets + n_buckets + 1, 0);
    size_t * bounds = bucket_bounds.data() + buckets;
    list_buckets.resize(size);
    for (size_t k = 0; k < size; k++) {
        const uint8_t b = (uint8_t) bucket_of(text_of[list[k]][depth]);
        list_buckets[k] = b;
        bounds[b + 1]++;
    }
    bounds[0] = offset;
    for (size_t b = 0; b < n_buckets; b++) {
        bounds[b + 1] += bounds[b];
    }
    size_t next[n_buckets];
    std::copy(bounds, bounds + n_buckets, next);
    arena.resize(offset + size);
    for (size_t k = 0; k < size; k++) {
        arena[next[list_buckets[k]]++] = list[k];
    }
    lists.push_back({ offset, size, buckets, false });
    return lists.size() - 1;
}

void orvik_grammar_scratch::take_fresh(filter_node & node, const filter_list & list) {
    if (node.tried_bits == no_bits) {
        node.tried_bits = tried_bits.size();
        tried_bits.emplace_back((allowed.size() + 63) / 64, 0);
        std::vector<uint64_t> & bits = tried_bits.back();
        for (size_t i = node.tried_offset; i < node.tried_offset + node.tried_size; i++) {
            bits[arena[i] / 64] |= uint64_t(1) << (arena[i] % 64);
        }
    }
    std::vector<uint64_t> & bits = tried_bits[node.tried_bits];
    fresh.clear();
    for (size_t i = list.offset; i < list.offset + list.size; i++) {
        const uint32_t slot = arena[i];
        const uint64_t bit  = uint64_t(1) << (slot % 64);
        if (!allowed[slot] && !(bits[slot / 64] & bit)) {
            fresh.push_back(slot);
        }
        bits[slot / 64] |= bit;
    }
}

void orvik_grammar_scratch::visit(const orvik_grammar_rules & rules, const orvik_grammar_candidates & cands,
                                  const filter_work & item) {
    filter_node &               node      = nodes[item.node];
    filter_list &               item_list = lists[item.list];
    const orvik_grammar_stack & stack     = *node.stack;
    const uint32_t              depth     = node.depth;

    // A long list read before drops what has passed since: after a stack
    // that took most of it, the ones after it have little left to read. The
    // records of the nodes that read it stay valid, since a passed candidate
    // is never tried again.
    if (item_list.taken && item_list.buckets == no_buckets && item_list.size >= bucket_minimum) {
        size_t to = item_list.offset;
        for (size_t i = item_list.offset; i < item_list.offset + item_list.size; i++) {
            if (!allowed[arena[i]]) {
                arena[to++] = arena[i];
            }
        }
        item_list.size = to - item_list.offset;
        if (item_list.size == 0) {
            return;
        }
    }
    item_list.taken = true;
    const filter_list item_range = item_list; // lists grows below

    // At a node's first visit the waiting list is read in place (and kept as
    // the record of what was tried); later only what was not tried here before.
    const bool first_visit = node.tried_size == 0;
    if (first_visit) {
        node.tried_offset = item_range.offset;
        node.tried_size   = item_range.size;
    } else {
        take_fresh(node, item_range);
        if (fresh.empty()) {
            return;
        }
    }

    const orvik_grammar_element * top = stack.empty() ? nullptr : stack.back();

    // A candidate with no code point left: a complete parse takes it when
    // nothing of it is left; otherwise what is left is at most the start of
    // one more character, which the top must still be able to take.
    const auto at_end = [&](uint32_t slot) {
        const orvik_partial_utf8 & partial = cands[slot].partial_utf8;
        if (!allowed[slot] && (partial.n_remain == 0 || (top && orvik_grammar_match_partial_char(top, partial)))) {
            allowed[slot] = 1;
        }
    };

    kept.clear();
    if (first_visit && item_range.buckets != no_buckets) {
        const size_t * bounds = bucket_bounds.data() + item_range.buckets;
        for (size_t i = bounds[0]; i < bounds[1]; i++) {
            at_end(arena[i]);
        }
        if (top) {
            for (uint32_t c = 1; c < n_ascii; c++) {
                if (bounds[c] == bounds[c + 1] || !match_char(top, c).first) {
                    continue;
                }
                for (size_t i = bounds[c]; i < bounds[c + 1]; i++) {
                    if (!allowed[arena[i]]) {
                        kept.push_back(arena[i]);
                    }
                }
            }
            for (size_t i = bounds[n_ascii]; i < bounds[n_ascii + 1]; i++) {
                const uint32_t slot = arena[i];
                if (!allowed[slot] && match_char(top, text_of[slot][depth]).first) {
                    kept.push_back(slot);
                }
            }
        }
    } else {
        const size_t     n_list = first_visit ? item_range.size : fresh.size();
        const uint32_t * list   = first_visit ? arena.data() + item_range.offset : fresh.data();
        // for a long list, the top's answer for every ASCII code point first
        uint8_t    taken[n_ascii];
        const bool use_table = top && n_list >= bucket_minimum;
        if (use_table) {
            for (uint32_t c = 0; c < n_ascii; c++) {
                taken[c] = match_char(top, c).first;
            }
        }
        for (size_t k = 0; k < n_list; k++) {
            const uint32_t slot = list[k];
            if (allowed[slot]) {
                continue;
            }
            const uint32_t chr = text_of[slot][depth];
            if (chr == 0) {
                at_end(slot);
            } else if (top && (use_table && chr < n_ascii ? taken[chr] : match_char(top, chr).first)) {
                kept.push_back(slot);
            }
        }
    }
    if (kept.empty()) {
        return;
    }

    children.clear();
    stack_collector(rules, children, &expansion_steps).advance(stack_after(stack, match_char(top, 0).second));

    const auto self = std::find(children.begin(), children.end(), stack);
    if (self != children.end()) {
        follow_loop(stack, depth, (size_t) (self - children.begin()), cands);
        return;
    }

    // queued last first, so that the first stack is searched first
    const size_t next = place(kept.data(), kept.size(), depth + 1, children);
    for (size_t i = children.size(); i-- > 0;) {
        work.push_back({ node_of(depth + 1, children[i]), next });
    }
}

void orvik_grammar_scratch::follow_loop(const orvik_grammar_stack & stack, uint32_t depth, size_t self,
                                        const orvik_grammar_candidates & cands) {
    const orvik_grammar_element * top = stack.back();
    uint8_t                       taken[n_ascii];
    for (uint32_t c = 0; c < n_ascii; c++) {
        taken[c] = match_char(top, c).first;
    }

    // each kept candidate along the loop as far as the top takes its code
    // points: to its end (where it passes or not as at any node), or to the
    // first code point the top refuses
    runs.clear();
    uint32_t max_end = depth + 1;
    for (const uint32_t slot : kept) {
        const uint32_t * text = text_of[slot];
        uint32_t         end  = depth + 1;
        uint32_t         chr;
        while ((chr = text[end]) != 0 && (chr < n_ascii ? taken[chr] : match_char(top, chr).first)) {
            end++;
        }
        if (chr == 0) {
            const orvik_partial_utf8 & partial = cands[slot].partial_utf8;
            if (partial.n_remain == 0 || orvik_grammar_match_partial_char(top, partial)) {
                allowed[slot] = 1;
                continue;
            }
        }
        runs.push_back({ slot, end });
        max_end = std::max(max_end, end);
    }
    if (runs.empty()) {
        return;
    }

    // The candidates that reached depth e wait there at the other stacks:
    // the lists are made from the deepest depth up, each adding the
    // candidates that stopped there (a counting sort by how far they went).
    const uint32_t      n_depths = max_end - depth;
    std::vector<size_t> at_depth(n_depths + 1, 0);
    for (const loop_run & r : runs) {
        at_depth[r.end - depth - 1]++;
    }
    for (uint32_t e = n_depths; e-- > 0;) {
        at_depth[e] += at_depth[e + 1];
    }
    // at_depth[i] now counts the runs that went at least to depth + 1 + i
    kept.resize(runs.size());
    std::vector<size_t> next(at_depth.begin(), at_depth.end() - 1); // each group filled from its back
    for (const loop_run & r : runs) {
        kept[--next[r.end - depth - 1]] = r.slot;
    }
    // kept holds the deepest first: the list of depth e is its first
    // at_depth[e - depth - 1] entries
    std::vector<size_t> list_at(n_depths);
    for (uint32_t i = 0; i < n_depths; i++) {
        list_at[i] = place(kept.data(), at_depth[i], depth + 1 + i, children, self);
    }
    for (uint32_t i = 0; i < n_depths; i++) {
        // the deepest are queued last and searched first, as the walk would
        for (size_t c = children.size(); c-- > 0;) {
            if (c != self) {
                work.push_back({ node_of(depth + 1 + i, children[c]), list_at[i] });
            }
        }
    }
}

void orvik_grammar_scratch::run(const orvik_grammar_rules & rules, const orvik_grammar_stacks & stacks,
                                const orvik_grammar_candidates & cands) {
    VEXO_ASSERT(!stacks.empty());

    expansion_steps = 0;
    allowed.assign(cands.size(), 0);
    text_of.resize(cands.size());
    for (size_t i = 0; i < cands.size(); i++) {
        text_of[i] = cands[i].code_points;
    }
    arena.clear();
    bucket_bounds.clear();
    lists.clear();
    tried_bits.clear();
    nodes.clear();
    node_ids.clear();
    work.clear();
    if (cands.empty()) {
        return;
    }

    kept.resize(cands.size());
    for (size_t i = 0; i < cands.size(); i++) {
        kept[i] = (uint32_t) i;
    }
    const size_t first = place(kept.data(), kept.size(), 0, stacks);
    for (size_t i = stacks.size(); i-- > 0;) {
        work.push_back({ node_of(0, stacks[i]), first });
    }
    while (!work.empty()) {
        const filter_work item = work.back();
        work.pop_back();
        visit(rules, cands, item);
    }
}

namespace {

orvik_grammar_candidates rejected_of(const orvik_grammar_scratch & scratch, const orvik_grammar_candidates & cands) {
    orvik_grammar_candidates rejects;
    for (size_t i = 0; i < cands.size(); i++) {
        if (!scratch.allowed[i]) {
            rejects.push_back(cands[i]);
        }
    }
    return rejects;
}

// ---- left recursion -------------------------------------------------------------

// Which rules can match the empty text: those with an alternative made only
// of references to such rules (an empty alternative included), found in one
// pass that counts per alternative the references still unresolved.
std::vector<bool> nullable_rules(const orvik_grammar_rules & rules) {
    struct alternative {
        uint32_t rule;
        size_t   pending; // references not yet known to be nullable
        bool     has_char;
    };
    std::vector<alternative>           alts;
    std::vector<std::vector<uint32_t>> users(rules.size()); // alternatives that refer to each rule
    std::vector<bool>                  nullable(rules.size(), false);
    std::vector<uint32_t>              found;

    for (uint32_t r = 0; r < rules.size(); r++) {
        alts.push_back({ r, 0, false });
        for (const orvik_grammar_element & elem : rules[r]) {
            if (orvik_grammar_is_end_of_sequence(&elem)) {
                if (!alts.back().has_char && alts.back().pending == 0 && !nullable[r]) {
                    nullable[r] = true;
                    found.push_back(r);
                }
                if (elem.type == ORVIK_GRETYPE_END) {
                    break;
                }
                alts.push_back({ r, 0, false });
            } else if (elem.type == ORVIK_GRETYPE_RULE_REF) {
                alts.back().pending++;
                users[elem.value].push_back((uint32_t) (alts.size() - 1));
            } else {
                alts.back().has_char = true;
            }
        }
    }
    while (!found.empty()) {
        const uint32_t r = found.back();
        found.pop_back();
        for (const uint32_t a : users[r]) {
            alternative & alt = alts[a];
            if (--alt.pending == 0 && !alt.has_char && !nullable[alt.rule]) {
                nullable[alt.rule] = true;
                found.push_back(alt.rule);
            }
        }
    }
    return nullable;
}

} // namespace

int64_t orvik_grammar_find_left_recursion(const orvik_grammar_rules & rules) {
    const std::vector<bool> nullable = nullable_rules(rules);

    // the rules each rule can begin with: the references at the start of an
    // alternative or after references to rules that may match nothing
    std::vector<std::vector<uint32_t>> left_refs(rules.size());
    for (size_t r = 0; r < rules.size(); r++) {
        bool at_left_edge = true;
        for (const orvik_grammar_element & elem : rules[r]) {
            if (orvik_grammar_is_end_of_sequence(&elem)) {
                at_left_edge = true;
            } else if (elem.type == ORVIK_GRETYPE_RULE_REF) {
                if (at_left_edge) {
                    left_refs[r].push_back(elem.value);
                }
                at_left_edge = at_left_edge && nullable[elem.value];
            } else {
                at_left_edge = false;
            }
        }
    }

    // a cycle among those edges, searched depth first from each rule in order
    // on an explicit stack (a chain of rules may be as long as the grammar)
    enum : uint8_t { unseen, in_progress, done };
    std::vector<uint8_t>                      state(rules.size(), unseen);
    std::vector<std::pair<uint32_t, size_t>> path; // rule and its next edge
    for (size_t start = 0; start < rules.size(); start++) {
        if (state[start] != unseen) {
            continue;
        }
        state[start] = in_progress;
        path.push_back({ (uint32_t) start, 0 });
        while (!path.empty()) {
            auto & top = path.back();
            if (top.second < left_refs[top.first].size()) {
                const uint32_t next = left_refs[top.first][top.second++];
                if (state[next] == in_progress) {
                    return (int64_t) start;
                }
                if (state[next] == unseen) {
                    state[next] = in_progress;
                    path.push_back({ next, 0 });
                }
            } else {
                state[top.first] = done;
                path.pop_back();
            }
        }
    }
    return -1;
}

// ---- the steps ----------------------------------------------------------------

bool orvik_grammar_is_end_of_sequence(const orvik_grammar_element * pos) {
    return pos->type == ORVIK_GRETYPE_END || pos->type == ORVIK_GRETYPE_ALT;
}

std::pair<std::vector<uint32_t>, orvik_partial_utf8> decode_utf8(const char * text, orvik_partial_utf8 partial_start) {
    std::vector<uint32_t> code_points;
    code_points.reserve(strlen(text) + 1);
    const orvik_partial_utf8 partial = decode_utf8_append(text, partial_start, code_points);
    return { std::move(code_points), partial };
}

std::pair<bool, const orvik_grammar_element *> orvik_grammar_match_char(const orvik_grammar_element * pos,
                                                                        uint32_t                      chr) {
    return match_char(pos, chr);
}

bool orvik_grammar_match_partial_char(const orvik_grammar_element * pos, orvik_partial_utf8 partial_utf8) {
    const bool is_positive = pos->type == ORVIK_GRETYPE_CHAR || pos->type == ORVIK_GRETYPE_CHAR_ANY;
    VEXO_ASSERT(is_positive || pos->type == ORVIK_GRETYPE_CHAR_NOT);

    const uint32_t partial_value = partial_utf8.value;
    const int      n_remain      = partial_utf8.n_remain;

    // invalid sequence, or an overlong two-byte lead (0xC0, 0xC1)
    if (n_remain < 0 || (n_remain == 1 && partial_value < 2)) {
        return false;
    }

    // the range of code points the character can still become
    uint32_t       low  = partial_value << (n_remain * 6);
    const uint32_t high = low | ((1u << (n_remain * 6)) - 1);
    if (low == 0) {
        // the smallest values that need that many bytes
        if (n_remain == 2) {
            low = 1 << 11;
        } else if (n_remain == 3) {
            low = 1 << 16;
        }
    }

    do {
        if (pos[1].type == ORVIK_GRETYPE_CHAR_RNG_UPPER) {
            if (pos->value <= high && low <= pos[1].value) {
                return is_positive;
            }
            pos += 2;
        } else if (pos->type == ORVIK_GRETYPE_CHAR_ANY) {
            return true;
        } else {
            if (low <= pos->value && pos->value <= high) {
                return is_positive;
            }
            pos += 1;
        }
    } while (pos->type == ORVIK_GRETYPE_CHAR_ALT);

    return !is_positive;
}

void orvik_grammar_advance_stack(const orvik_grammar_rules & rules, const orvik_grammar_stack & stack,
                                 orvik_grammar_stacks & new_stacks) {
    stack_collector(rules, new_stacks).advance(stack);
}

void orvik_grammar_accept(const orvik_grammar_rules & rules, const orvik_grammar_stacks & stacks, uint32_t chr,
                          orvik_grammar_stacks & stacks_new) {
    stacks_new.clear();
    stack_collector collector(rules, stacks_new);
    for (const auto & stack : stacks) {
        if (stack.empty()) {
            continue;
        }
        const auto match = match_char(stack.back(), chr);
        if (match.first) {
            collector.advance(stack_after(stack, match.second));
        }
    }
}

orvik_grammar_candidates orvik_grammar_reject_candidates(const orvik_grammar_rules &      rules,
                                                         const orvik_grammar_stacks &     stacks,
                                                         const orvik_grammar_candidates & candidates) {
    orvik_grammar_scratch scratch;
    scratch.run(rules, stacks, candidates);
    return rejected_of(scratch, candidates);
}

orvik_grammar_candidates orvik_grammar_reject_candidates_for_stack(const orvik_grammar_rules &      rules,
                                                                   const orvik_grammar_stack &      stack,
                                                                   const orvik_grammar_candidates & candidates) {
    return orvik_grammar_reject_candidates(rules, orvik_grammar_stacks{ stack }, candidates);
}

// ---- the grammar ----------------------------------------------------------------

orvik_grammar::orvik_grammar(const orvik_vocab * vocab, orvik_grammar_rules rules, orvik_grammar_stacks stacks,
                             orvik_partial_utf8 partial_utf8) :
    vocab(vocab),
    rules(std::move(rules)),
    stacks(std::move(stacks)),
    partial_utf8(partial_utf8),
    scratch(std::make_unique<orvik_grammar_scratch>()) {}

orvik_grammar::~orvik_grammar() = default;

orvik_grammar * orvik_grammar_init_impl(const orvik_vocab * vocab, const char * grammar_str,
                                        const char * grammar_root) {
    orvik_grammar_parser parser;
    if (!parser.parse(grammar_str != nullptr ? grammar_str : "")) {
        return nullptr;
    }
    if (parser.rules.empty()) {
        fprintf(stderr, "%s: failed to parse grammar\n", __func__);
        return nullptr;
    }
    // the grammar text names its start rule root, whatever the caller starts from
    if (parser.symbol_ids.find("root") == parser.symbol_ids.end()) {
        fprintf(stderr, "%s: grammar does not contain a 'root' symbol\n", __func__);
        return nullptr;
    }
    const auto root = parser.symbol_ids.find(grammar_root != nullptr ? grammar_root : "");
    if (root == parser.symbol_ids.end()) {
        fprintf(stderr, "%s: grammar does not contain the start rule '%s'\n", __func__,
                grammar_root != nullptr ? grammar_root : "(null)");
        return nullptr;
    }
    const uint32_t start_rule_index = root->second;

    const int64_t left_recursive = orvik_grammar_find_left_recursion(parser.rules);
    if (left_recursive >= 0) {
        ORVIK_LOG_ERROR("unsupported grammar, left recursion detected for nonterminal at index %zu",
                        (size_t) left_recursive);
        return nullptr;
    }

    auto grammar = std::make_unique<orvik_grammar>(vocab, std::move(parser.rules), orvik_grammar_stacks(),
                                                   orvik_partial_utf8{ 0, 0 });

    // one stack per alternative of the start rule, expanded to its characters
    try {
        stack_collector               collector(grammar->rules, grammar->stacks);
        const orvik_grammar_element * pos = grammar->rules[start_rule_index].data();
        while (true) {
            orvik_grammar_stack stack;
            if (!orvik_grammar_is_end_of_sequence(pos)) {
                stack.push_back(pos);
            }
            collector.advance(stack);
            while (!orvik_grammar_is_end_of_sequence(pos)) {
                pos++;
            }
            if (pos->type != ORVIK_GRETYPE_ALT) {
                break;
            }
            pos++;
        }
    } catch (const std::runtime_error & e) {
        ORVIK_LOG_ERROR("%s: %s\n", __func__, e.what());
        return nullptr;
    }
    return grammar.release();
}

void orvik_grammar_free_impl(orvik_grammar * grammar) {
    delete grammar;
}

orvik_grammar * orvik_grammar_clone_impl(const orvik_grammar & grammar) {
    auto result = std::make_unique<orvik_grammar>(grammar.vocab, grammar.rules, grammar.stacks, grammar.partial_utf8);

    // Every stack entry points into the source's rules: it is moved to the
    // same rule and position of the copy, found by the rule whose elements
    // hold it among the rules sorted by address.
    std::vector<std::pair<const orvik_grammar_element *, size_t>> starts;
    starts.reserve(grammar.rules.size());
    for (size_t r = 0; r < grammar.rules.size(); r++) {
        if (!grammar.rules[r].empty()) {
            starts.push_back({ grammar.rules[r].data(), r });
        }
    }
    const std::less<const orvik_grammar_element *> before;
    std::sort(starts.begin(), starts.end(), [&](const auto & a, const auto & b) { return before(a.first, b.first); });

    for (auto & stack : result->stacks) {
        for (auto & pos : stack) {
            auto it = std::upper_bound(
                starts.begin(), starts.end(), pos,
                [&](const orvik_grammar_element * p, const auto & start) { return before(p, start.first); });
            VEXO_ASSERT(it != starts.begin());
            --it;
            const orvik_grammar_rule & rule   = grammar.rules[it->second];
            const size_t               offset = pos - rule.data();
            VEXO_ASSERT(offset < rule.size());
            pos = result->rules[it->second].data() + offset;
        }
    }
    return result.release();
}

namespace {

// The text of a token; an id outside the vocabulary is an error the caller sees.
const std::string & token_text(const std::vector<std::string> & token_texts, orvik_token token) {
    if (token < 0 || (size_t) token >= token_texts.size()) {
        throw std::out_of_range(
            format("grammar: token id %d is outside the vocabulary of %zu tokens", token, token_texts.size()));
    }
    return token_texts[token];
}

} // namespace

void orvik_grammar_apply_impl(const orvik_grammar & grammar, orvik_token_data_array * cur_p) {
    VEXO_ASSERT(grammar.vocab != nullptr);

    const orvik_vocab &              vocab  = *grammar.vocab;
    const std::vector<std::string> & token_texts = vocab.cache_token_to_piece;
    orvik_grammar_scratch &          s      = *grammar.scratch;

    // every id is checked before anything changes
    for (size_t i = 0; i < cur_p->size; ++i) {
        token_text(token_texts, cur_p->data[i].id);
    }
    s.prepare(vocab);

    bool allow_eog = false;
    for (const auto & stack : grammar.stacks) {
        if (stack.empty()) {
            allow_eog = true;
            break;
        }
    }

    const float minus_inf = -std::numeric_limits<float>::infinity();
    const bool  pending   = grammar.partial_utf8.n_remain > 0;

    s.candidates.resize(cur_p->size);
    s.offsets.clear();
    s.code_points.clear();
    if (pending) {
        // a text gives at most one code point per byte, and a 0
        size_t n_code_points = 0;
        for (size_t i = 0; i < cur_p->size; ++i) {
            n_code_points += token_texts[cur_p->data[i].id].size() + 1;
        }
        s.code_points.reserve(n_code_points);
    }
    size_t n_candidates = 0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const orvik_token id = cur_p->data[i].id;
        switch (s.token_kinds[id]) {
            case orvik_grammar_scratch::token_eog:
                if (!allow_eog) {
                    cur_p->data[i].logit = minus_inf;
                }
                break;
            case orvik_grammar_scratch::token_empty:
                cur_p->data[i].logit = minus_inf;
                break;
            case orvik_grammar_scratch::token_text: {
                // written field by field into storage sized for the whole list
                orvik_grammar_candidate & cand = s.candidates[n_candidates++];
                cand.index                     = i;
                if (pending) {
                    s.offsets.push_back(s.code_points.size());
                    cand.partial_utf8 =
                        decode_utf8_append(token_texts[id].c_str(), grammar.partial_utf8, s.code_points);
                } else {
                    cand.code_points  = s.token_code_points.data() + s.token_offsets[id];
                    cand.partial_utf8 = s.token_partials[id];
                }
                break;
            }
        }
    }
    s.candidates.resize(n_candidates);
    if (pending) {
        for (size_t c = 0; c < n_candidates; c++) {
            s.candidates[c].code_points = s.code_points.data() + s.offsets[c];
        }
    }

    s.run(grammar.rules, grammar.stacks, s.candidates);
    for (size_t c = 0; c < s.candidates.size(); c++) {
        if (!s.allowed[c]) {
            cur_p->data[s.candidates[c].index].logit = minus_inf;
        }
    }
}

namespace {

// The refusal of a token the grammar does not allow where it is.
[[noreturn]] void refuse_token(orvik_token token, const std::string & text, bool eog) {
    throw std::runtime_error(format("orvik_grammar_accept_impl: the grammar does not allow %s %d '%s' %s",
                                    eog ? "the end-of-generation token" : "token", token, text.c_str(),
                                    eog ? "before it is complete" : "here"));
}

} // namespace

void orvik_grammar_accept_impl(orvik_grammar & grammar, orvik_token token) {
    VEXO_ASSERT(grammar.vocab != nullptr);

    const std::string & text = token_text(grammar.vocab->cache_token_to_piece, token);

    if (orvik_token_is_eog_impl(*grammar.vocab, token)) {
        for (const auto & stack : grammar.stacks) {
            if (stack.empty()) {
                return;
            }
        }
        refuse_token(token, text, true);
    }
    if (text.empty() || text[0] == 0) {
        refuse_token(token, text, false);
    }

    // The new state is built aside and taken only when the token is allowed,
    // so a refused token leaves the grammar as it was.
    const auto decoded = decode_utf8(text.c_str(), grammar.partial_utf8);
    if (decoded.second.n_remain < 0) {
        refuse_token(token, text, false);
    }

    orvik_grammar_stacks stacks = grammar.stacks;
    orvik_grammar_stacks stacks_new;
    for (auto it = decoded.first.begin(), end = decoded.first.end() - 1; it != end; ++it) {
        orvik_grammar_accept(grammar.rules, stacks, *it, stacks_new);
        stacks.swap(stacks_new);
        if (stacks.empty()) {
            refuse_token(token, text, false);
        }
    }

    // a text that ends inside a character needs a parse that can still take it
    if (decoded.second.n_remain > 0) {
        const bool can_continue = std::any_of(stacks.begin(), stacks.end(), [&](const orvik_grammar_stack & stack) {
            return !stack.empty() && orvik_grammar_match_partial_char(stack.back(), decoded.second);
        });
        if (!can_continue) {
            refuse_token(token, text, false);
        }
    }

    grammar.stacks       = std::move(stacks);
    grammar.partial_utf8 = decoded.second;
}
