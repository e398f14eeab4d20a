// Parameter text grammar (one item per line; blank lines are skipped; fields
// are separated by spaces or tabs):
//
//   text     := magic NL counts NL layer{layer_count}
//   magic    := "7767517"
//   counts   := layer_count blob_count            (both > 0)
//   layer    := type name nbottom ntop bottom{nbottom} top{ntop} param*
//   param    := key "=" value
//   key      := integer; 0..31 for a scalar, -23300-k for the array of key k
//   value    := number                           (scalar key)
//             | count ("," number){count}        (array key)
//   number   := integer, or a float when it contains '.', 'e' or 'E'
//
// A bottom must name a blob produced by an earlier layer; every top names a
// new blob; at most blob_count blobs in all. Anything after the last layer
// other than white space is an error.
#include "param_reader.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace ncnn::detail {

namespace {

// The magic line must be exactly this one field; it is compared as text, not parsed, so "+7767517"
// or "07767517" are refused.
constexpr const char* kMagic = "7767517";

// Stores the message only when the caller asked for one and always returns false, so every error
// path can be a single return statement.
bool fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

// '\n' is not blank here because LineReader treats it as the end of a line; with "\r\n" endings
// the '\r' acts as a separator and never ends up inside the last field.
bool isBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\f' || ch == '\v'; }

// Splits NUL-terminated text into lines and lines into fields.
class LineReader {
public:
    // Keeps only a pointer into the caller's text, so the text must outlive the reader and end in
    // a zero, where every scan stops.
    explicit LineReader(const char* text) : p_(text) {}

    // Next line holding at least one field; false at the end of the text.
    bool next(std::vector<std::string_view>& fields) {
        // A line of blanks yields no fields, so the loop moves on to the next line; this is how
        // blank lines are skipped.
        while (*p_ != '\0') {
            fields.clear();
            const char* q = p_;
            while (*q != '\0' && *q != '\n') {
                while (isBlank(*q)) q++;
                if (*q == '\0' || *q == '\n') break;
                const char* start = q;
                while (*q != '\0' && *q != '\n' && !isBlank(*q)) q++;
                fields.emplace_back(start, static_cast<size_t>(q - start));
            }
            // Steps over the newline but never over the terminating zero, so the next call sees
            // '\0' and returns false. For example, "a b\n\n c" gives {"a","b"}, then {"c"}, then
            // false.
            p_ = (*q == '\n') ? q + 1 : q;
            if (!fields.empty()) return true;
        }
        return false;
    }

private:
    // Start of the next unread line.
    const char* p_;
};

// from_chars accepts '-' but not '+', hence the strip. The whole field must be consumed, so "12x"
// fails. Parsing into long long and then range-checking turns 3000000000 into a failure instead of
// a wrapped int.
bool parseInt(std::string_view s, int& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    long long v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return false;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(v);
    return true;
}

// Only the presence of these characters decides the kind: "1e3" is read as the float 1000 and "7"
// as the int 7.
bool looksFloat(std::string_view s) {
    return s.find_first_of(".eE") != std::string_view::npos;
}

// One number of a value: its raw 32 bits and whether it was written as float.
bool parseNumber(std::string_view s, uint32_t& bits, bool& isFloat) {
    // Ints and floats share one 32-bit slot, so the flag must travel with the bits. For example,
    // 1.0 is stored as 0x3F800000 and 1 as 0x00000001.
    isFloat = looksFloat(s);
    if (isFloat) {
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty()) return false;
        float f = 0.f;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
        if (ec != std::errc() || ptr != s.data() + s.size()) return false;
        // memcpy copies the float's bit pattern into the integer without breaking aliasing rules.
        std::memcpy(&bits, &f, sizeof bits);
        return true;
    }
    int i = 0;
    if (!parseInt(s, i)) return false;
    std::memcpy(&bits, &i, sizeof bits);
    return true;
}

// Splits at the first '='. A non-negative key names a scalar slot below kMaxParamCount; a negative
// key names an array.
bool parseParam(std::string_view field, ParamDict& params) {
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) return false;
    int key = 0;
    if (!parseInt(field.substr(0, eq), key)) return false;
    std::string_view value = field.substr(eq + 1);
    if (key >= 0) {
        if (key >= kMaxParamCount) return false;
        uint32_t bits = 0;
        bool isFloat = false;
        if (!parseNumber(value, bits, isFloat)) return false;
        params.setScalar(key, bits, isFloat);
        return true;
    }
    // Computed in long long so that subtracting a key near INT_MIN cannot overflow int; the range
    // check that follows rejects anything outside the slot range.
    const long long id = static_cast<long long>(kArrayKeyBase) - key;
    if (id < 0 || id >= kMaxParamCount) return false;
    // The count comes before the first comma, as in "3,1,2,3". An empty array is written "0" with
    // no comma at all.
    const size_t comma = value.find(',');
    int count = 0;
    if (!parseInt(value.substr(0, comma), count) || count < 0) return false;
    std::vector<uint32_t> items;
    std::string_view rest = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (comma != std::string_view::npos && count == 0) return false;  // "0," has a stray value
    for (int i = 0; i < count; i++) {
        // With no comma, a positive count such as "2" fails at the first item. An empty item, as
        // in "1,", fails inside parseNumber.
        if (rest.empty() && comma == std::string_view::npos) return false;
        const size_t next = rest.find(',');
        const std::string_view item = rest.substr(0, next);
        uint32_t bits = 0;
        bool isFloat = false;
        if (!parseNumber(item, bits, isFloat)) return false;
        items.push_back(bits);
        // The last item must coincide with the count. Tracing "2,1,2,3": item "1" is followed by a
        // comma with i+1=1, which is fine; item "2" is still followed by a comma with i+1==2, so
        // it fails. "3,1,2" fails because it runs out early.
        if (next == std::string_view::npos) {
            if (i + 1 != count) return false;
            rest = std::string_view();
        } else {
            if (i + 1 == count) return false;  // more values than the count says
            rest = rest.substr(next + 1);
        }
    }
    params.setArray(static_cast<int>(id), std::move(items));
    return true;
}

// Bottom and top counts the layer kind accepts, and parameter combinations
// that cannot be run at all (refused at load time, as the format's own reader
// does).
bool checkLayer(const Layer& l, std::string& why) {
    // Counts refer to blob indices already resolved, so a layer listing the same bottom twice has
    // nb == 2.
    const size_t nb = l.bottoms.size();
    const size_t nt = l.tops.size();
    // Records the reason only on failure and returns the verdict, so each check can return early
    // in a chain.
    auto need = [&](bool ok, const char* what) {
        if (!ok) why = what;
        return ok;
    };
    switch (l.kind) {
    case LayerKind::Input:
    case LayerKind::MemoryData:
        return need(nb == 0 && nt == 1, "takes no input and gives one output");
    case LayerKind::Convolution:
    case LayerKind::ConvolutionDepthWise:
    case LayerKind::Deconvolution:
    case LayerKind::DeconvolutionDepthWise:
        if (!need(nb == 1 && nt == 1, "takes one input and gives one output")) return false;
        // Keys are read with 0 as the fallback, so a layer that omits keys 8 and 19 passes.
        if (!need(l.params.getInt(8, 0) == 0, "int8 quantized layers are not supported")) return false;
        return need(l.params.getInt(19, 0) == 0, "weights given as an input are not supported");
    case LayerKind::InnerProduct:
        if (!need(nb == 1 && nt == 1, "takes one input and gives one output")) return false;
        return need(l.params.getInt(8, 0) == 0, "int8 quantized layers are not supported");
    case LayerKind::Softmax:
        if (!need(nb == 1 && nt == 1, "takes one input and gives one output")) return false;
        // Parameters written before the axis handling was fixed must be regenerated.
        return need(l.params.getInt(0, 0) == 0 || l.params.getInt(1, 0) != 0,
                    "softmax axis written by an old converter (missing 1=1)");
    case LayerKind::Reshape:
        if (!need(nb == 1 && nt == 1, "takes one input and gives one output")) return false;
        return need(l.params.getInt(3, 0) == 0, "reshape with permute is not supported");
    case LayerKind::BatchNorm:
    case LayerKind::PReLU:
    case LayerKind::ReLU:
    case LayerKind::Clip:
    case LayerKind::Sigmoid:
    case LayerKind::HardSigmoid:
    case LayerKind::HardSwish:
    case LayerKind::Mish:
    case LayerKind::Flatten:
    case LayerKind::Permute:
    case LayerKind::Pooling:
    case LayerKind::Dropout:
        return need(nb == 1 && nt == 1, "takes one input and gives one output");
    case LayerKind::Scale:
        // The expected bottom count depends on key 0: with 0=-233 two bottoms are required,
        // otherwise one.
        return need(nt == 1 && nb == (l.params.getInt(0, 0) == -233 ? 2u : 1u),
                    "takes one input (two with 0=-233) and gives one output");
    case LayerKind::BinaryOp:
        // A nonzero key 1 means one bottom, otherwise two; exactly one top in either case.
        return need(nt == 1 && nb == (l.params.getInt(1, 0) != 0 ? 1u : 2u),
                    "takes two inputs (one with a scalar) and gives one output");
    case LayerKind::Eltwise:
    case LayerKind::Concat:
    case LayerKind::Yolov3DetectionOutput:
        return need(nb >= 1 && nt == 1, "takes at least one input and gives one output");
    case LayerKind::Crop:
    case LayerKind::Interp:
        return need((nb == 1 || nb == 2) && nt == 1, "takes one or two inputs and gives one output");
    case LayerKind::Split:
    case LayerKind::Slice:
        return need(nb == 1 && nt >= 1, "takes one input");
    case LayerKind::Noop:
        // Accepts any counts, including none at all, as long as tops do not outnumber bottoms.
        return need(nt <= nb, "gives at most as many outputs as inputs");
    case LayerKind::PriorBox:
        return need(nb == 2 && nt == 1, "takes two inputs and gives one output");
    case LayerKind::DetectionOutput:
        return need(nb == 3 && nt == 1, "takes three inputs and gives one output");
    }
    // Every listed kind returns inside the switch; only a kind value not listed there reaches this
    // point.
    why = "unknown layer kind";
    return false;
}

}  // namespace

bool parseParamText(const char* text, Graph& graph, std::string* error) {
    // Reset first, so a failure leaves the blobs and layers built before the failing line.
    graph = Graph();
    if (text == nullptr) return fail(error, "no parameter text");
    LineReader reader(text);
    std::vector<std::string_view> f;

    if (!reader.next(f) || f.size() != 1 || f[0] != kMagic) return fail(error, "bad magic number");
    int layerCount = 0;
    int blobCount = 0;
    // Both counts must be positive. blobCount later caps the number of tops; layerCount fixes how
    // many layer lines are read.
    if (!reader.next(f) || f.size() != 2 || !parseInt(f[0], layerCount) || !parseInt(f[1], blobCount) ||
        layerCount <= 0 || blobCount <= 0)
        return fail(error, "bad layer and blob counts");

    for (int li = 0; li < layerCount; li++) {
        // Layer numbers in messages are 1-based.
        const std::string where = "layer " + std::to_string(li + 1) + ": ";
        if (!reader.next(f)) return fail(error, where + "missing (text truncated)");
        int nb = 0;
        int nt = 0;
        // A layer line holds type, name, nb, nt, then nb + nt blob names; the rest are parameters.
        // The sum is taken in size_t to avoid int overflow, and f.size() - 4 cannot wrap because
        // the size test short-circuits first.
        if (f.size() < 4 || !parseInt(f[2], nb) || !parseInt(f[3], nt) || nb < 0 || nt < 0 ||
            static_cast<size_t>(nb) + static_cast<size_t>(nt) > f.size() - 4)
            return fail(error, where + "malformed line");
        Layer layer;
        layer.type = std::string(f[0]);
        layer.name = std::string(f[1]);
        if (!layerKindFromName(layer.type, layer.kind)) return fail(error, where + "unknown layer type " + layer.type);
        size_t k = 4;
        for (int i = 0; i < nb; i++, k++) {
            // Bottoms are resolved before this layer's tops are registered, so a layer cannot
            // consume its own output.
            auto it = graph.blobIndex.find(std::string(f[k]));
            if (it == graph.blobIndex.end())
                return fail(error, where + "input blob " + std::string(f[k]) + " is not produced by an earlier layer");
            layer.bottoms.push_back(it->second);
        }
        for (int i = 0; i < nt; i++, k++) {
            std::string name(f[k]);
            // Refuses a name already in use, including one repeated among this layer's own tops.
            if (graph.blobIndex.count(name)) return fail(error, where + "blob " + name + " produced twice");
            if (static_cast<int>(graph.blobs.size()) >= blobCount) return fail(error, where + "more blobs than declared");
            const int index = static_cast<int>(graph.blobs.size());
            graph.blobIndex.emplace(name, index);
            Blob blob;
            blob.name = std::move(name);
            // li equals the index this layer will have in graph.layers, because layers are
            // appended in order and a failure aborts the whole parse.
            blob.producer = li;
            graph.blobs.push_back(std::move(blob));
            layer.tops.push_back(index);
        }
        // Every field after the tops must be a key=value parameter.
        for (; k < f.size(); k++)
            if (!parseParam(f[k], layer.params)) return fail(error, where + "malformed parameter " + std::string(f[k]));
        std::string why;
        if (!checkLayer(layer, why)) return fail(error, where + layer.type + " " + why);
        // Consumers are counted only after the layer passes its checks; a bottom listed twice
        // counts twice.
        for (int b : layer.bottoms) graph.blobs[b].consumers++;
        graph.layers.push_back(std::move(layer));
    }
    // Blank lines after the last layer are fine; any line with a field is an error.
    if (reader.next(f)) return fail(error, "more layers than declared");
    return true;
}

bool layerKindFromName(const std::string& type, LayerKind& kind) {
    // Linear search with exact, case-sensitive matching, so "relu" is an unknown type.
    static const std::pair<const char*, LayerKind> kTable[] = {
        {"Input", LayerKind::Input},
        {"Convolution", LayerKind::Convolution},
        {"ConvolutionDepthWise", LayerKind::ConvolutionDepthWise},
        {"Deconvolution", LayerKind::Deconvolution},
        {"DeconvolutionDepthWise", LayerKind::DeconvolutionDepthWise},
        {"InnerProduct", LayerKind::InnerProduct},
        {"BatchNorm", LayerKind::BatchNorm},
        {"Scale", LayerKind::Scale},
        {"PReLU", LayerKind::PReLU},
        {"ReLU", LayerKind::ReLU},
        {"Clip", LayerKind::Clip},
        {"Sigmoid", LayerKind::Sigmoid},
        {"HardSigmoid", LayerKind::HardSigmoid},
        {"HardSwish", LayerKind::HardSwish},
        {"Mish", LayerKind::Mish},
        {"Eltwise", LayerKind::Eltwise},
        {"BinaryOp", LayerKind::BinaryOp},
        {"Concat", LayerKind::Concat},
        {"Softmax", LayerKind::Softmax},
        {"Flatten", LayerKind::Flatten},
        {"Reshape", LayerKind::Reshape},
        {"Crop", LayerKind::Crop},
        {"Interp", LayerKind::Interp},
        {"Pooling", LayerKind::Pooling},
        {"Split", LayerKind::Split},
        {"Noop", LayerKind::Noop},
        {"Dropout", LayerKind::Dropout},
        {"Permute", LayerKind::Permute},
        {"Slice", LayerKind::Slice},
        {"MemoryData", LayerKind::MemoryData},
        {"PriorBox", LayerKind::PriorBox},
        {"DetectionOutput", LayerKind::DetectionOutput},
        {"Yolov3DetectionOutput", LayerKind::Yolov3DetectionOutput},
    };
    for (const auto& [name, k] : kTable) {
        if (type == name) {
            kind = k;
            return true;
        }
    }
    return false;
}

}  // namespace ncnn::detail
