// The bounded weight reader on arbitrary bytes, for a network holding every
// layer kind that reads weights (every array form: tagged float32, float16,
// quantized table, int8 tag, raw arrays). An input that starts with a
// parameter text ended by a zero byte brings its own network instead.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ncnn/net.h"

namespace {

const char* const kParams =
    "7767517\n"
    "10 10\n"
    "Input data 0 1 data\n"
    "Convolution conv 1 1 data c 0=2 1=3 5=1 6=18\n"
    "ConvolutionDepthWise dw 1 1 c d 0=2 1=3 5=1 6=18 7=2\n"
    "Deconvolution de 1 1 d e 0=2 1=2 5=1 6=16\n"
    "DeconvolutionDepthWise dd 1 1 e f 0=2 1=2 5=0 6=8 7=2\n"
    "InnerProduct fc 1 1 f g 0=3 1=1 2=9\n"
    "BatchNorm bn 1 1 g h 0=3\n"
    "Scale sc 1 1 h i 0=3 1=1\n"
    "PReLU pr 1 1 i j 0=3\n"
    "MemoryData m 0 1 m 0=2 1=2 2=2\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = kParams;
    const uint8_t* weights = data;
    size_t length = size;
    if (size >= 7 && std::memcmp(data, "7767517", 7) == 0) {
        const void* end = std::memchr(data, 0, size);
        if (end != nullptr) {
            const size_t textLength = static_cast<const uint8_t*>(end) - data;
            text.assign(reinterpret_cast<const char*>(data), textLength);
            weights = data + textLength + 1;
            length = size - textLength - 1;
        }
    }
    // An exact-size copy, so that any read past `length` is caught.
    std::vector<unsigned char> buffer(weights, weights + length);
    ncnn::Net net;
    if (net.load_param_mem(text.c_str()) != 0) return 0;
    const size_t consumed = net.load_model(buffer.data(), buffer.size());
    if (consumed > buffer.size()) __builtin_trap();
    return 0;
}
