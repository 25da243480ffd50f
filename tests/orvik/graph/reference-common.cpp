// The shared file reading and arithmetic of the references (see reference-common.h).
#include "orvik/graph/reference-common.h"

#include "vexo.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvik_ref_common {

// Opens a model file, turns its tensors into double-precision vectors and supplies the arithmetic
// steps from which a reference forward pass can be built. model_file owns the two contexts the
// container reader returns: arch and number read from the first, and tensors copies values out of
// the second, so its map outlives the file object. The free functions keep no state and work on
// plain vectors; attend relies on softmax and alibi_slope. A missing optional tensor travels as an
// empty vector, which add_to and normalise take as nothing to apply.
void model_file::meta_closer::operator()(vexf_context * c) const { vexf_free(c); }
void model_file::data_closer::operator()(vexo_context * c) const { vexo_free(c); }

model_file::model_file(const std::string & path, bool with_data) : path_(path) {
    vexo_context *   data   = nullptr;
    vexf_init_params params = { /*no_alloc =*/ !with_data, with_data ? &data : nullptr };
    meta_.reset(vexf_init_from_file(path.c_str(), params));
    // Ownership is taken before the check, so when the throw below happens, whatever was opened is
    // still released by the already constructed members.
    data_.reset(data);
    if (!meta_ || (with_data && !data_)) {
        throw std::runtime_error("cannot read model file " + path);
    }
}

model_file::~model_file() = default;

std::string model_file::arch() const {
    const int i = vexf_find_key(meta_.get(), "general.architecture");
    if (i < 0) {
        throw std::runtime_error("no architecture in " + path_);
    }
    return vexf_get_val_str(meta_.get(), i);
}

double model_file::number(const std::string & key, double fallback, bool required, int64_t at) const {
    const int i = vexf_find_key(meta_.get(), key.c_str());
    if (i < 0) {
        if (required) {
            throw std::runtime_error("missing key " + key);
        }
        return fallback;
    }
    int          type = vexf_get_kv_type(meta_.get(), i);
    const void * p    = nullptr;
    if (type == VEXF_TYPE_ARRAY) {
        // The element type replaces the array type, so the switch below serves scalars and array
        // elements alike; at is ignored for a scalar.
        type = vexf_get_arr_type(meta_.get(), i);
        if (at < 0 || at >= (int64_t) vexf_get_arr_n(meta_.get(), i)) {
            throw std::runtime_error("key " + key + " has no element " + std::to_string(at));
        }
        p = (const char *) vexf_get_arr_data(meta_.get(), i) + 4 * at;
    } else {
        p = vexf_get_val_data(meta_.get(), i);
    }
    switch (type) {
        case VEXF_TYPE_UINT32:  return *(const uint32_t *) p;
        case VEXF_TYPE_INT32:   return *(const int32_t *) p;
        case VEXF_TYPE_FLOAT32: return *(const float *) p;
        case VEXF_TYPE_BOOL:    return *(const int8_t *) p;
        default: throw std::runtime_error("key " + key + " has a type the reference does not read");
    }
}

std::map<std::string, tensor> model_file::tensors() const {
    if (!data_) {
        throw std::runtime_error("model file " + path_ + " was read without its data");
    }
    std::map<std::string, tensor> out;
    for (int i = 0; i < vexf_get_n_tensors(meta_.get()); ++i) {
        const char *        name = vexf_get_tensor_name(meta_.get(), i);
        const vexo_tensor * t    = vexo_get_tensor(data_.get(), name);
        tensor              r;
        int64_t             n = 1;
        for (int d = 0; d < vexo_n_dims(t); ++d) {
            r.ne.push_back(t->ne[d]);
            n *= t->ne[d];
        }
        std::vector<float> row(n);
        if (t->type == VEXO_TYPE_F32) {
            std::copy((const float *) t->data, (const float *) t->data + n, row.begin());
        } else {
            vexo_get_type_traits(t->type)->to_float(t->data, row.data(), n);
        }
        r.v.assign(row.begin(), row.end());
        out[name] = std::move(r);
    }
    return out;
}

const tensor * find_tensor(const std::map<std::string, tensor> & tensors, const std::string & name) {
    const auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : &it->second;
}

std::vector<double> tensor_values(const std::map<std::string, tensor> & tensors, const std::string & name) {
    const tensor * t = find_tensor(tensors, name);
    return t ? t->v : std::vector<double>();
}

std::string blk(int64_t il, const std::string & what) { return "blk." + std::to_string(il) + "." + what; }

void add_to(std::vector<double> & x, const std::vector<double> & y) {
    // The loop runs over y, so an empty y (an absent bias) leaves x alone; x must be at least as
    // long as y.
    for (size_t i = 0; i < y.size(); ++i) {
        x[i] += y[i];
    }
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }

double gelu(double x) {
    if (x <= -10.0) {
        return 0.0;
    }
    if (x >= 10.0) {
        return x;
    }
    // Only the input and the result are rounded to half; the formula between them runs in double,
    // unlike gelu_single, where the intermediates are floats.
    const double h = to_half(x);
    return to_half(0.5 * h * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (h + 0.044715 * h * h * h))));
}

std::vector<double> normalise(const std::vector<double> & x, double eps, bool mean_sub, const std::vector<double> & w,
                              const std::vector<double> & b, size_t n) {
    if (n == 0) {
        n = x.size();
    }
    std::vector<double> y(x.size());
    for (size_t at = 0; at + n <= x.size(); at += n) {
        double mean = 0;
        if (mean_sub) {
            for (size_t i = 0; i < n; ++i) {
                mean += x[at + i];
            }
            mean /= (double) n;
        }
        double ss = 0;
        for (size_t i = 0; i < n; ++i) {
            ss += (x[at + i] - mean) * (x[at + i] - mean);
        }
        // For the slice {1, 3} with eps 0: with mean_sub the mean is 2, ss is 2 and r is 1, giving
        // {-1, 1}; without it ss is 10, r is 1/sqrt(5) and the result is about {0.447, 1.342}.
        const double r = 1.0 / std::sqrt(ss / (double) n + eps);
        for (size_t i = 0; i < n; ++i) {
            y[at + i] = (x[at + i] - mean) * r;
        }
    }
    for (size_t i = 0; i < y.size(); ++i) {
        if (!w.empty()) {
            // The index runs over the whole of y, so a w as long as one slice restarts at each
            // slice: with 4 weights, value 5 takes weight 1.
            y[i] *= w[i % w.size()];
        }
        if (!b.empty()) {
            y[i] += b[i % b.size()];
        }
    }
    return y;
}

void softmax(std::vector<double> & s) {
    const double mx  = *std::max_element(s.begin(), s.end());
    double       sum = 0;
    for (double & e : s) {
        // Subtracting the maximum keeps exp at 1 or below, so large scores cannot overflow; the
        // common factor cancels in the division. s must not be empty.
        e = std::exp(e - mx);
        sum += e;
    }
    for (double & e : s) {
        e /= sum;
    }
}

double to_half(double x) {
    const float f = (float) x;
    vexo_fp16_t h;
    vexo_fp32_to_fp16_row(&f, &h, 1);
    float back;
    vexo_fp16_to_fp32_row(&h, &back, 1);
    return back;
}

double gelu_single(double xd) {
    const float x = (float) xd;
    if (x <= -10.0f) {
        return 0.0;
    }
    if (x >= 10.0f) {
        return x;
    }
    const float h = (float) to_half(x);
    const float c = 0.7978845834732056f, a = 0.044715f;
    // u and t build the tanh argument of gelu in factored form. The grouping matters, since float
    // rounding depends on the order of the operations.
    const float u = (a * h) * h + 1.0f;
    const float t = std::tanh((c * h) * u);
    return to_half((t + 1.0f) * (0.5f * h));
}

double alibi_slope(int64_t h, int64_t n_head, double max_bias) {
    int64_t k = 1;
    while (k * 2 <= n_head) {
        k *= 2;
    }
    // With 12 heads and a maximum of 8, k is 8: heads 0 to 7 get 2^-1 to 2^-8, and heads 8 to 11
    // get 2^-0.5, 2^-1.5, 2^-2.5 and 2^-3.5, which interleave with the first ones.
    const double m0 = std::pow(2.0, -max_bias / (double) k);
    const double m1 = std::pow(2.0, -0.5 * max_bias / (double) k);
    return h < k ? std::pow(m0, (double) (h + 1)) : std::pow(m1, (double) (2 * (h - k) + 1));
}

void rotate_pair(double * x, int64_t n_rot, bool halves, int64_t i, double theta, double mscale) {
    // For n_rot = 8 and i = 1 the pair is values 1 and 5 with halves, 2 and 3 without; i has to
    // stay below n_rot / 2.
    const int64_t a = halves ? i : 2 * i;
    const int64_t b = halves ? i + n_rot / 2 : 2 * i + 1;
    const double  c = std::cos(theta) * mscale, s = std::sin(theta) * mscale;
    const double  x0 = x[a], x1 = x[b];
    x[a] = x0 * c - x1 * s;
    x[b] = x0 * s + x1 * c;
}

std::vector<double> attend(const std::vector<std::vector<double>> & q, const std::vector<std::vector<double>> & k,
                           const std::vector<std::vector<double>> & v, int64_t t, int64_t n_head, int64_t n_head_kv,
                           int64_t dk, int64_t dv, double scale, double cap, double max_alibi) {
    const int64_t       n_gqa = n_head / n_head_kv;
    std::vector<double> out(n_head * dv, 0.0);
    for (int64_t h = 0; h < n_head; ++h) {
        // With 8 query heads and 2 key-value heads n_gqa is 4, so query head 5 uses key-value head
        // 1.
        const int64_t       hk = h / n_gqa;
        std::vector<double> s(t + 1);
        for (int64_t j = 0; j <= t; ++j) {
            double dot = 0;
            for (int64_t i = 0; i < dk; ++i) {
                dot += q[t][h * dk + i] * k[j][hk * dk + i];
            }
            if (cap > 0) {
                dot = cap * std::tanh(dot * 0.08838834764831845 / cap);
            }
            s[j] = dot * scale;
            // The bias is subtracted after scale, so scale does not change it; it is zero for
            // token t itself and grows with the distance.
            if (max_alibi > 0) {
                s[j] -= alibi_slope(h, n_head, max_alibi) * (double) (t - j);
            }
        }
        softmax(s);
        for (int64_t j = 0; j <= t; ++j) {
            for (int64_t i = 0; i < dv; ++i) {
                out[h * dv + i] += s[j] * v[j][hk * dv + i];
            }
        }
    }
    return out;
}

} // namespace orvik_ref_common
