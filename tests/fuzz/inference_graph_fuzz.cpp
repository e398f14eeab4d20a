// The whole path on arbitrary parameter text: parse, read weights from a
// fixed buffer, build the OpenCV graph for a small input and extract every
// blob. Nothing may crash or throw, whatever the layer parameters say.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ncnn/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    ncnn::Net net;
    if (net.load_param_mem(text.c_str()) != 0) return 0;
    // Weights: tag 0 then small floats, repeated; whatever the layers read.
    static const std::vector<unsigned char> weights = [] {
        std::vector<unsigned char> w(1 << 16, 0);
        for (size_t i = 256; i + 4 <= w.size(); i += 4) {
            const float v = static_cast<float>(static_cast<int>(i % 37) - 18) / 8.f;
            std::memcpy(&w[i], &v, 4);
        }
        return w;
    }();
    if (net.load_model(weights.data(), weights.size()) == 0) {
        static const unsigned char none = 0;
        if (net.load_model(&none, 0) != 0) return 0;
    }
    ncnn::Mat in(5, 4, 3);
    for (int q = 0; q < 3; q++)
        for (int i = 0; i < 20; i++) in.channel(q)[i] = static_cast<float>(i - 7 * q);
    // Feed every Input-like name the text mentions first, then extract every
    // top: names are the fields of the layer lines.
    ncnn::Extractor ex = net.create_extractor();
    size_t line = 0, pos = 0;
    std::vector<std::string> fields;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (line++ >= 2) {
            size_t f = pos;
            while (f < end) {
                while (f < end && (text[f] == ' ' || text[f] == '\t' || text[f] == '\r')) f++;
                size_t g = f;
                while (g < end && text[g] != ' ' && text[g] != '\t' && text[g] != '\r') g++;
                if (g > f && text.compare(f, 1, "-") != 0 && text.find('=', f) >= g) fields.push_back(text.substr(f, g - f));
                f = g;
            }
        }
        pos = end + 1;
    }
    for (const std::string& name : fields) ex.input(name.c_str(), in);
    for (const std::string& name : fields) {
        ncnn::Extractor fresh = net.create_extractor();
        fresh.input("data", in);
        ncnn::Mat out;
        fresh.extract(name.c_str(), out);
        if (!out.empty() && out.data == nullptr) __builtin_trap();
    }
    return 0;
}
