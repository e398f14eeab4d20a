// ncnn::Net and ncnn::Extractor: load an ncnn network (text parameters and
// binary weights, the formats ncnn writes) and run it on OpenCV's dnn module.
//
// Contract (as ncnn's): one loaded Net may be shared by any number of threads,
// each running its own Extractor; an Extractor belongs to one thread. Loading
// and clear() must not run while another thread uses the same Net. Nothing
// here throws; every failure is a non-zero return (or 0 bytes consumed), and
// a failed load leaves the Net as it was (a fresh Net stays unloaded).
//
// Execution: for each set of input shapes an OpenCV network is built from the
// parsed graph (every shape-dependent choice is made for those shapes) and
// kept in a small per-Net pool, so concurrent extractors each borrow their
// own OpenCV network; there is no lock around inference. The pool keeps
// networks for the last few input shapes (least recently used dropped), so
// callers alternating between image sizes do not rebuild on every call.
#pragma once

#include <cstddef>
#include <memory>

#include "ncnn/mat.h"

namespace ncnn {

class Option {
public:
    bool lightmode = true;
    int num_threads = 1;  // initial Extractor::set_num_threads value
    bool use_vulkan_compute = false;  // no GPU backend: ignored
};

class Net;

// One inference on a loaded Net: give inputs, then extract outputs. The
// first extract runs the network once for every output the Net's users have
// asked for so far (the graph's outputs to start with), so one forward serves
// all the extracts that follow; another input() starts over. An Extractor
// keeps the network it was created from alive, even across Net::clear().
class Extractor {
public:
    ~Extractor();
    Extractor(const Extractor&);
    Extractor& operator=(const Extractor&);

    // No effect: intermediate blobs are never kept.
    void set_light_mode(bool enable);
    // Records the thread count asked for (values <= 0 mean 1). It does not
    // change how the forward runs: OpenCV's dnn module takes its threads from
    // the process-wide setting (cv::setNumThreads, all cores by default),
    // which one extractor cannot change without affecting every other thread.
    void set_num_threads(int num_threads);

    // Gives the blob's value: usually an Input blob, but any blob may be
    // given and then replaces what the network would compute for it. The
    // values are copied, so the caller may reuse `in` at once. Takes float
    // Mats of dims 1 to 3. Returns 0, or non-zero (nothing changed) when the
    // net is not loaded, has no such blob, or `in` is empty or not float.
    int input(const char* blob_name, const Mat& in);
    // Returns 0 with the blob in `feat`, shaped as ncnn shapes it (w x h x c
    // after convolutions, w after InnerProduct, global pooling and Flatten;
    // a detection output holds rows of 6 and is empty when nothing is found).
    // Returns non-zero with `feat` emptied for an unknown blob, an unloaded
    // net, an input the blob depends on that was not given, a layer that
    // cannot run on the given shapes (among them shapes OpenCV's own layer
    // would index out of its buffers, refused before anything runs), or a
    // failed forward. `type` is ignored.
    int extract(const char* blob_name, Mat& feat, int type = 0);

private:
    friend class Net;
    struct State;
    explicit Extractor(std::shared_ptr<State> state);
    std::shared_ptr<State> d;
};

class Net {
public:
    Net();
    ~Net();
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    Option opt;

    // Parses the NUL-terminated parameter text. Returns 0, or non-zero for any
    // malformed text (bad magic, unknown layer type, malformed or truncated
    // line, more layers or blobs than declared, a blob used before it is
    // produced); never reads past the terminating zero. On success the Net
    // holds the new graph and needs load_model before it can run.
    int load_param_mem(const char* mem);
    // Reads the weights of every layer, in layer order, trusting the
    // parameters for the length of `mem`. Returns the number of bytes
    // consumed, or 0 on failure. Prefer the bounded form below.
    int load_model(const unsigned char* mem);
    // As above, but never reads past `size` bytes: returns 0 when the weights
    // would need more (or are malformed, or use int8 weights); extra bytes
    // after the weights are left unread. The weights are copied: `mem` may be
    // released after the call. A network without weights consumes 0 bytes.
    size_t load_model(const unsigned char* mem, size_t size);

    // Releases the network (extractors still alive keep what they use); the
    // Net may be loaded again.
    void clear();

    Extractor create_extractor() const;

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

}  // namespace ncnn
