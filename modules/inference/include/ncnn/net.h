// ncnn::Net and ncnn::Extractor: load an ncnn network (text parameters and
// binary weights, the formats ncnn writes) and run it.
//
// Contract (as ncnn's): one loaded Net may be shared by any number of threads,
// each running its own Extractor; an Extractor belongs to one thread. Nothing
// here throws; every failure is a non-zero return (or 0 bytes consumed) and
// the Net stays unloaded.
#pragma once

#include <cstddef>
#include <memory>

#include "ncnn/mat.h"

namespace ncnn {

class Option {
public:
    bool lightmode = true;
    int num_threads = 1;
    bool use_vulkan_compute = false;  // no GPU backend: ignored
};

class Net;

class Extractor {
public:
    ~Extractor();
    Extractor(const Extractor&);
    Extractor& operator=(const Extractor&);

    // No effect: intermediate blobs are never kept.
    void set_light_mode(bool enable);
    // Threads for this extractor's forward pass; values <= 0 mean 1.
    void set_num_threads(int num_threads);

    // Returns 0, or non-zero when the net is not loaded or has no such blob.
    int input(const char* blob_name, const Mat& in);
    // Runs the network on first use (one forward serves every later extract
    // of this extractor). Returns 0, or non-zero with `feat` emptied for an
    // unknown blob, a missing input or a failed forward.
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
    // malformed text; never reads past the terminating zero.
    int load_param_mem(const char* mem);
    // Reads the weights of every loaded layer, in layer order. Returns the
    // number of bytes consumed, or 0 on failure.
    int load_model(const unsigned char* mem);
    // As above, but never reads past `size` bytes: returns 0 when the weights
    // would need more.
    size_t load_model(const unsigned char* mem, size_t size);

    // Releases the network; the Net may be loaded again.
    void clear();

    Extractor create_extractor() const;

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

}  // namespace ncnn
