// CPU settings: range and mask parsing into the 512-entry mask, the completion
// of a thread set after parsing, the physical-core count over a made-up sysfs
// folder, the process priority and the conversion into thread-pool parameters.
#include "common.h"
#include "common/log-output.h"

#include "orvik/orvik-test.h"
#include "support/temp-files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include <cerrno>
#include <cstring>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using cpu_mask = bool[VEXO_MAX_N_THREADS];

std::set<int> set_cpus(const cpu_mask & mask) {
    std::set<int> cpus;
    for (int i = 0; i < VEXO_MAX_N_THREADS; i++) {
        if (mask[i]) {
            cpus.insert(i);
        }
    }
    return cpus;
}

std::set<int> cpu_span(int first, int last) {
    std::set<int> cpus;
    for (int i = first; i <= last; i++) {
        cpus.insert(i);
    }
    return cpus;
}


TEST(CpuRange, SelectsTheInclusiveSpan) {
    const struct {
        const char *  text;
        std::set<int> cpus;
    } cases[] = {
        { "-", cpu_span(0, 511) },
        { "4-", cpu_span(4, 511) },
        { "-3", cpu_span(0, 3) },
        { "2-5", cpu_span(2, 5) },
        { "7-7", { 7 } },
        { "511-", { 511 } },
        { "3-1", {} }, // an end below the start selects nothing and succeeds
    };
    for (const auto & c : cases) {
        cpu_mask mask = {};
        EXPECT_TRUE(parse_cpu_range(c.text, mask)) << c.text;
        EXPECT_EQ(set_cpus(mask), c.cpus) << c.text;
    }
}

TEST(CpuRange, OnlyAddsToTheMask) {
    cpu_mask mask = {};
    mask[100]     = true;
    ASSERT_TRUE(parse_cpu_range("0-1", mask));
    EXPECT_EQ(set_cpus(mask), (std::set<int>{ 0, 1, 100 }));
}

TEST(CpuRange, RefusesBadRanges) {
    const struct {
        const char * text;
        const char * message;
    } cases[] = {
        { "12", "Format of CPU range is invalid! Expected [<start>]-[<end>].\n" },
        { "", "Format of CPU range is invalid! Expected [<start>]-[<end>].\n" },
        { "512-", "Start index out of bounds!\n" },
        { "0-512", "End index out of bounds!\n" },
        { "-1000", "End index out of bounds!\n" },
    };
    for (const auto & c : cases) {
        cpu_mask    mask = {};
        bool        ok   = true;
        std::string err  = stderr_of([&] { ok = parse_cpu_range(c.text, mask); });
        EXPECT_FALSE(ok) << c.text;
        EXPECT_EQ(err, c.message) << c.text;
        EXPECT_TRUE(set_cpus(mask).empty()) << c.text;
    }
    // Text that is not a number raises the conversion's error to the caller.
    cpu_mask mask = {};
    EXPECT_THROW(parse_cpu_range("a-3", mask), std::invalid_argument);
    EXPECT_THROW(parse_cpu_range("1-b", mask), std::invalid_argument);
}

TEST(CpuMask, DigitsCoverFourCpusEachTheLastDigitCpusThreeToZero) {
    const struct {
        std::string   text;
        std::set<int> cpus;
    } cases[] = {
        { "0x5", { 0, 2 } },
        { "F0", cpu_span(4, 7) },
        { "0xa", { 1, 3 } },
        { "1f", { 0, 1, 2, 3, 4 } },
        { "100", { 8 } },
        { "0x", {} },
        { "", {} },
        { "8" + std::string(127, '0'), { 511 } },
        // 129 digits: the first 128 are read, the last one is ignored
        { "8" + std::string(127, '0') + "f", { 511 } },
        { "1" + std::string(127, '0') + "z", { 508 } },
    };
    for (const auto & c : cases) {
        cpu_mask mask = {};
        EXPECT_TRUE(parse_cpu_mask(c.text, mask)) << c.text;
        EXPECT_EQ(set_cpus(mask), c.cpus) << c.text;
    }
}

TEST(CpuMask, BadDigitsAreReportedAtTheirPositionInTheWholeText) {
    const struct {
        const char *  text;
        const char *  message;
        std::set<int> kept; // entries set by the digits before the bad one
    } cases[] = {
        { "0X5", "Invalid hex character 'X' at position 1\n", {} },
        { "0x1g", "Invalid hex character 'g' at position 3\n", { 4 } },
        { "f-", "Invalid hex character '-' at position 1\n", cpu_span(4, 7) },
    };
    for (const auto & c : cases) {
        cpu_mask    mask = {};
        bool        ok   = true;
        std::string err  = stderr_of([&] { ok = parse_cpu_mask(c.text, mask); });
        EXPECT_FALSE(ok) << c.text;
        EXPECT_EQ(err, c.message) << c.text;
        EXPECT_EQ(set_cpus(mask), c.kept) << c.text;
    }
}

TEST(CpuParams, UnsetCountTakesTheRoleModelWhole) {
    cpu_params model;
    model.n_threads    = 6;
    model.cpumask[1]   = true;
    model.mask_valid   = true;
    model.priority     = VEXO_SCHED_PRIO_HIGH;
    model.strict_cpu   = true;
    model.poll         = 7;

    cpu_params batch;
    std::string err = stderr_of([&] { postprocess_cpu_params(batch, &model); });
    EXPECT_EQ(batch.n_threads, 6);
    EXPECT_EQ(set_cpus(batch.cpumask), (std::set<int>{ 1 }));
    EXPECT_TRUE(batch.mask_valid);
    EXPECT_EQ(batch.priority, VEXO_SCHED_PRIO_HIGH);
    EXPECT_TRUE(batch.strict_cpu);
    EXPECT_EQ(batch.poll, 7u);
    // one CPU for six threads
    EXPECT_EQ(err, "Not enough set bits in CPU mask (1) to satisfy requested thread count: 6\n");

    // A set count is kept, and the role model is not consulted.
    cpu_params given;
    given.n_threads = 2;
    postprocess_cpu_params(given, &model);
    EXPECT_EQ(given.n_threads, 2);
    EXPECT_FALSE(given.mask_valid);
    EXPECT_EQ(given.poll, 50u);
}

TEST(CpuParams, UnsetCountWithoutRoleModelTakesThePhysicalCores) {
    cpu_params gen;
    postprocess_cpu_params(gen);
    EXPECT_EQ(gen.n_threads, cpu_get_num_physical_cores());
    EXPECT_GT(gen.n_threads, 0);
}

TEST(CpuParams, WarnsOnlyWhenAGivenMaskHasTooFewCpus) {
    const struct {
        int  n_set;
        int  n_threads;
        bool warns;
    } cases[] = { { 2, 8, true }, { 8, 8, false }, { 9, 8, false }, { 0, 8, false } };
    for (const auto & c : cases) {
        cpu_params p;
        p.n_threads = c.n_threads;
        for (int i = 0; i < c.n_set; i++) {
            p.cpumask[i * 3] = true;
        }
        const std::string err = stderr_of([&] { postprocess_cpu_params(p); });
        const std::string expected =
            c.warns ? string_format("Not enough set bits in CPU mask (%d) to satisfy requested thread count: %d\n",
                                    c.n_set, c.n_threads)
                    : "";
        EXPECT_EQ(err, expected) << c.n_set << " of " << c.n_threads;
        EXPECT_EQ(p.n_threads, c.n_threads);
        EXPECT_EQ((int) set_cpus(p.cpumask).size(), c.n_set);
    }
}

// A made-up sysfs folder of cpu0 .. cpuN with the given thread-sibling lines
// (an empty optional line: a cpu folder without the topology file).
struct fake_cpus {
    test_support::temp_dir dir;

    explicit fake_cpus(const std::vector<std::string> & siblings) {
        for (size_t i = 0; i < siblings.size(); i++) {
            const std::string topo = dir.path() + "/cpu" + std::to_string(i) + "/topology";
            EXPECT_TRUE(fs_create_directory_with_parents(topo + "/"));
            std::ofstream(topo + "/thread_siblings") << siblings[i] << "\n";
        }
    }
};

TEST(PhysicalCores, CountsDistinctSiblingLines) {
    fake_cpus four_cores({ "03", "03", "0c", "0c", "30", "30", "c0", "c0" });
    EXPECT_EQ(cpu_count_physical_cores(four_cores.dir.path(), 8), 4);
    fake_cpus no_smt({ "1", "2", "4" });
    EXPECT_EQ(cpu_count_physical_cores(no_smt.dir.path(), 99), 3);

    // The walk stops at the first cpu folder without the file: cpu2 is missing.
    fake_cpus gap({ "1", "2" });
    ASSERT_TRUE(fs_create_directory_with_parents(gap.dir.path() + "/cpu3/topology/"));
    std::ofstream(gap.dir.path() + "/cpu3/topology/thread_siblings") << "8\n";
    EXPECT_EQ(cpu_count_physical_cores(gap.dir.path(), 99), 2);
}

TEST(PhysicalCores, WithoutTopologyGuessesFromTheHardwareThreads) {
    test_support::temp_dir empty;
    const std::pair<unsigned, int> cases[] = { { 0, 4 }, { 1, 1 }, { 3, 3 }, { 4, 4 }, { 5, 2 }, { 8, 4 }, { 15, 7 } };
    for (const auto & [hw, cores] : cases) {
        EXPECT_EQ(cpu_count_physical_cores(empty.path(), hw), cores) << hw << " hardware threads";
    }
    EXPECT_EQ(cpu_count_physical_cores(empty.path() + "/nowhere", 8), 4);
}

TEST(ProcessPriority, NormalChangesNothing) {
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, 0);
    EXPECT_TRUE(set_process_priority(VEXO_SCHED_PRIO_NORMAL));
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
}

// In a child, so that the test process keeps its own priority. Lowering the
// nice value needs the privilege to do so; without it the call fails with a warning.
TEST(ProcessPriority, HigherPrioritiesSetTheirNiceValues) {
    const std::pair<vexo_sched_priority, int> cases[] = {
        { VEXO_SCHED_PRIO_MEDIUM, -5 }, { VEXO_SCHED_PRIO_HIGH, -10 }, { VEXO_SCHED_PRIO_REALTIME, -20 } };
    for (const auto & [prio, nice] : cases) {
        const std::string out = orvik_test::in_child([prio = prio]() -> std::string {
            const bool ok = set_process_priority(prio);
            errno         = 0;
            return std::to_string(ok) + " " + std::to_string(getpriority(PRIO_PROCESS, 0));
        });
        if (out.rfind("1 ", 0) == 0) {
            EXPECT_EQ(out, "1 " + std::to_string(nice)) << prio;
        } else {
            EXPECT_EQ(out.substr(0, 2), "0 ") << prio;
        }
    }
}

TEST(ProcessPriority, AFailedCallIsReported) {
    // Lowering the nice value needs privilege: a child without it (root gives
    // its own away first) sees the call refused. The warning goes to the
    // application log, whose worker thread a forked child does not have, so
    // only the answer is checked here.
    const std::string out = orvik_test::in_child([]() -> std::string {
        if (geteuid() == 0 && setuid(65534) != 0) {
            return "setuid failed";
        }
        return std::to_string(set_process_priority(VEXO_SCHED_PRIO_REALTIME));
    });
    EXPECT_EQ(out, "0");
}

TEST(ThreadpoolParams, CopiesTheSetAndTheMaskOnlyWhenValid) {
    cpu_params p;
    p.n_threads   = 3;
    p.cpumask[2]  = true;
    p.cpumask[40] = true;
    p.priority    = VEXO_SCHED_PRIO_MEDIUM;
    p.poll        = 0;
    p.strict_cpu  = true;

    vexo_threadpool_params unmasked = vexo_threadpool_params_from_cpu_params(p);
    EXPECT_EQ(unmasked.n_threads, 3);
    EXPECT_TRUE(set_cpus(unmasked.cpumask).empty());
    EXPECT_EQ(unmasked.prio, VEXO_SCHED_PRIO_MEDIUM);
    EXPECT_EQ(unmasked.poll, 0u);
    EXPECT_TRUE(unmasked.strict_cpu);
    EXPECT_FALSE(unmasked.paused);

    p.mask_valid                  = true;
    vexo_threadpool_params masked = vexo_threadpool_params_from_cpu_params(p);
    EXPECT_EQ(set_cpus(masked.cpumask), (std::set<int>{ 2, 40 }));
    EXPECT_FALSE(vexo_threadpool_params_match(&masked, &unmasked));

    // The defaults give the library's own default parameters.
    cpu_params             defaults;
    defaults.n_threads          = 4;
    vexo_threadpool_params mine = vexo_threadpool_params_from_cpu_params(defaults);
    vexo_threadpool_params lib  = vexo_threadpool_params_default(4);
    EXPECT_TRUE(vexo_threadpool_params_match(&mine, &lib));
}

} // namespace
