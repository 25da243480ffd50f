// The DRY sampler: the repeat lengths and penalties against a brute-force
// reference over random histories with breakers, the window and context bounds,
// the exponent cap, breakers turned into token tails on a small byte-pair
// vocabulary (several tokens per breaker, the tail and length limits, tokens
// that contain a whole breaker), the warnings, the refusal and the public
// constructor.
#include "orvik/orvik-test.h"
#include "orvik/sampling/sampling-test.h"
#include "orvik/vocab/vocab-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace sampling_test;

namespace {

using breaker_list = std::vector<std::pair<orvik_token, std::vector<orvik_token>>>;

orvik_sampler_dry & dry_state(const sampler_ptr & smpl) {
    return orvik_sampler_state<orvik_sampler_dry>(smpl.get());
}

struct dry_settings {
    int32_t context_size   = 1000;
    float   multiplier     = 0.8f;
    float   base           = 1.75f;
    int32_t allowed_length = 2;
    int32_t last_n         = -1;
};

// A sampler without a vocabulary scan; its breakers are set directly.
sampler_ptr make_dry(const dry_settings & s, const breaker_list & breakers = {}) {
    static const orvik_vocab no_vocab;
    sampler_ptr smpl(orvik_sampler_init_dry_impl(no_vocab, s.context_size, s.multiplier, s.base, s.allowed_length,
                                                 s.last_n, nullptr, 0));
    for (const auto & [head, tail] : breakers) {
        dry_state(smpl).dry_processed_breakers.emplace(head, tail);
    }
    return smpl;
}

// ---- the plain reference ------------------------------------------------------------------

// The logits after DRY, computed from the definition: the last n tokens (n bounded by the
// window and the context), the newest complete breaker limiting the repeats to the tokens
// after it, every repeat length by direct comparison, the penalty in double precision.
// repeats, when given, gets the capped repeat lengths aligned with the window oldest first,
// or stays empty when apply stops before it computes them.
std::vector<float> ref_dry(const dry_settings & s, const breaker_list & breakers, const std::vector<orvik_token> & history,
                           const std::vector<float> & logits, std::vector<int32_t> * repeats = nullptr) {
    std::vector<float> out = logits;

    const int64_t window = s.last_n == -1 ? std::max(s.context_size, 0) : std::max(s.last_n, 0);
    const int64_t n      = std::min({ (int64_t) history.size(), window, (int64_t) std::max(s.context_size, 0) });
    if (s.multiplier == 0.0f || s.base < 1.0f || s.last_n == 0 || n <= s.allowed_length) {
        return out;
    }
    // t(j): the j-th most recent token
    auto t = [&](int64_t j) { return history[history.size() - 1 - j]; };

    int64_t limit = n;
    for (int64_t j = 0; j < n && limit == n; ++j) {
        int64_t best = -1;
        for (const auto & [head, tail] : breakers) {
            const int64_t len = (int64_t) tail.size();
            if (head != t(j) || len > j) {
                continue;
            }
            bool match = true;
            for (int64_t k = 0; k < len; ++k) {
                match = match && t(j - 1 - k) == tail[k];
            }
            if (match) {
                best = std::max(best, len);
            }
        }
        if (best >= 0) {
            limit = j - best;
        }
    }
    if (limit < s.allowed_length) {
        return out;
    }

    std::map<orvik_token, int64_t> max_repeat;
    if (repeats) {
        repeats->assign((size_t) n, 0);
    }
    for (int64_t k = 1; k < n; ++k) {
        int64_t len = 0;
        while (len + k < n && t(len) == t(len + k)) {
            ++len;
        }
        len = std::min(len, limit);
        if (repeats) {
            (*repeats)[n - 1 - k] = (int32_t) len;
        }
        if (len >= s.allowed_length) {
            const orvik_token next = t(k - 1);
            max_repeat[next]       = std::max(max_repeat.count(next) ? max_repeat[next] : 0, len);
        }
    }

    std::set<orvik_token> whole;
    for (const auto & [head, tail] : breakers) {
        if (tail.empty()) {
            whole.insert(head);
        }
    }
    const double cap = s.base > 1.000001f ? std::trunc(88.7228391 / std::log((double) s.base)) : 0.0;
    for (size_t i = 0; i < out.size(); ++i) {
        const auto it = max_repeat.find((orvik_token) i);
        if (it == max_repeat.end() || whole.count(it->first)) {
            continue;
        }
        double e = (double) (it->second - s.allowed_length);
        if (cap > 0 && e > cap) {
            e = cap;
        }
        out[i] -= (float) ((double) s.multiplier * std::pow((double) s.base, e));
    }
    return out;
}

void accept_all(const sampler_ptr & smpl, const std::vector<orvik_token> & history) {
    for (orvik_token t : history) {
        orvik_sampler_accept(smpl.get(), t);
    }
}

std::vector<float> applied(const sampler_ptr & smpl, const std::vector<float> & logits) {
    candidates c(logits);
    apply_to(smpl, c);
    return c.logits();
}

void expect_logits(const std::vector<float> & got, const std::vector<float> & want, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_FLOAT_EQ(got[i], want[i]) << what << " token " << i;
    }
}

std::string describe(const std::vector<orvik_token> & history) {
    std::string s;
    for (orvik_token t : history) {
        s += std::to_string(t) + " ";
    }
    return s;
}

// ---- apply ----------------------------------------------------------------------------------

TEST(DrySampler, RepeatCountsOfAWindowWithOneEarlierOccurrence) {
    enum : orvik_token { U = 0, V = 1, W = 2, X = 3 };
    const dry_settings s;
    sampler_ptr        smpl = make_dry(s);
    EXPECT_STREQ(orvik_sampler_name(smpl.get()), "dry");

    accept_all(smpl, { U, V, W, U, V, X, U, V, W, U });
    const std::vector<float> logits = { 1.0f, 2.0f, 3.0f, 4.0f };
    candidates               c(logits, true);
    apply_to(smpl, c);

    // aligned with the window oldest first: the ending u v w u also ends at the fourth token
    EXPECT_EQ(dry_state(smpl).dry_repeat_count, (std::vector<int32_t>{ 1, 0, 0, 4, 0, 0, 1, 0, 0, 0 }));
    const float penalty = (float) (0.8 * 1.75 * 1.75);
    EXPECT_EQ(c.logits(), (std::vector<float>{ 1.0f, 2.0f - penalty, 3.0f, 4.0f }));
    EXPECT_FALSE(c.array.sorted);
}

TEST(DrySampler, MatchesTheReferenceOnRandomHistoriesWithBreakers) {
    // tokens 0..3 repeat often; 4 alone is a breaker, 5 6 and 5 6 7 spell breakers, 7 alone
    // contains one, so it is never penalised
    const breaker_list breakers = { { 4, {} }, { 5, { 6 } }, { 5, { 6, 7 } }, { 7, {} }, { 2, { 3, 3, 3 } } };
    const std::vector<float> logits = { 0.5f, -1.0f, 2.0f, 0.0f, 1.0f, 3.0f, -2.0f, 1.5f };

    const float   bases[]   = { 1.0f, 1.1f, 1.75f, 3.0f };
    const int32_t windows[] = { -1, 3, 10, 40, 200 };

    std::mt19937 rng(1234);
    for (int trial = 0; trial < 2000; ++trial) {
        dry_settings s;
        s.allowed_length = (int32_t) (rng() % 5);
        s.base           = bases[rng() % 4];
        s.context_size   = (int32_t) (5 + rng() % 80);
        s.last_n         = windows[rng() % 5];
        // periodic stretches (long repeats, long Z boxes) over two or three symbols, with noise
        // from all eight, so that breakers cut into the periods
        const uint32_t alphabet = 2 + rng() % 2;
        const uint32_t period   = 1 + rng() % 7;
        const uint32_t length   = rng() % 120;

        std::vector<orvik_token> history;
        for (uint32_t i = 0; i < length; ++i) {
            const uint32_t r = rng() % 16;
            history.push_back(r == 0 ? (orvik_token) (rng() % 8) :
                              r < 4  ? (orvik_token) (rng() % alphabet) :
                                       (history.size() >= period ? history[history.size() - period] : 0));
        }

        const std::string what = "history " + describe(history) + " allowed " + std::to_string(s.allowed_length) +
                                 " ctx " + std::to_string(s.context_size) + " last_n " + std::to_string(s.last_n);
        sampler_ptr          smpl = make_dry(s, breakers);
        std::vector<int32_t> repeats;
        accept_all(smpl, history);
        expect_logits(applied(smpl, logits), ref_dry(s, breakers, history, logits, &repeats), what);
        if (!repeats.empty()) {
            EXPECT_EQ(dry_state(smpl).dry_repeat_count, repeats) << what;
        }
        if (HasFailure()) {
            return;
        }
    }
}

TEST(DrySampler, WindowIsTheLastNTokensBoundedByTheContext) {
    enum : orvik_token { A = 0, B = 1, C = 2, D = 3 };
    // a b c d a b c (oldest first): the ending a b c also ends 4 tokens back, followed by d
    const std::vector<orvik_token> history = { A, B, C, D, A, B, C };
    const std::vector<float>       logits  = { 0.0f, 0.0f, 0.0f, 0.0f };

    struct row {
        int32_t context_size, last_n;
        float   d_penalty; // multiplier 1, base 2, allowed 1: 2^(repeat - 1)
    };
    const row rows[] = {
        { 100, -1, 4.0f },  // whole history, repeat 3
        { 100, 7, 4.0f },   // a window of exactly the history
        { 100, 6, 2.0f },   // b c d a b c: the ending b c, repeat 2
        { 100, 5, 1.0f },   // c d a b c: the ending c, repeat 1
        { 6, -1, 2.0f },    // -1 takes the context size
        { 6, 100, 2.0f },   // and the context bounds a larger window
        { 100, 4, 0.0f },   // d a b c: nothing repeats
        { 100, 0, 0.0f },   // off
    };
    for (const row & r : rows) {
        dry_settings s;
        s.context_size   = r.context_size;
        s.last_n         = r.last_n;
        s.multiplier     = 1.0f;
        s.base           = 2.0f;
        s.allowed_length = 1;
        sampler_ptr smpl = make_dry(s);
        accept_all(smpl, history);
        const std::vector<float> got = applied(smpl, logits);
        EXPECT_EQ(got, (std::vector<float>{ 0.0f, 0.0f, 0.0f, -r.d_penalty }))
            << "context " << r.context_size << " window " << r.last_n;
        expect_logits(got, ref_dry(s, {}, history, logits), "reference");
    }
}

TEST(DrySampler, ExponentIsCappedSoThePenaltyStaysFinite) {
    const std::vector<orvik_token> history(170, 0);
    const std::vector<float>       logits = { 10.0f, 0.0f };

    struct row {
        float  base;
        double exponent; // the longest repeat is 169, allowed 2: 167 before the cap
    };
    const row rows[] = {
        { 1.75f, 158.0 },     // 88.7228391 / ln 1.75 = 158.5
        { 1.0f, 167.0 },      // base 1: the multiplier itself
        { 1.000001f, 167.0 }, // at the threshold there is no cap, and the power stays near 1
    };
    for (const row & r : rows) {
        dry_settings s;
        s.base           = r.base;
        s.multiplier     = 0.5f;
        s.allowed_length = 2;
        sampler_ptr smpl = make_dry(s);
        accept_all(smpl, history);
        const std::vector<float> got = applied(smpl, logits);
        const float want = 10.0f - (float) (0.5 * std::pow((double) r.base, r.exponent));
        EXPECT_TRUE(std::isfinite(got[0])) << r.base;
        EXPECT_FLOAT_EQ(got[0], want) << r.base;
        EXPECT_EQ(got[1], 0.0f);
    }
}

TEST(DrySampler, BreakersStopRepeatsThatReachAcrossThem) {
    enum : orvik_token { Q = 0, A = 1, C = 2, D = 3, X = 4, Y = 5, Z = 6, XY = 7, XYZ = 8 };
    const breaker_list breakers = { { X, { Y, Z } }, { XY, { Z } }, { XYZ, {} } };
    const std::vector<float> logits(9, 0.0f);

    struct row {
        std::vector<orvik_token> history;
        int32_t                  allowed;
        std::vector<float>       want;
    };
    const row rows[] = {
        // q a x y z c d a x y z c: the ending "a x y z c" would repeat with d next, but only "c"
        // follows the newest breaker: shorter than allowed, nothing happens
        { { Q, A, X, Y, Z, C, D, A, X, Y, Z, C }, 2, std::vector<float>(9, 0.0f) },
        // allowed 1: d is penalised for a repeat of 1 only
        { { Q, A, X, Y, Z, C, D, A, X, Y, Z, C }, 1, { 0, 0, 0, -1.0f, 0, 0, 0, 0, 0 } },
        // the same breaker spelled by the tokens xy z
        { { Q, A, XY, Z, C, D, A, XY, Z, C }, 1, { 0, 0, 0, -1.0f, 0, 0, 0, 0, 0 } },
        // a head without its tail is no breaker: x y q, so the repeat a x y q c counts 5 (2^4)
        { { A, X, Y, Q, C, D, A, X, Y, Q, C }, 1, { 0, 0, 0, -16.0f, 0, 0, 0, 0, 0 } },
        // a b xyz a b: xyz would extend the repeat, but a token holding a whole breaker is spared
        { { A, C, XYZ, A, C }, 1, std::vector<float>(9, 0.0f) },
        // the same with an ordinary token in its place is penalised
        { { A, C, D, A, C }, 1, { 0, 0, 0, -2.0f, 0, 0, 0, 0, 0 } },
    };
    for (const row & r : rows) {
        dry_settings s;
        s.multiplier     = 1.0f;
        s.base           = 2.0f;
        s.allowed_length = r.allowed;
        sampler_ptr smpl = make_dry(s, breakers);
        accept_all(smpl, r.history);
        const std::vector<float> got = applied(smpl, logits);
        EXPECT_EQ(got, r.want) << describe(r.history);
        expect_logits(got, ref_dry(s, breakers, r.history, logits), "reference " + describe(r.history));
    }
}

TEST(DrySampler, InactiveSettingsStoreNothingAndChangeNothing) {
    struct row {
        float   multiplier, base;
        int32_t last_n;
    };
    const row rows[] = { { 0.0f, 1.75f, -1 }, { 0.8f, 0.99f, -1 }, { 0.8f, NAN, -1 }, { 0.8f, 1.75f, 0 } };
    for (const row & r : rows) {
        dry_settings s;
        s.multiplier = r.multiplier;
        s.base       = r.base;
        s.last_n     = r.last_n;
        sampler_ptr smpl = make_dry(s);
        accept_all(smpl, { 0, 1, 0, 1, 0, 1, 0, 1 });
        EXPECT_EQ(dry_state(smpl).last_tokens.size(), 0u);
        candidates c({ 3.0f, 1.0f, 2.0f }, true);
        apply_to(smpl, c);
        EXPECT_EQ(c.logits(), (std::vector<float>{ 3.0f, 1.0f, 2.0f }));
        EXPECT_TRUE(c.array.sorted);
    }

    // a NaN multiplier counts as set
    dry_settings s;
    s.multiplier     = NAN;
    sampler_ptr smpl = make_dry(s);
    accept_all(smpl, { 0, 1 });
    EXPECT_EQ(dry_state(smpl).last_tokens.size(), 2u);
}

TEST(DrySampler, ResetForgetsTheHistoryAndCloneGoesItsOwnWay) {
    const breaker_list breakers = { { 9, {} } };
    dry_settings       s;
    s.multiplier     = 1.0f;
    s.base           = 2.0f;
    s.allowed_length = 1;
    sampler_ptr smpl = make_dry(s, breakers);
    accept_all(smpl, { 0, 1, 2, 0, 1 });
    const std::vector<float> logits(4, 0.0f);
    const std::vector<float> penalised = { 0.0f, 0.0f, -2.0f, 0.0f };

    sampler_ptr clone(orvik_sampler_clone(smpl.get()));
    EXPECT_EQ(applied(clone, logits), penalised);
    EXPECT_EQ(dry_state(clone).dry_processed_breakers.size(), 1u);

    orvik_sampler_reset(smpl.get());
    EXPECT_EQ(dry_state(smpl).last_tokens.size(), 0u);
    EXPECT_EQ(dry_state(smpl).dry_processed_breakers.size(), 1u);
    EXPECT_EQ(applied(smpl, logits), logits);
    // the clone kept its own history
    orvik_sampler_accept(clone.get(), 3);
    EXPECT_EQ(applied(clone, logits), logits);
    orvik_sampler_accept(clone.get(), 0);
    orvik_sampler_accept(clone.get(), 1);
    // 0 1 2 0 1 3 0 1: both tokens that followed 0 1
    EXPECT_EQ(applied(clone, logits), (std::vector<float>{ 0.0f, 0.0f, -2.0f, -2.0f }));
}

TEST(DrySampler, WindowBelowMinusOneIsRefused) {
    orvik_test::log_capture  log;
    static const orvik_vocab no_vocab;
    EXPECT_EQ(orvik_sampler_init_dry_impl(no_vocab, 100, 0.8f, 1.75f, 2, -2, nullptr, 0), nullptr);
    EXPECT_NE(log.at_level(VEXO_LOG_LEVEL_ERROR).find("-2"), std::string::npos) << log.all();

    // a context of 0 with the whole-context window holds nothing and never fails
    dry_settings s;
    s.context_size   = 0;
    sampler_ptr smpl = make_dry(s);
    accept_all(smpl, { 0, 0, 0, 0 });
    EXPECT_EQ(applied(smpl, { 1.0f }), (std::vector<float>{ 1.0f }));
}

// ---- breakers on a vocabulary ------------------------------------------------------------

// A byte-pair vocabulary: the bytes (id = byte), then "xy" and "xyz".
struct breaker_vocab {
    vocab_test::loaded v;
    orvik_token        x, y, z, xy, xyz;

    breaker_vocab() : v(vocab_test::load_vocab(vocab_test::bpe_spec("gpt-2", { { "x", "y" }, { "xy", "z" } }))) {
        x   = 'x';
        y   = 'y';
        z   = 'z';
        xy  = orvik_token_id_at(v.vocab(), "xy");
        xyz = orvik_token_id_at(v.vocab(), "xyz");
    }
};

std::multimap<orvik_token, std::vector<orvik_token>> processed(const sampler_ptr & smpl) {
    const auto & m = dry_state(smpl).dry_processed_breakers;
    return { m.begin(), m.end() };
}

TEST(DryBreakers, EveryWayTheVocabularyCanSpellABreaker) {
    breaker_vocab bv;
    ASSERT_TRUE(bv.v.ok()) << bv.v.error;
    const char * breakers[] = { "xyz" };
    sampler_ptr  smpl(orvik_sampler_init_dry_impl(bv.v.vocab(), 100, 0.8f, 1.75f, 2, -1, breakers, 1));

    // x then y z; xy then z; xyz holds the whole breaker
    EXPECT_EQ(processed(smpl), (std::multimap<orvik_token, std::vector<orvik_token>>{
                                   { bv.x, { bv.y, bv.z } }, { bv.xy, { bv.z } }, { bv.xyz, {} } }));

    // the same breaker twice adds no second copy of a tail
    const char * twice[] = { "xyz", "xyz" };
    sampler_ptr  smpl2(orvik_sampler_init_dry_impl(bv.v.vocab(), 100, 0.8f, 1.75f, 2, -1, twice, 2));
    EXPECT_EQ(dry_state(smpl2).dry_processed_breakers.count(bv.x), 1u);
    EXPECT_EQ(dry_state(smpl2).dry_processed_breakers.count(bv.xy), 1u);

    // the tokens spell the breaker in the history: a repeat across it is cut short
    const std::vector<float> logits(bv.v.vocab().n_vocab, 0.0f);
    for (const std::vector<orvik_token> & spelled :
         { std::vector<orvik_token>{ bv.x, bv.y, bv.z }, { bv.xy, bv.z }, { bv.xyz } }) {
        sampler_ptr s(orvik_sampler_clone(smpl.get()));
        std::vector<orvik_token> history = { 'q', 'a' };
        for (int round = 0; round < 2; ++round) {
            history.insert(history.end(), spelled.begin(), spelled.end());
            history.push_back('c');
            if (round == 0) {
                history.push_back('d');
                history.push_back('a');
            }
        }
        accept_all(s, history);
        EXPECT_EQ(applied(s, logits), logits) << describe(history);

        // without the breaker, d would extend the repeat
        sampler_ptr plain(orvik_sampler_init_dry_impl(bv.v.vocab(), 100, 0.8f, 1.75f, 2, -1, nullptr, 0));
        accept_all(plain, history);
        EXPECT_LT(applied(plain, logits)['d'], 0.0f) << describe(history);
    }
}

TEST(DryBreakers, LongBreakersAreCutAndTailsAreLimited) {
    breaker_vocab bv;
    ASSERT_TRUE(bv.v.ok()) << bv.v.error;
    const std::string long_breaker = "x" + std::string(44, 'q'); // 45 characters
    const char *      breakers[]   = { long_breaker.c_str(), "", nullptr, "xyz" };

    orvik_test::log_capture log;
    sampler_ptr smpl(orvik_sampler_init_dry_impl(bv.v.vocab(), 100, 0.8f, 1.75f, 2, -1, breakers, 4));
    const std::string warnings = log.at_level(VEXO_LOG_LEVEL_WARN);
    EXPECT_EQ(warnings, "truncating DRY sequence breaker to 40 characters\n"
                        "skipping null or empty DRY sequence breaker at index 1\n"
                        "skipping null or empty DRY sequence breaker at index 2\n");

    // x then 39 q cut to 20 tokens; the 40-character breaker is in no token text
    const auto range = dry_state(smpl).dry_processed_breakers.equal_range(bv.x);
    std::set<std::vector<orvik_token>> tails;
    for (auto it = range.first; it != range.second; ++it) {
        tails.insert(it->second);
    }
    EXPECT_EQ(tails, (std::set<std::vector<orvik_token>>{ std::vector<orvik_token>(20, 'q'), { bv.y, bv.z } }));
    // q alone begins no part of a breaker that starts with x
    EXPECT_EQ(dry_state(smpl).dry_processed_breakers.count('q'), 0u);
}

TEST(DryBreakers, AnInactiveSamplerScansNothing) {
    breaker_vocab bv;
    ASSERT_TRUE(bv.v.ok()) << bv.v.error;
    const char * breakers[] = { "xyz", nullptr };
    orvik_test::log_capture log;
    sampler_ptr  smpl(orvik_sampler_init_dry_impl(bv.v.vocab(), 100, 0.0f, 1.75f, 2, -1, breakers, 2));
    EXPECT_TRUE(dry_state(smpl).dry_processed_breakers.empty());
    EXPECT_EQ(log.at_level(VEXO_LOG_LEVEL_WARN), "");
}

TEST(DryBreakers, TheModelConstructorPassesTheTrainingContext) {
    breaker_vocab bv;
    ASSERT_TRUE(bv.v.ok()) << bv.v.error;
    bv.v.model->hparams.n_ctx_train = 6;
    const char * breakers[] = { "xyz" };
    sampler_ptr  smpl(orvik_sampler_init_dry(bv.v.model.get(), 1.0f, 2.0f, 1, -1, breakers, 1));
    ASSERT_NE(smpl, nullptr);
    EXPECT_EQ(dry_state(smpl).total_context_size, 6);
    EXPECT_EQ(dry_state(smpl).dry_processed_breakers.size(), 3u);

    // a b c d a b c: only the last 6 tokens are looked at, so d follows a repeat of 2
    accept_all(smpl, { 'a', 'b', 'c', 'd', 'a', 'b', 'c' });
    std::vector<float> logits(bv.v.vocab().n_vocab, 0.0f);
    std::vector<float> want = logits;
    want['d']               = -2.0f;
    EXPECT_EQ(applied(smpl, logits), want);

    orvik_test::log_capture log;
    EXPECT_EQ(orvik_sampler_init_dry(bv.v.model.get(), 1.0f, 2.0f, 1, -5, breakers, 1), nullptr);
    EXPECT_NE(log.at_level(VEXO_LOG_LEVEL_ERROR), "");
}

} // namespace
