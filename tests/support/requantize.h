// A model file rewritten with its matrices stored in another element type,
// as a quantizing converter would: every two-dimensional ".weight" tensor
// whose rows are whole blocks of the type is converted from its values with
// the type's reference quantizer; everything else (norms, rows that are not
// whole blocks, metadata) is copied unchanged.
//
//     test_support::temp_file q4(vexf_test::requantize_model(path, VEXO_TYPE_Q4_0));
#pragma once

#include "support/vexf-writer.h"

#include <string>

namespace vexf_test {

// The file's bytes; throws std::runtime_error when the source cannot be read
// or the type has no quantizer.
bytes requantize_model(const std::string & path, enum vexo_type type);

} // namespace vexf_test
