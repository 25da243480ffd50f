// What the double-precision references of the decoder families share: the
// reading of a model file with the container reader (its keys and every
// tensor's values) and the small pieces of arithmetic they all use. Like the
// references, it shares no code with the inference library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct vexf_context;
struct vexo_context;

namespace orvik_ref_common {

// A stored tensor: its sizes (innermost first) and values.
struct tensor {
    std::vector<int64_t> ne;
    std::vector<double>  v;
};

// A model file opened with the container reader.
class model_file {
public:
    // Reads the keys, and the tensors' data where with_data; throws
    // std::runtime_error for a file it cannot read.
    explicit model_file(const std::string & path, bool with_data = true);
    ~model_file();
    model_file(const model_file &)             = delete;
    model_file & operator=(const model_file &) = delete;

    // The value of general.architecture; throws where there is none.
    std::string arch() const;

    // The number at key, or element `at` of an array of numbers there; the
    // fallback where the key is missing, an error where it is required.
    double number(const std::string & key, double fallback, bool required = false, int64_t at = 0) const;

    // Every tensor by name, F32 as stored and other types through the type's row conversion.
    std::map<std::string, tensor> tensors() const;

    vexf_context * meta() const { return meta_.get(); }

private:
    struct meta_closer {
        void operator()(vexf_context * c) const;
    };
    struct data_closer {
        void operator()(vexo_context * c) const;
    };
    std::string                                path_;
    std::unique_ptr<vexf_context, meta_closer> meta_;
    std::unique_ptr<vexo_context, data_closer> data_;
};

// The tensor of that name, or null.
const tensor * find_tensor(const std::map<std::string, tensor> & tensors, const std::string & name);

// The values of the tensor of that name, or none where there is no such tensor.
std::vector<double> tensor_values(const std::map<std::string, tensor> & tensors, const std::string & name);

// The name of a layer's tensor: "blk.<il>.<what>".
std::string blk(int64_t il, const std::string & what);

// x += y, element by element over y.
void add_to(std::vector<double> & x, const std::vector<double> & y);

double silu(double x);

// GELU as the tensor library evaluates it for single-precision input: the
// tanh form at the half-precision rounding of x, rounded to half precision;
// 0 at -10 and below, x itself at 10 and above.
double gelu(double x);

// x normalised slice by slice (n values each; 0: the whole of x): less the
// slice's mean where mean_sub, divided by sqrt(mean square + eps); then
// times w and plus b element by element where given (a w or b shorter than
// x repeats along it, as a per-head weight does).
std::vector<double> normalise(const std::vector<double> & x, double eps, bool mean_sub,
                              const std::vector<double> & w = {}, const std::vector<double> & b = {}, size_t n = 0);

// exp(s_j - max s) / sum over j, in place: attention scores or router logits into weights.
void softmax(std::vector<double> & s);

// x rounded to single and then to half precision, and read back.
double to_half(double x);

// The tensor library's GELU of a single-precision value: the tanh form in
// single precision at the half-precision rounding of x, rounded to half
// precision; 0 at -10 and below, x itself at 10 and above.
double gelu_single(double x);

// The ALiBi slope of query head h (from 0) of n_head for a maximum bias: with
// k the largest power of two not above n_head, 2^(-max/k)^(h+1) for the first
// k heads and 2^(-max/(2k))^(2(h-k)+1) for the rest.
double alibi_slope(int64_t h, int64_t n_head, double max_bias);

// Rotates pair i of the first n_rot values at x by theta and scales it by
// mscale: values 2i and 2i+1, or i and i + n_rot/2 where halves.
void rotate_pair(double * x, int64_t n_rot, bool halves, int64_t i, double theta, double mscale = 1.0);

// Causal attention of token t's query heads over the keys and values of
// tokens 0 .. t, consecutive query heads sharing a key-value head. A score is
// the product of query and key, made cap * tanh(p * 0.08838834764831845 / cap)
// where cap > 0, times scale, less the head's ALiBi slope times the distance
// where max_alibi > 0.
std::vector<double> attend(const std::vector<std::vector<double>> & q, const std::vector<std::vector<double>> & k,
                           const std::vector<std::vector<double>> & v, int64_t t, int64_t n_head, int64_t n_head_kv,
                           int64_t dk, int64_t dv, double scale, double cap = 0, double max_alibi = 0);

} // namespace orvik_ref_common
