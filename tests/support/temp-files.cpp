// Temporary files and folders: made from a mkstemp/mkdtemp template under
// $TMPDIR (or /tmp), so that tests running side by side never share one.
#include "support/temp-files.h"

#include "support/vexf-writer.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace test_support {

namespace {

// The template of a temporary name: "<$TMPDIR or /tmp>/orvik-test-XXXXXX".
std::string temp_template() {
    const char * dir = getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/orvik-test-XXXXXX";
}

} // namespace

temp_file::temp_file(const std::vector<uint8_t> & data) {
    std::string templ = temp_template();
    const int   fd    = mkstemp(&templ[0]);
    if (fd < 0) {
        throw std::runtime_error("test_support::temp_file: mkstemp failed for " + templ);
    }
    close(fd);
    path_ = templ;
    rewrite(data);
}

temp_file::temp_file(const std::string & data) : temp_file(std::vector<uint8_t>(data.begin(), data.end())) {}

temp_file::~temp_file() {
    unlink(path_.c_str());
}

void temp_file::rewrite(const std::vector<uint8_t> & data) const {
    if (!vexf_test::write_file(path_, data)) {
        throw std::runtime_error("test_support::temp_file: cannot write " + path_);
    }
}

temp_dir::temp_dir() {
    std::string templ = temp_template();
    if (mkdtemp(&templ[0]) == nullptr) {
        throw std::runtime_error("test_support::temp_dir: mkdtemp failed for " + templ);
    }
    path_ = templ;
}

temp_dir::~temp_dir() {
    std::error_code ec; // a folder that cannot be removed is left behind, not thrown about
    std::filesystem::remove_all(path_, ec);
}

} // namespace test_support
