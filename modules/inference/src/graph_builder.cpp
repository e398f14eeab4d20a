/*
 * Turns the parsed ncnn graph and its decoded weights into an OpenCV dnn network for one set of
 * input shapes (the signature). buildGraph checks that there is one weight list per layer,
 * registers the custom layers and runs a Builder. The Builder walks the layers in file order and
 * keeps a BlobPlan for every blob: its source, its shape, the OpenCV layer that produces it, or
 * the error that stopped it. A layer that cannot be built records its error on its outputs instead
 * of aborting, so only the blobs that depend on it fail. Convolutions may run on the own kernels,
 * which can absorb a following BatchNorm or Scale and a PReLU or ReLU, with packed weights cached
 * per layer in a shared PackedWeights. Process-wide atomics count builds and packings and hold the
 * own-kernel and Winograd switches.
 */
#include "graph_builder.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <unordered_map>
#include <utility>

#include "layers/conv_kernels.h"
#include "layers/custom_layers.h"
#include "model_reader.h"

namespace ncnn::detail {

// OpenCV dims for an ncnn shape: a leading batch of 1, then the axes from outermost to innermost.
// For example, w 4, h 2, c 3 gives {1, 3, 2, 4}, and a 2-D w 5, h 7 gives {1, 7, 5}.
std::vector<int> canonicalShape(const Shape& s) {
    if (s.dims == 3) return {1, s.c, s.h, s.w};
    if (s.dims == 2) return {1, s.h, s.w};
    // Any dims other than 2 or 3 is taken as 1-D.
    return {1, s.w};
}

namespace {

// Largest blob the builder accepts, in elements (1 GiB of floats).
constexpr long long kMaxBlobElements = 1LL << 28;

// ncnn BinaryOp codes that get their own handling here. Codes 6 and 8 to 11 are accepted by
// binaryOp and passed through to the custom layer by number.
enum BinaryOpCode { kAdd = 0, kSub = 1, kMul = 2, kDiv = 3, kMax = 4, kMin = 5, kRsub = 7 };

// Each factor must be positive and at most 2^28. The products are tested in order, so neither can
// overflow: w * h is at most 2^56, and w * h * c is only evaluated once w * h is known to be at
// most 2^28.
bool sizeOk(long long w, long long h = 1, long long c = 1) {
    return w > 0 && h > 0 && c > 0 && w <= kMaxBlobElements && h <= kMaxBlobElements && c <= kMaxBlobElements &&
           w * h <= kMaxBlobElements && w * h * c <= kMaxBlobElements;
}

// The product of the factors, or -1 when one is not positive or the product
// exceeds kMaxBlobElements (so that no size arithmetic can overflow).
long long checkedProduct(std::initializer_list<long long> factors) {
    // Dividing the limit by f before multiplying keeps p at or below 2^28 throughout. For example,
    // {4, 2^27}: p becomes 4, then 2^28 / 2^27 = 2 < 4, so the result is -1.
    long long p = 1;
    for (long long f : factors) {
        if (f <= 0 || p > kMaxBlobElements / f) return -1;
        p *= f;
    }
    // An empty list gives 1.
    return p;
}

// Unused axes are set to 1, so total() is w, w * h or w * h * c.
Shape shape1(int w) { return Shape{1, w, 1, 1}; }
Shape shape2(int w, int h) { return Shape{2, w, h, 1}; }
Shape shape3(int w, int h, int c) { return Shape{3, w, h, c}; }

// The size of ncnn axis `axis` (0 = outermost) of a blob, and the setter.
int axisSize(const Shape& s, int axis) {
    // Axis must lie in [0, dims): for 3-D, 0 is c, 1 is h and 2 is w; for 2-D, 0 is h and 1 is w.
    // A 1-D blob ignores the axis.
    const int sizes3[] = {s.c, s.h, s.w};
    const int sizes2[] = {s.h, s.w};
    if (s.dims == 3) return sizes3[axis];
    if (s.dims == 2) return sizes2[axis];
    return s.w;
}

// Mirrors axisSize: the same axis numbering selects the field to write.
void setAxisSize(Shape& s, int axis, int v) {
    if (s.dims == 3) {
        (axis == 0 ? s.c : axis == 1 ? s.h : s.w) = v;
    } else if (s.dims == 2) {
        (axis == 0 ? s.h : s.w) = v;
    } else {
        s.w = v;
    }
}

// Per-channel operations (BatchNorm, Scale, PReLU) run along c of a 3-D
// blob, along h of a 2-D one and along w of a 1-D one: canonical axis 1.
int channelCount(const Shape& s) { return s.dims == 3 ? s.c : s.dims == 2 ? s.h : s.w; }

// Allocates a dense CV_32F Mat of the given dims and copies shape-product floats from data, so the
// Mat owns its values and the source vector may go away. data must hold at least that many floats.
cv::Mat blobFrom(const std::vector<int>& shape, const float* data) {
    cv::Mat m(static_cast<int>(shape.size()), shape.data(), CV_32F);
    std::memcpy(m.ptr<float>(), data, m.total() * sizeof(float));
    return m;
}

// A 1 x n row, the form used here for weight, bias and parameter arrays.
cv::Mat rowFrom(const std::vector<float>& v) { return blobFrom({1, static_cast<int>(v.size())}, v.data()); }

// Padding a convolution applies: explicit, or "SAME" computed from the input.
struct Pads {
    // Pad amounts in pixels on each side of a 2-D input.
    int left = 0, right = 0, top = 0, bottom = 0;
    bool any() const { return left > 0 || right > 0 || top > 0 || bottom > 0; }
};

// Keys 4 (left), 15 (right, defaults to left), 14 (top, defaults to left) and 16 (bottom, defaults
// to top). With the defaults, setting only key 4 to -233 makes all four -233. Returns false only
// for mixed positive and negative explicit pads, or for a computed pad beyond the blob limit.
bool resolveConvPads(const ParamDict& pd, const Shape& s, long long kextW, long long kextH, int strideW, int strideH,
                     Pads& p) {
    const int l = pd.getInt(4, 0), r = pd.getInt(15, l), t = pd.getInt(14, l), b = pd.getInt(16, t);
    p = Pads();
    // Any positive pad means explicit padding; every side must then be non-negative.
    if (l > 0 || r > 0 || t > 0 || b > 0) {
        if (l < 0 || r < 0 || t < 0 || b < 0) return false;
        p = Pads{l, r, t, b};
        return true;
    }
    // -233 on all four sides is "SAME" with the odd pixel at the right and bottom; -234 puts it at
    // the left and top. Any other combination of non-positive values means no padding.
    const bool upper = l == -233 && r == -233 && t == -233 && b == -233;
    const bool lower = l == -234 && r == -234 && t == -234 && b == -234;
    if (upper || lower) {
        // Total pad so that the last stride position fits. For w 8, kernel extent 3, stride 2: 3 +
        // 7 / 2 * 2 - 8 = 1, so upper gives left 0, right 1 and lower gives left 1, right 0. For w
        // 7: 3 + 6 - 7 = 2, one on each side.
        const long long wpad = std::max(0LL, kextW + static_cast<long long>(s.w - 1) / strideW * strideW - s.w);
        const long long hpad = std::max(0LL, kextH + static_cast<long long>(s.h - 1) / strideH * strideH - s.h);
        // The bound keeps the int casts below exact.
        if (wpad > kMaxBlobElements || hpad > kMaxBlobElements) return false;
        const int wp = static_cast<int>(wpad), hp = static_cast<int>(hpad);
        if (upper)
            p = Pads{wp / 2, wp - wp / 2, hp / 2, hp - hp / 2};
        else
            p = Pads{wp - wp / 2, wp / 2, hp - hp / 2, hp / 2};
    }
    // Zero or otherwise unrecognised non-positive pads fall through here with no padding.
    return true;
}

// Whether OpenCV 4.6's Deconvolution can run on an input of `s` with `outG`
// outputs per group. It gathers every output value from its column buffer
// (outG x kh x kw rows of h x w columns) with 32-bit index arithmetic; one
// partial index reaches about the buffer size plus (w - 1) x stride_w x h x w,
// and past INT_MAX the read lands outside the buffer and the process dies
// (a 1-channel 16 x 8191 input with a 4 x 4 stride-2 kernel crashes, 16 x 8180
// runs; tall inputs are not affected). The bound is the measured condition,
// a few columns on the safe side.
bool deconvolutionIndexFits(const Shape& s, int outG, int kw, int kh, int sw) {
    // Only the w x h plane of one channel enters the index arithmetic; the channel count does not.
    const long long plane = static_cast<long long>(s.w) * s.h;
    const long long rows = checkedProduct({outG, kw, kh});
    if (rows < 0 || plane > INT_MAX) return false;
    const long long limit = INT_MAX;
    // When rows * plane would exceed INT_MAX, buffer saturates at INT_MAX + 1, which still fails
    // the final test while the sum stays far from 2^63.
    const long long buffer = rows <= limit / plane ? rows * plane : limit + 1;
    const long long step = static_cast<long long>(sw) * plane;  // below 2^62: sw and plane are below 2^31
    // Reach saturates the same way when (w - 1) * stride_w * plane would pass INT_MAX.
    const long long reach = s.w - 1 <= limit / step ? (s.w - 1) * step : limit + 1;
    return buffer + reach <= limit;
}

// Builds one OpenCV network from a Graph for one Signature. The Builder holds references to the
// graph, the weights and the signature, so it must not outlive them. Construct it, then call run
// once.
class Builder {
public:
    // options.packedWeights, when set, is a cache shared with other builds, so graphs for other
    // input shapes reuse the packed weights; without it, a private cache serves this build only.
    Builder(const Graph& graph, const std::vector<LayerWeights>& weights, const Signature& signature,
            const BuildOptions& options)
        : g_(graph),
          w_(weights),
          sig_(signature),
          opt_(options),
          packed_(options.packedWeights ? options.packedWeights : std::make_shared<PackedWeights>()),
          given_(graph.blobs.size(), -1) {
        // A blob named in the signature is fed by the caller: setOutput, alias and fail all leave
        // it alone, so the given value replaces whatever a layer would compute. If a blob appears
        // twice, the later position wins.
        for (size_t i = 0; i < signature.size(); i++) given_[signature[i].blob] = static_cast<int>(i);
        // OpenCV input pins are created lazily in pinOf, so a signature entry that nothing reads
        // gets no pin.
        inputPin_.assign(signature.size(), -1);
    }

    // Returns the built network, or null with the message of any exception raised while building
    // (OpenCV's own errors, or a missing layer id in pinOf). A layer that merely cannot run on
    // these shapes does not make run fail: its outputs carry the error instead.
    std::unique_ptr<BuiltGraph> run(std::string* error) {
        out_ = std::make_unique<BuiltGraph>();
        out_->blobs.resize(g_.blobs.size());
        // The given blobs are planned before any layer, so shapeOf and pinOf already see them when
        // the first layer reads them.
        for (size_t i = 0; i < sig_.size(); i++) {
            BlobPlan& p = out_->blobs[sig_[i].blob];
            p.source = BlobPlan::Source::Input;
            p.input = static_cast<int>(i);
            p.shape = sig_[i].shape;
        }
        try {
            // Folding into a convolution marks later layers as skipped while the loop runs, so
            // skip_ is tested at every step rather than once up front.
            skip_.assign(g_.layers.size(), false);
            for (size_t li = 0; li < g_.layers.size(); li++)
                if (!skip_[li]) buildLayer(g_.layers[li], w_[li]);
            // This happens when layers were added but none reads a given blob, for instance a
            // graph of MemoryData constants. An inputSource of -1 marks a pin that no signature
            // entry feeds.
            if (layerCount_ > 0 && out_->inputNames.empty()) {
                // OpenCV needs an input to run at all: feed a placeholder to a no-op.
                out_->inputNames.push_back("placeholder");
                out_->inputSource.push_back(-1);
                cv::dnn::LayerParams lp;
                // Pin{0, 0} is output 0 of OpenCV's input layer (id 0), which is the placeholder
                // pin just named.
                add("placeholder", "Identity", lp, {Pin{0, 0}});
            }
            // The names are set only now, once every pin is known. Their order matches
            // inputSource, so pin i is fed from signature entry inputSource[i].
            if (!out_->inputNames.empty()) out_->net.setInputsNames(out_->inputNames);
            // The built network always runs on OpenCV's own backend on the CPU.
            out_->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
            out_->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        } catch (const std::exception& e) {
            if (error) *error = e.what();
            return nullptr;
        }
        // Ownership passes to the caller and out_ is left empty.
        return std::move(out_);
    }

private:
    // An OpenCV layer id and one of its outputs. Layer 0 is the network's input layer, whose
    // outputs are the input pins.
    struct Pin {
        int layer;
        int output;
    };

    // ------------------------------------------------------------ plumbing

    int add(const std::string& base, const char* type, cv::dnn::LayerParams& lp, const std::vector<Pin>& inputs) {
        // The "z<count>_" prefix keeps names unique when ncnn names repeat or one ncnn layer
        // expands into several OpenCV layers. Dots are replaced because OpenCV reads a dot in a
        // pin name as the separator before an output index.
        std::string name = "z" + std::to_string(layerCount_++) + "_";
        for (char ch : base) name += (ch == '.' ? '_' : ch);
        lp.name = name;
        lp.type = type;
        const int id = out_->net.addLayer(name, type, lp);
        // Input i of the new layer is connected to inputs[i], so the order of `inputs` is the
        // order the OpenCV layer sees.
        for (size_t i = 0; i < inputs.size(); i++)
            out_->net.connect(inputs[i].layer, inputs[i].output, id, static_cast<int>(i));
        // setOutput later looks up this name to record it in the blob's plan.
        names_[id] = name;
        return id;
    }

    // The OpenCV output that carries a blob. For a given blob, the first use allocates the next
    // input pin, named "in<n>", so pins are numbered in order of first use. For a computed blob it
    // is always output 0 of the producing layer; layerIds_.at throws std::out_of_range for a blob
    // with no layer, which run catches and reports.
    Pin pinOf(int blob) {
        const BlobPlan& p = out_->blobs[blob];
        if (p.source == BlobPlan::Source::Input) {
            int& pin = inputPin_[p.input];
            if (pin < 0) {
                pin = static_cast<int>(out_->inputNames.size());
                out_->inputNames.push_back("in" + std::to_string(pin));
                out_->inputSource.push_back(p.input);
            }
            return Pin{0, pin};
        }
        return Pin{layerIds_.at(blob), 0};
    }

    // Does nothing for a given blob, so the caller's value wins. `detections` marks a detection
    // output, which buildLayer then refuses as the input of any later layer.
    void setOutput(int blob, int layerId, const Shape& shape, bool detections = false) {
        if (given_[blob] >= 0) return;
        BlobPlan& p = out_->blobs[blob];
        p.source = BlobPlan::Source::Layer;
        p.layerName = names_.at(layerId);
        p.shape = shape;
        p.detections = detections;
        layerIds_[blob] = layerId;
    }

    // The top becomes the same OpenCV output as `from`: the whole plan is copied (source, shape,
    // layer name or error) and no layer is added. An input-sourced `from` has no layer id, and
    // pinOf then takes its input branch for the top as well.
    void alias(int blob, int from) {
        if (given_[blob] >= 0) return;
        out_->blobs[blob] = out_->blobs[from];
        auto it = layerIds_.find(from);
        if (it != layerIds_.end()) layerIds_[blob] = it->second;
    }

    // The reference points into out_->blobs, which is sized once in run and never resized
    // afterwards.
    const Shape& shapeOf(int blob) const { return out_->blobs[blob].shape; }

    // A one-input, one-output OpenCV layer on the first bottom.
    int addUnary(const Layer& l, const char* type, cv::dnn::LayerParams& lp, const Shape& outShape) {
        // Only the first bottom and the first top are used; any other bottoms or tops are ignored.
        const int id = add(l.name, type, lp, {pinOf(l.bottoms[0])});
        setOutput(l.tops[0], id, outShape);
        return id;
    }

    // Each custom layer is given its output shape, already worked out here, in canonical OpenCV
    // order.
    cv::dnn::LayerParams customParams(const Shape& out) {
        cv::dnn::LayerParams lp;
        lp.set("out_shape", intArray(canonicalShape(out)));
        return lp;
    }

    // ------------------------------------------------------------ dispatch

    void buildLayer(const Layer& l, const LayerWeights& wts) {
        // A layer whose outputs are all given is not built at all, so its inputs need not be
        // available. Giving an intermediate blob thus makes everything upstream of it unnecessary
        // for that output.
        bool allGiven = true;
        for (int t : l.tops) allGiven = allGiven && given_[t] >= 0;
        if (allGiven) return;
        // A bottom with no source holds the error that stopped it; that first cause is passed on
        // unchanged instead of being replaced by a new one. An Input layer whose blob was not
        // given fails in dispatch, so every layer downstream of it fails with "was not given".
        for (int b : l.bottoms) {
            const BlobPlan& p = out_->blobs[b];
            if (p.source == BlobPlan::Source::None) return fail(l, p.error);
            if (p.detections) return fail(l, l.type + " " + l.name + ": a detection output cannot be an input");
        }
        std::string why;
        // The reason is prefixed with the ncnn type and name, e.g. "Convolution conv1: bad
        // padding".
        if (!dispatch(l, wts, why)) fail(l, l.type + " " + l.name + ": " + why);
    }

    // Every top that is not given becomes an empty plan carrying the reason; pinOf and shapeOf are
    // not used on such blobs, because buildLayer stops at any bottom with no source.
    void fail(const Layer& l, const std::string& why) {
        for (int t : l.tops)
            if (given_[t] < 0) {
                out_->blobs[t] = BlobPlan();
                out_->blobs[t].error = why;
            }
    }

    // Maps each layer kind to its builder. A false return with `why` set makes buildLayer mark the
    // layer's outputs as failed.
    bool dispatch(const Layer& l, const LayerWeights& wts, std::string& why) {
        switch (l.kind) {
        case LayerKind::Input:
            // Reached only for an Input layer whose blob is not in the signature; a given one was
            // already skipped in buildLayer.
            why = "input blob " + g_.blobs[l.tops[0]].name + " was not given";
            return false;
        case LayerKind::Convolution: return convolution(l, wts, false, why);
        case LayerKind::ConvolutionDepthWise: return convolution(l, wts, true, why);
        case LayerKind::Deconvolution: return deconvolution(l, wts, false, why);
        case LayerKind::DeconvolutionDepthWise: return deconvolution(l, wts, true, why);
        case LayerKind::InnerProduct: return innerProduct(l, wts, why);
        case LayerKind::BatchNorm: return batchNorm(l, wts, why);
        case LayerKind::Scale: return scale(l, wts, why);
        case LayerKind::PReLU: return prelu(l, wts, why);
        // ReLU's key 0 is the negative slope, default 0, which gives a plain ReLU through the
        // leaky path.
        case LayerKind::ReLU: return activationLayer(l, 2, {l.params.getFloat(0, 0.f)}, why);
        case LayerKind::Clip:
            // Missing bounds default to the whole float range, so an unconfigured Clip leaves
            // values unchanged.
            return activationLayer(l, 3, {l.params.getFloat(0, -FLT_MAX), l.params.getFloat(1, FLT_MAX)}, why);
        case LayerKind::Sigmoid: return activationLayer(l, 4, {}, why);
        case LayerKind::Mish: return activationLayer(l, 5, {}, why);
        case LayerKind::HardSwish:
            // Keys 0 and 1 are alpha and beta, defaulting to 0.2 and 0.5 for both layers.
            return activationLayer(l, 6, {l.params.getFloat(0, 0.2f), l.params.getFloat(1, 0.5f)}, why);
        case LayerKind::HardSigmoid:
            return activationLayer(l, 7, {l.params.getFloat(0, 0.2f), l.params.getFloat(1, 0.5f)}, why);
        case LayerKind::Eltwise: return eltwise(l, why);
        case LayerKind::BinaryOp: return binaryOp(l, why);
        case LayerKind::Concat: return concat(l, why);
        case LayerKind::Softmax: return softmax(l, why);
        case LayerKind::Flatten: return flatten(l);
        case LayerKind::Reshape: return reshape(l, why);
        case LayerKind::Crop: return crop(l, why);
        case LayerKind::Interp: return interp(l, why);
        case LayerKind::Pooling: return pooling(l, why);
        case LayerKind::Split:
            // Every top shares the bottom's OpenCV output; nothing is copied.
            for (int t : l.tops) alias(t, l.bottoms[0]);
            return true;
        case LayerKind::Noop:
            // Top i takes bottom i's plan.
            for (size_t i = 0; i < l.tops.size(); i++) alias(l.tops[i], l.bottoms[i]);
            return true;
        case LayerKind::Dropout: {
            // Key 0 is the scale; at 1 the layer is an identity and no OpenCV layer is added,
            // otherwise the input is multiplied by the scale.
            const float s = l.params.getFloat(0, 1.f);
            if (s == 1.f) {
                alias(l.tops[0], l.bottoms[0]);
                return true;
            }
            return power(l, s, 0.f);
        }
        case LayerKind::Permute: return permute(l, why);
        case LayerKind::Slice: return slice(l, why);
        case LayerKind::MemoryData: return memoryData(l, wts, why);
        case LayerKind::PriorBox: return priorBox(l, why);
        case LayerKind::DetectionOutput: return detectionOutput(l, why);
        case LayerKind::Yolov3DetectionOutput: return yolov3DetectionOutput(l, why);
        }
        // Reached only for a kind value outside the enumeration, since every enumerator returns
        // inside the switch.
        why = "unsupported layer";
        return false;
    }

    // ------------------------------------------------------------ activations

    // Fused activation codes: 0 none, 1 ReLU, 2 leaky ReLU (slope), 3 clip
    // (min, max), 4 sigmoid, 5 mish, 6 hard swish (alpha, beta); 7 hard
    // sigmoid (alpha, beta) is used for the standalone layer only.
    static bool checkActivation(int type, const std::vector<float>& p, std::string& why) {
        // Parameters needed per type: one for leaky ReLU (2), two for clip, hard swish and hard
        // sigmoid (3, 6, 7), none for the others. Extra parameters are ignored.
        const size_t need = (type == 2) ? 1 : (type == 3 || type == 6 || type == 7) ? 2 : 0;
        if (type < 0 || type > 7) {
            why = "unknown activation type " + std::to_string(type);
            return false;
        }
        if (p.size() < need) {
            why = "activation parameters missing";
            return false;
        }
        return true;
    }

    // Appends the activation after `pin`; returns the last layer added (or
    // `pin.layer` when there is none).
    int appendActivation(const std::string& base, int type, const std::vector<float>& p, Pin pin, const Shape& s) {
        // The caller has already run checkActivation, so p holds as many values as this type
        // reads.
        cv::dnn::LayerParams lp;
        switch (type) {
        case 1:
        case 2:
            // Type 1 is a leaky ReLU with slope 0.
            lp.set("negative_slope", type == 1 ? 0.f : p[0]);
            return add(base + "_relu", "ReLU", lp, {pin});
        case 3:
            lp.set("min_value", p[0]);
            lp.set("max_value", p[1]);
            // ReLU6 takes min_value and max_value, so it serves any clip range, not only 0 to 6.
            return add(base + "_clip", "ReLU6", lp, {pin});
        case 4: return add(base + "_sigmoid", "Sigmoid", lp, {pin});
        case 5:
        case 6:
        case 7:
            // Mish, hard swish and hard sigmoid share one custom layer; its kind is 0 for hard
            // sigmoid, 1 for hard swish and 2 for mish, and mish takes no alpha or beta.
            lp = customParams(s);
            lp.set("kind", type == 7 ? 0 : type == 6 ? 1 : 2);
            if (type != 5) {
                lp.set("alpha", p[0]);
                lp.set("beta", p[1]);
            }
            return add(base + "_act", kActivationLayer, lp, {pin});
        // Type 0 adds nothing; only pin.layer is returned, which is enough because every caller
        // passes output 0.
        default: return pin.layer;
        }
    }

    // A standalone activation layer: same shape in and out, first bottom only.
    bool activationLayer(const Layer& l, int type, const std::vector<float>& p, std::string& why) {
        if (!checkActivation(type, p, why)) return false;
        const Shape s = shapeOf(l.bottoms[0]);
        const int id = appendActivation(l.name, type, p, pinOf(l.bottoms[0]), s);
        setOutput(l.tops[0], id, s);
        return true;
    }

    // OpenCV's Power computes (shift + scale * x)^power; with power 1 this is scale * x + shift
    // exactly.
    bool power(const Layer& l, float scale, float shift) {
        cv::dnn::LayerParams lp;
        lp.set("power", 1.f);
        lp.set("scale", scale);
        lp.set("shift", shift);
        addUnary(l, "Power", lp, shapeOf(l.bottoms[0]));
        return true;
    }

    // ------------------------------------------------------------ convolutions

    // The keys Convolution and Deconvolution (and their depthwise forms) share.
    struct Kernel {
        // Integer keys after parsing: output count, kernel, dilation and stride sizes, group and
        // fused activation type.
        int numOutput, kw, kh, dw, dh, sw, sh, group, actType;
        bool bias;
        std::vector<float> actParams;
    };

    // Reads and checks the shared keys against the input shape and weights.
    bool readKernel(const Layer& l, const LayerWeights& wts, bool depthwise, const Shape& s, Kernel& k,
                    std::string& why) {
        // Keys: 0 output count, 1 and 11 kernel w and h, 2 and 12 dilation, 3 and 13 stride (the h
        // value defaulting to the w value), 5 bias flag, 6 weight count, 7 group (depthwise forms
        // only; otherwise 1), 9 and 10 fused activation type and parameters.
        const ParamDict& pd = l.params;
        k.numOutput = pd.getInt(0, 0);
        k.kw = pd.getInt(1, 0), k.kh = pd.getInt(11, k.kw);
        k.dw = pd.getInt(2, 1), k.dh = pd.getInt(12, k.dw);
        k.sw = pd.getInt(3, 1), k.sh = pd.getInt(13, k.sw);
        k.bias = pd.getInt(5, 0) != 0;
        k.group = depthwise ? pd.getInt(7, 1) : 1;
        k.actType = pd.getInt(9, 0);
        k.actParams = pd.getFloats(10);

        // The chained `why = ..., false` sets the reason and returns false.
        if (s.dims != 3) return why = "needs a w x h x c input", false;
        if (k.numOutput <= 0 || k.kw <= 0 || k.kh <= 0 || k.dw <= 0 || k.dh <= 0 || k.sw <= 0 || k.sh <= 0 ||
            k.group <= 0)
            return why = "bad parameters", false;
        // Both the input and output channel counts must split evenly over the groups.
        if (s.c % k.group != 0 || k.numOutput % k.group != 0)
            return why = "channels not divisible by the group", false;
        // numOutput x (c / group) x kw x kh. For 16 outputs over 8 input channels, group 1, 3 x 3:
        // 1152; key 6 must equal it, the first weight array must hold 1152 floats and the bias 16.
        // A depthwise 32-channel 3 x 3 (group 32) needs 32 x 1 x 9 = 288.
        const long long wcount = checkedProduct({k.numOutput, s.c / k.group, k.kw, k.kh});
        if (wcount < 0 || pd.getInt(6, 0) != wcount || wts.size() != (k.bias ? 2u : 1u) ||
            static_cast<long long>(wts[0].size()) != wcount ||
            (k.bias && wts[1].size() != static_cast<size_t>(k.numOutput)))
            return why = "weights do not match the input channels", false;
        // The fused activation's type and parameter count are checked last, so the callers can
        // append it without further tests.
        return checkActivation(k.actType, k.actParams, why);
    }

    // OpenCV parameters of the shared keys; padding is set by the caller.
    static cv::dnn::LayerParams kernelParams(const Kernel& k) {
        // Padding is left to the caller, which may pad beforehand and then pass 0.
        cv::dnn::LayerParams lp;
        lp.set("kernel_h", k.kh);
        lp.set("kernel_w", k.kw);
        lp.set("stride_h", k.sh);
        lp.set("stride_w", k.sw);
        lp.set("dilation_h", k.dh);
        lp.set("dilation_w", k.dw);
        lp.set("num_output", k.numOutput);
        lp.set("group", k.group);
        lp.set("bias_term", k.bias);
        return lp;
    }

    // Tries the own kernels first and falls back to OpenCV's Convolution, preceded if needed by a
    // Padding layer. Key 18 is the value used for padding.
    bool convolution(const Layer& l, const LayerWeights& wts, bool depthwise, std::string& why) {
        const ParamDict& pd = l.params;
        const Shape s = shapeOf(l.bottoms[0]);
        Kernel k;
        if (!readKernel(l, wts, depthwise, s, k, why)) return false;
        const int kw = k.kw, kh = k.kh, dw = k.dw, dh = k.dh, sw = k.sw, sh = k.sh, numOutput = k.numOutput;
        const float padValue = pd.getFloat(18, 0.f);

        // Extent of the dilated kernel: dilation 2 on a 3-wide kernel covers 5 pixels.
        const long long kextW = static_cast<long long>(dw) * (kw - 1) + 1;
        const long long kextH = static_cast<long long>(dh) * (kh - 1) + 1;
        Pads p;
        if (!resolveConvPads(pd, s, kextW, kextH, sw, sh, p)) return why = "bad padding", false;
        const long long paddedW = static_cast<long long>(s.w) + p.left + p.right;
        const long long paddedH = static_cast<long long>(s.h) + p.top + p.bottom;
        if (paddedW < kextW || paddedH < kextH) return why = "input smaller than the kernel", false;
        // For w 224, pads 1 and 1, extent 3, stride 2: (226 - 3) / 2 + 1 = 112.
        const long long outW = (paddedW - kextW) / sw + 1;
        const long long outH = (paddedH - kextH) / sh + 1;
        // The padded input is checked as well, since a Padding layer may materialise it.
        if (!sizeOk(outW, outH, numOutput) || !sizeOk(paddedW, paddedH, s.c)) return why = "output too large", false;

        const Shape outShape = shape3(static_cast<int>(outW), static_cast<int>(outH), numOutput);
        // foldingAfter is evaluated only when own kernels are on, so with them off no layer is
        // folded and a following BatchNorm or ReLU is built as its own layer. When the shape does
        // not fit the own kernels, nothing is added and the OpenCV path below runs.
        if (opt_.ownKernels && ownConvolution(l, wts, k, s, p, padValue, outShape, foldingAfter(l, k))) return true;

        Pin pin = pinOf(l.bottoms[0]);
        const bool symmetric = p.left == p.right && p.top == p.bottom;
        // OpenCV's convolution pads symmetrically with zeros only. Its grouped
        // 3x3 kernel also reads outside its input when that input is one row
        // high and padded (garbage that changes from run to run); padded
        // beforehand, the same convolution runs with pad 0 and is exact.
        const bool padFirst = k.group > 1 && (s.h == 1 || opt_.padGroupedConvolutions);
        // The 8 paddings are before/after pairs for the canonical axes batch, channel, h and w.
        // Once padded, p is cleared so the convolution itself runs with pad 0.
        if (p.any() && (!symmetric || padValue != 0.f || padFirst)) {
            cv::dnn::LayerParams lp;
            lp.set("paddings", intArray({0, 0, 0, 0, p.top, p.bottom, p.left, p.right}));
            lp.set("value", padValue);
            lp.set("type", "constant");
            pin = Pin{add(l.name + "_pad", "Padding", lp, {pin}), 0};
            p = Pads();
        }
        cv::dnn::LayerParams lp = kernelParams(k);
        lp.set("pad_h", p.top);
        lp.set("pad_w", p.left);
        // The weights are copied in the order stored, as [numOutput, c / group, kh, kw].
        lp.blobs.push_back(blobFrom({numOutput, s.c / k.group, kh, kw}, wts[0].data()));
        if (k.bias) lp.blobs.push_back(rowFrom(wts[1]));
        int id = add(l.name, "Convolution", lp, {pin});
        // Any fused activation becomes a separate OpenCV layer after the convolution; the shape is
        // unchanged.
        id = appendActivation(l.name, k.actType, k.actParams, Pin{id, 0}, outShape);
        setOutput(l.tops[0], id, outShape);
        return true;
    }

    // Per-channel layers after a convolution that fold into the own
    // kernels the way OpenCV folds them into its own convolution: a
    // BatchNorm or Scale (y = a x + b) into the weights and bias, then a
    // PReLU or ReLU into the store. Each folded layer is the only reader of
    // the blob before it, and none of these blobs is fed by the caller or
    // kept (BuildOptions::keep).
    struct Folding {
        // a and b are the per-output-channel factors of y = a x + b.
        int affine = -1;  // layer index of the BatchNorm / Scale, or -1
        std::vector<float> a, b;
        int activation = -1;  // layer index of the PReLU / ReLU, or -1
        // act.type 1 is a single-slope (leaky) ReLU with slope act.a; type 3 uses `slopes`, one
        // per channel.
        kernels::Activation act;
        std::vector<float> slopes;  // act.type 3
        // The blob the folded layer computes.
        int top(const Graph& g, int convTop) const {
            // The farthest blob absorbed: for conv -> BatchNorm -> ReLU it is the ReLU's top, and
            // with nothing folded it is the convolution's own top.
            return activation >= 0 ? g.layers[activation].tops[0]
                                   : affine >= 0 ? g.layers[affine].tops[0] : convTop;
        }
    };

    // The layer reading `blob`, when it is the only reader and a plain
    // one-input, one-output layer; -1 otherwise.
    int soleReader(int blob) const {
        // Folding needs exactly one reader, and a blob that is neither given nor kept, so that no
        // one else can observe the intermediate value.
        if (g_.blobs[blob].consumers != 1 || given_[blob] >= 0 || kept(blob)) return -1;
        // A linear scan over the layers; with one consumer, the first layer found reading the blob
        // is the only one.
        for (size_t li = 0; li < g_.layers.size(); li++) {
            const Layer& r = g_.layers[li];
            if (std::find(r.bottoms.begin(), r.bottoms.end(), blob) == r.bottoms.end()) continue;
            // The reader's own output must not be given either, or folding would overwrite a value
            // the caller supplies.
            if (r.bottoms.size() != 1 || r.tops.size() != 1 || given_[r.tops[0]] >= 0) return -1;
            return static_cast<int>(li);
        }
        return -1;
    }

    // A keep vector shorter than the blob list leaves the blobs past its end unkept.
    bool kept(int blob) const { return blob < static_cast<int>(opt_.keep.size()) && opt_.keep[blob]; }

    // Folds only when the convolution has no fused activation of its own and a single top. It
    // looks first for a BatchNorm or Scale of numOutput channels, then, after it or directly after
    // the convolution, for a PReLU (1 or numOutput slopes) or a ReLU. Any mismatch stops the
    // search and keeps what was found so far.
    Folding foldingAfter(const Layer& conv, const Kernel& k) const {
        Folding f;
        if (k.actType != 0 || conv.tops.size() != 1) return f;
        const int n = k.numOutput;
        int next = soleReader(conv.tops[0]);
        if (next < 0) return f;
        const Layer* l = &g_.layers[next];
        // A Scale with n = -233 (factors from a second blob) never matches, because n here is the
        // positive output count.
        if (l->kind == LayerKind::BatchNorm && batchNormAffine(*l, w_[next], n, f.a, f.b)) {
            f.affine = next;
        } else if (l->kind == LayerKind::Scale && l->params.getInt(0, 0) == n) {
            const LayerWeights& wts = w_[next];
            const bool bias = l->params.getInt(1, 0) != 0;
            if (wts.size() == (bias ? 2u : 1u) && wts[0].size() == static_cast<size_t>(n) &&
                (!bias || wts[1].size() == static_cast<size_t>(n))) {
                f.affine = next;
                f.a = wts[0];
                // A Scale without a bias folds with b = 0.
                f.b = bias ? wts[1] : std::vector<float>(n, 0.f);
            }
        }
        if (f.affine >= 0) {
            // Once an affine layer is folded, the activation must be the sole reader of the
            // affine's output rather than of the convolution's.
            next = soleReader(l->tops[0]);
            if (next < 0) return f;
            l = &g_.layers[next];
        }
        if (l->kind == LayerKind::PReLU) {
            const LayerWeights& wts = w_[next];
            const int slopes = l->params.getInt(0, 0);
            // Slopes that do not fit leave the activation unfolded, but any affine found is still
            // folded.
            if (wts.size() != 1 || (slopes != 1 && slopes != n) || wts[0].size() != static_cast<size_t>(slopes))
                return f;
            f.activation = next;
            if (slopes == 1) {
                f.act.type = 1;
                f.act.a = wts[0][0];
            } else {
                f.act.type = 3;
                f.slopes = wts[0];
            }
        } else if (l->kind == LayerKind::ReLU) {
            f.activation = next;
            f.act.type = 1;
            // ReLU's key 0 becomes the leaky slope, 0 for a plain ReLU.
            f.act.a = l->params.getFloat(0, 0.f);
        }
        return f;
    }

    // The convolution on the own kernels, when its shape fits them: false
    // (nothing added) otherwise. The kernels pad by themselves (any pads,
    // any pad value) and apply ReLU, leaky ReLU, clip and per-channel leaky
    // ReLU in the store; other activations follow as their own layer. With
    // a folding, the layer computes the last folded blob; the blobs it
    // passes over are marked folded (a graph keeping them computes them).
    bool ownConvolution(const Layer& l, const LayerWeights& wts, const Kernel& k, const Shape& s, const Pads& p,
                        float padValue, const Shape& outShape, const Folding& fold) {
        // The own kernels cover 3 x 3 depthwise with a channel multiplier of 1 and dense 1 x 1 or
        // 3 x 3; in every case dilation must be 1 and the stride 1 or 2, the same in both
        // directions. A 5 x 5 kernel or stride 3, for example, goes to OpenCV.
        const bool depthwise = k.group == s.c && k.numOutput == s.c && k.kw == 3 && k.kh == 3;
        const bool dense = k.group == 1 && ((k.kw == 1 && k.kh == 1) || (k.kw == 3 && k.kh == 3));
        if (!(depthwise || dense) || k.dw != 1 || k.dh != 1 || k.sw != k.sh || (k.sw != 1 && k.sw != 2))
            return false;
        kernels::ConvShape shape;
        shape.c = s.c, shape.h = s.h, shape.w = s.w;
        shape.outC = outShape.c, shape.outH = outShape.h, shape.outW = outShape.w;
        shape.kw = k.kw, shape.kh = k.kh, shape.stride = k.sw;
        // The scratch is held to the size of any blob (many channels of tiny
        // maps would otherwise multiply the per-channel slack).
        if (kernels::scratchFloats(shape) > static_cast<size_t>(kMaxBlobElements)) return false;
        // The activation applied at the store. A folded activation comes first; it can only exist
        // when the convolution's own type is 0, since foldingAfter requires that. Otherwise ReLU
        // and leaky ReLU map to kernel type 1, clip to type 2, and sigmoid, mish and hard swish
        // stay unfused.
        kernels::Activation act;
        bool fused = true;
        if (fold.activation >= 0) {
            act = fold.act;
        } else if (k.actType == 1 || k.actType == 2) {
            act.type = 1;
            act.a = k.actType == 2 ? k.actParams[0] : 0.f;
        } else if (k.actType == 3) {
            act.type = 2;
            act.a = k.actParams[0];
            act.b = k.actParams[1];
        } else {
            fused = k.actType == 0;
        }
        const bool folded = fold.affine >= 0;
        // A folded affine always brings a bias, even when the convolution had none.
        const bool hasBias = k.bias || folded;
        const kernels::Isa isa = kernels::bestIsa();
        // Winograd is used only for dense 3 x 3 stride-1 convolutions when enabled, when
        // winogradPays judges it worthwhile for these channel and output sizes, and when its
        // scratch fits the blob limit.
        const bool winograd = opt_.winograd && dense && k.kw == 3 && k.sw == 1 &&
                              kernels::winogradPays(isa, s.c, k.numOutput, outShape.w, outShape.h) &&
                              kernels::winogradScratchFloats(isa, shape) <= static_cast<size_t>(kMaxBlobElements);
        // l is an element of g_.layers (buildLayer passes g_.layers[li]), so the pointer
        // difference is its index.
        const int layerIndex = static_cast<int>(&l - g_.layers.data());
        // Packings of one layer: as it stands, or with the per-channel layer
        // after it folded in; the Winograd packings kept apart from the GEMM
        // ones (a Net may build graphs of both kinds).
        const int foldKey = folded ? layerIndex + static_cast<int>(g_.layers.size()) : layerIndex;
        const int packKey = winograd ? -1 - foldKey : foldKey;
        // The lambda runs only when the key is not cached yet; it captures by reference, which
        // holds because get calls it before returning.
        std::vector<cv::Mat> blobs = packed_->get(packKey, [&] {
            std::vector<float> w = wts[0], bias = k.bias ? wts[1] : std::vector<float>();
            if (folded) {
                // As OpenCV folds a following scale into its convolution.
                const size_t per = w.size() / static_cast<size_t>(k.numOutput);
                bias.resize(k.numOutput, 0.f);
                for (int o = 0; o < k.numOutput; o++) {
                    for (size_t i = 0; i < per; i++) w[o * per + i] *= fold.a[o];
                    bias[o] = bias[o] * fold.a[o] + fold.b[o];
                }
            }
            std::vector<cv::Mat> b;
            // Depthwise weights are used as stored; dense ones are repacked for the Winograd or
            // GEMM kernels of the chosen instruction set, the GEMM form with a reduction length of
            // c x kw x kh.
            if (depthwise) {
                b.push_back(rowFrom(w));
            } else if (winograd) {
                b.push_back(rowFrom(kernels::packWinogradWeights(isa, w.data(), k.numOutput, s.c)));
            } else {
                const std::vector<float> packed =
                    kernels::packGemmWeights(isa, w.data(), k.numOutput, s.c * k.kw * k.kh);
                b.push_back(rowFrom(packed));
            }
            if (hasBias) b.push_back(rowFrom(bias));
            return b;
        });
        // The slopes are appended to this build's copy of the blob list, not to the cached entry.
        if (act.type == 3) blobs.push_back(rowFrom(fold.slopes));
        cv::dnn::LayerParams lp = customParams(outShape);
        lp.set("depthwise", depthwise ? 1 : 0);
        lp.set("winograd", winograd ? 1 : 0);
        lp.set("has_bias", hasBias ? 1 : 0);
        lp.set("isa", static_cast<int>(isa));
        lp.set("in_shape", intArray({s.c, s.h, s.w}));
        lp.set("kernel_w", k.kw);
        lp.set("kernel_h", k.kh);
        lp.set("stride", k.sw);
        // Only the left and top pads are passed, next to the output size already computed; the pad
        // value applies to every padded position.
        lp.set("pad_left", p.left);
        lp.set("pad_top", p.top);
        lp.set("pad_value", padValue);
        lp.set("act_type", act.type);
        lp.set("act_a", act.a);
        lp.set("act_b", act.b);
        lp.blobs = std::move(blobs);
        int id = add(l.name, kOwnConvolutionLayer, lp, {pinOf(l.bottoms[0])});
        // Activations the kernels cannot apply follow as their own layer.
        if (!fused) id = appendActivation(l.name, k.actType, k.actParams, Pin{id, 0}, outShape);
        // The layer is registered under the last folded blob, so readers of that blob connect to
        // it directly.
        const int top = fold.top(g_, l.tops[0]);
        setOutput(top, id, outShape);
        if (fold.affine >= 0 || fold.activation >= 0) {
            // The folded layers are done; the blobs passed over have no layer.
            std::vector<int> passed = {l.tops[0]};
            if (fold.affine >= 0) {
                skip_[fold.affine] = true;
                if (fold.activation >= 0) passed.push_back(g_.layers[fold.affine].tops[0]);
            }
            if (fold.activation >= 0) skip_[fold.activation] = true;
            for (int b : passed) {
                out_->blobs[b] = BlobPlan();
                out_->blobs[b].error = "computed inside the fused convolution " + l.name;
                out_->blobs[b].folded = true;
            }
        }
        return true;
    }

    // Builds OpenCV's Deconvolution: pad keys are as for convolution, 18 and 19 hold the output
    // padding (adj) and 20 and 21 a requested output size.
    bool deconvolution(const Layer& l, const LayerWeights& wts, bool depthwise, std::string& why) {
        const ParamDict& pd = l.params;
        const Shape s = shapeOf(l.bottoms[0]);
        Kernel k;
        if (!readKernel(l, wts, depthwise, s, k, why)) return false;
        const int kw = k.kw, kh = k.kh, dw = k.dw, dh = k.dh, sw = k.sw, sh = k.sh, numOutput = k.numOutput;
        const int group = k.group;
        const int pl = pd.getInt(4, 0), pr = pd.getInt(15, pl), pt = pd.getInt(14, pl), pb = pd.getInt(16, pt);
        const int adjW = pd.getInt(18, 0), adjH = pd.getInt(19, adjW);
        const int outputW = pd.getInt(20, 0), outputH = pd.getInt(21, outputW);
        const int inG = s.c / group, outG = numOutput / group;
        // An output padding must be non-negative and smaller than its stride.
        if (adjW < 0 || adjH < 0 || adjW >= sw || adjH >= sh) return why = "output padding must be below the stride", false;

        // Full output before any cut: (w - 1) x stride + dilated kernel + adj. For w 16, stride 2,
        // kernel 4, adj 0: 15 x 2 + 4 = 34.
        const long long fullW = static_cast<long long>(s.w - 1) * sw + static_cast<long long>(dw) * (kw - 1) + 1 + adjW;
        const long long fullH = static_cast<long long>(s.h - 1) * sh + static_cast<long long>(dh) * (kh - 1) + 1 + adjH;
        if (!sizeOk(fullW, fullH, numOutput)) return why = "output too large", false;
        // What is cut off the full output: explicit pads, or the excess over
        // a requested output size split as "SAME" does.
        long long cl = 0, cr = 0, ct = 0, cb = 0;
        // Positive pads are cut explicitly. Otherwise, with a requested size, the excess is split:
        // -233 cuts the smaller half on the left and top, -234 the larger (excess 3 gives 1 and 2,
        // or 2 and 1). Without both output sizes set, nothing is cut.
        if (pl > 0 || pr > 0 || pt > 0 || pb > 0) {
            if (pl < 0 || pr < 0 || pt < 0 || pb < 0) return why = "bad padding", false;
            cl = pl, cr = pr, ct = pt, cb = pb;
        } else if (outputW > 0 && outputH > 0) {
            const long long wcut = fullW - outputW, hcut = fullH - outputH;
            if (wcut < 0 || hcut < 0) return why = "requested output larger than the full output", false;
            if (pl == -233 || pr == -233 || pt == -233 || pb == -233) {
                cl = wcut / 2, cr = wcut - wcut / 2, ct = hcut / 2, cb = hcut - hcut / 2;
            } else if (pl == -234 || pr == -234 || pt == -234 || pb == -234) {
                cl = wcut - wcut / 2, cr = wcut / 2, ct = hcut - hcut / 2, cb = hcut / 2;
            }
        }
        const long long outW = fullW - cl - cr, outH = fullH - ct - cb;
        if (outW <= 0 || outH <= 0) return why = "padding removes the whole output", false;
        // A 1 x 1, stride-1, undilated, uncut deconvolution does not need the index bound.
        const bool pointwise = kw == 1 && kh == 1 && sw == 1 && sh == 1 && dw == 1 && dh == 1 && cl == 0 && ct == 0 &&
                               cl == cr && ct == cb;  // OpenCV copies instead of gathering
        if (!pointwise && !deconvolutionIndexFits(s, outG, kw, kh, sw))
            return why = "input too wide for OpenCV's deconvolution", false;

        // ncnn stores [group][out/group][in/group][kh][kw]; OpenCV wants [in][out/group][kh][kw].
        const size_t plane = static_cast<size_t>(kw) * kh;
        std::vector<float> w(wts[0].size());
        for (int gi = 0; gi < group; gi++)
            for (int o = 0; o < outG; o++)
                for (int i = 0; i < inG; i++) {
                    const float* src = &wts[0][((static_cast<size_t>(gi) * outG + o) * inG + i) * plane];
                    float* dst = &w[((static_cast<size_t>(gi) * inG + i) * outG + o) * plane];
                    std::copy(src, src + plane, dst);
                }
        // Symmetric cuts become OpenCV's pad. Asymmetric ones are computed at full size with pad 0
        // and then cropped by a region layer starting at channel 0, row ct and column cl.
        const bool symmetric = cl == cr && ct == cb;
        cv::dnn::LayerParams lp = kernelParams(k);
        lp.set("pad_h", symmetric ? static_cast<int>(ct) : 0);
        lp.set("pad_w", symmetric ? static_cast<int>(cl) : 0);
        lp.set("adj_h", adjH);
        lp.set("adj_w", adjW);
        lp.blobs.push_back(blobFrom({s.c, outG, kh, kw}, w.data()));
        if (k.bias) lp.blobs.push_back(rowFrom(wts[1]));
        int id = add(l.name, "Deconvolution", lp, {pinOf(l.bottoms[0])});
        const Shape outShape = shape3(static_cast<int>(outW), static_cast<int>(outH), numOutput);
        if (!symmetric) {
            cv::dnn::LayerParams cut = customParams(outShape);
            cut.set("begin", intArray({0, static_cast<int>(ct), static_cast<int>(cl)}));
            id = add(l.name + "_cut", kRegionLayer, cut, {Pin{id, 0}});
        }
        id = appendActivation(l.name, k.actType, k.actParams, Pin{id, 0}, outShape);
        setOutput(l.tops[0], id, outShape);
        return true;
    }

    // Keys: 0 output count, 1 bias flag, 2 weight count, 9 and 10 fused activation. The input
    // length is the weight count divided by the output count.
    bool innerProduct(const Layer& l, const LayerWeights& wts, std::string& why) {
        const ParamDict& pd = l.params;
        const Shape s = shapeOf(l.bottoms[0]);
        const int numOutput = pd.getInt(0, 0);
        const bool bias = pd.getInt(1, 0) != 0;
        const int wsize = pd.getInt(2, 0);
        const int actType = pd.getInt(9, 0);
        const std::vector<float> actParams = pd.getFloats(10);
        if (numOutput <= 0 || wsize <= 0 || wsize % numOutput != 0) return why = "bad parameters", false;
        const int numInput = wsize / numOutput;
        // A 2-D input whose rows have the input length is handled row by row.
        const bool rows = s.dims == 2 && s.w == numInput && s.h > 1;
        if (!rows && s.total() != static_cast<size_t>(numInput))
            return why = "input size does not match the weights", false;
        if (wts.size() != (bias ? 2u : 1u) || wts[0].size() != static_cast<size_t>(wsize) ||
            (bias && wts[1].size() != static_cast<size_t>(numOutput)))
            return why = "weights do not match", false;
        if (!checkActivation(actType, actParams, why)) return false;
        cv::dnn::LayerParams lp;
        lp.set("num_output", numOutput);
        lp.set("bias_term", bias);
        lp.set("axis", rows ? 2 : 1);
        // The weights are copied as a numOutput x numInput matrix.
        lp.blobs.push_back(blobFrom({numOutput, numInput}, wts[0].data()));
        if (bias) lp.blobs.push_back(rowFrom(wts[1]));
        const Shape outShape = rows ? shape2(numOutput, s.h) : shape1(numOutput);
        int id = add(l.name, "InnerProduct", lp, {pinOf(l.bottoms[0])});
        id = appendActivation(l.name, actType, actParams, Pin{id, 0}, outShape);
        setOutput(l.tops[0], id, outShape);
        return true;
    }

    // ------------------------------------------------------------ per-channel

    bool addScale(const Layer& l, const std::vector<float>& a, const std::vector<float>* b) {
        // OpenCV's Scale along axis 1 multiplies along canonical axis 1, the axis channelCount
        // names: c for 3-D, h for 2-D, w for 1-D.
        cv::dnn::LayerParams lp;
        lp.set("axis", 1);
        lp.set("bias_term", b != nullptr);
        lp.blobs.push_back(rowFrom(a));
        if (b) lp.blobs.push_back(rowFrom(*b));
        addUnary(l, "Scale", lp, shapeOf(l.bottoms[0]));
        return true;
    }

    // A BatchNorm of `channels` channels as y = a*x + b, folded the way the
    // format's own runtime folds it; false when its weights do not fit.
    static bool batchNormAffine(const Layer& l, const LayerWeights& wts, int channels, std::vector<float>& a,
                                std::vector<float>& b) {
        // The weight arrays are slope, mean, variance and bias, in that order; key 0 is the
        // channel count and key 1 eps. For slope 2, mean 1, variance 4, eps 0 and bias 3: sqrt 2,
        // a = 1, b = 3 - 2 x 1 / 2 = 2, i.e. 2 (x - 1) / 2 + 3 = x + 2.
        const float eps = l.params.getFloat(1, 0.f);
        // Any weight array of the wrong length rejects the fold, and the layer then fails with a
        // channel mismatch.
        if (l.params.getInt(0, 0) != channels || wts.size() != 4) return false;
        for (const auto& v : wts)
            if (v.size() != static_cast<size_t>(channels)) return false;
        a.resize(channels), b.resize(channels);
        for (int i = 0; i < channels; i++) {
            float sqrtVar = static_cast<float>(std::sqrt(wts[2][i] + eps));
            // A zero variance (with eps 0, the format's default) would give
            // inf/NaN; the format's runtime divides by 0.0001 instead.
            if (sqrtVar == 0.f) sqrtVar = 0.0001f;
            b[i] = wts[3][i] - wts[0][i] * wts[1][i] / sqrtVar;
            a[i] = wts[0][i] / sqrtVar;
        }
        return true;
    }

    // BatchNorm becomes an OpenCV Scale with a bias.
    bool batchNorm(const Layer& l, const LayerWeights& wts, std::string& why) {
        std::vector<float> a, b;
        if (!batchNormAffine(l, wts, channelCount(shapeOf(l.bottoms[0])), a, b))
            return why = "channel count does not match", false;
        return addScale(l, a, &b);
    }

    bool scale(const Layer& l, const LayerWeights& wts, std::string& why) {
        const Shape s = shapeOf(l.bottoms[0]);
        const int n = l.params.getInt(0, 0);
        // Key 0 = -233 takes the factors from the second bottom. They are viewed as {c, 1, 1} for
        // a 3-D input, {1, h, 1} for 2-D and {1, 1, w} for 1-D, and multiplied in the custom
        // binary layer; the bias key is not read on this path.
        if (n == -233) {
            // The second input holds one factor per channel.
            const Shape& f = shapeOf(l.bottoms[1]);
            if (f.total() != static_cast<size_t>(channelCount(s))) return why = "scale blob size does not match", false;
            const int viewB[3] = {s.dims == 3 ? s.c : 1, s.dims == 2 ? s.h : 1, s.dims == 1 ? s.w : 1};
            return addBinary(l, kMul, s, viewB, s);
        }
        const bool bias = l.params.getInt(1, 0) != 0;
        // Key 1 selects one or two weight arrays (factors, then bias).
        if (channelCount(s) != n || wts.size() != (bias ? 2u : 1u)) return why = "channel count does not match", false;
        return addScale(l, wts[0], bias ? &wts[1] : nullptr);
    }

    bool prelu(const Layer& l, const LayerWeights& wts, std::string& why) {
        const int n = l.params.getInt(0, 0);
        const Shape s = shapeOf(l.bottoms[0]);
        if ((n != 1 && channelCount(s) != n) || wts.size() != 1 || wts[0].empty())
            return why = "slope count does not match", false;
        // A single slope is applied as a leaky ReLU.
        if (n == 1) return activationLayer(l, 2, {wts[0][0]}, why);
        cv::dnn::LayerParams lp;
        lp.blobs.push_back(rowFrom(wts[0]));
        addUnary(l, "PReLU", lp, s);
        return true;
    }

    // ------------------------------------------------------------ elementwise

    bool eltwise(const Layer& l, std::string& why) {
        // Key 0 is the operation (0 product, 1 sum, 2 max) and key 1 the per-input coefficients,
        // used only by sum. All inputs must have the first input's shape.
        const int op = l.params.getInt(0, 0);
        const std::vector<float> coeffs = l.params.getFloats(1);
        const Shape s = shapeOf(l.bottoms[0]);
        for (int b : l.bottoms)
            if (shapeOf(b) != s) return why = "inputs differ in shape", false;
        if (op < 0 || op > 2) return why = "unknown operation", false;
        if (op == 1 && !coeffs.empty() && coeffs.size() != l.bottoms.size())
            return why = "coefficient count does not match the inputs", false;
        // With one input, only a weighted sum changes the value (scaled by Power); a product or
        // max of one input is the input, so the top is aliased.
        if (l.bottoms.size() == 1) {
            if (op == 1 && !coeffs.empty() && coeffs[0] != 1.f) return power(l, coeffs[0], 0.f);
            alias(l.tops[0], l.bottoms[0]);
            return true;
        }
        cv::dnn::LayerParams lp;
        lp.set("operation", op == 0 ? "prod" : op == 1 ? "sum" : "max");
        if (op == 1 && !coeffs.empty()) lp.set("coeff", floatArray(coeffs));
        std::vector<Pin> pins;
        for (int b : l.bottoms) pins.push_back(pinOf(b));
        setOutput(l.tops[0], add(l.name, "Eltwise", lp, pins), s);
        return true;
    }

    // [c, h, w] view of an operand's dense data, given the output rank
    // (ncnn's broadcasting: a 1-D operand runs along the outermost axis of
    // the other; a 2-D one against a 3-D one gives one value per channel and
    // row).
    static void view(const Shape& s, int rank, int v[3]) {
        // Examples with rank 3: w 4, h 2, c 3 gives {3, 2, 4}; 2-D h 2, w 4 gives {2, 4, 1}, rows
        // becoming channels; 1-D w 3 gives {3, 1, 1}. At rank 2 a 1-D w 3 gives {1, 3, 1}, at rank
        // 1 {1, 1, 3}. A 1-D blob of one element is a scalar, {1, 1, 1}.
        if (s.dims == 1 && s.w == 1) {
            v[0] = v[1] = v[2] = 1;
        } else if (s.dims == 3) {
            v[0] = s.c, v[1] = s.h, v[2] = s.w;
        } else if (s.dims == 2) {
            if (rank == 3)
                v[0] = s.h, v[1] = s.w, v[2] = 1;
            else
                v[0] = 1, v[1] = s.h, v[2] = s.w;
        } else {
            v[0] = rank == 3 ? s.w : 1;
            v[1] = rank == 2 ? s.w : 1;
            v[2] = rank == 1 ? s.w : 1;
        }
    }

    // The custom broadcasting layer: a (the first bottom, full shape `sa`)
    // op b (the second bottom seen as `viewB`, or the scalar).
    bool addBinary(const Layer& l, int op, const Shape& sa, const int viewB[3], const Shape& out, float scalar = 0.f) {
        // a is viewed at the output rank; its view may still hold 1s where it is broadcast.
        int va[3], vo[3];
        view(sa, out.dims, va);
        view(out, out.dims, vo);
        cv::dnn::LayerParams lp = customParams(out);
        lp.set("op", op);
        lp.set("scalar", scalar);
        lp.set("a_view", intArray({va[0], va[1], va[2]}));
        lp.set("b_view", intArray({viewB[0], viewB[1], viewB[2]}));
        lp.set("out_view", intArray({vo[0], vo[1], vo[2]}));
        // Without a second bottom the layer takes b from `scalar` instead.
        std::vector<Pin> pins{pinOf(l.bottoms[0])};
        if (l.bottoms.size() > 1) pins.push_back(pinOf(l.bottoms[1]));
        setOutput(l.tops[0], add(l.name, kBinaryOpLayer, lp, pins), out);
        return true;
    }

    // Key 0 is the op (0 to 11 accepted), key 1 the scalar flag and key 2 the scalar.
    bool binaryOp(const Layer& l, std::string& why) {
        const int op = l.params.getInt(0, 0);
        if (op < 0 || op > 11) return why = "unknown operation", false;
        const Shape sa = shapeOf(l.bottoms[0]);
        if (l.params.getInt(1, 0) != 0) {
            const float b = l.params.getFloat(2, 0.f);
            // Add, sub, mul and rsub with a scalar are affine, so Power gives them exactly: rsub b
            // - x is scale -1, shift b. Div, max, min and the other codes go to the custom layer
            // with b the scalar.
            switch (op) {  // exact as scale * x + shift
            case kAdd: return power(l, 1.f, b);
            case kSub: return power(l, 1.f, -b);
            case kMul: return power(l, b, 0.f);
            case kRsub: return power(l, -1.f, b);
            default: {
                const int one[3] = {1, 1, 1};
                return addBinary(l, op, sa, one, sa, b);
            }
            }
        }
        const Shape sb = shapeOf(l.bottoms[1]);
        // Equal shapes with add, sub, mul or max use OpenCV's Eltwise; sub is a sum with
        // coefficients 1 and -1. Div and min, and unequal shapes, go to the custom layer.
        if (sa == sb && (op == kAdd || op == kSub || op == kMul || op == kMax)) {
            cv::dnn::LayerParams lp;
            lp.set("operation", op == kMul ? "prod" : op == kMax ? "max" : "sum");
            if (op == kSub) lp.set("coeff", floatArray({1.f, -1.f}));
            setOutput(l.tops[0], add(l.name, "Eltwise", lp, {pinOf(l.bottoms[0]), pinOf(l.bottoms[1])}), sa);
            return true;
        }
        // Each view axis must match or be 1 on one side. For a of w 8, h 4, c 16 ({16, 4, 8}) and
        // b 1-D w 16 ({16, 1, 1}), the output is {16, 4, 8}. The output view is read back as w =
        // vo[2], h = vo[1], c = vo[0].
        const int rank = std::max(sa.dims, sb.dims);
        int va[3], vb[3], vo[3];
        view(sa, rank, va);
        view(sb, rank, vb);
        for (int i = 0; i < 3; i++) {
            if (va[i] != vb[i] && va[i] != 1 && vb[i] != 1) return why = "shapes cannot be broadcast", false;
            vo[i] = std::max(va[i], vb[i]);
        }
        const Shape out = rank == 3 ? shape3(vo[2], vo[1], vo[0]) : rank == 2 ? shape2(vo[2], vo[1]) : shape1(vo[2]);
        return addBinary(l, op, sa, vb, out);
    }

    // ------------------------------------------------------------ shapes

    static bool normaliseAxis(int& axis, int dims) {
        // Negative axes count from the end: -1 on a 3-D blob becomes 2, the w axis.
        if (axis < 0) axis += dims;
        return axis >= 0 && axis < dims;
    }

    // Key 0 is the axis. All inputs must share dims and every size but the concatenated one,
    // tested by copying s0's size into that axis and comparing. For inputs of c 16 and c 32 at 10
    // x 10, axis 0 gives c 48.
    bool concat(const Layer& l, std::string& why) {
        const Shape s0 = shapeOf(l.bottoms[0]);
        int axis = l.params.getInt(0, 0);
        if (!normaliseAxis(axis, s0.dims)) return why = "bad axis", false;
        if (l.bottoms.size() == 1) {
            alias(l.tops[0], l.bottoms[0]);
            return true;
        }
        Shape out = s0;
        long long sum = 0;
        for (int b : l.bottoms) {
            Shape s = shapeOf(b);
            if (s.dims != s0.dims) return why = "inputs differ in dimensions", false;
            sum += axisSize(s, axis);
            setAxisSize(s, axis, axisSize(s0, axis));
            if (s != s0) return why = "inputs differ in shape", false;
        }
        // Elements of the output: total over the axis size of s0, times the summed sizes.
        if (!sizeOk(static_cast<long long>(s0.total() / axisSize(s0, axis)) * sum)) return why = "output too large", false;
        setAxisSize(out, axis, static_cast<int>(sum));
        cv::dnn::LayerParams lp;
        // OpenCV axes are one higher because of the leading batch axis.
        lp.set("axis", axis + 1);
        std::vector<Pin> pins;
        for (int b : l.bottoms) {
            // The copy is a region layer starting at 0 with the input's own shape, added directly,
            // unlike region(), which would alias an identical shape.
            if (out_->blobs[b].source == BlobPlan::Source::Input) {
                // OpenCV lets the producers of a concatenation write into its
                // output directly; for a network input that loses the data.
                // A copy in between keeps it.
                const Shape s = shapeOf(b);
                cv::dnn::LayerParams copy = customParams(s);
                copy.set("begin", intArray(std::vector<int>(s.dims, 0)));
                pins.push_back(Pin{add(l.name + "_in", kRegionLayer, copy, {pinOf(b)}), 0});
            } else {
                pins.push_back(pinOf(b));
            }
        }
        setOutput(l.tops[0], add(l.name, "Concat", lp, pins), out);
        return true;
    }

    bool softmax(const Layer& l, std::string& why) {
        const Shape s = shapeOf(l.bottoms[0]);
        // Key 0 is the axis, shifted by one for OpenCV's batch axis.
        int axis = l.params.getInt(0, 0);
        if (!normaliseAxis(axis, s.dims)) return why = "bad axis", false;
        cv::dnn::LayerParams lp;
        lp.set("axis", axis + 1);
        addUnary(l, "Softmax", lp, s);
        return true;
    }

    bool flatten(const Layer& l) {
        const Shape s = shapeOf(l.bottoms[0]);
        // A 1-D blob is already flat and is aliased.
        if (s.dims == 1) {
            alias(l.tops[0], l.bottoms[0]);
            return true;
        }
        cv::dnn::LayerParams lp;
        lp.set("axis", 1);
        lp.set("end_axis", -1);
        addUnary(l, "Flatten", lp, shape1(static_cast<int>(s.total())));
        return true;
    }

    bool reshapeTo(const Layer& l, const Shape& out) {
        // An unchanged shape is aliased and adds no layer.
        if (out == shapeOf(l.bottoms[0])) {
            alias(l.tops[0], l.bottoms[0]);
            return true;
        }
        cv::dnn::LayerParams lp;
        lp.set("dim", intArray(canonicalShape(out)));
        addUnary(l, "Reshape", lp, out);
        return true;
    }

    bool reshape(const Layer& l, std::string& why) {
        const Shape s = shapeOf(l.bottoms[0]);
        // Keys 0, 1 and 2 give w, h and c, with -233 meaning absent; the highest key present sets
        // the dims, and absent lower sizes are refused. Key 11 would make it 4-D.
        int w = l.params.getInt(0, -233), h = l.params.getInt(1, -233), c = l.params.getInt(2, -233);
        if (l.params.getInt(11, -233) != -233) return why = "4-D reshape is not supported", false;
        const int dims = c != -233 ? 3 : h != -233 ? 2 : 1;
        if (dims < 3) c = 1;
        if (dims < 2) h = 1;
        // 0 keeps the input's size of the same name; -1 takes what is left.
        if (w == 0) w = s.w;
        if (h == 0) h = s.h;
        if (c == 0) c = s.c;
        const long long total = static_cast<long long>(s.total());
        // At most one size may be -1. For a 4 x 4 x 16 input (256) with w -1 and h 16, known is 16
        // and w becomes 16, giving a 2-D 16 x 16.
        int unknown = (w == -1) + (h == -1) + (c == -1);
        if (unknown > 1 || w == 0 || h == 0 || c == 0 || (w < 0 && w != -1) || (h < 0 && h != -1) ||
            (c < 0 && c != -1))
            return why = "bad shape", false;
        const long long known = checkedProduct({w == -1 ? 1 : w, h == -1 ? 1 : h, c == -1 ? 1 : c});
        if (known < 0) return why = "bad shape", false;
        if (unknown == 1) {
            if (total % known != 0) return why = "size does not divide", false;
            const int rest = static_cast<int>(total / known);
            (w == -1 ? w : h == -1 ? h : c) = rest;
        }
        // Also covers shapes with no -1, which must multiply to the input's total.
        if (static_cast<long long>(w) * h * c != total) return why = "size does not match the input", false;
        const Shape out = dims == 3 ? shape3(w, h, c) : dims == 2 ? shape2(w, h) : shape1(w);
        return reshapeTo(l, out);
    }

    bool permute(const Layer& l, std::string& why) {
        const Shape s = shapeOf(l.bottoms[0]);
        // Key 0 is the order type; 0 is the identity, and a 1-D blob accepts nothing else.
        const int type = l.params.getInt(0, 0);
        if (s.dims == 1 || type == 0) {
            if (type != 0) return why = "bad order type", false;
            alias(l.tops[0], l.bottoms[0]);
            return true;
        }
        std::vector<int> order;
        Shape out;
        if (s.dims == 2) {
            if (type != 1) return why = "bad order type", false;
            // The only 2-D permutation swaps w and h.
            order = {0, 2, 1};
            out = shape2(s.h, s.w);
        } else {
            // Output (w, h, c) taken from the input's: 1 (h,w,c) 2 (w,c,h) 3 (c,w,h) 4 (h,c,w) 5 (c,h,w).
            switch (type) {
            // Orders are on the canonical {batch, c, h, w}. Type 3, {0, 2, 3, 1}, gives axes (h,
            // w, c) outermost first, so the new c is h, the new h is w and the new w is c:
            // shape3(s.c, s.w, s.h).
            case 1: order = {0, 1, 3, 2}, out = shape3(s.h, s.w, s.c); break;
            case 2: order = {0, 2, 1, 3}, out = shape3(s.w, s.c, s.h); break;
            case 3: order = {0, 2, 3, 1}, out = shape3(s.c, s.w, s.h); break;
            case 4: order = {0, 3, 1, 2}, out = shape3(s.h, s.c, s.w); break;
            case 5: order = {0, 3, 2, 1}, out = shape3(s.c, s.h, s.w); break;
            default: return why = "bad order type", false;
            }
        }
        cv::dnn::LayerParams lp;
        lp.set("order", intArray(order));
        addUnary(l, "Permute", lp, out);
        return true;
    }

    // A box of the input: begin and size per ncnn axis (outermost first).
    void region(const Layer& l, int top, const Shape& in, const std::vector<int>& begin, const Shape& out) {
        // A box covering the whole input is aliased instead of copied.
        if (out == in) {
            alias(top, l.bottoms[0]);
            return;
        }
        cv::dnn::LayerParams lp = customParams(out);
        lp.set("begin", intArray(begin));
        const int id = add(l.name, kRegionLayer, lp, {pinOf(l.bottoms[0])});
        setOutput(top, id, out);
    }

    bool slice(const Layer& l, std::string& why) {
        const Shape s = shapeOf(l.bottoms[0]);
        // Key 0 lists the slice sizes and key 1 the axis.
        int axis = l.params.getInt(1, 0);
        const std::vector<int> slices = l.params.getInts(0);
        if (!normaliseAxis(axis, s.dims)) return why = "bad axis", false;
        if (slices.size() != l.tops.size()) return why = "slice count does not match the outputs", false;
        const int size = axisSize(s, axis);
        int q = 0;
        std::vector<std::pair<int, int>> parts;
        for (size_t i = 0; i < slices.size(); i++) {
            // -233: an equal share of what is left.
            const int n = slices[i] == -233 ? (size - q) / static_cast<int>(slices.size() - i) : slices[i];
            if (n <= 0 || n > size - q) return why = "slices exceed the input", false;
            parts.emplace_back(q, n);
            q += n;
        }
        // Each top gets its own region layer (or an alias when it spans the whole axis).
        for (size_t i = 0; i < parts.size(); i++) {
            std::vector<int> begin(s.dims, 0);
            begin[axis] = parts[i].first;
            Shape out = s;
            setAxisSize(out, axis, parts[i].second);
            region(l, l.tops[i], s, begin, out);
        }
        return true;
    }

    // Three forms: with a reference blob, its sizes and offsets from keys 0 to 2 (w, h, c); with
    // keys 9 and 10, starts and ends per axis (key 11 lists the axes, 0 to n-1 by default);
    // otherwise offsets 0 to 2, output sizes 3 to 5 and far offsets 6 to 8.
    bool crop(const Layer& l, std::string& why) {
        const ParamDict& pd = l.params;
        const Shape s = shapeOf(l.bottoms[0]);
        const int n = s.dims;
        std::vector<int> begin(n, 0), size(n, 0);
        // ncnn axis i of this blob names w, h or c: index into {w, h, c} order.
        auto nameOf = [n](int axis) { return n - 1 - axis; };  // 0 = w, 1 = h, 2 = c
        const int offsets[3] = {pd.getInt(0, 0), pd.getInt(1, 0), pd.getInt(2, 0)};
        if (l.bottoms.size() == 2) {
            const Shape r = shapeOf(l.bottoms[1]);
            // A reference with fewer dims keeps the input's own h and c.
            const int refSizes[3] = {r.w, r.dims >= 2 ? r.h : s.h, r.dims == 3 ? r.c : s.c};
            for (int a = 0; a < n; a++) {
                begin[a] = offsets[nameOf(a)];
                size[a] = refSizes[nameOf(a)];
            }
        } else if (pd.has(9) || pd.has(10)) {
            // Unlisted axes keep their full size from begin 0.
            const std::vector<int> starts = pd.getInts(9), ends = pd.getInts(10);
            std::vector<int> axes = pd.getInts(11);
            if (axes.empty())
                for (size_t i = 0; i < starts.size(); i++) axes.push_back(static_cast<int>(i));
            if (starts.size() != ends.size() || axes.size() != starts.size()) return why = "bad starts/ends/axes", false;
            for (int a = 0; a < n; a++) size[a] = axisSize(s, a);
            for (size_t i = 0; i < axes.size(); i++) {
                int axis = axes[i];
                if (!normaliseAxis(axis, n)) return why = "bad axis", false;
                const long long dim = axisSize(s, axis);
                long long st = starts[i], en = ends[i];
                // Negative positions count from the end and are then clamped to the axis: on an
                // axis of 10, start -3 and end 10 give begin 7, size 3.
                if (st < 0) st += dim;
                if (en < 0) en += dim;
                st = std::clamp(st, 0LL, dim);
                en = std::clamp(en, 0LL, dim);
                if (en <= st) return why = "empty crop", false;
                begin[axis] = static_cast<int>(st);
                size[axis] = static_cast<int>(en - st);
            }
        } else {
            const int outs[3] = {pd.getInt(3, 0), pd.getInt(4, 0), pd.getInt(5, 0)};
            const int offsets2[3] = {pd.getInt(6, 0), pd.getInt(7, 0), pd.getInt(8, 0)};
            for (int a = 0; a < n; a++) {
                const int k = nameOf(a);
                begin[a] = offsets[k];
                // A size of 0 or -233 runs to the end (less the far offset).
                size[a] = outs[k] > 0 ? outs[k] : axisSize(s, a) - offsets[k] - offsets2[k];
            }
        }
        Shape out = s;
        for (int a = 0; a < n; a++) {
            // All three forms end in this bounds check, so any box reaching outside the input
            // fails.
            if (begin[a] < 0 || size[a] <= 0 || static_cast<long long>(begin[a]) + size[a] > axisSize(s, a))
                return why = "crop outside the input", false;
            setAxisSize(out, a, size[a]);
        }
        region(l, l.tops[0], s, begin, out);
        return true;
    }

    bool interp(const Layer& l, std::string& why) {
        const ParamDict& pd = l.params;
        const Shape s = shapeOf(l.bottoms[0]);
        // Keys: 0 resize type (1 nearest, 2 bilinear), 1 and 2 the h and w scales, 3 and 4 the
        // output h and w, 6 align corners. A second bottom supplies the output size instead.
        const int type = pd.getInt(0, 0);
        const float hscale = pd.getFloat(1, 1.f), wscale = pd.getFloat(2, 1.f);
        const int outputH = pd.getInt(3, 0), outputW = pd.getInt(4, 0);
        const bool alignCorner = pd.getInt(6, 0) != 0;
        if (s.dims != 3) return why = "needs a w x h x c input", false;
        if (type != 1 && type != 2) return why = "only nearest and bilinear resizing are supported", false;
        double ow, oh;
        bool sizeW, sizeH;
        if (l.bottoms.size() == 2) {
            ow = shapeOf(l.bottoms[1]).w, oh = shapeOf(l.bottoms[1]).h;
            sizeW = sizeH = true;
        } else {
            sizeW = outputW != 0, sizeH = outputH != 0;
            // The scaled size is computed in float and truncated below: w 7 at scale 1.5 gives
            // 10.5, then 10.
            ow = sizeW ? outputW : static_cast<double>(static_cast<float>(s.w) * wscale);
            oh = sizeH ? outputH : static_cast<double>(static_cast<float>(s.h) * hscale);
        }
        // The negated form also rejects a NaN size from a bad scale.
        if (!(ow >= 1 && oh >= 1 && ow < kMaxBlobElements && oh < kMaxBlobElements)) return why = "bad output size", false;
        const int outW = static_cast<int>(ow), outH = static_cast<int>(oh);
        if (!sizeOk(outW, outH, s.c)) return why = "output too large", false;
        // An unchanged size is aliased, whatever the mode.
        if (outW == s.w && outH == s.h) {
            alias(l.tops[0], l.bottoms[0]);
            return true;
        }
        const Shape out = shape3(outW, outH, s.c);
        cv::dnn::LayerParams lp = customParams(out);
        lp.set("mode", type);
        // The input-to-output ratio: with a size given it comes from the sizes (w 10 to 20 gives
        // 0.5), otherwise it is the reciprocal of the scale.
        lp.set("hs", sizeH ? static_cast<float>(s.h) / static_cast<float>(outH) : 1.f / hscale);
        lp.set("ws", sizeW ? static_cast<float>(s.w) / static_cast<float>(outW) : 1.f / wscale);
        lp.set("align_corner", alignCorner ? 1 : 0);
        setOutput(l.tops[0], add(l.name, kInterpLayer, lp, {pinOf(l.bottoms[0])}), out);
        return true;
    }

    bool pooling(const Layer& l, std::string& why) {
        const ParamDict& pd = l.params;
        const Shape s = shapeOf(l.bottoms[0]);
        // Key 0 is the pooling type: 0 max, 1 average.
        const int type = pd.getInt(0, 0);
        if (s.dims != 3) return why = "needs a w x h x c input", false;
        if (type != 0 && type != 1) return why = "unknown pooling type", false;
        // Key 4 is global pooling, giving one value per channel as a 1-D blob.
        if (pd.getInt(4, 0) != 0) {
            const Shape out = shape1(s.c);
            cv::dnn::LayerParams lp = customParams(out);
            lp.set("type", type);
            lp.set("global", 1);
            setOutput(l.tops[0], add(l.name, kPoolingLayer, lp, {pinOf(l.bottoms[0])}), out);
            return true;
        }
        cv::dnn::LayerParams lp;
        Shape out;
        // Key 7 is adaptive pooling, with output w from key 8 and h from key 18 (defaulting to the
        // w).
        if (pd.getInt(7, 0) != 0) {
            const int ow = pd.getInt(8, 0), oh = pd.getInt(18, ow);
            if (!sizeOk(ow, oh, s.c)) return why = "bad output size", false;
            out = shape3(ow, oh, s.c);
            lp = customParams(out);
            lp.set("adaptive", 1);
        } else {
            // Kernel keys 1 and 11, stride keys 2 and 12, pads 3 (left), 14 (right), 13 (top) and
            // 15 (bottom), pad mode 5 and, for averages, key 6 to count padded positions.
            const int kw = pd.getInt(1, 0), kh = pd.getInt(11, kw);
            const int sw = pd.getInt(2, 1), sh = pd.getInt(12, sw);
            long long pl = pd.getInt(3, 0), pr = pd.getInt(14, static_cast<int>(pl));
            long long pt = pd.getInt(13, static_cast<int>(pl)), pb = pd.getInt(15, static_cast<int>(pt));
            const int padMode = pd.getInt(5, 0);
            if (kw <= 0 || kh <= 0 || sw <= 0 || sh <= 0) return why = "bad parameters", false;
            if (padMode == 0 || padMode == 1) {
                if (pl < 0 || pr < 0 || pt < 0 || pb < 0) return why = "bad padding", false;
                if (padMode == 0) {
                    // Full padding: the far edge grows until the last stride fits.
                    const long long wtail = (s.w + pl + pr - kw) % sw, htail = (s.h + pt + pb - kh) % sh;
                    if (wtail > 0) pr += sw - wtail;
                    if (htail > 0) pb += sh - htail;
                }
            } else if (padMode == 2 || padMode == 3) {
                // Modes 2 and 3 replace the given pads with "SAME" padding, the odd pixel on the
                // right or left. For w 6, kernel 3, stride 2: 3 + 4 - 6 = 1, so mode 2 gives left
                // 0, right 1 and mode 3 left 1, right 0.
                const long long wpad = std::max(0LL, kw + static_cast<long long>(s.w - 1) / sw * sw - s.w);
                const long long hpad = std::max(0LL, kh + static_cast<long long>(s.h - 1) / sh * sh - s.h);
                pl = padMode == 2 ? wpad / 2 : wpad - wpad / 2;
                pt = padMode == 2 ? hpad / 2 : hpad - hpad / 2;
                pr = wpad - pl;
                pb = hpad - pt;
            } else {
                return why = "unknown pad mode", false;
            }
            const long long bw = s.w + pl + pr, bh = s.h + pt + pb;
            // The bound on the left and top pads keeps their later int casts exact.
            if (bw < kw || bh < kh || pl >= kMaxBlobElements || pt >= kMaxBlobElements)
                return why = "input smaller than the kernel", false;
            const long long ow = (bw - kw) / sw + 1, oh = (bh - kh) / sh + 1;
            if (!sizeOk(ow, oh, s.c)) return why = "output too large", false;
            out = shape3(static_cast<int>(ow), static_cast<int>(oh), s.c);
            lp = customParams(out);
            lp.set("kernel_w", kw);
            lp.set("kernel_h", kh);
            lp.set("stride_w", sw);
            lp.set("stride_h", sh);
            lp.set("pad_left", static_cast<int>(pl));
            lp.set("pad_top", static_cast<int>(pt));
            lp.set("count_include_pad", pd.getInt(6, 0) != 0 ? 1 : 0);
        }
        lp.set("type", type);
        setOutput(l.tops[0], add(l.name, kPoolingLayer, lp, {pinOf(l.bottoms[0])}), out);
        return true;
    }

    // ------------------------------------------------------------ data and detection

    bool constant(const Layer& l, const Shape& s, const float* data) {
        // A layer with no inputs holding the data; its output is constant across runs.
        cv::dnn::LayerParams lp;
        lp.blobs.push_back(blobFrom(canonicalShape(s), data));
        setOutput(l.tops[0], add(l.name, "Const", lp, {}), s);
        return true;
    }

    bool memoryData(const Layer& l, const LayerWeights& wts, std::string& why) {
        Shape s;
        // memoryDataShape reads the shape from the parameters; one weight array of exactly that
        // many floats is required.
        if (!memoryDataShape(l.params, s.dims, s.w, s.h, s.c) || wts.size() != 1 || wts[0].size() != s.total())
            return why = "bad size", false;
        return constant(l, s, wts[0].data());
    }

    // Prior boxes depend only on the shapes, so they are computed here.
    bool priorBox(const Layer& l, std::string& why) {
        // Keys: 0 min sizes, 1 max sizes, 2 aspect ratios, 3 to 6 variances, 7 flip, 8 clip, 9 and
        // 10 image size (the second bottom's by default), 11 and 12 steps (image over feature map
        // by default), 13 offset. Keys 14 and 15 must be unset.
        const ParamDict& pd = l.params;
        const Shape fm = shapeOf(l.bottoms[0]);
        const Shape img = shapeOf(l.bottoms[1]);
        const std::vector<float> minSizes = pd.getFloats(0), maxSizes = pd.getFloats(1), ratios = pd.getFloats(2);
        const float variances[4] = {pd.getFloat(3, 0.1f), pd.getFloat(4, 0.1f), pd.getFloat(5, 0.2f),
                                    pd.getFloat(6, 0.2f)};
        const bool flip = pd.getInt(7, 1) != 0;
        const bool clip = pd.getInt(8, 0) != 0;
        const int imageWidth = pd.getInt(9, 0), imageHeight = pd.getInt(10, 0);
        const float stepWidth = pd.getFloat(11, -233.f), stepHeight = pd.getFloat(12, -233.f);
        const float offset = pd.getFloat(13, 0.f);
        if (pd.getInt(14, 0) != 0 || pd.getInt(15, 0) != 0) return why = "mmdetection steps are not supported", false;
        if (minSizes.empty() || (!maxSizes.empty() && maxSizes.size() != minSizes.size()))
            return why = "bad sizes", false;
        const float imageW = static_cast<float>(imageWidth > 0 ? imageWidth : img.w);
        const float imageH = static_cast<float>(imageHeight > 0 ? imageHeight : img.h);
        const float stepW = stepWidth == -233.f ? imageW / fm.w : stepWidth;
        const float stepH = stepHeight == -233.f ? imageH / fm.h : stepHeight;
        // Boxes per cell: for one min size, one max size and ratios {2} with flip, 1 x (1 + 1 x 2)
        // + 1 = 4. On a 10 x 10 feature map that is 400 boxes and a width of 1600.
        const long long perCell =
            static_cast<long long>(minSizes.size()) * (1 + static_cast<long long>(ratios.size()) * (flip ? 2 : 1)) +
            static_cast<long long>(maxSizes.size());
        const long long count = perCell * fm.w * fm.h;
        if (!sizeOk(4 * count, 2)) return why = "output too large", false;
        const int width = static_cast<int>(4 * count);
        // Two rows of width floats: row 0 holds boxes as x1, y1, x2, y2 normalised by the image
        // size, row 1 the four variances for each box.
        std::vector<float> out(2 * static_cast<size_t>(width));
        float* box = out.data();
        auto put = [&](float cx, float cy, float bw, float bh) {
            box[0] = (cx - bw * 0.5f) / imageW;
            box[1] = (cy - bh * 0.5f) / imageH;
            box[2] = (cx + bw * 0.5f) / imageW;
            box[3] = (cy + bh * 0.5f) / imageH;
            box += 4;
        };
        for (int i = 0; i < fm.h; i++) {
            for (int j = 0; j < fm.w; j++) {
                const float cx = (j + offset) * stepW;
                const float cy = (i + offset) * stepH;
                // Per min size, in this order: the square min box, the square sqrt(min x max) box
                // when max sizes exist, then each ratio's box and, with flip, its transpose.
                for (size_t k = 0; k < minSizes.size(); k++) {
                    const float minSize = minSizes[k];
                    put(cx, cy, minSize, minSize);
                    if (!maxSizes.empty()) {
                        const float side = std::sqrt(minSize * maxSizes[k]);
                        put(cx, cy, side, side);
                    }
                    for (float ar : ratios) {
                        const float r = std::sqrt(ar);
                        put(cx, cy, minSize * r, minSize / r);
                        if (flip) put(cx, cy, minSize / r, minSize * r);
                    }
                }
            }
        }
        // Clipping touches only the box row, not the variances.
        if (clip)
            for (int i = 0; i < width; i++) out[i] = std::min(std::max(out[i], 0.f), 1.f);
        for (long long i = 0; i < count; i++) std::copy(variances, variances + 4, &out[width + 4 * i]);
        return constant(l, shape2(width, 2), out.data());
    }

    bool detectionOutput(const Layer& l, std::string& why) {
        const ParamDict& pd = l.params;
        // Bottoms are locations, confidences and prior boxes. Keys: 0 class count including the
        // background, 1 NMS threshold, 2 NMS top-k, 3 keep top-k, 4 confidence threshold, 5 to 8
        // variances.
        const Shape loc = shapeOf(l.bottoms[0]), conf = shapeOf(l.bottoms[1]), prior = shapeOf(l.bottoms[2]);
        const int numClass = pd.getInt(0, 0);
        const int nmsTopK = pd.getInt(2, 300), keepTopK = pd.getInt(3, 100);
        if (numClass < 2) return why = "needs at least two classes", false;
        // Priors are a row of boxes, 4 floats each, optionally followed by a variance row.
        if (prior.w % 4 != 0 || (prior.dims != 1 && prior.dims != 2) || prior.h > 2)
            return why = "bad prior boxes", false;
        const long long numPrior = prior.w / 4;
        if (loc.total() != static_cast<size_t>(4 * numPrior) || conf.total() != static_cast<size_t>(numPrior * numClass))
            return why = "inputs do not match the prior boxes", false;
        // Bound on the rows: classes other than the background times the per-class NMS limit, then
        // the keep limit. With 21 classes, 8732 priors, NMS top-k 400 and keep top-k 200: min(20 x
        // 400, 200) = 200, giving a 6 x 201 output.
        long long rows = (numClass - 1) * std::min<long long>(nmsTopK > 0 ? nmsTopK : numPrior, numPrior);
        if (keepTopK > 0) rows = std::min<long long>(rows, keepTopK);
        if (!sizeOk(6, rows + 1)) return why = "output too large", false;
        const Shape out = shape2(6, static_cast<int>(rows + 1));
        cv::dnn::LayerParams lp = customParams(out);
        lp.set("num_class", numClass);
        lp.set("num_prior", static_cast<int>(numPrior));
        // The layer is told whether a variance row follows the boxes.
        lp.set("prior_rows", prior.h);
        lp.set("nms_threshold", pd.getFloat(1, 0.05f));
        lp.set("nms_top_k", nmsTopK);
        lp.set("keep_top_k", keepTopK);
        lp.set("confidence_threshold", pd.getFloat(4, 0.5f));
        lp.set("variances", floatArray({pd.getFloat(5, 0.1f), pd.getFloat(6, 0.1f), pd.getFloat(7, 0.2f),
                                        pd.getFloat(8, 0.2f)}));
        const int id = add(l.name, kDetectionOutputLayer, lp,
                           {pinOf(l.bottoms[0]), pinOf(l.bottoms[1]), pinOf(l.bottoms[2])});
        setOutput(l.tops[0], id, out, true);
        return true;
    }

    bool yolov3DetectionOutput(const Layer& l, std::string& why) {
        const ParamDict& pd = l.params;
        // Keys: 0 classes (default 20), 1 boxes per scale (default 5), 2 confidence and 3 NMS
        // thresholds, 4 anchor biases, 5 anchor mask, 6 scales. Each bottom is one scale.
        const int numClass = pd.getInt(0, 20), numBox = pd.getInt(1, 5);
        const std::vector<float> biases = pd.getFloats(4), maskValues = pd.getFloats(5), scales = pd.getFloats(6);
        const size_t n = l.bottoms.size();
        // The caps keep numBox x (5 + numClass) and n x numBox far from overflow.
        if (numClass <= 0 || numBox <= 0 || numClass > 1 << 20 || numBox > 1 << 20) return why = "bad parameters", false;
        if (maskValues.size() < n * numBox || scales.size() < n) return why = "anchor mask or scales missing", false;
        std::vector<int> mask;
        for (float v : maskValues) {
            // The mask is written as the bit patterns of float indices.
            if (!(v >= 0.f && v < 1e9f)) return why = "anchor mask outside the anchors", false;
            const int index = static_cast<int>(v);
            // Each mask index must point at a full (w, h) pair in the biases.
            if (2 * static_cast<size_t>(index) + 1 >= biases.size()) return why = "anchor mask outside the anchors", false;
            mask.push_back(index);
        }
        long long rows = 0;
        std::vector<Pin> pins;
        for (int b : l.bottoms) {
            const Shape s = shapeOf(b);
            // Each input needs numBox x (5 + numClass) channels: 3 boxes of 80 classes need 255.
            if (s.dims != 3 || static_cast<long long>(s.c) != static_cast<long long>(numBox) * (5 + numClass))
                return why = "input channels do not match boxes x (5 + classes)", false;
            // Bound on detections: every cell of every scale times numBox. 13 x 13 and 26 x 26 at
            // 3 boxes give 507 + 2028 = 2535 rows, so a 6 x 2536 output.
            rows += static_cast<long long>(s.w) * s.h * numBox;
            pins.push_back(pinOf(b));
        }
        if (!sizeOk(6, rows + 1)) return why = "output too large", false;
        const Shape out = shape2(6, static_cast<int>(rows + 1));
        cv::dnn::LayerParams lp = customParams(out);
        lp.set("num_class", numClass);
        lp.set("num_box", numBox);
        lp.set("confidence_threshold", pd.getFloat(2, 0.01f));
        lp.set("nms_threshold", pd.getFloat(3, 0.45f));
        lp.set("biases", floatArray(biases));
        lp.set("mask", intArray(mask));
        lp.set("anchors_scale", floatArray(scales));
        setOutput(l.tops[0], add(l.name, kYolov3DetectionOutputLayer, lp, pins), out, true);
        return true;
    }

    // References to the caller's graph, weights and signature; only the options are copied.
    const Graph& g_;
    const std::vector<LayerWeights>& w_;
    const Signature& sig_;
    const BuildOptions opt_;
    // Shared with other builds when BuildOptions supplies a cache.
    std::shared_ptr<PackedWeights> packed_;
    std::vector<int> given_;     // per blob: position in the signature, or -1
    std::vector<int> inputPin_;  // per signature position: OpenCV input pin, or -1 while unused
    std::unique_ptr<BuiltGraph> out_;
    std::unordered_map<int, std::string> names_;  // OpenCV layer id -> name
    std::unordered_map<int, int> layerIds_;       // blob -> OpenCV layer id
    int layerCount_ = 0;
    std::vector<bool> skip_;                      // per layer: folded into a convolution
};

}  // namespace

namespace {
// Process-wide. The counters use relaxed order because only their values are read, with no other
// data ordered by them. Both kernel switches start on.
std::atomic<size_t> builds{0};
std::atomic<size_t> packs{0};
std::atomic<bool> ownKernels{true};
std::atomic<bool> winogradKernels{true};
}  // namespace

// Looks up under the lock and packs without it, so one slow packing does not block other layers.
// emplace keeps the entry already present, so builders racing on one key all return the first
// stored packing. The vector returned is a copy; its Mats share the cached data.
std::vector<cv::Mat> PackedWeights::get(int layer, const std::function<std::vector<cv::Mat>()>& pack) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = packed_.find(layer);
        if (it != packed_.end()) return it->second;
    }
    // Packed without the lock: two builders racing both pack, one result is kept.
    std::vector<cv::Mat> blobs = pack();
    // Every packing run is counted, including one whose result another builder's entry replaced.
    packs.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mu_);
    return packed_.emplace(layer, std::move(blobs)).first->second;
}

size_t weightPackCount() { return packs.load(std::memory_order_relaxed); }

void setOwnKernelsEnabled(bool enabled) { ownKernels.store(enabled, std::memory_order_relaxed); }

bool ownKernelsEnabled() { return ownKernels.load(std::memory_order_relaxed); }

void setWinogradEnabled(bool enabled) { winogradKernels.store(enabled, std::memory_order_relaxed); }

bool winogradEnabled() { return winogradKernels.load(std::memory_order_relaxed); }

size_t graphBuildCount() { return builds.load(std::memory_order_relaxed); }

// Every call is counted, including failed ones. The custom layers are registered before the
// Builder asks OpenCV to create them by type name. A weight list that does not match the layers,
// such as after parameters without a model, is reported instead of building.
std::unique_ptr<BuiltGraph> buildGraph(const Graph& graph, const std::vector<LayerWeights>& weights,
                                       const Signature& signature, std::string* error, const BuildOptions& options) {
    builds.fetch_add(1, std::memory_order_relaxed);
    registerCustomLayers();
    if (weights.size() != graph.layers.size()) {
        if (error) *error = "weights not loaded";
        return nullptr;
    }
    return Builder(graph, weights, signature, options).run(error);
}

}  // namespace ncnn::detail
