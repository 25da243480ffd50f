// The backend registry: the built-in CPU registration and its device,
// lookups by index, name and type, the extension functions answered by name,
// and the plug-in search, which must never look in the working directory.
#include "backend-fixture.h"
#include "support/temp-files.h"
#include "vexo-backend-reg-impl.h"
#include "vexo-cpu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vexo_test::assert_regex;
using vexo_test::log_capture;
using vexo_test::no_debugger;

TEST(Registry, HoldsTheCpuRegistrationAndItsDevice) {
    ASSERT_GE(vexo_backend_reg_count(), 1u);
    vexo_backend_reg_t cpu = vexo_backend_reg_get(0);
    EXPECT_EQ(cpu, vexo_backend_cpu_reg());
    EXPECT_STREQ(vexo_backend_reg_name(cpu), "CPU");
    EXPECT_EQ(cpu->api_version, VEXO_BACKEND_API_VERSION);

    // the device list is every registration's devices in order
    size_t n_devices = 0;
    for (size_t i = 0; i < vexo_backend_reg_count(); i++) {
        vexo_backend_reg_t reg = vexo_backend_reg_get(i);
        for (size_t j = 0; j < vexo_backend_reg_dev_count(reg); j++) {
            ASSERT_LT(n_devices, vexo_backend_dev_count());
            EXPECT_EQ(vexo_backend_dev_get(n_devices), vexo_backend_reg_dev_get(reg, j));
            EXPECT_EQ(vexo_backend_dev_backend_reg(vexo_backend_dev_get(n_devices)), reg);
            n_devices++;
        }
    }
    EXPECT_EQ(n_devices, vexo_backend_dev_count());
    EXPECT_STREQ(vexo_backend_dev_name(vexo_backend_dev_get(0)), "CPU");
}

TEST(RegistryDeathTest, IndexPastTheEndIsFatal) {
    EXPECT_DEATH({ no_debugger(); vexo_backend_reg_get(vexo_backend_reg_count()); },
                 assert_regex("index < vexo_backend_reg_count()"));
    EXPECT_DEATH({ no_debugger(); vexo_backend_dev_get(vexo_backend_dev_count()); },
                 assert_regex("index < vexo_backend_dev_count()"));
}

TEST(Registry, NamesMatchIgnoringAsciiCaseOnly) {
    struct name_case {
        const char * name;
        bool         found;
    };
    const name_case cases[] = {
        { "CPU", true }, { "cpu", true }, { "Cpu", true }, { "cPu", true },
        // a prefix, a longer name, an empty name, a near miss
        { "CP", false }, { "CPUS", false }, { "CPU ", false }, { "", false }, { "CPV", false },
        // no folding beyond A-Z: a C with cedilla is not a C
        { "\xC3\x87PU", false }, { "\xC3\xA7pu", false },
    };
    for (const name_case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vexo_backend_reg_by_name(c.name), c.found ? vexo_backend_cpu_reg() : nullptr);
        EXPECT_EQ(vexo_backend_dev_by_name(c.name), c.found ? vexo_backend_dev_get(0) : nullptr);
    }
}

TEST(Registry, LookupByType) {
    vexo_backend_dev_t cpu = vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_EQ(cpu, vexo_backend_dev_get(0));
    EXPECT_EQ(vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_GPU), nullptr);
    EXPECT_EQ(vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_ACCEL), nullptr);
    EXPECT_EQ(vexo_backend_init_by_type(VEXO_BACKEND_DEVICE_TYPE_GPU, nullptr), nullptr);

    vexo_backend_t backend = vexo_backend_init_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(backend, nullptr);
    EXPECT_TRUE(vexo_backend_is_cpu(backend));
    EXPECT_EQ(vexo_backend_get_device(backend), cpu);
    vexo_backend_free(backend);
}

TEST(Registry, CpuExtensionFunctionsByExactName) {
    vexo_backend_reg_t cpu = vexo_backend_reg_by_name("CPU");
    ASSERT_NE(cpu, nullptr);

    struct proc_case {
        const char * name;
        void *       fn; // NULL: any non-null answer
    };
    const proc_case answered[] = {
        { "vexo_backend_set_n_threads",       (void *) vexo_backend_cpu_set_n_threads },
        { "vexo_backend_dev_get_extra_bufts", nullptr },
        { "vexo_backend_get_features",        nullptr },
        { "vexo_backend_set_abort_callback",  (void *) vexo_backend_cpu_set_abort_callback },
        { "vexo_backend_cpu_numa_init",       (void *) vexo_numa_init },
        { "vexo_backend_cpu_is_numa",         (void *) vexo_is_numa },
        { "vexo_threadpool_new",              (void *) vexo_threadpool_new },
        { "vexo_threadpool_free",             (void *) vexo_threadpool_free },
        { "vexo_backend_cpu_set_threadpool",  (void *) vexo_backend_cpu_set_threadpool },
    };
    for (const proc_case & c : answered) {
        void * fn = vexo_backend_reg_get_proc_address(cpu, c.name);
        EXPECT_NE(fn, nullptr) << c.name;
        if (c.fn != nullptr) {
            EXPECT_EQ(fn, c.fn) << c.name;
        }
    }

    const char * unknown[] = {
        "vexo_backend_split_buffer_type", "vexo_backend_rpc_add_device", "", "VEXO_BACKEND_SET_N_THREADS",
        "vexo_backend_set_n_thread", "vexo_backend_set_n_threads ", "vexo_backend_cpu_init",
    };
    for (const char * name : unknown) {
        EXPECT_EQ(vexo_backend_reg_get_proc_address(cpu, name), nullptr) << '"' << name << '"';
    }

    // the NUMA answers of this platform, through the pointers callers get
    auto is_numa = (bool (*)(void)) vexo_backend_reg_get_proc_address(cpu, "vexo_backend_cpu_is_numa");
    EXPECT_FALSE(is_numa());
}

// ---- the plug-in search ------------------------------------------------------------

// A temporary folder made the working directory while the object lives, with
// files named like plug-ins (not real libraries: nothing may open them).
class plugin_folder {
public:
    plugin_folder() {
        old_cwd_ = fs::current_path();
        for (const char * name : { "libvexo-cpu.so", "libvexo-cuda.so", "libvexo-cuda-avx2.so", "libvexo-rpc-x.so" }) {
            FILE * f = fopen(dir_.file(name).c_str(), "w");
            EXPECT_NE(f, nullptr);
            if (f != nullptr) {
                fputs("not a shared object\n", f);
                fclose(f);
            }
        }
        fs::current_path(dir_.path());
    }
    ~plugin_folder() { fs::current_path(old_cwd_); }
    plugin_folder(const plugin_folder &) = delete;
    plugin_folder & operator=(const plugin_folder &) = delete;

    const std::string & path() const { return dir_.path(); }

private:
    test_support::temp_dir dir_;
    fs::path               old_cwd_;
};

TEST(Registry, ExecutableFolderIsWhereThisTestLives) {
    const std::string dir = vexo_backend_executable_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    EXPECT_EQ(dir.back(), '/');
    EXPECT_TRUE(fs::exists(dir + "test_registry"));
}

TEST(Registry, DefaultSearchIsTheExecutableFolderOnly) {
    plugin_folder cwd;
    const std::vector<std::string> paths = vexo_backend_search_paths(nullptr);
    EXPECT_EQ(paths, (std::vector<std::string>{ vexo_backend_executable_dir() }));
    for (const std::string & p : paths) {
        EXPECT_NE(p, "./");
        EXPECT_NE(fs::weakly_canonical(p), fs::weakly_canonical(cwd.path()));
    }
}

TEST(Registry, SearchNeverPicksLibrariesFromTheWorkingDirectory) {
    plugin_folder cwd;
    const size_t n_regs = vexo_backend_reg_count();

    for (const char * name : { "cpu", "cuda", "rpc" }) {
        EXPECT_EQ(vexo_backend_find_best(name, nullptr), "") << name;
    }

    log_capture capture;
    vexo_backend_load_all();
    EXPECT_EQ(vexo_backend_reg_count(), n_regs);
    for (const auto & m : capture.messages()) {
        EXPECT_EQ(m.text.find(cwd.path()), std::string::npos) << m.text;
    }
}

TEST(Registry, UserPathIsSearchedAloneAndFallsBackToThePlainName) {
    plugin_folder folder;
    // none of the variants can be scored, so the plain library is chosen; a
    // backend with only a variant file has nothing to fall back to
    EXPECT_EQ(vexo_backend_find_best("cuda", folder.path().c_str()), folder.path() + "/libvexo-cuda.so");
    EXPECT_EQ(vexo_backend_find_best("cpu", folder.path().c_str()), folder.path() + "/libvexo-cpu.so");
    EXPECT_EQ(vexo_backend_find_best("rpc", folder.path().c_str()), "");
    EXPECT_EQ(vexo_backend_find_best("cud", folder.path().c_str()), "");
    EXPECT_EQ(vexo_backend_find_best("cuda", "/nonexistent/folder"), "");

    // loading them fails quietly: nothing is registered and nothing logged
    const size_t n_regs = vexo_backend_reg_count();
    log_capture capture;
    vexo_backend_load_all_from_path(folder.path().c_str());
    EXPECT_EQ(vexo_backend_reg_count(), n_regs);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(Registry, FailedLoadIsLoggedAndReturnsNull) {
    plugin_folder folder;
    const size_t n_regs = vexo_backend_reg_count();

    // Without plug-in support every library fails to open, as on a platform
    // without shared objects; with it, these files are not libraries.
    for (const std::string & path : { folder.path() + "/libvexo-cuda.so", std::string("/nonexistent/libvexo-x.so") }) {
        log_capture capture;
        EXPECT_EQ(vexo_backend_load(path.c_str()), nullptr);
        ASSERT_EQ(capture.messages().size(), 1u);
        EXPECT_EQ(capture.messages()[0].level, VEXO_LOG_LEVEL_ERROR);
        EXPECT_EQ(capture.messages()[0].text, "load_backend: failed to load " + path + "\n");
    }
    EXPECT_EQ(vexo_backend_reg_count(), n_regs);
    EXPECT_EQ(vexo_backend_reg_by_name("CUDA"), nullptr);
}

} // namespace
