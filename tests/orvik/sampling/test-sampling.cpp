// The sampler interface: the wrappers and their fatal errors, cloning, the chain
// (order, ownership, counters, clone, reset), seeds, the probabilities and the
// seeded draw against plain references, the ring of recent tokens, the timing
// report, and sampling from a context's logits.
#include "orvik/context/context-fixture.h"
#include "orvik/sampling/sampling-test.h"
#include "support/death-test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace sampling_test;

namespace {

// ---- a sampler kind that records what is done to it -------------------------------------

struct recorder_state {
    // Not owned. The log must outlive every recorder that writes to it, clones included, because
    // freeing a recorder adds an entry too.
    std::vector<std::string> * events;
    std::string                tag;
};

const char * recorder_name(const orvik_sampler *) {
    return "recorder";
}
void recorder_accept(orvik_sampler * smpl, orvik_token token) {
    auto & s = orvik_sampler_state<recorder_state>(smpl);
    s.events->push_back("accept " + s.tag + " " + std::to_string(token));
}
void recorder_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    auto & s = orvik_sampler_state<recorder_state>(smpl);
    // The size is logged before it is reduced, so an entry shows what this member received and not
    // what it passed on.
    s.events->push_back("apply " + s.tag + " " + std::to_string(cur_p->size));
    // each member shortens the list by one, so the order shows in the sizes
    if (cur_p->size > 0) {
        // Only the length of the view changes; the entries behind it stay in the storage, where
        // the clone test still reads one. The check above keeps an empty list from dropping below
        // zero.
        cur_p->size--;
    }
}
void recorder_reset(orvik_sampler * smpl) {
    auto & s = orvik_sampler_state<recorder_state>(smpl);
    s.events->push_back("reset " + s.tag);
}
orvik_sampler * recorder_clone(const orvik_sampler * smpl) {
    const auto & s = orvik_sampler_state<recorder_state>(smpl);
    // The clone writes to the same log and gets an apostrophe after its tag, so its entries can be
    // told from those of the original.
    return orvik_sampler_new(smpl->iface, recorder_state{ s.events, s.tag + "'" });
}
void recorder_free(orvik_sampler * smpl) {
    auto & s = orvik_sampler_state<recorder_state>(smpl);
    // Logged while the state is still there: s refers into the state that the next call gives up.
    s.events->push_back("free " + s.tag);
    orvik_sampler_free_state<recorder_state>(smpl);
}

// The entries are positional: name, accept, apply, reset, clone, free. The tables below leave some
// of them null.
const orvik_sampler_i recorder_i = { recorder_name, recorder_accept, recorder_apply,
                                     recorder_reset, recorder_clone, recorder_free };

// The caller owns the result until it is added to a chain, which then frees it.
orvik_sampler * recorder(std::vector<std::string> & events, const std::string & tag) {
    return orvik_sampler_new(&recorder_i, recorder_state{ &events, tag });
}

// A kind with nothing but a name and apply, and no state.
const char * bare_name(const orvik_sampler *) {
    return "bare";
}
void bare_apply(orvik_sampler *, orvik_token_data_array *) {}
// Accept, reset, clone and free are null, so each wrapper has to check its entry before it calls
// through it.
const orvik_sampler_i bare_i = { bare_name, nullptr, bare_apply, nullptr, nullptr, nullptr };

// Lacks even apply, the one operation that the wrapper and the chain insist on.
const orvik_sampler_i no_apply_i = { bare_name, nullptr, nullptr, nullptr, nullptr, nullptr };

// Takes at least 2 ms of the clock, so that a timed chain has something to count.
void busy_apply(orvik_sampler *, orvik_token_data_array *) {
    // Spins on the clock itself, so the time spent is at least 2000 us by that same clock, however
    // fast the machine is.
    const int64_t start = vexo_time_us();
    while (vexo_time_us() - start < 2000) {
    }
}
const orvik_sampler_i busy_i = { bare_name, nullptr, busy_apply, nullptr, nullptr, nullptr };

// Reaches into the chain's own state to read counters and parameters. The argument must hold a
// chain, since the cast to the chain's state rests on it.
const orvik_sampler_chain & chain_state(const sampler_ptr & chain) {
    return orvik_sampler_state<orvik_sampler_chain>(chain.get());
}

// Timing is off unless a test asks for it, so most tests here see a time counter that stays at 0.
sampler_ptr make_chain(bool no_perf = true) {
    orvik_sampler_chain_params params = orvik_sampler_chain_default_params();
    params.no_perf                    = no_perf;
    return sampler_ptr(orvik_sampler_chain_init(params));
}

// ---- wrappers and cloning ---------------------------------------------------------------

TEST(SamplerInterface, WrappersSkipTheMissingOperations) {
    // Lives on the stack with no state, so it must never be handed to a chain or to the free
    // function, which would delete it.
    orvik_sampler bare = { &bare_i, nullptr };
    EXPECT_STREQ(orvik_sampler_name(&bare), "bare");
    // Both operations are null in the table; the calls pass if they return without touching it.
    orvik_sampler_accept(&bare, 3);
    orvik_sampler_reset(&bare);

    // Has no table at all, and asking for its name must still give a printable text.
    orvik_sampler none = { nullptr, nullptr };
    EXPECT_STREQ(orvik_sampler_name(&none), "(null)");

    // Freeing null has to be harmless, as with delete.
    orvik_sampler_free(nullptr);

    // a kind without state and without clone is cloned by copying its table
    sampler_ptr copy(orvik_sampler_clone(&bare));
    // The copy is a separate object on the heap that shares the constant table, so the smart
    // pointer may free it while the original stays on the stack.
    EXPECT_NE(copy.get(), &bare);
    EXPECT_EQ(copy->iface, &bare_i);
    EXPECT_EQ(copy->ctx, nullptr);
}

TEST(SamplerInterface, DefaultChainParametersSwitchTimingOff) {
    EXPECT_TRUE(orvik_sampler_chain_default_params().no_perf);
}

// A kind with state but without clone.
void clone_stateful_bare() {
    // Only the fact that the state pointer is not null matters here. Without a clone operation
    // there is no way to know how to copy what it points to, so the call must end the process
    // instead of sharing it.
    static int    state    = 0;
    orvik_sampler stateful = { &bare_i, &state };
    orvik_sampler_clone(&stateful);
}

TEST(SamplerInterfaceDeathTest, MisuseEndsTheProcess) {
    // Each entry pairs the text of the expected condition with the code that should break it.
    test_support::expect_failed_asserts({
        { "smpl->iface->apply",
          [] {
              orvik_sampler s = { &no_apply_i, nullptr };
              candidates    c({ 1.0f });
              orvik_sampler_apply(&s, c.get());
          } },
        { "smpl->iface->apply",
          [] {
              sampler_ptr chain = make_chain();
              // The same condition as above, but reached through the chain's walk over its
              // members. The member is made with new because the chain deletes what it is given.
              orvik_sampler_chain_add(chain.get(), new orvik_sampler{ &no_apply_i, nullptr });
              candidates c({ 1.0f });
              orvik_sampler_apply(chain.get(), c.get());
          } },
        { "cur_p->size > 0",
          [] {
              candidates c({});
              // Calls the softmax directly, so the empty list is refused there and not in a
              // sampler that uses it.
              orvik_sampler_softmax_impl(c.get());
          } },
    });

    EXPECT_DEATH({ test_support::no_debugger(); clone_stateful_bare(); }, "the sampler does not support cloning");

    const std::string perf_msg =
        test_support::regex_escape("orvik_perf_sampler: invalid sampler passed - requires a sampler created with "
                                   "orvik_sampler_chain_init()");
    EXPECT_DEATH({ test_support::no_debugger(); orvik_perf_sampler_print(nullptr); }, perf_msg);
    EXPECT_DEATH(
        {
            test_support::no_debugger();
            sampler_ptr top_k(orvik_sampler_init_top_k(3));
            orvik_perf_sampler_print(top_k.get());
        },
        perf_msg);
}

// ---- chain ------------------------------------------------------------------------------

TEST(SamplerChain, AppliesAcceptsResetsAndFreesMembersInOrder) {
    // Declared outside the block, because the chain is destroyed at the end of the block and its
    // members still log their release then.
    std::vector<std::string> events;
    {
        sampler_ptr chain = make_chain();
        EXPECT_STREQ(orvik_sampler_name(chain.get()), "chain");
        EXPECT_EQ(orvik_sampler_chain_n(chain.get()), 0);

        // The raw pointers are kept only to compare them with what the chain returns; after the
        // two adds below, the chain owns both samplers.
        orvik_sampler * a = recorder(events, "a");
        orvik_sampler * b = recorder(events, "b");
        orvik_sampler_chain_add(chain.get(), a);
        orvik_sampler_chain_add(chain.get(), b);

        EXPECT_EQ(orvik_sampler_chain_n(chain.get()), 2);
        EXPECT_EQ(orvik_sampler_chain_get(chain.get(), 0), a);
        EXPECT_EQ(orvik_sampler_chain_get(chain.get(), 1), b);
        // Two members have the indices 0 and 1, so 2 is the first one past the end. It and -1 must
        // give null instead of reading outside the list.
        EXPECT_EQ(orvik_sampler_chain_get(chain.get(), 2), nullptr);
        EXPECT_EQ(orvik_sampler_chain_get(chain.get(), -1), nullptr);

        candidates c({ 1, 2, 3, 4 });
        orvik_sampler_apply(chain.get(), c.get());
        orvik_sampler_accept(chain.get(), 7);
        orvik_sampler_accept(chain.get(), 8);
        // Two tokens were accepted after a single apply, so the count follows accept and not
        // apply.
        EXPECT_EQ(chain_state(chain).n_sample, 2);

        orvik_sampler_reset(chain.get());
        // Reset clears the chain's own counters as well as passing the call on to the members.
        EXPECT_EQ(chain_state(chain).n_sample, 0);
        EXPECT_EQ(chain_state(chain).t_sample_us, 0);
    }
    // Member b sees three candidates because a has already dropped one of the four. A token goes
    // through all members before the next one starts, and the frees follow the order in which the
    // members were added.
    const std::vector<std::string> expected = {
        "apply a 4", "apply b 3", "accept a 7", "accept b 7", "accept a 8", "accept b 8",
        "reset a",   "reset b",   "free a",     "free b",
    };
    EXPECT_EQ(events, expected);
}

TEST(SamplerChain, CloneCopiesTheMembersInOrderAndStartsTimingAtZero) {
    std::vector<std::string> events;
    // Timing is switched on against the default, so the check on the clone shows that the setting
    // is copied and not merely defaulted.
    sampler_ptr              chain = make_chain(/* no_perf */ false);
    orvik_sampler_chain_add(chain.get(), orvik_sampler_init_penalties(4, 2.0f, 0.0f, 0.0f));
    orvik_sampler_chain_add(chain.get(), recorder(events, "a"));
    orvik_sampler_chain_add(chain.get(), recorder(events, "b"));
    // Gives the original something a clone can inherit or must not: token 5 enters the penalty
    // history, and the chain's sample count becomes 1.
    orvik_sampler_accept(chain.get(), 5);

    sampler_ptr clone(orvik_sampler_clone(chain.get()));
    ASSERT_EQ(clone->iface, chain->iface);
    EXPECT_FALSE(chain_state(clone).params.no_perf);
    EXPECT_EQ(chain_state(clone).n_sample, 0);
    EXPECT_EQ(chain_state(clone).t_sample_us, 0);
    ASSERT_EQ(orvik_sampler_chain_n(clone.get()), 3);
    EXPECT_STREQ(orvik_sampler_name(orvik_sampler_chain_get(clone.get(), 0)), "penalties");

    // the clone's members are new samplers with the state of the originals
    events.clear();
    candidates c({ 4, 4, 4, 4, 4, 4 });
    orvik_sampler_apply(clone.get(), c.get());
    EXPECT_EQ(events, (std::vector<std::string>{ "apply a' 6", "apply b' 5" }));
    // Token 5 starts at logit 4 and the repeat penalty of 2 divides it, which gives 2. The two
    // recorders have cut the list to four entries by now, so the value is read from the storage.
    EXPECT_FLOAT_EQ(c.storage[5].logit, 2.0f); // the copied history penalises token 5
    for (int32_t i = 0; i < 3; ++i) {
        // Shared members would be freed twice, once by each chain, and would mix the histories of
        // the two.
        EXPECT_NE(orvik_sampler_chain_get(clone.get(), i), orvik_sampler_chain_get(chain.get(), i));
    }

    // Destroying the clone first shows that it frees its own members, the last being b', and
    // leaves the original with its three.
    clone.reset();
    EXPECT_EQ(events.back(), "free b'");
    EXPECT_EQ(orvik_sampler_chain_n(chain.get()), 3);
}

TEST(SamplerChain, TimingCountsAcceptAndApplyOnlyWhenOn) {
    for (bool no_perf : { true, false }) {
        SCOPED_TRACE(no_perf ? "timing off" : "timing on");
        sampler_ptr chain = make_chain(no_perf);
        orvik_sampler_chain_add(chain.get(), new orvik_sampler{ &busy_i, nullptr });

        // One list can be reused in all rounds, because the busy sampler leaves it as it is.
        candidates c({ 1.0f });
        for (int i = 0; i < 3; ++i) {
            orvik_sampler_apply(chain.get(), c.get());
            orvik_sampler_accept(chain.get(), 0);
        }
        // The count goes up with timing on or off; only the clock readings depend on the setting.
        EXPECT_EQ(chain_state(chain).n_sample, 3);
        if (no_perf) {
            EXPECT_EQ(chain_state(chain).t_sample_us, 0);
        } else {
            // Three applies of at least 2000 us each give a lower bound of 6000 us. There is no
            // upper bound, as a loaded machine may take any time.
            EXPECT_GE(chain_state(chain).t_sample_us, 3 * 2000);
        }
    }
}

TEST(SamplerChain, TimingReportLine) {
    // With timing off the time stays 0 while the count reaches 3, which gives the division by zero
    // behind the inf in the expected line.
    sampler_ptr chain = make_chain(/* no_perf */ true);
    for (int i = 0; i < 3; ++i) {
        orvik_sampler_accept(chain.get(), 1);
    }
    orvik_test::log_capture log;
    orvik_perf_sampler_print(chain.get());
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].level, VEXO_LOG_LEVEL_INFO);
    EXPECT_EQ(log.messages()[0].text, "orvik_perf_sampler_print:    sampling time =       0.00 ms /     3 runs   "
                                      "(    0.00 ms per token,      inf tokens per second)\n");

    // 12.5 ms over 5 runs, and a negative run count shown as 0
    auto & state       = orvik_sampler_state<orvik_sampler_chain>(chain.get());
    // The counters are written by hand, so the text does not depend on the clock. 12.5 ms over 5
    // runs is 2.50 ms for each, and 5 runs in 0.0125 s make 400 in a second.
    state.t_sample_us  = 12500;
    state.n_sample     = 5;
    log.clear();
    orvik_perf_sampler_print(chain.get());
    EXPECT_EQ(log.all(), "orvik_perf_sampler_print:    sampling time =      12.50 ms /     5 runs   "
                         "(    2.50 ms per token,   400.00 tokens per second)\n");
    state.n_sample = -4;
    log.clear();
    orvik_perf_sampler_print(chain.get());
    EXPECT_NE(log.all().find("/     0 runs"), std::string::npos) << log.all();
}

// ---- seeds ------------------------------------------------------------------------------

TEST(SamplerSeeds, ChainAnswersTheLastMemberWithASeed) {
    struct row {
        const char *                                  name;
        std::vector<std::function<orvik_sampler *()>> members;
        uint32_t                                      seed;
    };
    // The chain looks from its last member to its first and takes the first seed it meets. Kinds
    // that report none, such as top-k, are passed over, and so is xtc although it was created with
    // a seed: alone it yields the default, and after mirostat the answer is mirostat's 11.
    const row rows[] = {
        { "dist then mirostat-v2",
          { [] { return orvik_sampler_init_dist(42); }, [] { return orvik_sampler_init_mirostat_v2(7, 5, 0.1f); } },
          7 },
        { "dist then top-k", { [] { return orvik_sampler_init_dist(42); }, [] { return orvik_sampler_init_top_k(4); } },
          42 },
        { "xtc only", { [] { return orvik_sampler_init_xtc(1, 0.1f, 1, 9); } }, ORVIK_DEFAULT_SEED },
        { "mirostat then xtc",
          { [] { return orvik_sampler_init_mirostat(10, 11, 5, 0.1f, 100); },
            [] { return orvik_sampler_init_xtc(1, 0.1f, 1, 9); } },
          11 },
        { "nested chain",
          { [] {
               // The inner chain answers like any other member. The outer search passes top-p,
               // enters this chain, passes temp and ends at the dist sampler with seed 3. Once
               // added, the inner chain belongs to the outer one.
               orvik_sampler * inner = orvik_sampler_chain_init(orvik_sampler_chain_default_params());
               orvik_sampler_chain_add(inner, orvik_sampler_init_dist(3));
               orvik_sampler_chain_add(inner, orvik_sampler_init_temp(1));
               return inner;
           },
            [] { return orvik_sampler_init_top_p(0.9f, 1); } },
          3 },
        { "empty", {}, ORVIK_DEFAULT_SEED },
    };
    for (const row & r : rows) {
        sampler_ptr chain = make_chain();
        for (const auto & make : r.members) {
            // The factory runs here, so each chain gets samplers of its own and frees them at the
            // end of the round.
            orvik_sampler_chain_add(chain.get(), make());
        }
        EXPECT_EQ(orvik_sampler_get_seed(chain.get()), r.seed) << r.name;
    }
}

TEST(SamplerSeeds, DefaultSeedAsksForARandomOneAtCreationAndReset) {
    sampler_ptr a(orvik_sampler_init_dist(ORVIK_DEFAULT_SEED));
    sampler_ptr b(orvik_sampler_init_dist(ORVIK_DEFAULT_SEED));
    const uint32_t seed_a = orvik_sampler_get_seed(a.get());
    // the odds that two random 32-bit values collide, or one is all ones, are 2^-32
    EXPECT_NE(seed_a, orvik_sampler_get_seed(b.get()));
    EXPECT_NE(seed_a, ORVIK_DEFAULT_SEED);

    orvik_sampler_reset(a.get());
    // A reset asks for a new random seed instead of going back to the one from creation, so two
    // runs with the default seed differ even on one sampler. The odds of a chance collision are
    // the same as above.
    EXPECT_NE(orvik_sampler_get_seed(a.get()), seed_a);

    // The counterpart: a seed given by the caller must survive a reset unchanged, or a run could
    // not be repeated.
    sampler_ptr fixed(orvik_sampler_init_mirostat(100, 1234, 5, 0.1f, 100));
    EXPECT_EQ(orvik_sampler_get_seed(fixed.get()), 1234u);
    orvik_sampler_reset(fixed.get());
    EXPECT_EQ(orvik_sampler_get_seed(fixed.get()), 1234u);

    // Any value other than the default goes through as it is.
    EXPECT_EQ(get_rng_seed(5), 5u);
}

// The generator of each random kind: seeded from its seed at creation and at reset, and
// continued by a clone (whose working seed is new for the default seed).
TEST(SamplerSeeds, RandomKindsSeedResetAndCloneTheirGenerator) {
    struct row {
        const char *                                   name;
        std::function<orvik_sampler *(uint32_t seed)>  make;
        // Returns a reference, so calling the result takes a word from the sampler's own generator
        // and not from a copy.
        std::function<std::mt19937 &(orvik_sampler *)> rng;
    };
    const row rows[] = {
        { "dist", [](uint32_t s) { return orvik_sampler_init_dist(s); },
          [](orvik_sampler * p) -> std::mt19937 & { return orvik_sampler_state<orvik_sampler_dist>(p).rng; } },
        { "xtc", [](uint32_t s) { return orvik_sampler_init_xtc(0.5f, 0.1f, 1, s); },
          [](orvik_sampler * p) -> std::mt19937 & { return orvik_sampler_state<orvik_sampler_xtc>(p).rng; } },
        { "mirostat", [](uint32_t s) { return orvik_sampler_init_mirostat(10, s, 5, 0.1f, 100); },
          [](orvik_sampler * p) -> std::mt19937 & { return orvik_sampler_state<orvik_sampler_mirostat>(p).rng; } },
        { "mirostat-v2", [](uint32_t s) { return orvik_sampler_init_mirostat_v2(s, 5, 0.1f); },
          [](orvik_sampler * p) -> std::mt19937 & { return orvik_sampler_state<orvik_sampler_mirostat_v2>(p).rng; } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        sampler_ptr  smpl(r.make(77));
        std::mt19937 ref(77);
        EXPECT_EQ(r.rng(smpl.get())(), ref());
        // One more word is dropped on both sides, so the clone is made in the middle of the
        // stream. A clone that started again from seed 77 would give the first word and fail the
        // next check.
        r.rng(smpl.get())();
        ref();

        sampler_ptr clone(orvik_sampler_clone(smpl.get()));
        // Takes the third word from the clone only; the generator of the original still stands
        // after the second.
        EXPECT_EQ(r.rng(clone.get())(), ref());

        orvik_sampler_reset(smpl.get());
        // After a reset the first word for seed 77 must come again, whatever was drawn before.
        EXPECT_EQ(r.rng(smpl.get())(), std::mt19937(77)());

        sampler_ptr random(r.make(ORVIK_DEFAULT_SEED));
        // Copies the engine by value before the clone is made. The random seed is not known to the
        // test, so this copy is the only reference for how the stream goes on.
        std::mt19937 stream = r.rng(random.get());
        sampler_ptr random_clone(orvik_sampler_clone(random.get()));
        EXPECT_EQ(r.rng(random_clone.get())(), stream());
    }
}

// ---- probabilities and the draw ---------------------------------------------------------

TEST(SamplerSoftmax, MatchesThePlainComputationAndSorts) {
    const std::vector<std::vector<float>> rows = {
        { 1, 1, 1 },
        { 0.5f, -2, 3, 7, 7.25f },
        { -inf, 0, 2 },
        random_logits(1000, -20, 20, 5),
    };
    for (const auto & logits : rows) {
        candidates c(logits);
        orvik_sampler_softmax_impl(c.get());
        EXPECT_TRUE(c.array.sorted);
        ASSERT_EQ(c.size(), logits.size());
        // In the order of the original logits, so it is looked up by id; the sampler's list has
        // been sorted by now.
        const std::vector<double> ref = ref_softmax(logits);
        for (size_t i = 0; i < c.size(); ++i) {
            if (i > 0) {
                EXPECT_GE(c[i - 1].logit, c[i].logit);
            }
            // rounding logit - max to float costs a relative error of |logit - max| * 2^-24
            // in the exponential; the rest of the single-precision arithmetic about 1e-6
            const double gap = (double) c[0].logit - c[i].logit;
            // An infinite gap is replaced by 0, since infinity times a reference of 0 would make
            // the tolerance NaN. The tolerance is then 0 and the probability must be exactly 0.
            // For a gap of 40 the relative tolerance is 1e-6 + 2.4e-6.
            const double tol = (1e-6 + (std::isinf(gap) ? 0 : gap) * 0x1p-24) * ref[c[i].id];
            EXPECT_NEAR(c[i].p, ref[c[i].id], tol) << "id " << c[i].id;
        }
    }

    candidates equal({ 1, 1, 1 });
    orvik_sampler_softmax_impl(equal.get());
    for (float p : equal.probs()) {
        // Exact equality is sound here: each exponential is exp(0) = 1 and the sum is exactly 3,
        // so a single division is all that rounds.
        EXPECT_EQ(p, 1.0f / 3.0f);
    }
}

TEST(SamplerSoftmax, TrustsTheSortedFlag) {
    // The flag is false on purpose, since the second logit is the larger one. The order must stay,
    // and the results are about 0.119 and 0.881, so the later entry has the higher probability.
    candidates c({ 0, 2 }, /* sorted */ true);
    orvik_sampler_softmax_impl(c.get());
    EXPECT_EQ(c.ids(), (std::vector<orvik_token>{ 0, 1 }));
    // the first logit is taken as the largest: exp(0) and exp(2) over their sum
    EXPECT_NEAR(c[0].p, 1.0 / (1.0 + std::exp(2.0)), 1e-7);
    EXPECT_NEAR(c[1].p, std::exp(2.0) / (1.0 + std::exp(2.0)), 1e-7);
}

TEST(SamplerDraw, MatchesThePlainDrawAndAdvancesTheGeneratorByTwoWords) {
    // The weights put a zero between two halves, nearly all the mass at the front, or almost none
    // before the last entry, which are the places where a cumulative search could pick a
    // neighbour.
    const std::vector<std::vector<float>> weights = {
        { 1.0f },
        { 0.5f, 0.5f },
        { 0.5f, 0.0f, 0.5f },
        { 0.1f, 0.2f, 0.3f, 0.4f },
        { 0.97f, 0.01f, 0.01f, 0.01f },
        { 1e-9f, 1e-9f, 1.0f },
        { 3.0f, 1.0f }, // unnormalised weights
    };
    const uint32_t seeds[] = { 0, 1, 42, 12345, 0xFFFFFFFE };
    for (const auto & w : weights) {
        for (uint32_t seed : seeds) {
            candidates c(std::vector<float>(w.size(), 0.0f));
            for (size_t i = 0; i < w.size(); ++i) {
                // The draw works on the probabilities alone, so they are set by hand and the
                // logits can stay 0.
                c.storage[i].p = w[i];
            }
            std::mt19937 rng(seed);
            std::mt19937 ref(seed);
            for (int draw = 0; draw < 50; ++draw) {
                const size_t expected = ref_draw(w, ref);
                ASSERT_EQ((size_t) orvik_sample_dist(c.get(), rng), expected) << "seed " << seed << " draw " << draw;
                // A candidate of weight 0 must not be picked, and checking the reference covers
                // the sampler too, as both gave the same index.
                ASSERT_NE(w[expected], 0.0f);
            }
            // After 50 draws both engines must have used the same number of words, including the
            // lists with a single candidate, where the pick itself is certain.
            EXPECT_EQ(rng(), ref());
        }
    }
}

// ---- ring buffer ------------------------------------------------------------------------

TEST(RingBuffer, KeepsTheNewestAndReportsMisuse) {
    ring_buffer<orvik_token> ring(3);
    EXPECT_EQ(orvik_test::thrown([&] { ring.front(); }), "ring buffer is empty");
    EXPECT_EQ(orvik_test::thrown([&] { ring.rat(0); }), "ring buffer: index out of bounds");

    // Four tokens go into three places, so 4 overwrites 1 and the ring holds 2, 3 and 4. Front
    // gives the oldest, 2, while rat counts back from the newest: 0 is 4 and 2 is 2.
    for (orvik_token t : { 1, 2, 3, 4 }) {
        ring.push_back(t);
    }
    EXPECT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring.front(), 2);
    EXPECT_EQ(ring.rat(0), 4);
    EXPECT_EQ(ring.rat(1), 3);
    EXPECT_EQ(ring.rat(2), 2);
    EXPECT_EQ(orvik_test::thrown([&] { ring.rat(3); }), "ring buffer: index out of bounds");

    // Copied before the clear, to show that a copy has its own storage and positions.
    ring_buffer<orvik_token> copy = ring;
    ring.clear();
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(orvik_test::thrown([&] { ring.front(); }), "ring buffer is empty");
    EXPECT_EQ(copy.front(), 2);
    EXPECT_EQ(copy.rat(0), 4);

    // after a clear the ring fills from its start again
    ring.push_back(9);
    EXPECT_EQ(ring.front(), 9);
    EXPECT_EQ(ring.rat(0), 9);

    // Creating a ring without room is allowed; only the push fails, before it could compute a
    // position modulo zero.
    ring_buffer<orvik_token> none(0);
    EXPECT_EQ(orvik_test::thrown([&] { none.push_back(1); }), "ring buffer: capacity is zero");
    // The storage is allocated in full and zeroed at creation, so its length is the capacity and
    // not the number of tokens held.
    EXPECT_EQ(ring_buffer<orvik_token>(4).data, std::vector<orvik_token>(4, 0));
}

// ---- sampling from a context ------------------------------------------------------------

class SamplerSample : public testing::Test {
protected:
    // A fatal failure in here makes the test framework skip the test body, so the tests may use
    // the context without checking it again.
    void SetUp() override {
        model = orvik_test::tiny_model();
        ASSERT_NE(model, nullptr);
        ctx = orvik_test::make_context(model, orvik_test::decode_params());
        ASSERT_NE(ctx, nullptr);
        // A named vector, because the batch is built from a pointer to its data and the tokens
        // have to be there while the decode runs.
        std::vector<orvik_token> tokens = orvik_test::prompt(6);
        ASSERT_EQ(orvik_decode(ctx.get(), orvik_batch_get_one(tokens.data(), (int32_t) tokens.size())), 0);
    }

    // A plain pointer that this class does not free, while the context is owned and goes away with
    // each test.
    orvik_model *          model = nullptr;
    orvik_test::context_ptr ctx;
};

TEST_F(SamplerSample, SelectsFromTheOutputRowAndAcceptsTheToken) {
    const float * logits  = orvik_get_logits_ith(ctx.get(), -1);
    const int     n_vocab = orvik_n_vocab(model);
    ASSERT_NE(logits, nullptr);
    const orvik_token argmax = (orvik_token) (std::max_element(logits, logits + n_vocab) - logits);

    sampler_ptr chain = make_chain();
    // The history is empty at the first sample, so the penalties change nothing yet; the member is
    // there to show that the chosen token is accepted. Top-k 1 then leaves a single candidate, so
    // the draw must return the largest logit for any seed.
    orvik_sampler_chain_add(chain.get(), orvik_sampler_init_penalties(8, 1.0f, 1.0f, 0.0f));
    orvik_sampler_chain_add(chain.get(), orvik_sampler_init_top_k(1));
    orvik_sampler_chain_add(chain.get(), orvik_sampler_init_dist(1));

    EXPECT_EQ(orvik_sampler_sample(chain.get(), ctx.get(), -1), argmax);
    // No accept is called in this test, so the count of 1 here and the token in the penalty
    // history below come from the sample call itself.
    EXPECT_EQ(chain_state(chain).n_sample, 1);
    const auto & penalties = orvik_sampler_state<orvik_sampler_penalties>(orvik_sampler_chain_get(chain.get(), 0));
    EXPECT_EQ(penalties.token_count.at(argmax), 1);

    // a seeded draw picks what the same sampler picks over the row filled by hand
    for (uint32_t seed : { 3u, 99u, 2024u }) {
        sampler_ptr dist(orvik_sampler_init_dist(seed));
        // A second sampler with the same seed, as a draw advances the generator and one sampler
        // could not serve both sides.
        sampler_ptr twin(orvik_sampler_init_dist(seed));
        // Works on a copy of the row, so sorting the candidates leaves the context's logits as
        // they were for the next seed.
        candidates  c(std::vector<float>(logits, logits + n_vocab));
        orvik_sampler_apply(twin.get(), c.get());
        // Batch position 5 is the last prompt token, so it names the same row as -1 above.
        EXPECT_EQ(orvik_sampler_sample(dist.get(), ctx.get(), 5), c[c.array.selected].id) << seed;
    }
}

TEST_F(SamplerSample, MissingOutputGivesTheNullToken) {
    sampler_ptr             dist(orvik_sampler_init_dist(1));
    orvik_test::log_capture log;
    // only the last token of the prompt (batch position 5) has an output
    EXPECT_EQ(orvik_sampler_sample(dist.get(), ctx.get(), 0), ORVIK_TOKEN_NULL);
    EXPECT_TRUE(log.has("invalid logits id 0")) << log.all();
}

} // namespace
