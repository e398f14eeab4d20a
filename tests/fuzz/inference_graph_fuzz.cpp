// The whole path on arbitrary parameter text: parse, read weights from a
// fixed buffer, build the OpenCV graph for a small input and extract blobs.
// Nothing may crash or throw, whatever the layer parameters say.
//
// The seeds include the shipped networks' texts (see scripts/fuzz), so the
// weight buffer is large enough for them (mobilefacenet reads 4 MB) and the
// input size follows the text, so that mutated pads, strides and kernels meet
// rows and columns of every size down to one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "ncnn/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;  // the shipped parameter texts run to 27 KB
    const std::string text(reinterpret_cast<const char*>(data), size);
    ncnn::Net net;
    if (net.load_param_mem(text.c_str()) != 0) return 0;
    // Weights: tag 0 then small floats, repeated; whatever the layers read.
    static const std::vector<unsigned char> weights = [] {
        std::vector<unsigned char> w(8 << 20, 0);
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
    // Input size from the text: 1..64 columns, 1..16 rows, 3 channels.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; i++) hash = (hash ^ data[i]) * 16777619u;
    const int w = 1 + static_cast<int>(hash % 64), h = 1 + static_cast<int>((hash >> 8) % 16);
    ncnn::Mat in(w, h, 3);
    for (int q = 0; q < 3; q++)
        for (int i = 0; i < w * h; i++) in.channel(q)[i] = static_cast<float>((i * 7 + q * 5) % 23 - 11);
    // Feed every Input-like name the text mentions first, then extract every
    // top: names are the fields of the layer lines.
    ncnn::Extractor ex = net.create_extractor();
    size_t line = 0, pos = 0;
    std::vector<std::string> fields;
    std::unordered_set<std::string> seen;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (line++ >= 2) {
            size_t f = pos;
            while (f < end) {
                while (f < end && (text[f] == ' ' || text[f] == '\t' || text[f] == '\r')) f++;
                size_t g = f;
                while (g < end && text[g] != ' ' && text[g] != '\t' && text[g] != '\r') g++;
                if (g > f && text.compare(f, 1, "-") != 0 && text.find('=', f) >= g) {
                    std::string field = text.substr(f, g - f);
                    if (seen.insert(field).second) fields.push_back(std::move(field));
                }
                f = g;
            }
        }
        pos = end + 1;
    }
    for (const std::string& name : fields) ex.input(name.c_str(), in);
    // Each extract of a fresh extractor is a forward: on real graphs (hundreds
    // of names) a sample of at most 32, always including the last names,
    // the network's outputs, which depend on everything before them.
    const size_t step = fields.size() / 4 + 1;
    for (size_t i = fields.size(); i >= step; i -= step) {
        const std::string& name = fields[i - 1];
        ncnn::Extractor fresh = net.create_extractor();
        fresh.input("data", in);
        ncnn::Mat out;
        fresh.extract(name.c_str(), out);
        if (!out.empty() && out.data == nullptr) __builtin_trap();
    }
    return 0;
}
