// zm-seeded-weights PARAM OUTPUT SEED
//
// Writes, for the network description PARAM (ncnn parameter text), a weight
// file in ncnn's binary layout whose values are drawn from a generator seeded
// with SEED (decimal or 0x-prefixed hexadecimal): the same inputs give the
// same bytes on every build and machine. The values carry no training; they
// let a described network load and run.
//
// Layout written, layer by layer in description order:
//   Convolution, ConvolutionDepthWise, InnerProduct:
//       u32 tag 0, then key 6 (convolutions) / key 2 (InnerProduct) float32
//       weights, uniform in +-sqrt(6 / fan-in) with fan-in = weights / outputs
//       (activations keep their scale through the layers);
//       when key 5 / key 1 is non-zero: key 0 float32 biases, uniform in +-0.1.
//   BatchNorm: key 0 channels; slope in 0.5..1.5, mean in +-0.1,
//       variance in 0.5..1.5, bias in +-0.1, each a raw float32 array.
// Any other layer type that carries weights in ncnn (Deconvolution, PReLU,
// Scale, MemoryData, ...) is refused, as is a description that is not
// well-formed; layers without weights write nothing.
// The file is written to a temporary name beside OUTPUT and renamed over it
// when complete. Exit status 0 on success, 1 on any error (message on
// standard error).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// splitmix64: small and fully specified, so the bytes do not depend on a
// standard library's distribution algorithms.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi), from 24 random bits (exact in single precision).
    float uniform(float lo, float hi) {
        return lo + (hi - lo) * static_cast<float>(next() >> 40) * 0x1.0p-24f;
    }

private:
    std::uint64_t state_;
};

class Writer {
public:
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    void f32(float v) {
        std::uint32_t bits;
        static_assert(sizeof bits == sizeof v, "float must be 32 bits");
        std::memcpy(&bits, &v, sizeof bits);
        u32(bits);
    }
    void uniform(Random& rng, long count, float lo, float hi) {
        for (long i = 0; i < count; ++i) f32(rng.uniform(lo, hi));
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

long intKey(const std::map<int, std::string>& keys, int key, long fallback, const std::string& layer) {
    const auto it = keys.find(key);
    if (it == keys.end()) return fallback;
    size_t used = 0;
    long v = 0;
    try {
        v = std::stol(it->second, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != it->second.size() || v < 0 || v > (1L << 28))
        throw std::runtime_error("layer " + layer + ": key " + std::to_string(key) + " is no count");
    return v;
}

std::string generate(std::istream& text, std::uint64_t seed) {
    std::string line;
    if (!std::getline(text, line) || line != "7767517") throw std::runtime_error("missing magic line 7767517");
    long layerCount = 0, blobCount = 0;
    if (!std::getline(text, line) || !(std::istringstream(line) >> layerCount >> blobCount) || layerCount <= 0)
        throw std::runtime_error("bad count line");

    static const std::set<std::string> kNoWeights = {"Input",   "ReLU",    "Pooling", "Flatten", "Dropout",
                                                     "Softmax", "Split",   "Noop",    "Sigmoid", "Concat",
                                                     "Interp",  "Reshape", "Eltwise", "BinaryOp"};
    Random rng(seed);
    Writer out;
    long layers = 0;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        std::string type, name;
        long bottoms = 0, tops = 0;
        if (!(fields >> type)) continue;  // blank line
        if (!(fields >> name >> bottoms >> tops) || bottoms < 0 || tops < 0)
            throw std::runtime_error("bad layer line: " + line);
        std::string blob;
        for (long i = 0; i < bottoms + tops; ++i)
            if (!(fields >> blob)) throw std::runtime_error("layer " + name + ": missing blob names");
        std::map<int, std::string> keys;
        std::string kv;
        while (fields >> kv) {
            const size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) throw std::runtime_error("layer " + name + ": bad key " + kv);
            keys[std::stoi(kv.substr(0, eq))] = kv.substr(eq + 1);
        }
        ++layers;

        if (type == "Convolution" || type == "ConvolutionDepthWise" || type == "InnerProduct") {
            const bool fc = type == "InnerProduct";
            const long outputs = intKey(keys, 0, 0, name);
            const long weights = intKey(keys, fc ? 2 : 6, 0, name);
            if (outputs == 0 || weights == 0 || weights % outputs != 0)
                throw std::runtime_error("layer " + name + ": weight count is no multiple of the outputs");
            const float limit = std::sqrt(6.0f * static_cast<float>(outputs) / static_cast<float>(weights));
            out.u32(0);
            out.uniform(rng, weights, -limit, limit);
            if (intKey(keys, fc ? 1 : 5, 0, name) != 0) out.uniform(rng, outputs, -0.1f, 0.1f);
        } else if (type == "BatchNorm") {
            const long channels = intKey(keys, 0, 0, name);
            if (channels == 0) throw std::runtime_error("layer " + name + ": no channel count");
            out.uniform(rng, channels, 0.5f, 1.5f);   // slope
            out.uniform(rng, channels, -0.1f, 0.1f);  // mean
            out.uniform(rng, channels, 0.5f, 1.5f);   // variance
            out.uniform(rng, channels, -0.1f, 0.1f);  // bias
        } else if (kNoWeights.count(type) == 0) {
            throw std::runtime_error("layer " + name + ": no weights can be generated for type " + type);
        }
    }
    if (layers != layerCount) throw std::runtime_error("layer count does not match the count line");
    return out.bytes();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: zm-seeded-weights PARAM OUTPUT SEED\n";
        return 1;
    }
    try {
        size_t used = 0;
        const std::string seedText = argv[3];
        std::uint64_t seed = 0;
        try {
            seed = std::stoull(seedText, &used, 0);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != seedText.size() || seedText[0] == '-')
            throw std::runtime_error("bad seed \"" + seedText + "\"");
        std::ifstream param(argv[1]);
        if (!param) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        const std::string bytes = generate(param, seed);

        const std::string output = argv[2];
        const std::string temporary = output + ".tmp";
        {
            std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
            file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!file.flush()) throw std::runtime_error("cannot write " + temporary);
        }
        if (std::rename(temporary.c_str(), output.c_str()) != 0) {
            std::remove(temporary.c_str());
            throw std::runtime_error("cannot rename " + temporary + " to " + output);
        }
    } catch (const std::exception& e) {
        std::cerr << "zm-seeded-weights: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
