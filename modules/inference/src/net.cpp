#include "ncnn/net.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "graph_builder.h"
#include "model_reader.h"
#include "param_reader.h"

namespace ncnn {

namespace detail {

// One OpenCV network built for one input signature; used by one extractor
// at a time.
struct Instance {
    Signature signature;
    bool ownKernels = true;  // BuildOptions::ownKernels and winograd it was built with
    bool winograd = false;
    std::unique_ptr<BuiltGraph> graph;
};

bool operator==(const InputSpec& a, const InputSpec& b) { return a.blob == b.blob && a.shape == b.shape; }

// Everything one load of a network holds. The graph and weights are fixed
// once the object is shared; extractors of any thread read them and borrow
// OpenCV networks from the pool.
class NetCore {
public:
    NetCore() = default;
    NetCore(std::shared_ptr<const Graph> graph, std::shared_ptr<const std::vector<LayerWeights>> weights)
        : graph_(std::move(graph)), weights_(std::move(weights)) {
        if (graph_) {
            wanted_.assign(graph_->blobs.size(), 0);
            for (size_t i = 0; i < graph_->blobs.size(); i++) wanted_[i] = graph_->blobs[i].consumers == 0;
        }
    }
    NetCore(const NetCore&) = delete;
    NetCore& operator=(const NetCore&) = delete;

    const std::shared_ptr<const Graph>& graph() const { return graph_; }
    const std::shared_ptr<const std::vector<LayerWeights>>& weights() const { return weights_; }
    bool ready() const { return graph_ && weights_; }

    int findBlob(const char* name) const {
        if (!graph_ || name == nullptr) return -1;
        auto it = graph_->blobIndex.find(name);
        return it == graph_->blobIndex.end() ? -1 : it->second;
    }

    // The blobs every forward computes: the graph's outputs plus every blob
    // an extractor has asked for so far, so that one forward serves all the
    // extracts a caller makes. Adds `blob`.
    std::vector<int> wantedWith(int blob) {
        std::lock_guard<std::mutex> lock(mu_);
        wanted_[blob] = 1;
        std::vector<int> out;
        for (size_t i = 0; i < wanted_.size(); i++)
            if (wanted_[i]) out.push_back(static_cast<int>(i));
        return out;
    }

    // An idle network built for `signature` that computes every blob of
    // `wanted`, or a new one (built without the lock held) keeping them, so
    // that no convolution folds them away. Null when the graph cannot be
    // built.
    std::unique_ptr<Instance> acquire(const Signature& signature, const std::vector<int>& wanted) {
        BuildOptions options;
        options.ownKernels = ownKernelsEnabled();
        options.winograd = winogradEnabled();
        options.packedWeights = packed_;
        options.keep.assign(graph_->blobs.size(), 0);
        for (int b : wanted) options.keep[b] = 1;
        const auto serves = [&](const Instance& inst) {
            return std::none_of(wanted.begin(), wanted.end(), [&](int b) { return inst.graph->blobs[b].folded; });
        };
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto it = idle_.begin(); it != idle_.end(); ++it) {
                if ((*it)->signature == signature && (*it)->ownKernels == options.ownKernels &&
                    (*it)->winograd == options.winograd && serves(**it)) {
                    std::unique_ptr<Instance> inst = std::move(*it);
                    idle_.erase(it);
                    return inst;
                }
            }
        }
        auto inst = std::make_unique<Instance>();
        inst->signature = signature;
        inst->ownKernels = options.ownKernels;
        inst->winograd = options.winograd;
        inst->graph = buildGraph(*graph_, *weights_, signature, nullptr, options);
        if (!inst->graph) return nullptr;
        return inst;
    }

    // Returns a network to the pool. Building one costs about as much as a
    // forward, so callers that alternate between a few input sizes (a
    // detector fed images of different shapes) keep one network per size:
    // the pool holds networks of at most kMaxShapes signatures, the least
    // recently used signature dropped whole, and at most maxIdle() networks
    // in all (about the number of extractors running at once), the least
    // recently used dropped. An OpenCV network holds all its intermediate
    // blobs (about 18 MB for RetinaFace at 640x480), hence both bounds.
    void release(std::unique_ptr<Instance> inst) {
        std::list<std::unique_ptr<Instance>> dropped;  // freed after the lock is released
        std::lock_guard<std::mutex> lock(mu_);
        idle_.push_front(std::move(inst));
        std::vector<const Signature*> kept;  // the most recently used signatures
        for (auto it = idle_.begin(); it != idle_.end();) {
            const Signature& sig = (*it)->signature;
            const bool known = std::any_of(kept.begin(), kept.end(), [&](const Signature* k) { return *k == sig; });
            if (known || kept.size() < kMaxShapes) {
                if (!known) kept.push_back(&sig);
                ++it;
            } else {
                auto next = std::next(it);
                dropped.splice(dropped.end(), idle_, it);
                it = next;
            }
        }
        while (idle_.size() > maxIdle()) dropped.splice(dropped.end(), idle_, std::prev(idle_.end()));
    }

private:
    static constexpr size_t kMaxShapes = 4;
    static size_t maxIdle() { return std::max<size_t>(kMaxShapes, std::thread::hardware_concurrency()); }

    // Fixed once shared.
    const std::shared_ptr<const Graph> graph_;
    const std::shared_ptr<const std::vector<LayerWeights>> weights_;
    // Convolution weights packed for the own kernels, shared by every graph built.
    const std::shared_ptr<PackedWeights> packed_ = std::make_shared<PackedWeights>();

    // Guarded by mu_.
    std::mutex mu_;
    std::vector<char> wanted_;
    std::list<std::unique_ptr<Instance>> idle_;  // most recently used first
};

namespace {

Shape shapeOf(const Mat& m) {
    return Shape{m.dims, m.w, m.dims >= 2 ? m.h : 1, m.dims == 3 ? m.c : 1};
}

// ncnn Mat -> dense canonical blob; false for a Mat the network cannot take.
// A Mat that owns its memory and has no gap between its channels (cstep
// equals w * h, as for the usual even-sized inputs) is taken as the blob
// itself, without a copy: the caller keeps the Mat (the extractor holds a
// reference), and as with ncnn's own extractor, writing into it before the
// forward is seen by the forward. A view over caller memory is copied, since
// the caller may free or reuse that memory once input() returns.
bool toBlob(const Mat& m, cv::Mat& blob) {
    if (m.data == nullptr || m.elemsize != 4 || m.dims < 1 || m.dims > 3 || m.w <= 0 || m.h <= 0 || m.c <= 0)
        return false;
    const Shape s = shapeOf(m);
    const size_t dense = static_cast<size_t>(s.w) * s.h;
    if (m.refcount != nullptr && (s.c == 1 || m.cstep == dense)) {
        blob = cv::Mat(canonicalShape(s), CV_32F, m.data);
        return true;
    }
    blob.create(canonicalShape(s), CV_32F);
    const size_t plane = static_cast<size_t>(s.w) * s.h;
    for (int q = 0; q < s.c; q++)
        std::memcpy(blob.ptr<float>() + q * plane, static_cast<const float*>(m.data) + q * m.cstep,
                    plane * sizeof(float));
    return true;
}

// Canonical blob -> ncnn Mat of the planned shape.
bool toMat(const cv::Mat& blob, const BlobPlan& plan, Mat& out) {
    if (blob.type() != CV_32F || !blob.isContinuous()) return false;
    const float* src = blob.ptr<float>();
    if (plan.detections) {
        const size_t capacity = blob.total() / 6;
        if (capacity == 0) return false;
        const float count = src[0];
        if (!(count >= 0.f && count <= static_cast<float>(capacity - 1))) return false;
        const int rows = static_cast<int>(count);
        out.release();  // nothing found: an empty Mat
        if (rows > 0) {
            out.create(6, rows);
            if (out.empty()) return false;
            std::memcpy(out.data, src + 6, static_cast<size_t>(rows) * 6 * sizeof(float));
        }
        return true;
    }
    const Shape& s = plan.shape;
    if (blob.total() != s.total()) return false;
    if (s.dims == 3)
        out.create(s.w, s.h, s.c);
    else if (s.dims == 2)
        out.create(s.w, s.h);
    else
        out.create(s.w);
    if (out.empty()) return false;
    const size_t plane = static_cast<size_t>(s.w) * s.h;
    for (int q = 0; q < s.c; q++)
        std::memcpy(static_cast<float*>(out.data) + q * out.cstep, src + q * plane, plane * sizeof(float));
    return true;
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------- Extractor

struct Extractor::State {
    struct Given {
        Mat mat;      // as the caller gave it (extract of the same blob returns it)
        cv::Mat blob;  // canonical blob fed to the network (over the Mat's memory when dense)
    };

    std::shared_ptr<detail::NetCore> net;
    int numThreads = 1;  // recorded only: OpenCV's thread count is process-wide
    std::map<int, Given> inputs;        // by blob index
    std::unordered_map<int, Mat> results;  // blobs computed since the last input()

    // One forward computing `blob` and every other wanted blob not yet in
    // `results` (which input() empties).
    bool forward(int blob);
};

bool Extractor::State::forward(int blob) {
    using namespace detail;
    Signature signature;
    std::vector<const Given*> givens;
    for (const auto& [index, given] : inputs) {
        signature.push_back(InputSpec{index, shapeOf(given.mat)});
        givens.push_back(&given);
    }
    const std::vector<int> wanted = net->wantedWith(blob);
    std::unique_ptr<Instance> inst = net->acquire(signature, wanted);
    if (!inst) return false;
    BuiltGraph& g = *inst->graph;
    if (g.blobs[blob].source == BlobPlan::Source::None) {
        net->release(std::move(inst));
        return false;
    }

    // OpenCV layer outputs to fetch, and which blobs read each.
    std::vector<cv::String> names;
    std::vector<std::pair<int, size_t>> fetched;  // blob, index into names
    for (int b : wanted) {
        const BlobPlan& p = g.blobs[b];
        if (p.source == BlobPlan::Source::Input) {
            results.emplace(b, givens[p.input]->mat);
        } else if (p.source == BlobPlan::Source::Layer) {
            auto it = std::find(names.begin(), names.end(), p.layerName);
            fetched.emplace_back(b, static_cast<size_t>(it - names.begin()));
            if (it == names.end()) names.push_back(p.layerName);
        }
    }
    if (!names.empty()) {
        try {
            static const cv::Mat placeholder(std::vector<int>{1, 1}, CV_32F, cv::Scalar(0));
            for (size_t i = 0; i < g.inputNames.size(); i++) {
                const int source = g.inputSource[i];
                g.net.setInput(source < 0 ? placeholder : givens[source]->blob, g.inputNames[i]);
            }
            std::vector<cv::Mat> outs;
            g.net.forward(outs, names);
            if (outs.size() != names.size()) return false;
            std::vector<std::pair<int, Mat>> converted;
            for (const auto& [b, index] : fetched) {
                // Blobs of an earlier forward on the same inputs stay as they
                // were handed out; the OpenCV network still gets the same
                // list of outputs each time, so it keeps its memory plan.
                if (results.count(b)) continue;
                Mat m;
                if (!toMat(outs[index], g.blobs[b], m)) return false;  // the instance is dropped: its state is suspect
                converted.emplace_back(b, m);
            }
            for (auto& [b, m] : converted) results[b] = m;
        } catch (const std::exception&) {
            return false;
        }
    }
    net->release(std::move(inst));
    return results.count(blob) != 0;
}

Extractor::Extractor(std::shared_ptr<State> state) : d(std::move(state)) {}

Extractor::~Extractor() = default;

Extractor::Extractor(const Extractor& other) : d(std::make_shared<State>(*other.d)) {}

Extractor& Extractor::operator=(const Extractor& other) {
    if (this != &other) d = std::make_shared<State>(*other.d);
    return *this;
}

void Extractor::set_light_mode(bool /*enable*/) {}

void Extractor::set_num_threads(int num_threads) { d->numThreads = num_threads <= 0 ? 1 : num_threads; }

int Extractor::input(const char* blob_name, const Mat& in) {
    if (!d->net || !d->net->ready()) return -1;
    const int blob = d->net->findBlob(blob_name);
    if (blob < 0) return -1;
    State::Given given;
    try {
        if (!detail::toBlob(in, given.blob)) return -1;
    } catch (const std::exception&) {
        return -1;
    }
    given.mat = in;
    d->inputs[blob] = std::move(given);
    d->results.clear();
    return 0;
}

int Extractor::extract(const char* blob_name, Mat& feat, int /*type*/) {
    const int blob = d->net ? d->net->findBlob(blob_name) : -1;
    if (blob < 0 || !d->net->ready()) {
        feat.release();
        return -1;
    }
    auto given = d->inputs.find(blob);
    if (given != d->inputs.end()) {
        feat = given->second.mat;
        return 0;
    }
    auto done = d->results.find(blob);
    if (done == d->results.end()) {
        bool ok = false;
        try {
            ok = d->forward(blob);
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok) {
            feat.release();
            return -1;
        }
        done = d->results.find(blob);
    }
    feat = done->second;
    return 0;
}

// ---------------------------------------------------------------- Net

struct Net::Impl : detail::NetCore {
    using detail::NetCore::NetCore;
};

Net::Net() : d(std::make_shared<Impl>()) {}

Net::~Net() = default;

int Net::load_param_mem(const char* mem) {
    try {
        auto graph = std::make_shared<detail::Graph>();
        if (!detail::parseParamText(mem, *graph)) return -1;
        d = std::make_shared<Impl>(std::move(graph), nullptr);
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

size_t Net::load_model(const unsigned char* mem, size_t size) {
    try {
        if (!d->graph()) return 0;
        auto weights = std::make_shared<std::vector<detail::LayerWeights>>();
        size_t consumed = 0;
        if (!detail::readWeights(*d->graph(), mem, size, *weights, consumed)) return 0;
        d = std::make_shared<Impl>(d->graph(), std::move(weights));
        return consumed;
    } catch (const std::exception&) {
        return 0;
    }
}

int Net::load_model(const unsigned char* mem) {
    // The unbounded form trusts the parameters for the length of the data.
    const size_t consumed = load_model(mem, SIZE_MAX);
    if (consumed > static_cast<size_t>(INT_MAX)) {
        clear();
        return 0;
    }
    return static_cast<int>(consumed);
}

void Net::clear() { d = std::make_shared<Impl>(); }

Extractor Net::create_extractor() const {
    auto state = std::make_shared<Extractor::State>();
    state->net = d;
    state->numThreads = opt.num_threads <= 0 ? 1 : opt.num_threads;
    return Extractor(std::move(state));
}

}  // namespace ncnn
