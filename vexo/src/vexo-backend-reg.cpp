// The process-wide backend registry: every registration and device in
// registration order, lookups by index, name and type, and the search for
// backend plug-in libraries.
//
// Plug-ins are shared objects, opened only when the library is built with
// VEXO_BACKEND_DL. The search looks in the executable's folder (or the
// folder the caller names), never in the working directory: a library
// dropped into whatever folder the program was started from must not be run.
#include "vexo-backend-impl.h"
#include "vexo-backend-reg-impl.h"
#include "vexo-cpu.h"
#include "vexo-impl.h"

#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#ifdef VEXO_BACKEND_DL
#include <dlfcn.h>
#endif

namespace fs = std::filesystem;

// ---- shared objects ---------------------------------------------------------------

namespace {

#ifdef VEXO_BACKEND_DL
void * dl_load_library(const std::string & path) {
    // immediate binding: a library with unresolved symbols fails here, not later
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void * dl_get_sym(void * handle, const char * name) {
    return dlsym(handle, name);
}

void dl_close(void * handle) {
    dlclose(handle);
}
#else
// Built without shared-object loading: every open fails, as on a platform
// that has none.
void * dl_load_library(const std::string & path) {
    (void) path;
    return nullptr;
}

void * dl_get_sym(void * handle, const char * name) {
    (void) handle;
    (void) name;
    return nullptr;
}

void dl_close(void * handle) {
    (void) handle;
}
#endif

struct dl_handle_deleter {
    void operator()(void * handle) const { dl_close(handle); }
};
using dl_handle_ptr = std::unique_ptr<void, dl_handle_deleter>;

const char * backend_filename_prefix() { return "libvexo-"; }
const char * backend_filename_suffix() { return ".so"; }

// ---- the registry -----------------------------------------------------------------

struct vexo_backend_reg_entry {
    vexo_backend_reg_t reg;
    dl_handle_ptr      handle; // empty for the built-in backend
};

struct vexo_backend_registry {
    std::vector<vexo_backend_reg_entry> backends;
    std::vector<vexo_backend_dev_t>     devices;

    vexo_backend_registry() { register_backend(vexo_backend_cpu_reg(), nullptr); }

    // Loaded libraries stay mapped until the process ends: their backends
    // may still be in use by other static destructors.
    ~vexo_backend_registry() {
        for (vexo_backend_reg_entry & entry : backends) {
            (void) entry.handle.release();
        }
    }

    vexo_backend_registry(const vexo_backend_registry &) = delete;
    vexo_backend_registry & operator=(const vexo_backend_registry &) = delete;

    void register_backend(vexo_backend_reg_t reg, dl_handle_ptr handle) {
        if (reg == nullptr) {
            return; // the handle goes out of scope and closes its library
        }
        backends.push_back({ reg, std::move(handle) });
        for (size_t i = 0; i < vexo_backend_reg_dev_count(reg); i++) {
            register_device(vexo_backend_reg_dev_get(reg, i));
        }
    }

    void register_device(vexo_backend_dev_t device) { devices.push_back(device); }

    vexo_backend_reg_t load_backend(const std::string & path, bool silent) {
        dl_handle_ptr handle(dl_load_library(path));
        if (!handle) {
            if (!silent) {
                VEXO_LOG_ERROR("%s: failed to load %s\n", __func__, path.c_str());
            }
            return nullptr;
        }

        auto score_fn = (vexo_backend_score_t) dl_get_sym(handle.get(), "vexo_backend_score");
        if (score_fn != nullptr && score_fn() == 0) {
            if (!silent) {
                VEXO_LOG_INFO("%s: backend %s is not supported on this system\n", __func__, path.c_str());
            }
            return nullptr;
        }

        auto init_fn = (vexo_backend_init_t) dl_get_sym(handle.get(), "vexo_backend_init");
        if (init_fn == nullptr) {
            if (!silent) {
                VEXO_LOG_ERROR("%s: failed to find vexo_backend_init in %s\n", __func__, path.c_str());
            }
            return nullptr;
        }

        vexo_backend_reg_t reg = init_fn();
        if (reg == nullptr) {
            if (!silent) {
                VEXO_LOG_ERROR("%s: failed to initialize backend from %s: vexo_backend_init returned NULL\n", __func__,
                               path.c_str());
            }
            return nullptr;
        }
        if (reg->api_version != VEXO_BACKEND_API_VERSION) {
            if (!silent) {
                VEXO_LOG_ERROR("%s: failed to initialize backend from %s: incompatible API version (backend: %d, current: %d)\n",
                               __func__, path.c_str(), reg->api_version, VEXO_BACKEND_API_VERSION);
            }
            return nullptr;
        }

        VEXO_LOG_INFO("%s: loaded %s backend from %s\n", __func__, vexo_backend_reg_name(reg), path.c_str());
        register_backend(reg, std::move(handle));
        return reg;
    }
};

vexo_backend_registry & get_reg() {
    static vexo_backend_registry reg;
    return reg;
}

// ASCII letters only: names are identifiers, not text in some locale.
bool names_equal_ignoring_case(const char * a, const char * b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c; };
    for (; *a != '\0' && *b != '\0'; a++, b++) {
        if (fold(*a) != fold(*b)) {
            return false;
        }
    }
    return *a == *b;
}

} // namespace

// ---- lookups ----------------------------------------------------------------------

size_t vexo_backend_reg_count(void) {
    return get_reg().backends.size();
}

vexo_backend_reg_t vexo_backend_reg_get(size_t index) {
    VEXO_ASSERT(index < vexo_backend_reg_count());
    return get_reg().backends[index].reg;
}

vexo_backend_reg_t vexo_backend_reg_by_name(const char * name) {
    for (size_t i = 0; i < vexo_backend_reg_count(); i++) {
        vexo_backend_reg_t reg = vexo_backend_reg_get(i);
        if (names_equal_ignoring_case(vexo_backend_reg_name(reg), name)) {
            return reg;
        }
    }
    return nullptr;
}

size_t vexo_backend_dev_count(void) {
    return get_reg().devices.size();
}

vexo_backend_dev_t vexo_backend_dev_get(size_t index) {
    VEXO_ASSERT(index < vexo_backend_dev_count());
    return get_reg().devices[index];
}

vexo_backend_dev_t vexo_backend_dev_by_name(const char * name) {
    for (size_t i = 0; i < vexo_backend_dev_count(); i++) {
        vexo_backend_dev_t dev = vexo_backend_dev_get(i);
        if (names_equal_ignoring_case(vexo_backend_dev_name(dev), name)) {
            return dev;
        }
    }
    return nullptr;
}

vexo_backend_dev_t vexo_backend_dev_by_type(enum vexo_backend_dev_type type) {
    for (size_t i = 0; i < vexo_backend_dev_count(); i++) {
        vexo_backend_dev_t dev = vexo_backend_dev_get(i);
        if (vexo_backend_dev_type(dev) == type) {
            return dev;
        }
    }
    return nullptr;
}

vexo_backend_t vexo_backend_init_by_type(enum vexo_backend_dev_type type, const char * params) {
    vexo_backend_dev_t dev = vexo_backend_dev_by_type(type);
    if (dev == nullptr) {
        return nullptr;
    }
    return vexo_backend_dev_init(dev, params);
}

// ---- plug-in search ---------------------------------------------------------------

std::string vexo_backend_executable_dir(void) {
    std::vector<char> buf(1024);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            return "";
        }
        if ((size_t) n == buf.size()) {
            // possibly cut short: read again into a larger buffer
            buf.resize(buf.size() * 2);
            continue;
        }
        const std::string path(buf.data(), (size_t) n);
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            // a bare name would be looked up in the working directory
            return "";
        }
        return path.substr(0, slash) + "/";
    }
}

std::vector<std::string> vexo_backend_search_paths(const char * user_search_path) {
    if (user_search_path != nullptr) {
        return { std::string(user_search_path) + "/" };
    }
    const std::string exe_dir = vexo_backend_executable_dir();
    if (exe_dir.empty()) {
        return {};
    }
    return { exe_dir };
}

std::string vexo_backend_find_best(const char * name, const char * user_search_path) {
    const std::string file_prefix = std::string(backend_filename_prefix()) + name + "-";
    const std::vector<std::string> search_paths = vexo_backend_search_paths(user_search_path);

    int         best_score = 0;
    std::string best_path;

    for (const std::string & search_path : search_paths) {
        std::error_code ec;
        if (!fs::exists(search_path, ec)) {
            continue;
        }
        // stepped with error codes: a folder that changes or cannot be read
        // while it is listed ends its listing instead of throwing
        const fs::directory_iterator end;
        for (fs::directory_iterator it(search_path, fs::directory_options::skip_permission_denied, ec);
             !ec && it != end; it.increment(ec)) {
            const fs::directory_entry & entry = *it;
            std::error_code entry_ec;
            if (!entry.is_regular_file(entry_ec)) {
                continue;
            }
            const std::string filename = entry.path().filename().string();
            const std::string ext      = entry.path().extension().string();
            if (filename.compare(0, file_prefix.size(), file_prefix) != 0 || ext != backend_filename_suffix()) {
                continue;
            }
            // a file that does not open or exports no score is passed over
            dl_handle_ptr handle(dl_load_library(entry.path().string()));
            if (!handle) {
                continue;
            }
            auto score_fn = (vexo_backend_score_t) dl_get_sym(handle.get(), "vexo_backend_score");
            if (score_fn == nullptr) {
                continue;
            }
            const int score = score_fn();
            if (score > best_score) {
                best_score = score;
                best_path  = entry.path().string();
            }
        }
    }

    if (best_score > 0) {
        return best_path;
    }

    // no variant scored: the plain library of the first folder that has one
    for (const std::string & search_path : search_paths) {
        const std::string candidate = search_path + backend_filename_prefix() + name + backend_filename_suffix();
        std::error_code ec;
        if (fs::exists(candidate, ec)) {
            return candidate;
        }
    }
    return "";
}

vexo_backend_reg_t vexo_backend_load(const char * path) {
    return get_reg().load_backend(path, false);
}

void vexo_backend_load_all(void) {
    vexo_backend_load_all_from_path(nullptr);
}

void vexo_backend_load_all_from_path(const char * dir_path) {
    static const char * const names[] = {
        "blas", "cann", "cuda", "hip", "kompute", "metal", "rpc", "sycl", "vulkan", "opencl", "musa", "cpu",
    };
    for (const char * name : names) {
        const std::string path = vexo_backend_find_best(name, dir_path);
        if (!path.empty()) {
            get_reg().load_backend(path, /* silent = */ true);
        }
    }
}
