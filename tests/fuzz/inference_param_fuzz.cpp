// The parameter text reader on arbitrary bytes (NUL-terminated, as callers
// hand it over). When the text is accepted, the weights it declares are read
// from a fixed buffer too, so declared sizes of every kind reach the weight
// reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ncnn/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // adds the terminating zero
    ncnn::Net net;
    if (net.load_param_mem(text.c_str()) != 0) return 0;
    static const std::vector<unsigned char> weights(4096, 0);
    net.load_model(weights.data(), weights.size());
    return 0;
}
