// The names and one-letter codes of the application sampler's kinds, and the
// two readers of a sampler order (names, letters) that the options use.
#pragma once

#include "common.h"

#include <string>
#include <vector>

// "dry", "top_k", "top_p", "min_p", "typ_p", "temperature", "xtc", "infill",
// "penalties"; the empty text for NONE and any other value.
std::string common_sampler_type_to_str(enum common_sampler_type type);

// The kind's letter of "dkpm?ytxie" (value 1 to 10); '?' for any other value.
char common_sampler_type_to_chr(enum common_sampler_type type);

// One kind per name that matches, in order; with allow_alt_names also "top-k",
// "top-p", "nucleus", "typical-p", "typical", "typ-p", "typ", "min-p" and
// "temp". Unknown names are skipped.
std::vector<enum common_sampler_type> common_sampler_types_from_names(const std::vector<std::string> & names,
                                                                      bool allow_alt_names);

// One kind per letter of d, k, p, m, y, t, x, i, e, in order; other characters are skipped.
std::vector<enum common_sampler_type> common_sampler_types_from_chars(const std::string & chars);
