// zm-projection-matrix <output.tiff>
//
// Writes the matrix that projects a 512-value face feature vector to 250
// values: a random 250 x 512 matrix with orthonormal rows. A random
// orthonormal projection keeps the inner products of unit vectors close
// (their error shrinks as one over the square root of the 250 kept
// dimensions), which is what faceprint comparison needs. The seed is fixed,
// so every build embeds the same matrix and faceprints stay comparable
// across builds.
//
// File format: a baseline little-endian TIFF holding one image of 512
// columns by 250 rows, one 32-bit IEEE float sample per pixel, uncompressed,
// 4 rows per strip (63 strips, the last of 2 rows):
//
//   offset 0    "II" 42 (u16) ifd-offset = 8 (u32)
//   offset 8    IFD: entry count 11 (u16), 11 entries of 12 bytes
//               (tag u16, type u16, count u32, value-or-offset u32) in
//               ascending tag order, next-IFD offset 0 (u32)
//   offset 146  StripOffsets:    63 x u32
//   offset 398  StripByteCounts: 63 x u32
//   offset 650  pixel data, row-major float32, 512,000 bytes
//
// 512,650 bytes in all.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kRows = 250;
constexpr std::uint32_t kCols = 512;
constexpr std::uint32_t kRowsPerStrip = 4;
constexpr std::uint32_t kStrips = (kRows + kRowsPerStrip - 1) / kRowsPerStrip;
constexpr double kPi = 3.14159265358979323846;
constexpr std::uint64_t kSeed = 0x5a4d2d5043412d31ull;  // fixed: the matrix is part of the faceprint format

// splitmix64: a small, fully specified generator, so the matrix does not
// depend on a standard library's distribution algorithms.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1): 53 random bits, never 0.
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
    // Standard normal by Box-Muller (one value per pair: simple and exact enough).
    double normal() {
        const double u1 = uniform(), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
    }

private:
    std::uint64_t state_;
};

// Gaussian rows orthonormalised by modified Gram-Schmidt, run twice so the
// rows stay orthogonal to double precision before rounding to float.
std::vector<float> orthonormalRows() {
    Random random(kSeed);
    std::vector<std::vector<double>> rows(kRows, std::vector<double>(kCols));
    for (auto& row : rows)
        for (double& x : row) x = random.normal();
    for (std::uint32_t i = 0; i < kRows; ++i) {
        for (int pass = 0; pass < 2; ++pass) {
            for (std::uint32_t j = 0; j < i; ++j) {
                double dot = 0.0;
                for (std::uint32_t k = 0; k < kCols; ++k) dot += rows[i][k] * rows[j][k];
                for (std::uint32_t k = 0; k < kCols; ++k) rows[i][k] -= dot * rows[j][k];
            }
        }
        double norm = 0.0;
        for (double x : rows[i]) norm += x * x;
        norm = std::sqrt(norm);
        for (double& x : rows[i]) x /= norm;
    }
    std::vector<float> matrix;
    matrix.reserve(static_cast<size_t>(kRows) * kCols);
    for (const auto& row : rows)
        for (double x : row) matrix.push_back(static_cast<float>(x));
    return matrix;
}

void put16(std::vector<unsigned char>& out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

std::vector<unsigned char> tiff(const std::vector<float>& matrix) {
    enum : std::uint16_t { kShort = 3, kLong = 4 };
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    constexpr std::uint32_t kEntries = 11;
    constexpr std::uint32_t kIfdOffset = 8;
    constexpr std::uint32_t kOffsetsAt = kIfdOffset + 2 + 12 * kEntries + 4;
    constexpr std::uint32_t kCountsAt = kOffsetsAt + 4 * kStrips;
    constexpr std::uint32_t kDataAt = kCountsAt + 4 * kStrips;
    constexpr std::uint32_t kRowBytes = kCols * 4;
    const std::array<Entry, kEntries> entries = {{
        {256, kLong, 1, kCols},               // ImageWidth
        {257, kLong, 1, kRows},               // ImageLength
        {258, kShort, 1, 32},                 // BitsPerSample
        {259, kShort, 1, 1},                  // Compression: none
        {262, kShort, 1, 1},                  // PhotometricInterpretation: BlackIsZero
        {273, kLong, kStrips, kOffsetsAt},    // StripOffsets
        {277, kShort, 1, 1},                  // SamplesPerPixel
        {278, kLong, 1, kRowsPerStrip},       // RowsPerStrip
        {279, kLong, kStrips, kCountsAt},     // StripByteCounts
        {284, kShort, 1, 1},                  // PlanarConfiguration: contiguous
        {339, kShort, 1, 3},                  // SampleFormat: IEEE float
    }};

    std::vector<unsigned char> out;
    out.reserve(kDataAt + matrix.size() * 4);
    out.push_back('I');
    out.push_back('I');
    put16(out, 42);
    put32(out, kIfdOffset);
    put16(out, kEntries);
    for (const Entry& e : entries) {
        put16(out, e.tag);
        put16(out, e.type);
        put32(out, e.count);
        // A single SHORT sits in the first two bytes of the value field.
        if (e.type == kShort) {
            put16(out, static_cast<std::uint16_t>(e.value));
            put16(out, 0);
        } else {
            put32(out, e.value);
        }
    }
    put32(out, 0);
    for (std::uint32_t s = 0; s < kStrips; ++s) put32(out, kDataAt + s * kRowsPerStrip * kRowBytes);
    for (std::uint32_t s = 0; s < kStrips; ++s) {
        const std::uint32_t rows = std::min(kRowsPerStrip, kRows - s * kRowsPerStrip);
        put32(out, rows * kRowBytes);
    }
    for (float x : matrix) {
        std::uint32_t bits;
        std::memcpy(&bits, &x, 4);
        put32(out, bits);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: zm-projection-matrix <output.tiff>\n";
        return 2;
    }
    const std::vector<unsigned char> bytes = tiff(orthonormalRows());
    const std::string path = argv[1];
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::cerr << "zm-projection-matrix: cannot write " << partial << "\n";
            return 1;
        }
    }
    // Renamed into place so an interrupted build never leaves a short file
    // that looks up to date.
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        std::cerr << "zm-projection-matrix: cannot rename " << partial << " to " << path << "\n";
        return 1;
    }
    return 0;
}
