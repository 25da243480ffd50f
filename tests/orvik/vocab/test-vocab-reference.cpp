// Compares orvik's tokenizers, id for id, with the ids that independent
// tokenizer libraries (sentencepiece, the Hugging Face tokenizers library)
// give on the same vocabularies. The vocabularies and the reference ids live
// in tests/data/vocab (made by tools/vocab-ref/regenerate): one vocabulary-only
// model <name>.vexf and one <name>.ids per vocabulary, one test per vocabulary.
//
// A .ids file: comment lines start with '#'; "# cases: N," in the header gives
// the number of cases of its first section; "# options: add_special=B
// parse_special=B" starts a section and "# round-trip: R" says whether
// detokenizing gives the text back (exact; cleaned: except where the space
// clean-up before punctuation and apostrophes applies; none: the kind
// normalises); every other line is the text's UTF-8 bytes in hex, a tab, and
// the ids separated by spaces.
#include "orvik.h"
#include "orvik/orvik-test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const testing::Environment * const quiet = testing::AddGlobalTestEnvironment(new orvik_test::quiet_log_environment);

const std::string k_data_dir = std::string(ORVIK_TEST_DATA_DIR) + "/vocab";

// At most this many mismatches are printed per test, so one broken rule does not flood the log.
constexpr int k_max_printed = 12;

// ---- the data files -----------------------------------------------------------------

struct ref_case {
    std::string              text;
    std::vector<orvik_token> ids;
    int                      line = 0;
};

enum class round_trip { exact, cleaned, none };

struct ref_section {
    bool                  add_special   = false;
    bool                  parse_special = false;
    round_trip            detok         = round_trip::none;
    std::vector<ref_case> cases;
};

struct ref_file {
    std::vector<ref_section> sections;
    int                      declared_cases = -1; // "# cases: N" of the header
    std::string              error;               // why the file could not be read
};

bool parse_bool(const std::string & s, bool & out) {
    if (s == "true") {
        out = true;
        return true;
    }
    if (s == "false") {
        out = false;
        return true;
    }
    return false;
}

bool unhex(const std::string & hex, std::string & out) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned byte = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &byte) != 1) {
            return false;
        }
        out.push_back((char) byte);
    }
    return true;
}

ref_file read_ref_file(const std::string & path) {
    ref_file      file;
    std::ifstream in(path);
    if (!in) {
        file.error = "cannot open " + path;
        return file;
    }
    std::string line;
    int         line_no = 0;
    while (std::getline(in, line)) {
        line_no++;
        const std::string where = path + ":" + std::to_string(line_no) + ": ";
        if (line.rfind("# options: ", 0) == 0) {
            ref_section        section;
            std::istringstream opts(line.substr(11));
            std::string        a, p;
            opts >> a >> p;
            if (a.rfind("add_special=", 0) != 0 || p.rfind("parse_special=", 0) != 0 ||
                !parse_bool(a.substr(12), section.add_special) || !parse_bool(p.substr(14), section.parse_special)) {
                file.error = where + "bad options line";
                return file;
            }
            file.sections.push_back(section);
            continue;
        }
        if (line.rfind("# round-trip: ", 0) == 0) {
            const std::string r = line.substr(14);
            if (file.sections.empty() || (r != "exact" && r != "cleaned" && r != "none")) {
                file.error = where + "bad round-trip line";
                return file;
            }
            file.sections.back().detok = r == "exact" ? round_trip::exact : r == "cleaned" ? round_trip::cleaned : round_trip::none;
            continue;
        }
        if (line.rfind("# cases: ", 0) == 0) {
            file.declared_cases = std::atoi(line.c_str() + 9);
            continue;
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t tab = line.find('\t');
        ref_case     c;
        c.line = line_no;
        if (tab == std::string::npos || file.sections.empty() || !unhex(line.substr(0, tab), c.text)) {
            file.error = where + "bad case line";
            return file;
        }
        std::istringstream ids(line.substr(tab + 1));
        long               id;
        while (ids >> id) {
            c.ids.push_back((orvik_token) id);
        }
        if (!ids.eof()) {
            file.error = where + "bad id list";
            return file;
        }
        file.sections.back().cases.push_back(std::move(c));
    }
    return file;
}

// The vocabulary names: every <name>.ids of the data folder, sorted.
std::vector<std::string> vocab_names() {
    std::vector<std::string> names;
    std::error_code          ec;
    for (const auto & entry : std::filesystem::directory_iterator(k_data_dir, ec)) {
        if (entry.path().extension() == ".ids") {
            names.push_back(entry.path().stem().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The vocabularies whose first section's ids give their text back.
std::vector<std::string> round_trip_names() {
    std::vector<std::string> names;
    for (const std::string & name : vocab_names()) {
        const ref_file file = read_ref_file(k_data_dir + "/" + name + ".ids");
        if (!file.sections.empty() && file.sections[0].detok != round_trip::none) {
            names.push_back(name);
        }
    }
    return names;
}

// The byte-level BPE vocabularies, which cover every byte.
std::vector<std::string> byte_level_names() {
    std::vector<std::string> names;
    for (const std::string & name : vocab_names()) {
        if (name.rfind("bpe-", 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

// ---- the library calls ----------------------------------------------------------------

struct model_deleter {
    void operator()(orvik_model * model) { orvik_free_model(model); }
};
using model_ptr = std::unique_ptr<orvik_model, model_deleter>;

model_ptr load_vocab(const std::string & name) {
    orvik_model_params params = orvik_model_default_params();
    params.vocab_only         = true;
    const std::string path    = k_data_dir + "/" + name + ".vexf";
    return model_ptr(orvik_load_model_from_file(path.c_str(), params));
}

// One of the library's text calls with its size protocol: a first call with
// the buffer's small size, then one with the size it asked for. call(data,
// size) writes into the buffer. The second answer must be the size asked
// for, or with may_shrink at most that (detokenizing's clean-up can shorten
// the text). Sets error when a call fails or the answers disagree.
template <typename Buffer, typename Call>
Buffer with_size_protocol(Buffer buf, bool may_shrink, Call call, std::string & error) {
    int32_t n = call(&buf[0], (int32_t) buf.size());
    if (n < 0 && n != ORVIK_TEXT_ERROR) {
        buf.resize((size_t) -n);
        const int32_t again = call(&buf[0], (int32_t) buf.size());
        if (may_shrink ? (again < 0 || again > -n) : again != -n) {
            error = "second call gave " + std::to_string(again) + " after asking for " + std::to_string(-n);
            return {};
        }
        n = again;
    }
    if (n < 0) {
        error = "the call failed with " + std::to_string(n);
        return {};
    }
    buf.resize((size_t) n);
    return buf;
}

// The ids of text through the public tokenize call, first with room for four ids.
std::vector<orvik_token> tokenize(const orvik_model * model, const std::string & text, bool add_special,
                                  bool parse_special, std::string & error) {
    return with_size_protocol(std::vector<orvik_token>(4), false, [&](orvik_token * data, int32_t size) {
        return orvik_tokenize(model, text.data(), (int32_t) text.size(), data, size, add_special, parse_special);
    }, error);
}

// The text of ids (markers kept, control tokens not rendered), first with room for eight bytes.
std::string detokenize(const orvik_model * model, const std::vector<orvik_token> & ids, std::string & error) {
    return with_size_protocol(std::string(8, '\0'), true, [&](char * data, int32_t size) {
        return orvik_detokenize(model, ids.data(), (int32_t) ids.size(), data, size, false, false);
    }, error);
}

// Whether detokenizing's clean-up (a space removed before ? ! . , and some
// apostrophes) could change the text: a space followed by one of those.
bool touched_by_clean_up(const std::string & text) {
    for (size_t i = 0; i + 1 < text.size(); i++) {
        if (text[i] == ' ' && std::string("?!.,'").find(text[i + 1]) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// ---- printing mismatches ----------------------------------------------------------------

std::string printable(const std::string & text) {
    std::string out;
    for (unsigned char c : text) {
        char buf[8];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += (char) c; // UTF-8 passes through
        }
    }
    return "\"" + out + "\"";
}

std::string id_list(const std::vector<orvik_token> & ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); i++) {
        out += (i ? " " : "") + std::to_string(ids[i]);
    }
    return out + "]";
}

// Collects failures of one test and prints the first few of them in full.
class mismatch_report {
public:
    void add(const std::string & what) {
        if (count_++ < k_max_printed) {
            ADD_FAILURE() << what;
        }
    }
    ~mismatch_report() {
        if (count_ > k_max_printed) {
            ADD_FAILURE() << count_ << " mismatches in all; the first " << k_max_printed << " are shown above";
        }
    }

private:
    int count_ = 0;
};

// ---- the tests --------------------------------------------------------------------------

class vocab_reference : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        file_ = read_ref_file(k_data_dir + "/" + GetParam() + ".ids");
        ASSERT_EQ(file_.error, "");
        model_ = load_vocab(GetParam());
        ASSERT_NE(model_, nullptr) << GetParam() << ".vexf does not load";
    }

    ref_file  file_;
    model_ptr model_;
};

TEST_P(vocab_reference, file_loads_with_all_its_cases) {
    // a vocabulary of the small size the generator aims at, and the cases its header announces
    EXPECT_GE(orvik_n_vocab(model_.get()), 1000);
    EXPECT_LE(orvik_n_vocab(model_.get()), 4000);
    ASSERT_FALSE(file_.sections.empty());
    EXPECT_EQ(file_.sections[0].add_special, false);
    EXPECT_EQ(file_.sections[0].parse_special, false);
    EXPECT_EQ((int) file_.sections[0].cases.size(), file_.declared_cases);
    EXPECT_GE(file_.sections[0].cases.size(), 200u);
    for (const ref_section & section : file_.sections) {
        EXPECT_EQ(section.cases.size(), file_.sections[0].cases.size()) << "every section holds the same texts";
        for (const ref_case & c : section.cases) {
            for (orvik_token id : c.ids) {
                ASSERT_TRUE(id >= 0 && id < orvik_n_vocab(model_.get())) << "line " << c.line << ": id " << id;
            }
        }
    }
}

TEST_P(vocab_reference, ids_match_the_reference_library) {
    mismatch_report report;
    for (const ref_section & section : file_.sections) {
        for (const ref_case & c : section.cases) {
            std::string                    error;
            const std::vector<orvik_token> ids =
                tokenize(model_.get(), c.text, section.add_special, section.parse_special, error);
            if (!error.empty() || ids != c.ids) {
                report.add("line " + std::to_string(c.line) + " (add_special " + (section.add_special ? "on" : "off") +
                           "): " + printable(c.text) + "\n  expected " + id_list(c.ids) + "\n  orvik    " +
                           (error.empty() ? id_list(ids) : error));
            }
        }
    }
}

using vocab_round_trip = vocab_reference;

TEST_P(vocab_round_trip, detokenizing_the_reference_ids_gives_the_text) {
    mismatch_report report;
    int             checked = 0;
    for (const ref_section & section : file_.sections) {
        if (section.detok == round_trip::none) {
            continue;
        }
        for (const ref_case & c : section.cases) {
            if (section.detok == round_trip::cleaned && touched_by_clean_up(c.text)) {
                continue;
            }
            checked++;
            std::string       error;
            const std::string text = detokenize(model_.get(), c.ids, error);
            if (!error.empty() || text != c.text) {
                report.add("line " + std::to_string(c.line) + ": " + id_list(c.ids) + "\n  expected " + printable(c.text) +
                           "\n  orvik    " + (error.empty() ? printable(text) : error));
            }
        }
    }
    EXPECT_GT(checked, 100);
}

// Random valid UTF-8: code points from every plane (surrogates excluded),
// ASCII and spaces more often, up to 40 code points.
std::vector<std::string> random_utf8_texts(uint32_t seed, int count) {
    std::mt19937                            rng(seed);
    std::uniform_int_distribution<uint32_t> any(1, 0x10FFFF);
    std::uniform_int_distribution<uint32_t> ascii(0x20, 0x7E);
    std::uniform_int_distribution<uint32_t> bmp(0x80, 0xFFFF);
    std::uniform_int_distribution<int>      kind(0, 9);
    std::uniform_int_distribution<int>      len(1, 40);
    std::vector<std::string>                texts;
    for (int i = 0; i < count; i++) {
        std::string text;
        const int   n = len(rng);
        for (int k = 0; k < n; k++) {
            const int pick = kind(rng);
            uint32_t  cp   = pick < 4 ? ascii(rng) : pick < 5 ? (uint32_t) " \n\t"[k % 3] : pick < 8 ? bmp(rng) : any(rng);
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                cp = 0xFFFD;
            }
            if (cp < 0x80) {
                text += (char) cp;
            } else if (cp < 0x800) {
                text += (char) (0xC0 | (cp >> 6));
                text += (char) (0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                text += (char) (0xE0 | (cp >> 12));
                text += (char) (0x80 | ((cp >> 6) & 0x3F));
                text += (char) (0x80 | (cp & 0x3F));
            } else {
                text += (char) (0xF0 | (cp >> 18));
                text += (char) (0x80 | ((cp >> 12) & 0x3F));
                text += (char) (0x80 | ((cp >> 6) & 0x3F));
                text += (char) (0x80 | (cp & 0x3F));
            }
        }
        texts.push_back(text);
    }
    return texts;
}

using byte_level_round_trip = vocab_reference;

TEST_P(byte_level_round_trip, random_text_survives_tokenize_and_detokenize) {
    const bool      cleans = file_.sections[0].detok == round_trip::cleaned;
    mismatch_report report;
    for (const std::string & text : random_utf8_texts(20240601, 300)) {
        if (cleans && touched_by_clean_up(text)) {
            continue;
        }
        std::string                    error;
        const std::vector<orvik_token> ids  = tokenize(model_.get(), text, false, false, error);
        const std::string              back = error.empty() ? detokenize(model_.get(), ids, error) : std::string();
        if (!error.empty() || back != text) {
            report.add(printable(text) + " -> " + id_list(ids) + " -> " + (error.empty() ? printable(back) : error));
        }
    }
}

std::string test_name(const testing::TestParamInfo<std::string> & info) {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(data, vocab_reference, testing::ValuesIn(vocab_names()), test_name);
INSTANTIATE_TEST_SUITE_P(data, vocab_round_trip, testing::ValuesIn(round_trip_names()), test_name);
INSTANTIATE_TEST_SUITE_P(data, byte_level_round_trip, testing::ValuesIn(byte_level_names()), test_name);

TEST(vocab_reference_data, every_vocabulary_has_its_model_file) {
    const std::vector<std::string> names = vocab_names();
    EXPECT_GE(names.size(), 14u) << "the data folder " << k_data_dir << " lacks vocabularies";
    EXPECT_GE(round_trip_names().size(), 12u);
    EXPECT_GE(byte_level_names().size(), 11u);
    for (const std::string & name : names) {
        EXPECT_TRUE(std::filesystem::exists(k_data_dir + "/" + name + ".vexf")) << name;
    }
}

} // namespace
