// The compiled-in projection matrix, unit-length scaling and 16-bit packing.
#include "feature_vector.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "embedded/pca_250d_tiff.h"
#include "test_paths.h"

namespace Zomerlin {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Little-endian reads, as the "II" header requires. p[3] is widened to 32 bits before the shift by
// 24, so a high byte of 0x80 or more never shifts into the sign bit of an int.
std::uint32_t u32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    // Compares bits, not values: a NaN then equals the same NaN and -0 differs from 0. The empty
    // check keeps memcmp away from the data pointer of an empty vector.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// The 16-bit values a packed vector holds, read back byte by byte.
std::vector<std::int16_t> unpack(const std::vector<float>& packed) {
    // Each float slot carries two int16 values, so n slots become 2n entries. The copy
    // reinterprets the bytes in host order.
    std::vector<std::int16_t> q(packed.size() * 2);
    std::memcpy(q.data(), packed.data(), packed.size() * sizeof(float));
    return q;
}

// ------------------------------------------------------------ projection matrix

TEST(ProjectionMatrix, EmbeddedTiffHasTheStoredLayout) {
    // The exact size of the embedded file, so any regenerated matrix of another shape or encoding
    // fails here first.
    ASSERT_EQ(pca_250d_tiff_len, 512650u);
    const unsigned char* t = pca_250d_tiff;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), 2), "II");
    EXPECT_EQ(u16(t + 2), 42);
    const std::uint32_t ifd = u32(t + 4);
    // Keeps the two-byte entry count read inside the buffer.
    ASSERT_LT(ifd + 2u, pca_250d_tiff_len);
    const unsigned entries = u16(t + ifd);
    // tag -> value of every single-valued field that fixes the layout
    std::vector<std::pair<std::uint16_t, std::uint32_t>> want = {
        {256, 512}, {257, 250}, {258, 32}, {259, 1}, {277, 1}, {278, 4}, {284, 1}, {339, 3}};
    for (const auto& [tag, value] : want) {
        SCOPED_TRACE(tag);
        bool found = false;
        // Each IFD entry is 12 bytes after the 2-byte count: tag, type, count and then a value
        // field. Every entry with a matching tag is checked, not just the first.
        for (unsigned i = 0; i < entries; ++i) {
            const unsigned char* e = t + ifd + 2 + 12 * i;
            if (u16(e) != tag) continue;
            found = true;
            // A count of 1 means the value sits in the entry itself rather than at an offset.
            EXPECT_EQ(u32(e + 4), 1u);
            // Type 3 is a 16-bit SHORT stored in the first two bytes of the value field. Other
            // types are read as all four bytes.
            EXPECT_EQ(u16(e + 2) == 3 ? u16(e + 8) : u32(e + 8), value);
        }
        EXPECT_TRUE(found);
    }
}

TEST(ProjectionMatrix, EmbeddedMatrixHasOrthonormalRows) {
    const cv::Mat p = decodeProjectionMatrix(pca_250d_tiff, pca_250d_tiff_len);
    ASSERT_EQ(p.rows, 250);
    ASSERT_EQ(p.cols, 512);
    ASSERT_EQ(p.type(), CV_32FC1);
    cv::Mat p64;
    p.convertTo(p64, CV_64F);
    // The Gram matrix is P·Pᵀ in double. It equals the 250×250 identity only if every row has unit
    // length and each pair of rows is orthogonal, within 1e-6 in the largest entry.
    const cv::Mat gram = p64 * p64.t();
    EXPECT_LT(cv::norm(gram - cv::Mat::eye(250, 250, CV_64F), cv::NORM_INF), 1e-6);
}

TEST(ProjectionMatrix, GeneratorIsDeterministic) {
    const auto tool = zmtest::binaryDir() / "tools" / "zm-projection-matrix" / "zm-projection-matrix";
    zmtest::TempDir dir;
    const auto out = dir / "again.tiff";
    // Runs the generator into a temporary file. The file must match the embedded bytes exactly, so
    // the matrix can be rebuilt byte for byte.
    ASSERT_EQ(std::system((tool.string() + " " + out.string()).c_str()), 0);
    const std::string again = zmtest::readFile(out);
    ASSERT_EQ(again.size(), pca_250d_tiff_len);
    EXPECT_EQ(std::memcmp(again.data(), pca_250d_tiff, again.size()), 0);
}

TEST(ProjectionMatrix, ProjectedUnitVectorsKeepTheirSimilarities) {
    const cv::Mat p = decodeProjectionMatrix(pca_250d_tiff, pca_250d_tiff_len);
    cv::RNG rng(7);
    double worst = 0.0;
    for (int trial = 0; trial < 100; ++trial) {
        // Pairs with similarities spread over [-1, 1].
        cv::Mat a(512, 1, CV_32F), noise(512, 1, CV_32F);
        rng.fill(a, cv::RNG::NORMAL, 0, 1);
        rng.fill(noise, cv::RNG::NORMAL, 0, 1);
        // trial % 21 runs 0..20, giving mix from -1.0 to 1.0 in steps of 0.1. Trial 0 gives b = -a
        // (cosine -1), trial 10 gives b = noise (near 0), and trial 20 gives b = a (cosine 1).
        const double mix = (trial % 21 - 10) / 10.0;
        cv::Mat b = a * mix + noise * (1.0 - std::abs(mix));
        auto cosine = [](const cv::Mat& x, const cv::Mat& y) { return x.dot(y) / cv::norm(x) / cv::norm(y); };
        // Records the largest change in cosine similarity caused by projecting from 512 to 250
        // dimensions.
        worst = std::max(worst, std::abs(cosine(p * a, p * b) - cosine(a, b)));
    }
    EXPECT_LT(worst, 0.25);
}

TEST(ProjectionMatrix, AnythingButA250By512FloatImageIsRefused) {
    auto encode = [](const cv::Mat& m) {
        std::vector<unsigned char> bytes;
        EXPECT_TRUE(cv::imencode(".tiff", m, bytes));
        return bytes;
    };
    {
        SCOPED_TRACE("a well-formed matrix written by the image library is accepted");
        const auto ok = encode(cv::Mat(250, 512, CV_32FC1, cv::Scalar(0.25)));
        // Reading the last element, at (249, 511), shows that the whole matrix was decoded with
        // its value intact.
        EXPECT_EQ(decodeProjectionMatrix(ok.data(), ok.size()).at<float>(249, 511), 0.25f);
    }
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    const std::vector<unsigned char> garbage(1000, 0x5a);
    // Only the first 4096 bytes of the 512650-byte embedded file.
    std::vector<unsigned char> truncated(pca_250d_tiff, pca_250d_tiff + 4096);
    const Case cases[] = {
        {"511 columns", encode(cv::Mat(250, 511, CV_32FC1, cv::Scalar(1)))},
        {"251 rows", encode(cv::Mat(251, 512, CV_32FC1, cv::Scalar(1)))},
        {"8-bit", encode(cv::Mat(250, 512, CV_8UC1, cv::Scalar(1)))},
        {"three channels", encode(cv::Mat(250, 512, CV_32FC3, cv::Scalar::all(1)))},
        {"not an image", garbage},
        {"truncated", truncated},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each bad input must throw std::runtime_error, not return an empty or partial matrix.
        EXPECT_THROW(decodeProjectionMatrix(c.bytes.data(), c.bytes.size()), std::runtime_error);
    }
}

// ------------------------------------------------------------ normalisation

TEST(NormaliseFeatureVector, ScalesToUnitLength) {
    std::vector<float> v = {3.f, 4.f};
    ASSERT_TRUE(normaliseFeatureVector(v));
    // The length of (3, 4) is 5, so the result is (0.6, 0.8).
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[1], 0.8f);
}

TEST(NormaliseFeatureVector, VectorsWithoutDirectionAreRefusedUntouched) {
    struct Case {
        const char* name;
        std::vector<float> v;
    };
    // The last two cases expect refusal at the float extremes. 3e38 squared is beyond the largest
    // float, and 1e-25 squared is 1e-50, below the smallest float.
    const Case cases[] = {
        {"empty", {}},
        {"all zero", std::vector<float>(128, 0.f)},
        {"NaN element", {1.f, kNaN, 0.f, 2.f}},
        {"infinite element", {1.f, kInf}},
        {"sum of squares overflows", {3e38f, 3e38f}},
        {"squares underflow to zero", std::vector<float>(128, 1e-25f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> v = c.v;
        EXPECT_FALSE(normaliseFeatureVector(v));
        // A refused vector must also be left bit for bit as it was.
        EXPECT_TRUE(sameBits(v, c.v));
    }
}

// ------------------------------------------------------------ packing

TEST(PackFeatureVector, RawLiteVectorPacksToKnownBytes) {
    // [1, 2^-16, -2^-16, 0, ...] is unit length to float precision.
    std::vector<float> v(128, 0.f);
    v[0] = 1.f;
    v[1] = std::ldexp(1.f, -16);
    v[2] = -std::ldexp(1.f, -16);
    // The length is sqrt(1 + 2·2^-32), which rounds to 1.0 in float, so the elements stay as set.
    ASSERT_TRUE(normaliseFeatureVector(v));
    std::vector<float> packed;
    ASSERT_TRUE(packFeatureVector(v, packed));
    // Two values per slot: 128 values give 64 slots.
    ASSERT_EQ(packed.size(), 64u);
    const std::vector<std::int16_t> q = unpack(packed);
    // 1.0 × 32768 is 32768, which does not fit int16 and wraps to -32768. ±2^-16 × 32768 is ±0.5,
    // which rounds away from zero to ±1.
    EXPECT_EQ(q[0], -32768);
    EXPECT_EQ(q[1], 1);
    EXPECT_EQ(q[2], -1);
    for (size_t i = 3; i < q.size(); ++i) ASSERT_EQ(q[i], 0) << i;
    // In little-endian order, -32768 (0x8000) and then 1 (0x0001) give the first slot the bytes 00
    // 80 01 00.
    const unsigned char slot0[4] = {0x00, 0x80, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(packed.data(), slot0, 4), 0);
}

TEST(PackFeatureVector, QuantisationRoundsHalvesAwayAndWraps) {
    struct Case {
        const char* name;
        float v;
        std::int16_t q;
    };
    const Case cases[] = {
        {"zero", 0.f, 0},
        {"half step up", 0.5f / 32768, 1},
        {"half step down", -0.5f / 32768, -1},
        {"just under half a step", 0.49f / 32768, 0},
        {"one and a half steps", 1.5f / 32768, 2},
        {"a half", 0.5f, 16384},
        {"minus one", -1.f, -32768},
        {"largest that fits", 32767.f / 32768, 32767},
        {"0.99998474 rounds to 32768 and wraps", 0.99998474f, -32768},
        {"one wraps", 1.f, -32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> packed;
        // Two copies of one value fill exactly one slot, so both halves are checked.
        ASSERT_TRUE(packFeatureVector({c.v, c.v}, packed));
        ASSERT_EQ(packed.size(), 1u);
        const auto q = unpack(packed);
        EXPECT_EQ(q[0], c.q);
        EXPECT_EQ(q[1], c.q);
    }
}

TEST(PackFeatureVector, SlotCountIsHalfTheLengthAndOddLengthsAreRefused) {
    // packed starts with three elements, so the size check proves the output is replaced and not
    // appended to.
    for (size_t n : {0u, 2u, 128u, 250u, 512u}) {
        SCOPED_TRACE(n);
        std::vector<float> packed(3, 1.f);
        ASSERT_TRUE(packFeatureVector(std::vector<float>(n, 0.1f), packed));
        EXPECT_EQ(packed.size(), n / 2);
    }
    std::vector<float> packed = {7.f};
    // 127 values cannot fill whole slots. The call is refused and the output keeps its old
    // contents.
    EXPECT_FALSE(packFeatureVector(std::vector<float>(127, 0.1f), packed));
    EXPECT_EQ(packed, std::vector<float>{7.f});
}

TEST(PackFeatureVector, SignallingNaNPatternsSurviveIntact) {
    // q = [1, 0x7f80] gives the slot bits 0x7f800001: a signalling NaN.
    std::vector<float> packed;
    // 1/32768 quantises to 1 and 32640/32768 to 32640 (0x7f80). The first value becomes the low
    // half of the slot.
    ASSERT_TRUE(packFeatureVector({1.f / 32768, 32640.f / 32768}, packed));
    std::uint32_t bits;
    std::memcpy(&bits, packed.data(), 4);
    EXPECT_EQ(bits, 0x7f800001u);
    // The bits must still read the same after the vector is copied.
    const std::vector<float> copy = packed;  // as a Faceprint copy moves it
    std::memcpy(&bits, copy.data(), 4);
    EXPECT_EQ(bits, 0x7f800001u);
}

}  // namespace
}  // namespace Zomerlin
