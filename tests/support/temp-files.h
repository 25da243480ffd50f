// Temporary files and folders of the tests, under $TMPDIR (or /tmp), each
// removed again when its owner goes:
//
//     test_support::temp_file file(vexf_test::arch_fixture("qwen2"));
//     orvik_model * model = orvik_load_model_from_file(file.c_str(), params);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// A file of the given bytes, removed on destruction.
class temp_file {
public:
    explicit temp_file(const std::vector<uint8_t> & data);
    explicit temp_file(const std::string & data);
    ~temp_file();
    temp_file(const temp_file &)             = delete;
    temp_file & operator=(const temp_file &) = delete;

    const std::string & path() const { return path_; }
    const char *        c_str() const { return path_.c_str(); }
    // Replaces the file's contents.
    void rewrite(const std::vector<uint8_t> & data) const;

private:
    std::string path_;
};

// A fresh folder, removed with everything made in it.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &)             = delete;
    temp_dir & operator=(const temp_dir &) = delete;

    const std::string & path() const { return path_; }
    // The path of name inside the folder (nothing is made).
    std::string file(const std::string & name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace test_support
