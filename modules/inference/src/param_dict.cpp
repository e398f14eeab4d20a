/*
 * Stores each layer parameter as raw 32 bits plus the kind it was written as, and reads it back
 * through memcpy, so an integer-written value read as float keeps its bit pattern rather than
 * being converted.
 */
#include "param_dict.h"

#include <cstring>
#include <utility>

namespace ncnn::detail {

namespace {
float bitsToFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
int bitsToInt(uint32_t bits) {
    int i;
    std::memcpy(&i, &bits, sizeof i);
    return i;
}
}  // namespace

int ParamDict::getInt(int id, int def) const {
    // Ids outside 0..kMaxParamCount-1, unset keys and array-holding keys all yield `def`; only
    // scalars of either kind are reinterpreted.
    if (!valid(id) || entries_[id].kind == Kind::None || entries_[id].kind == Kind::Array) return def;
    return bitsToInt(entries_[id].bits);
}

float ParamDict::getFloat(int id, float def) const {
    if (!valid(id) || entries_[id].kind == Kind::None || entries_[id].kind == Kind::Array) return def;
    return bitsToFloat(entries_[id].bits);
}

std::vector<float> ParamDict::getFloats(int id) const {
    std::vector<float> out;
    if (kind(id) != Kind::Array) return out;
    out.reserve(entries_[id].array.size());
    for (uint32_t b : entries_[id].array) out.push_back(bitsToFloat(b));
    return out;
}

std::vector<int> ParamDict::getInts(int id) const {
    std::vector<int> out;
    if (kind(id) != Kind::Array) return out;
    out.reserve(entries_[id].array.size());
    for (uint32_t b : entries_[id].array) out.push_back(bitsToInt(b));
    return out;
}

// Whichever write comes last wins: a scalar replaces an earlier array at the same id, and ids out
// of range are silently ignored.
void ParamDict::setScalar(int id, uint32_t bits, bool isFloat) {
    if (!valid(id)) return;
    entries_[id].kind = isFloat ? Kind::Float : Kind::Int;
    entries_[id].bits = bits;
    entries_[id].array.clear();
}

// Afterwards, getInt and getFloat on this id return their defaults.
void ParamDict::setArray(int id, std::vector<uint32_t> bits) {
    if (!valid(id)) return;
    entries_[id].kind = Kind::Array;
    entries_[id].bits = 0;
    entries_[id].array = std::move(bits);
}

}  // namespace ncnn::detail
