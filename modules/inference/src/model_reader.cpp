// Weight file grammar: the arrays of every layer that has weights, in layer
// order, back to back; nothing else (no header, no padding between layers).
//
//   Convolution, ConvolutionDepthWise, Deconvolution, DeconvolutionDepthWise:
//       tagged(weight_data_size [key 6]) raw(num_output [key 0]) if bias_term [key 5]
//   InnerProduct: tagged(weight_data_size [key 2]) raw(num_output [key 0]) if bias_term [key 1]
//   BatchNorm:    raw(channels) x 4: slope, mean, variance, bias       [channels: key 0]
//   Scale:        raw(n) and, with bias_term [key 1], raw(n)          [n: key 0; none for -233]
//   PReLU:        raw(num_slope [key 0])
//   MemoryData:   raw(w*h*c)                [w, h, c: keys 0, 1, 2; h and c absent or 0 = fewer dims]
//
//   raw(n)    := n little-endian float32
//   tagged(n) := tag:u32 data
//     tag 0 or 0x0002C056: n float32
//     tag 0x01306B47:      n float16, padded with zeros to a multiple of 4 bytes
//     tag 0x000D4B38:      int8 weights (refused)
//     any other tag:       a 256-entry float32 table, then n uint8 indices into it,
//                          padded to a multiple of 4 bytes
#include "model_reader.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace ncnn::detail {

namespace {

constexpr uint32_t kTagFloat32 = 0x0002C056;
constexpr uint32_t kTagFloat16 = 0x01306B47;
constexpr uint32_t kTagInt8 = 0x000D4B38;
// No single array may hold more elements than this (4 GiB of floats).
constexpr long long kMaxElements = 1LL << 30;

size_t alignUp4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

class Cursor {
public:
    Cursor(const unsigned char* data, size_t size) : data_(data), size_(size) {}
    size_t offset() const { return offset_; }
    size_t remaining() const { return size_ - offset_; }
    bool take(size_t n, const unsigned char*& p) {
        if (n > remaining()) return false;
        p = data_ + offset_;
        offset_ += n;
        return true;
    }

private:
    const unsigned char* data_;
    size_t size_;
    size_t offset_ = 0;
};

class WeightParser {
public:
    WeightParser(const unsigned char* data, size_t size, std::string* error) : in_(data, size), error_(error) {}

    size_t consumed() const { return in_.offset(); }

    bool fail(const std::string& message) {
        if (error_) *error_ = message;
        return false;
    }

    bool raw(long long n, LayerWeights& out) {
        if (n < 0 || n > kMaxElements) return fail("bad array size");
        const unsigned char* p = nullptr;
        if (static_cast<size_t>(n) > in_.remaining() / 4 || !in_.take(static_cast<size_t>(n) * 4, p))
            return fail("weights end too early");
        std::vector<float> v(static_cast<size_t>(n));
        if (n > 0) std::memcpy(v.data(), p, static_cast<size_t>(n) * 4);
        out.push_back(std::move(v));
        return true;
    }

    bool tagged(long long n, LayerWeights& out) {
        if (n < 0 || n > kMaxElements) return fail("bad array size");
        const unsigned char* p = nullptr;
        if (!in_.take(4, p)) return fail("weights end too early");
        uint32_t tag;
        std::memcpy(&tag, p, 4);
        const size_t count = static_cast<size_t>(n);
        if (tag == kTagFloat16) {
            if (count > in_.remaining() / 2 || !in_.take(alignUp4(count * 2), p)) return fail("weights end too early");
            std::vector<float> v(count);
            for (size_t i = 0; i < count; i++) {
                uint16_t h;
                std::memcpy(&h, p + 2 * i, 2);
                v[i] = halfToFloat(h);
            }
            out.push_back(std::move(v));
            return true;
        }
        if (tag == kTagInt8) return fail("int8 weights are not supported");
        if (tag == 0 || tag == kTagFloat32) return raw(n, out);
        // Quantized: a 256-value table, then one index byte per value.
        const unsigned char* table = nullptr;
        if (!in_.take(256 * 4, table)) return fail("weights end too early");
        if (count > in_.remaining() || !in_.take(alignUp4(count), p)) return fail("weights end too early");
        float lut[256];
        std::memcpy(lut, table, sizeof lut);
        std::vector<float> v(count);
        for (size_t i = 0; i < count; i++) v[i] = lut[p[i]];
        out.push_back(std::move(v));
        return true;
    }

private:
    Cursor in_;
    std::string* error_;
};

bool readLayer(const Layer& layer, WeightParser& in, LayerWeights& out) {
    const ParamDict& pd = layer.params;
    switch (layer.kind) {
    case LayerKind::Convolution:
    case LayerKind::ConvolutionDepthWise:
    case LayerKind::Deconvolution:
    case LayerKind::DeconvolutionDepthWise:
        if (!in.tagged(pd.getInt(6, 0), out)) return false;
        return pd.getInt(5, 0) == 0 || in.raw(pd.getInt(0, 0), out);
    case LayerKind::InnerProduct:
        if (!in.tagged(pd.getInt(2, 0), out)) return false;
        return pd.getInt(1, 0) == 0 || in.raw(pd.getInt(0, 0), out);
    case LayerKind::BatchNorm:
        for (int i = 0; i < 4; i++)
            if (!in.raw(pd.getInt(0, 0), out)) return false;
        return true;
    case LayerKind::Scale: {
        const int n = pd.getInt(0, 0);
        if (n == -233) return true;  // the scale is the second input
        if (!in.raw(n, out)) return false;
        return pd.getInt(1, 0) == 0 || in.raw(n, out);
    }
    case LayerKind::PReLU:
        return in.raw(pd.getInt(0, 0), out);
    case LayerKind::MemoryData: {
        int dims, w, h, c;
        if (!memoryDataShape(pd, dims, w, h, c)) return in.fail("bad MemoryData size");
        return in.raw(static_cast<long long>(w) * h * c, out);
    }
    default:
        return true;
    }
}

}  // namespace

bool memoryDataShape(const ParamDict& pd, int& dims, int& w, int& h, int& c) {
    w = pd.getInt(0, 0);
    h = pd.getInt(1, 0);
    c = pd.getInt(2, 0);
    dims = c != 0 ? 3 : h != 0 ? 2 : 1;
    if (dims < 3) c = 1;
    if (dims < 2) h = 1;
    return w > 0 && h > 0 && c > 0 && static_cast<long long>(w) * h <= kMaxElements &&
           static_cast<long long>(w) * h * c <= kMaxElements;
}

float halfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ffu;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            int e = -1;
            do {
                e++;
                mantissa <<= 1;
            } while ((mantissa & 0x400u) == 0);
            bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (mantissa & 0x3ffu) << 13;
        }
    } else if (exponent == 0x1f) {  // infinity, or NaN made quiet (as the hardware conversion does)
        bits = sign | 0x7f800000u | (mantissa != 0 ? 0x400000u : 0u) | mantissa << 13;
    } else {
        bits = sign | (exponent + 127 - 15) << 23 | mantissa << 13;
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

bool readWeights(const Graph& graph, const unsigned char* data, size_t size, std::vector<LayerWeights>& weights,
                 size_t& consumed, std::string* error) {
    weights.assign(graph.layers.size(), LayerWeights());
    consumed = 0;
    if (data == nullptr) size = 0;
    WeightParser in(data, size, error);
    for (size_t i = 0; i < graph.layers.size(); i++) {
        if (!readLayer(graph.layers[i], in, weights[i])) {
            if (error) *error = "layer " + graph.layers[i].name + ": " + *error;
            return false;
        }
    }
    consumed = in.consumed();
    return true;
}

}  // namespace ncnn::detail
