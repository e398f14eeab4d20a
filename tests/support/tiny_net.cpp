/*
 * Builds small ncnn networks in memory. TinyNet records one parameter line per layer and appends
 * weight bytes as each layer is added, so calls must follow the order in which ncnn's loader reads
 * the weights. paramText adds a header with the layer count and the count of distinct top blobs,
 * and load passes both parts to an ncnn::Net. makeMat and matValues move flat float lists into and
 * out of ncnn::Mat channel by channel, and runNet runs one extraction.
 */
#include "tiny_net.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <sstream>
#include <stdexcept>

namespace zmtest {

namespace {

// Writes the value in host byte order.
void appendU32(std::vector<unsigned char>& out, uint32_t v) {
    unsigned char b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

// Each name gets a leading space, so an empty list adds nothing.
std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += " " + n;
    return s;
}

}  // namespace

TinyNet& TinyNet::layer(const std::string& type, const std::string& name, const std::vector<std::string>& bottoms,
                        const std::vector<std::string>& tops, const std::string& params) {
    std::ostringstream line;
    // layer("ReLU", "r", {"a"}, {"b"}) gives "ReLU r 1 1 a b", with any params after it.
    line << type << " " << name << " " << bottoms.size() << " " << tops.size() << joined(bottoms) << joined(tops);
    if (!params.empty()) line << " " << params;
    lines_.push_back(line.str());
    for (const std::string& t : tops)
        if (std::find(blobs_.begin(), blobs_.end(), t) == blobs_.end()) blobs_.push_back(t);
    return *this;
}

TinyNet& TinyNet::input(const std::string& blob) { return layer("Input", blob, {}, {blob}); }

TinyNet& TinyNet::memoryData(const std::string& blob, int w, int h, int c, const std::vector<float>& values) {
    std::string params = "0=" + std::to_string(w);
    // Only positive sizes are written, so memoryData(b, 4, 0, 0, v) gives a one-dimensional blob.
    // Its values follow untagged.
    if (h > 0) params += " 1=" + std::to_string(h);
    if (c > 0) params += " 2=" + std::to_string(c);
    layer("MemoryData", blob, {}, {blob}, params);
    return weightsRaw(values);
}

TinyNet& TinyNet::convolution(const std::string& name, const std::string& bottom, const std::string& top,
                              int numOutput, int kernel, const std::vector<float>& weights,
                              const std::vector<float>& bias, const std::string& params) {
    std::string p = "0=" + std::to_string(numOutput) + " 1=" + std::to_string(kernel) + " 5=" +
                    (bias.empty() ? "0" : "1") + " 6=" + std::to_string(weights.size());
    if (!params.empty()) p += " " + params;
    layer("Convolution", name, {bottom}, {top}, p);
    // Tagged weights come first, then the untagged bias.
    weightsTagged(weights);
    if (!bias.empty()) weightsRaw(bias);
    return *this;
}

TinyNet& TinyNet::innerProduct(const std::string& name, const std::string& bottom, const std::string& top,
                               int numOutput, const std::vector<float>& weights, const std::vector<float>& bias,
                               const std::string& params) {
    // Key 2 holds the weight count, and key 1 says whether a bias follows.
    std::string p = "0=" + std::to_string(numOutput) + " 1=" + (bias.empty() ? "0" : "1") + " 2=" +
                    std::to_string(weights.size());
    if (!params.empty()) p += " " + params;
    layer("InnerProduct", name, {bottom}, {top}, p);
    weightsTagged(weights);
    if (!bias.empty()) weightsRaw(bias);
    return *this;
}

TinyNet& TinyNet::weightsRaw(const std::vector<float>& values) {
    const auto* p = reinterpret_cast<const unsigned char*>(values.data());
    weights_.insert(weights_.end(), p, p + values.size() * sizeof(float));
    return *this;
}

TinyNet& TinyNet::weightsTagged(const std::vector<float>& values) {
    // A zero tag word precedes the raw floats.
    appendU32(weights_, 0);
    return weightsRaw(values);
}

TinyNet& TinyNet::weightsHalf(const std::vector<float>& values) {
    appendU32(weights_, 0x01306B47);
    cv::Mat halves;
    // The Mat wraps the vector's data without copying, and convertTo writes the 16-bit values into
    // a new matrix.
    cv::Mat(1, static_cast<int>(values.size()), CV_32F, const_cast<float*>(values.data())).convertTo(halves, CV_16F);
    const auto* p = halves.ptr<unsigned char>();
    weights_.insert(weights_.end(), p, p + values.size() * 2);
    while (weights_.size() % 4 != 0) weights_.push_back(0);
    return *this;
}

TinyNet& TinyNet::weightsBytes(const std::string& bytes) {
    weights_.insert(weights_.end(), bytes.begin(), bytes.end());
    return *this;
}

std::string TinyNet::paramText() const {
    // After a fixed first line come the layer count and the blob count.
    std::string text = "7767517\n" + std::to_string(lines_.size()) + " " + std::to_string(blobs_.size()) + "\n";
    for (const std::string& l : lines_) text += l + "\n";
    return text;
}

void TinyNet::load(ncnn::Net& net) const {
    if (net.load_param_mem(paramText().c_str()) != 0)
        throw std::runtime_error("TinyNet: parameter text refused:\n" + paramText());
    // load_model returns the bytes it consumed. A mismatch means the layers read a different
    // amount than was written, for example after a wrong weight count.
    if (net.load_model(weights_.data(), weights_.size()) != weights_.size())
        throw std::runtime_error("TinyNet: weights refused (" + std::to_string(weights_.size()) + " bytes)");
}

namespace {
ncnn::Mat filled(ncnn::Mat m, const std::vector<float>& values) {
    const size_t plane = static_cast<size_t>(m.w) * m.h;
    // Values fill channel 0's w*h plane first: w=2, h=2, c=2 takes 8 values, and the first 4 go to
    // channel 0.
    if (values.size() != plane * m.c) throw std::runtime_error("makeMat: value count does not match the size");
    // Copies one plane at a time, reaching each through its own channel rather than assuming the
    // planes are adjacent.
    for (int q = 0; q < m.c; q++) std::copy(values.begin() + q * plane, values.begin() + (q + 1) * plane, m.channel(q).row(0));
    return m;
}
}  // namespace

ncnn::Mat makeMat(int w, const std::vector<float>& values) { return filled(ncnn::Mat(w), values); }
ncnn::Mat makeMat(int w, int h, const std::vector<float>& values) { return filled(ncnn::Mat(w, h), values); }
ncnn::Mat makeMat(int w, int h, int c, const std::vector<float>& values) { return filled(ncnn::Mat(w, h, c), values); }

std::vector<float> matValues(const ncnn::Mat& m) {
    std::vector<float> out;
    // An empty Mat gives an empty list.
    if (m.empty()) return out;
    const size_t plane = static_cast<size_t>(m.w) * m.h;
    for (int q = 0; q < m.c; q++) {
        const float* p = m.channel(q).row(0);
        out.insert(out.end(), p, p + plane);
    }
    return out;
}

ncnn::Mat runNet(const ncnn::Net& net, const std::string& inputBlob, const ncnn::Mat& in,
                 const std::string& outputBlob) {
    // Each call uses a fresh Extractor, so nothing from an earlier run is reused.
    ncnn::Extractor ex = net.create_extractor();
    if (ex.input(inputBlob.c_str(), in) != 0) throw std::runtime_error("runNet: input refused: " + inputBlob);
    ncnn::Mat out;
    if (ex.extract(outputBlob.c_str(), out) != 0) throw std::runtime_error("runNet: extract failed: " + outputBlob);
    return out;
}

}  // namespace zmtest
