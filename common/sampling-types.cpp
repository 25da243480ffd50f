// The names and letters of the sampler kinds and the readers of a sampler order.
#include "sampling-types.h"

#include <cstring>
#include <map>

namespace {

// Each row pairs one spelling with its kind, so a kind with several spellings takes several rows.
struct sampler_kind_name {
    enum common_sampler_type type;
    const char *             name;
};

// The canonical names, in the order of the letters of common_sampler_type_to_chr.
constexpr sampler_kind_name canonical_names[] = {
    { COMMON_SAMPLER_TYPE_DRY, "dry" },         { COMMON_SAMPLER_TYPE_TOP_K, "top_k" },
    { COMMON_SAMPLER_TYPE_TOP_P, "top_p" },     { COMMON_SAMPLER_TYPE_MIN_P, "min_p" },
    { COMMON_SAMPLER_TYPE_TYPICAL_P, "typ_p" }, { COMMON_SAMPLER_TYPE_TEMPERATURE, "temperature" },
    { COMMON_SAMPLER_TYPE_XTC, "xtc" },         { COMMON_SAMPLER_TYPE_INFILL, "infill" },
    { COMMON_SAMPLER_TYPE_PENALTIES, "penalties" },
};

// These spellings are for reading only. common_sampler_type_to_str searches canonical_names, so
// "nucleus" is read as TOP_P and printed back as "top_p".
constexpr sampler_kind_name alternative_names[] = {
    { COMMON_SAMPLER_TYPE_TOP_K, "top-k" },       { COMMON_SAMPLER_TYPE_TOP_P, "top-p" },
    { COMMON_SAMPLER_TYPE_TOP_P, "nucleus" },     { COMMON_SAMPLER_TYPE_TYPICAL_P, "typical-p" },
    { COMMON_SAMPLER_TYPE_TYPICAL_P, "typical" }, { COMMON_SAMPLER_TYPE_TYPICAL_P, "typ-p" },
    { COMMON_SAMPLER_TYPE_TYPICAL_P, "typ" },     { COMMON_SAMPLER_TYPE_MIN_P, "min-p" },
    { COMMON_SAMPLER_TYPE_TEMPERATURE, "temp" },
};

// Indexed by the kind's value minus one; value 5 has no kind.
constexpr char sampler_letters[] = "dkpm?ytxie";

} // namespace

std::string common_sampler_type_to_str(enum common_sampler_type type) {
    for (const sampler_kind_name & k : canonical_names) {
        if (k.type == type) {
            return k.name;
        }
    }
    // NONE has no row in the table, so it ends here as well.
    return "";
}

char common_sampler_type_to_chr(enum common_sampler_type type) {
    const int v = (int) type;
    // The bounds are tested before the index is formed, because NONE (0) would give index -1. The
    // highest value accepted is 10, PENALTIES, which reads 'e' at index 9.
    if (v < 1 || v > (int) std::strlen(sampler_letters)) {
        return '?';
    }
    return sampler_letters[v - 1];
}

std::vector<enum common_sampler_type> common_sampler_types_from_names(const std::vector<std::string> & names,
                                                                      bool allow_alt_names) {
    std::map<std::string, enum common_sampler_type> by_name;
    for (const sampler_kind_name & k : canonical_names) {
        by_name[k.name] = k.type;
    }
    if (allow_alt_names) {
        for (const sampler_kind_name & k : alternative_names) {
            // No spelling stands in both tables, so this adds keys and replaces none.
            by_name[k.name] = k.type;
        }
    }
    std::vector<enum common_sampler_type> types;
    for (const std::string & name : names) {
        const auto it = by_name.find(name);
        if (it != by_name.end()) {
            // A name given twice yields its kind twice; nothing here removes duplicates.
            types.push_back(it->second);
        }
    }
    return types;
}

std::vector<enum common_sampler_type> common_sampler_types_from_chars(const std::string & chars) {
    std::vector<enum common_sampler_type> types;
    for (char c : chars) {
        for (const sampler_kind_name & k : canonical_names) {
            // The letter comes from common_sampler_type_to_chr, so reading and printing share one
            // table: "kpt" gives TOP_K, TOP_P, TEMPERATURE. The '?' test keeps that placeholder in
            // the input from matching a kind listed without a letter of its own.
            if (c != '?' && common_sampler_type_to_chr(k.type) == c) {
                types.push_back(k.type);
                break;
            }
        }
    }
    return types;
}
