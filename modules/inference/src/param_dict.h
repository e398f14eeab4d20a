// The key=value parameters of one layer line.
//
// Keys 0..kMaxParamCount-1 hold one scalar each; key -23300-k holds an array
// for key k. Every value is kept as its raw 32 bits together with how it was
// written (integer or float): reading an integer-written value as float (or
// the other way round) reinterprets the bits, which is how the format has
// always been read (a Yolo mask array is written as the integer bit patterns
// of floats, for instance).
#pragma once

#include <cstdint>
#include <vector>

namespace ncnn::detail {

constexpr int kMaxParamCount = 32;
constexpr int kArrayKeyBase = -23300;

class ParamDict {
public:
    enum class Kind : uint8_t { None, Int, Float, Array };

    bool has(int id) const { return valid(id) && entries_[id].kind != Kind::None; }
    Kind kind(int id) const { return valid(id) ? entries_[id].kind : Kind::None; }

    int getInt(int id, int def) const;
    float getFloat(int id, float def) const;
    // Array values read as floats / as integers; empty when the key is absent
    // or holds a scalar.
    std::vector<float> getFloats(int id) const;
    std::vector<int> getInts(int id) const;

    void setScalar(int id, uint32_t bits, bool isFloat);
    void setArray(int id, std::vector<uint32_t> bits);

private:
    struct Entry {
        Kind kind = Kind::None;
        uint32_t bits = 0;
        std::vector<uint32_t> array;
    };
    static bool valid(int id) { return id >= 0 && id < kMaxParamCount; }
    Entry entries_[kMaxParamCount];
};

}  // namespace ncnn::detail
