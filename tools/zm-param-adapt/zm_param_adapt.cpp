// zm-param-adapt: adapts a trained ncnn network to the blob names and input
// conventions a model class expects, by editing its parameter text and
// adding generated weights, without touching any of its own layers or
// weights. The build runs it before packing a model file (cmake/
// ZmModelArchive.cmake); every transformation is one of the steps below,
// written out in the build files, so no hand-edited copy of a network exists.
//
//   zm-param-adapt IN.param IN.bin OUT.param OUT.bin [STEP ...]
//
// Steps (numbers are decimal; lists are comma-separated):
//   rename:OLD=NEW        the blob OLD of the network is called NEW (in every
//                         layer that reads or writes it). Renames apply to the
//                         network's own blobs, before anything is inserted.
//   input-scale-shift:S:B per-channel y = S[c]*x + B[c] on the input
//                         (a Scale layer; S and B lists of one value per
//                         channel)
//   input-crop:X,Y,W,H    the W x H window whose top-left corner is (X, Y),
//                         all channels (a Crop layer)
//   input-resize:W,H      bilinear resize to W x H (an Interp layer, ncnn's
//                         half-pixel sampling)
//   input-mix:M[:B]       y[o] = sum_i M[o*n+i]*x[i] + B[o], n channels in
//                         and out, M holding n*n values (a 1x1 Convolution);
//                         e.g. channel reversal and scaling in one layer
//   output-affine:BLOB:N:A0,B0[,A1,B1...]
//                         the N values u of BLOB become A[k]*u[i] + B[k],
//                         k = i mod (number of pairs), under the same name
//                         (an N x N InnerProduct with bias; the network's
//                         own output is renamed BLOB + "_raw")
//
// The input steps form a chain, in the order given, between the network's
// Input layer (which keeps its blob name, after renaming) and the layers that
// read it; the chain's layers are written right after the Input layer, and
// their weights before the network's own. Output steps are appended as the
// last layers, their weights after the network's own. Inserted layers and
// blobs are named "zm_adapt_<k>_<kind>" (k counts the inserted layers).
// The original weights are copied byte for byte; weights written by the tool
// are float32 (convolution and inner-product arrays with the float32 tag 0).
//
// Exit status 0 on success, 1 on any error (message on standard error);
// OUT files are written only when every step applied.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Layer {
    std::string type;
    std::string name;
    std::vector<std::string> bottoms;
    std::vector<std::string> tops;
    std::vector<std::string> params;  // "key=value" fields, kept verbatim
};

struct Network {
    std::vector<Layer> layers;
    int blobCount = 0;
};

std::string readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + file);
    return bytes;
}

void writeFile(const std::string& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file);
}

int toInt(const std::string& s, const std::string& what) {
    size_t used = 0;
    int v = 0;
    try {
        v = std::stoi(s, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != s.size()) throw std::runtime_error("bad integer \"" + s + "\" in " + what);
    return v;
}

double toDouble(const std::string& s, const std::string& what) {
    size_t used = 0;
    double v = 0;
    try {
        v = std::stod(s, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != s.size() || !std::isfinite(v))
        throw std::runtime_error("bad number \"" + s + "\" in " + what);
    return v;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

std::vector<double> numbers(const std::string& list, const std::string& what) {
    std::vector<double> v;
    for (const std::string& part : split(list, ',')) v.push_back(toDouble(part, what));
    return v;
}

Network parseParam(const std::string& text) {
    std::istringstream in(text);
    std::string magic;
    int layerCount = 0;
    Network net;
    if (!(in >> magic) || magic != "7767517") throw std::runtime_error("not an ncnn parameter text (magic)");
    if (!(in >> layerCount >> net.blobCount) || layerCount <= 0 || net.blobCount <= 0)
        throw std::runtime_error("bad layer and blob counts");
    std::string line;
    std::getline(in, line);  // rest of the counts line
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Layer l;
        int nb = 0, nt = 0;
        if (!(fields >> l.type)) continue;  // blank line
        if (!(fields >> l.name >> nb >> nt) || nb < 0 || nt < 0)
            throw std::runtime_error("malformed layer line: " + line);
        l.bottoms.resize(static_cast<size_t>(nb));
        l.tops.resize(static_cast<size_t>(nt));
        for (std::string& b : l.bottoms)
            if (!(fields >> b)) throw std::runtime_error("malformed layer line: " + line);
        for (std::string& t : l.tops)
            if (!(fields >> t)) throw std::runtime_error("malformed layer line: " + line);
        for (std::string kv; fields >> kv;) l.params.push_back(kv);
        net.layers.push_back(std::move(l));
    }
    if (static_cast<int>(net.layers.size()) != layerCount)
        throw std::runtime_error("the text declares " + std::to_string(layerCount) + " layers but holds " +
                                 std::to_string(net.layers.size()));
    return net;
}

std::string writeParam(const Network& net) {
    std::ostringstream out;
    out << "7767517\n" << net.layers.size() << ' ' << net.blobCount << '\n';
    for (const Layer& l : net.layers) {
        out << l.type << ' ' << l.name << ' ' << l.bottoms.size() << ' ' << l.tops.size();
        for (const std::string& b : l.bottoms) out << ' ' << b;
        for (const std::string& t : l.tops) out << ' ' << t;
        for (const std::string& p : l.params) out << ' ' << p;
        out << '\n';
    }
    return out.str();
}

bool blobExists(const Network& net, const std::string& blob) {
    for (const Layer& l : net.layers)
        for (const std::string& t : l.tops)
            if (t == blob) return true;
    return false;
}

void renameBlob(Network& net, const std::string& from, const std::string& to) {
    for (Layer& l : net.layers) {
        for (std::string& b : l.bottoms)
            if (b == from) b = to;
        for (std::string& t : l.tops)
            if (t == from) t = to;
    }
}

void appendRaw(std::string& bytes, const std::vector<float>& values) {
    static_assert(sizeof(float) == 4, "float32 weights");
    const size_t at = bytes.size();
    bytes.resize(at + 4 * values.size());
    std::memcpy(&bytes[at], values.data(), 4 * values.size());  // little-endian host
}

void appendTagged(std::string& bytes, const std::vector<float>& values) {
    bytes.append(4, '\0');  // tag 0: float32
    appendRaw(bytes, values);
}

std::vector<float> toFloats(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

// The edits, gathered first and applied once every step has been checked.
class Adapter {
public:
    explicit Adapter(Network net) : net_(std::move(net)) {}

    void step(const std::string& arg) {
        const size_t colon = arg.find(':');
        if (colon == std::string::npos) throw std::runtime_error("step without ':': " + arg);
        const std::string kind = arg.substr(0, colon);
        const std::string rest = arg.substr(colon + 1);
        if (kind == "rename") return rename(rest, arg);
        if (kind == "output-affine") return outputAffine(rest, arg);
        if (kind == "input-scale-shift" || kind == "input-crop" || kind == "input-resize" || kind == "input-mix")
            return inputStep(kind, rest, arg);
        throw std::runtime_error("unknown step: " + arg);
    }

    // The adapted text and weights.
    std::pair<std::string, std::string> finish(const std::string& weights) {
        if (!front_.empty()) {
            if (net_.layers.empty() || net_.layers.front().type != "Input" || net_.layers.front().tops.size() != 1)
                throw std::runtime_error("input steps need the Input layer (one blob) as the first layer");
            const std::string input = net_.layers.front().tops[0];
            for (size_t i = 1; i < net_.layers.size(); ++i)
                if (net_.layers[i].type == "Input") throw std::runtime_error("input steps need a single Input layer");
            // Chain: input -> front[0] -> ... -> last; the network reads last.
            std::string previous = input;
            for (Layer& l : front_) {
                l.bottoms = {previous};
                previous = l.tops[0];
            }
            for (size_t i = 1; i < net_.layers.size(); ++i)
                for (std::string& b : net_.layers[i].bottoms)
                    if (b == input) b = previous;
            net_.layers.insert(net_.layers.begin() + 1, front_.begin(), front_.end());
            net_.blobCount += static_cast<int>(front_.size());
        }
        for (const Layer& l : back_) net_.layers.push_back(l);
        net_.blobCount += static_cast<int>(back_.size());
        return {writeParam(net_), frontWeights_ + weights + backWeights_};
    }

private:
    std::string fresh(const std::string& kind) { return "zm_adapt_" + std::to_string(++inserted_) + "_" + kind; }

    void rename(const std::string& rest, const std::string& arg) {
        const size_t eq = rest.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == rest.size())
            throw std::runtime_error("expected rename:OLD=NEW, got " + arg);
        if (!front_.empty() || !back_.empty()) throw std::runtime_error("renames must come before other steps");
        const std::string from = rest.substr(0, eq), to = rest.substr(eq + 1);
        if (!blobExists(net_, from)) throw std::runtime_error("no blob named " + from);
        if (blobExists(net_, to)) throw std::runtime_error("a blob named " + to + " exists already");
        renameBlob(net_, from, to);
    }

    void inputStep(const std::string& kind, const std::string& rest, const std::string& arg) {
        Layer l;
        l.bottoms = {""};  // linked in finish()
        if (kind == "input-scale-shift") {
            const std::vector<std::string> parts = split(rest, ':');
            if (parts.size() != 2) throw std::runtime_error("expected input-scale-shift:S:B, got " + arg);
            const std::vector<double> s = numbers(parts[0], arg), b = numbers(parts[1], arg);
            if (s.size() != b.size()) throw std::runtime_error("scale and shift counts differ in " + arg);
            l.type = "Scale";
            l.params = {"0=" + std::to_string(s.size()), "1=1"};
            appendRaw(frontWeights_, toFloats(s));
            appendRaw(frontWeights_, toFloats(b));
        } else if (kind == "input-crop") {
            const std::vector<std::string> v = split(rest, ',');
            if (v.size() != 4) throw std::runtime_error("expected input-crop:X,Y,W,H, got " + arg);
            const int x = toInt(v[0], arg), y = toInt(v[1], arg), w = toInt(v[2], arg), h = toInt(v[3], arg);
            if (x < 0 || y < 0 || w <= 0 || h <= 0) throw std::runtime_error("bad window in " + arg);
            l.type = "Crop";
            // -233 for the channels: all of them.
            l.params = {"0=" + std::to_string(x), "1=" + std::to_string(y), "3=" + std::to_string(w),
                        "4=" + std::to_string(h), "5=-233"};
        } else if (kind == "input-resize") {
            const std::vector<std::string> v = split(rest, ',');
            if (v.size() != 2) throw std::runtime_error("expected input-resize:W,H, got " + arg);
            const int w = toInt(v[0], arg), h = toInt(v[1], arg);
            if (w <= 0 || h <= 0) throw std::runtime_error("bad size in " + arg);
            l.type = "Interp";
            l.params = {"0=2", "3=" + std::to_string(h), "4=" + std::to_string(w)};
        } else {  // input-mix
            const std::vector<std::string> parts = split(rest, ':');
            if (parts.size() != 1 && parts.size() != 2) throw std::runtime_error("expected input-mix:M[:B], got " + arg);
            const std::vector<double> m = numbers(parts[0], arg);
            const int n = static_cast<int>(std::lround(std::sqrt(static_cast<double>(m.size()))));
            if (n <= 0 || static_cast<size_t>(n) * static_cast<size_t>(n) != m.size())
                throw std::runtime_error("input-mix needs n*n matrix values, got " + arg);
            const bool bias = parts.size() == 2;
            const std::vector<double> b = bias ? numbers(parts[1], arg) : std::vector<double>();
            if (bias && b.size() != static_cast<size_t>(n)) throw std::runtime_error("input-mix needs n bias values");
            l.type = "Convolution";
            l.params = {"0=" + std::to_string(n), "1=1", std::string("5=") + (bias ? "1" : "0"),
                        "6=" + std::to_string(n * n)};
            appendTagged(frontWeights_, toFloats(m));
            if (bias) appendRaw(frontWeights_, toFloats(b));
        }
        l.name = fresh(kind.substr(6));  // without "input-"
        l.tops = {l.name};
        front_.push_back(std::move(l));
    }

    void outputAffine(const std::string& rest, const std::string& arg) {
        const std::vector<std::string> parts = split(rest, ':');
        if (parts.size() != 3) throw std::runtime_error("expected output-affine:BLOB:N:A0,B0[,...], got " + arg);
        const std::string blob = parts[0];
        const int n = toInt(parts[1], arg);
        const std::vector<double> ab = numbers(parts[2], arg);
        if (n <= 0 || n > 65536) throw std::runtime_error("bad value count in " + arg);
        if (ab.empty() || ab.size() % 2 != 0) throw std::runtime_error("output-affine needs A,B pairs: " + arg);
        if (!blobExists(net_, blob)) throw std::runtime_error("no blob named " + blob);
        const std::string raw = blob + "_raw";
        if (blobExists(net_, raw)) throw std::runtime_error("a blob named " + raw + " exists already");
        renameBlob(net_, blob, raw);
        const size_t pairs = ab.size() / 2;
        std::vector<float> weights(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0f), bias(static_cast<size_t>(n));
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            weights[i * static_cast<size_t>(n) + i] = static_cast<float>(ab[2 * (i % pairs)]);
            bias[i] = static_cast<float>(ab[2 * (i % pairs) + 1]);
        }
        appendTagged(backWeights_, weights);
        appendRaw(backWeights_, bias);
        Layer l;
        l.type = "InnerProduct";
        l.name = fresh("affine");
        l.bottoms = {raw};
        l.tops = {blob};
        l.params = {"0=" + std::to_string(n), "1=1", "2=" + std::to_string(n * n)};
        back_.push_back(std::move(l));
    }

    Network net_;
    std::vector<Layer> front_;
    std::vector<Layer> back_;
    std::string frontWeights_;
    std::string backWeights_;
    int inserted_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: zm-param-adapt IN.param IN.bin OUT.param OUT.bin [STEP ...]\n"
                     "  steps: rename:OLD=NEW  input-scale-shift:S:B  input-crop:X,Y,W,H  input-resize:W,H\n"
                     "         input-mix:M[:B]  output-affine:BLOB:N:A0,B0[,A1,B1...]\n";
        return 1;
    }
    try {
        Adapter adapter(parseParam(readFile(argv[1])));
        for (int i = 5; i < argc; ++i) adapter.step(argv[i]);
        const auto [text, weights] = adapter.finish(readFile(argv[2]));
        writeFile(argv[3], text);
        writeFile(argv[4], weights);
    } catch (const std::exception& e) {
        std::cerr << "zm-param-adapt: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
