/*
 * Checks how ncnn::Mat turns 8-bit pixel buffers into float Mats: the channel layout for each
 * pixel type, grey conversion, row strides, refused inputs, mean and normalize, and mostly the
 * bilinear resize. Resize results are compared byte for byte with referenceResize, which redoes
 * the fixed-point arithmetic one destination pixel at a time. Each SIMD instruction set the
 * processor accepts is compared bit for bit with the scalar path, by switching the process-wide
 * resize ISA inside a ScopedResizeIsa. interleaved() flattens a result into row, column, channel
 * order so it can be compared directly with a packed byte buffer. padded() builds inputs with
 * padded rows, so any read beyond a row or beyond the image shows up as a wrong value or a
 * sanitizer report.
 */
#include "ncnn/mat.h"

#include "mat_pixel_isa.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using ncnn::Mat;
using Bytes = std::vector<unsigned char>;

// The Mat's values in interleaved order (row, column, channel), checked to be
// whole numbers, so a pixel result is one comparison against a byte table.
std::vector<int> interleaved(const Mat& m) {
    std::vector<int> out;
    for (int y = 0; y < m.h; y++)
        for (int x = 0; x < m.w; x++)
            for (int q = 0; q < m.c; q++) {
                // channel(q).row(y) steps through the Mat's channel step, so any gap between
                // channels is skipped rather than returned as data.
                const float v = m.channel(q).row(y)[x];
                // A fractional value is still truncated and appended, so one bad pixel usually
                // fails twice: here and in the caller's vector comparison.
                EXPECT_EQ(v, std::floor(v)) << "not a whole number at " << x << "," << y << "," << q;
                out.push_back(static_cast<int>(v));
            }
    return out;
}

// Widens the bytes to int so that vector equality with interleaved() compares numeric values.
std::vector<int> ints(const Bytes& b) { return std::vector<int>(b.begin(), b.end()); }

// A copy of packed rows with `pad` bytes of poison after each row except the
// last, in a buffer of exactly that size: reading past a row's last pixel
// picks up poison, reading past the image trips the address sanitizer.
Bytes padded(const Bytes& packed, int rowBytes, int rows, int pad) {
    Bytes out;
    for (int y = 0; y < rows; y++) {
        out.insert(out.end(), packed.begin() + y * rowBytes, packed.begin() + (y + 1) * rowBytes);
        // No padding follows the last row, so the buffer ends exactly at the final pixel, and
        // callers pass rowBytes + pad as the stride. Example: rowBytes 6, rows 3 and pad 2 give 6
        // + 2 + 6 + 2 + 6 = 22 bytes.
        if (y + 1 < rows) out.insert(out.end(), pad, 0xEE);
    }
    return out;
}

// The resize arithmetic written out per destination pixel, independently of
// the library's row caching and lookup tables: clamped tap indices, double
// rounding, divisions instead of shifts (all operands are non-negative).
struct Tap {
    // Source indices of the two taps along one axis, clamped into [0, n - 1].
    int s0, s1;
    // Weights for s0 and s1, each round(weight * 2048). They normally sum to 2048, and can sum to
    // 2049 when both round up from exact halves.
    int64_t c0, c1;
};

// Maps destination index d on an axis of m pixels to two source taps on an axis of n pixels by
// aligning pixel centres: f = (d + 0.5) * n / m - 0.5. Example with n = 2, m = 4, d = 1: f = 0.25,
// so s0 = 0, s1 = 1, c0 = round(0.75 * 2048) = 1536 and c1 = 512.
Tap referenceTap(int d, int n, int m) {
    // The position is computed in double and stored as float, and the fraction below is taken in
    // float, so the coefficient rounding works at float precision.
    float f = static_cast<float>((d + 0.5) * (static_cast<double>(n) / m) - 0.5);
    int s = static_cast<int>(std::floor(f));
    f -= static_cast<float>(s);
    // A position left of the first pixel centre puts all weight on pixel 0. For example n = 2, m =
    // 4, d = 0 gives f = -0.25 and floor -1, so s = 0 and f = 0.
    if (s < 0) s = 0, f = 0.f;
    // A position at or past the last pair puts all weight on the last pixel: s = n - 2 and f = 1
    // give c1 = 2048 on s + 1 = n - 1.
    if (s >= n - 1) s = n - 2, f = 1.f;
    // For n == 1 the edge rule points at pixel -1: both taps on pixel 0.
    const int s0 = std::clamp(s, 0, n - 1);
    const int s1 = std::clamp(s + 1, 0, n - 1);
    // std::round rounds halves away from zero, which the half-way test relies on.
    const double c0 = std::round(static_cast<double>(1.f - f) * 2048.0);
    const double c1 = std::round(static_cast<double>(f) * 2048.0);
    return {s0, s1, static_cast<int64_t>(c0), static_cast<int64_t>(c1)};
}

// Resizes a packed, interleaved image of w x h pixels with ch channels to tw x th. Taps are
// recomputed for every destination pixel and channel, with no caching shared between rows.
Bytes referenceResize(const Bytes& src, int w, int h, int ch, int tw, int th) {
    Bytes dst(static_cast<size_t>(tw) * th * ch);
    for (int dy = 0; dy < th; dy++) {
        const Tap ty = referenceTap(dy, h, th);
        for (int dx = 0; dx < tw; dx++) {
            const Tap tx = referenceTap(dx, w, tw);
            for (int k = 0; k < ch; k++) {
                auto at = [&](int x, int y) {
                    return static_cast<int64_t>(src[(static_cast<size_t>(y) * w + x) * ch + k]);
                };
                // Horizontal pass. The weights sum to about 2048, so dividing by 16 leaves each
                // row value at about 128 times the pixel. Example: 2x2 {0, 100} to width 4 at dx =
                // 1 gives (0 * 1536 + 100 * 512) / 16 = 3200.
                const int64_t r0 = (at(tx.s0, ty.s0) * tx.c0 + at(tx.s1, ty.s0) * tx.c1) / 16;
                const int64_t r1 = (at(tx.s0, ty.s1) * tx.c0 + at(tx.s1, ty.s1) * tx.c1) / 16;
                // Vertical pass. Each term is about the row value over 32, or four times the
                // pixel, so adding 2 and dividing by 4 rounds to the nearest integer. Continuing
                // the example with c0 = 2048, c1 = 0: (2048 * 3200 / 65536 + 0 + 2) / 4 = 102 / 4
                // = 25.
                const int64_t v = (ty.c0 * r0 / 65536 + ty.c1 * r1 / 65536 + 2) / 4;
                dst[(static_cast<size_t>(dy) * tw + dx) * ch + k] = static_cast<unsigned char>(v);
            }
        }
    }
    return dst;
}

// Channels of the interleaved source of a pixel type.
int channelsOf(int type) {
    // Only the source format bits count, so a type that also carries a conversion, such as
    // RGB2GRAY, reads the same bytes per pixel as its source format.
    switch (type & Mat::PIXEL_FORMAT_MASK) {
        case Mat::PIXEL_GRAY: return 1;
        case Mat::PIXEL_RGBA:
        case Mat::PIXEL_BGRA: return 4;
        // Every other format, RGB and BGR included, reads three bytes per pixel.
        default: return 3;
    }
}

// ----------------------------------------------------------------- resize

TEST(FromPixelsResize, HandComputedImages) {
    struct Case {
        const char* name;
        int w, h;
        Bytes pixels;
        int tw, th;
        Bytes expected;
    };
    // The expected bytes were worked by hand. In "single pixel to 3x2" both axes have n = 1, so
    // the taps get c0 = 0, c1 = 2048: the row value is 77 * 2048 / 16 = 9856, then (2048 * 9856 /
    // 65536 + 2) / 4 = 310 / 4 = 77.
    const Case cases[] = {
        {"4x4 halved", 4, 4, {0, 1, 10, 11, 2, 3, 12, 13, 100, 101, 200, 255, 102, 103, 201, 255}, 2, 2,
         {2, 12, 102, 228}},
        {"5x3 of 10*row+col to 3x2", 5, 3, {0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24}, 3, 2,
         {3, 5, 6, 18, 20, 21}},
        {"2x2 doubled in width", 2, 2, {0, 100, 0, 100}, 4, 2, {0, 25, 75, 100, 0, 25, 75, 100}},
        {"1-wide column to 3x4", 1, 2, {0, 100}, 3, 4, {0, 0, 0, 25, 25, 25, 75, 75, 75, 100, 100, 100}},
        {"1-high row to 4x3", 2, 1, {0, 100}, 4, 3, {0, 25, 75, 100, 0, 25, 75, 100, 0, 25, 75, 100}},
        {"single pixel to 3x2", 1, 1, {77}, 3, 2, {77, 77, 77, 77, 77, 77}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This overload takes no stride, so the rows are read packed.
        const Mat m = Mat::from_pixels_resize(c.pixels.data(), Mat::PIXEL_GRAY, c.w, c.h, c.tw, c.th);
        ASSERT_FALSE(m.empty());
        // Pixel results are 3-dimensional even for grey, with one channel per output colour.
        EXPECT_EQ(m.dims, 3);
        EXPECT_EQ(m.w, c.tw);
        EXPECT_EQ(m.h, c.th);
        EXPECT_EQ(m.c, 1);
        EXPECT_EQ(interleaved(m), ints(c.expected));
        // Checks the reference itself against the hand-worked bytes, so a wrong reference cannot
        // vouch for the library in the random tests below.
        EXPECT_EQ(referenceResize(c.pixels, c.w, c.h, 1, c.tw, c.th), c.expected) << "the test's reference disagrees";
    }
}

// Random images and sizes (down, up, unchanged, 1-pixel sides), every source
// format, rows padded: the library must match the reference byte for byte.
TEST(FromPixelsResize, MatchesReferenceArithmeticOnRandomImages) {
    // The fixed seed makes the 300 cases reproducible. Any change to the order of draws changes
    // every later case.
    std::mt19937 rng(20240611);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int types[] = {Mat::PIXEL_GRAY, Mat::PIXEL_RGB, Mat::PIXEL_BGR, Mat::PIXEL_RGBA, Mat::PIXEL_BGRA};
    for (int i = 0; i < 300; i++) {
        // Cycles through the five plain formats, so channelsOf gives 1, 3, 3, 4, 4 in turn.
        const int type = types[i % 5];
        const int ch = channelsOf(type);
        // Every seventh case forces a 1-pixel width and every eleventh a 1-pixel height. Every
        // thirteenth keeps the size unchanged: each tap then falls on a pixel centre with c0 =
        // 2048, and the reference returns an exact copy.
        const int w = i % 7 == 0 ? 1 : uniform(1, 48);
        const int h = i % 11 == 0 ? 1 : uniform(1, 48);
        const int tw = i % 13 == 0 ? w : uniform(1, 96);
        const int th = i % 13 == 0 ? h : uniform(1, 96);
        // Up to five padding bytes go between rows, and the stride passed below is w * ch + pad.
        const int pad = uniform(0, 5);
        SCOPED_TRACE("case " + std::to_string(i) + ": " + std::to_string(w) + "x" + std::to_string(h) + "x" +
                     std::to_string(ch) + " -> " + std::to_string(tw) + "x" + std::to_string(th) + " pad " +
                     std::to_string(pad));
        Bytes packed(static_cast<size_t>(w) * h * ch);
        for (auto& b : packed) b = static_cast<unsigned char>(uniform(0, 255));
        const Bytes src = padded(packed, w * ch, h, pad);

        const Mat m = Mat::from_pixels_resize(src.data(), type, w, h, w * ch + pad, tw, th);
        ASSERT_FALSE(m.empty());
        ASSERT_EQ(m.c, ch);
        // The reference works on the unpadded bytes, so any padding byte that leaks into the
        // result shows up as a mismatch.
        ASSERT_EQ(interleaved(m), ints(referenceResize(packed, w, h, ch, tw, th)));
    }
}

// 640x480 RGB scaled to half, to double, to a square with a different aspect, and to 213x160,
// whose scale is not a simple ratio.
TEST(FromPixelsResize, CommonCameraSizesMatchReference) {
    std::mt19937 rng(7);
    const int w = 640, h = 480;
    Bytes packed(static_cast<size_t>(w) * h * 3);
    // rng() returns 32 bits, and the cast keeps the low byte.
    for (auto& b : packed) b = static_cast<unsigned char>(rng());
    const struct {
        int tw, th;
    } sizes[] = {{320, 240}, {1280, 960}, {300, 300}, {213, 160}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.tw) + "x" + std::to_string(s.th));
        const Mat m = Mat::from_pixels_resize(packed.data(), Mat::PIXEL_RGB, w, h, s.tw, s.th);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(interleaved(m), ints(referenceResize(packed, w, h, 3, s.tw, s.th)));
    }
}

// 3 source columns over 2048 put coefficients exactly half-way between two
// integers (f = odd / 4096): they round away from zero.
TEST(FromPixelsResize, HalfWayCoefficientsRoundAwayFromZero) {
    std::mt19937 rng(5);
    // Worked case: dx = 1000 gives f = 1000.5 * 3 / 2048 - 0.5 = 3955 / 4096, which float holds
    // exactly. So c1 = round(1977.5) = 1978 and c0 = round(70.5) = 71, a pair summing to 2049.
    const int w = 3, h = 3, tw = 2048, th = 2048;
    Bytes packed(static_cast<size_t>(w) * h);
    for (auto& b : packed) b = static_cast<unsigned char>(rng());
    const Mat m = Mat::from_pixels_resize(packed.data(), Mat::PIXEL_GRAY, w, h, tw, th);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(interleaved(m), ints(referenceResize(packed, w, h, 1, tw, th)));
}

TEST(FromPixelsResize, ConstantImagesStayConstant) {
    const struct {
        int w, h, tw, th;
    } sizes[] = {{1, 1, 7, 5}, {1, 9, 4, 4}, {9, 1, 4, 4}, {5, 7, 13, 2}, {33, 17, 8, 40}};
    for (const auto& s : sizes)
        for (int value : {0, 1, 127, 254, 255}) {
            SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " -> " + std::to_string(s.tw) + "x" +
                         std::to_string(s.th) + " value " + std::to_string(value));
            const Bytes src(static_cast<size_t>(s.w) * s.h * 3, static_cast<unsigned char>(value));
            const Mat m = Mat::from_pixels_resize(src.data(), Mat::PIXEL_RGB, s.w, s.h, s.tw, s.th);
            ASSERT_FALSE(m.empty());
            EXPECT_EQ(interleaved(m), std::vector<int>(static_cast<size_t>(s.tw) * s.th * 3, value));
        }
}

// Resizing happens on the source channels, the colour conversion after it.
TEST(FromPixelsResize, ConvertsAfterResizing) {
    std::mt19937 rng(3);
    const int w = 6, h = 5, tw = 4, th = 7;
    Bytes rgb(static_cast<size_t>(w) * h * 3);
    for (auto& b : rgb) b = static_cast<unsigned char>(rng());
    // The expected values resize the RGB bytes first and then apply the colour step to the resized
    // bytes.
    const Bytes r = referenceResize(rgb, w, h, 3, tw, th);

    const Mat grey = Mat::from_pixels_resize(rgb.data(), Mat::PIXEL_RGB2GRAY, w, h, tw, th);
    const Mat bgr = Mat::from_pixels_resize(rgb.data(), Mat::PIXEL_RGB2BGR, w, h, tw, th);
    ASSERT_EQ(grey.c, 1);
    ASSERT_EQ(bgr.c, 3);
    std::vector<int> expectedGrey, expectedBgr;
    for (size_t p = 0; p < r.size(); p += 3) {
        // The grey weights 77, 150 and 29 sum to 256, so >> 8 divides by the total. For example
        // (10, 200, 30) gives (770 + 30000 + 870) >> 8 = 123.
        expectedGrey.push_back((r[p] * 77 + r[p + 1] * 150 + r[p + 2] * 29) >> 8);
        expectedBgr.insert(expectedBgr.end(), {r[p + 2], r[p + 1], r[p]});
    }
    EXPECT_EQ(interleaved(grey), expectedGrey);
    EXPECT_EQ(interleaved(bgr), expectedBgr);
}

// ------------------------------------------------ SIMD versions of the resize

using ncnn::detail::kernels::Isa;

// Sets the resize's instruction set for one scope.
class ScopedResizeIsa {
public:
    // Stores what setPixelResizeIsa returns, so the destructor restores the earlier setting.
    // Nested guards unwind in reverse order.
    explicit ScopedResizeIsa(Isa isa) : previous_(ncnn::detail::setPixelResizeIsa(isa)) {}
    ~ScopedResizeIsa() { ncnn::detail::setPixelResizeIsa(previous_); }
    // Copying is deleted so the earlier setting is restored exactly once.
    ScopedResizeIsa(const ScopedResizeIsa&) = delete;
    ScopedResizeIsa& operator=(const ScopedResizeIsa&) = delete;

private:
    Isa previous_;
};

// The SIMD versions this processor runs (none: the comparisons are vacuous).
std::vector<Isa> simdIsas() {
    std::vector<Isa> out;
    // Requests each SIMD set in turn and lists it only if pixelResizeIsa reads back the same
    // value. The guard restores the earlier setting after each request.
    for (Isa isa : {Isa::Avx2, Isa::Avx512}) {
        ScopedResizeIsa scoped(isa);
        if (ncnn::detail::pixelResizeIsa() == isa) out.push_back(isa);
    }
    return out;
}

// The ISA is switched for this one call only and put back before the caller compares results.
Mat resizeWith(Isa isa, const Bytes& src, int type, int w, int h, int stride, int tw, int th) {
    ScopedResizeIsa scoped(isa);
    return Mat::from_pixels_resize(src.data(), type, w, h, stride, tw, th);
}

// Same shape and the same float bits in every channel.
void expectSameBits(const Mat& expected, const Mat& actual) {
    ASSERT_FALSE(expected.empty());
    ASSERT_FALSE(actual.empty());
    ASSERT_EQ(actual.w, expected.w);
    ASSERT_EQ(actual.h, expected.h);
    ASSERT_EQ(actual.c, expected.c);
    // Compares w * h floats from the start of each channel, so any padding up to cstep is not
    // compared.
    const size_t bytes = static_cast<size_t>(expected.w) * expected.h * sizeof(float);
    for (int q = 0; q < expected.c; q++)
        ASSERT_EQ(std::memcmp(static_cast<const float*>(expected.channel(q)),
                              static_cast<const float*>(actual.channel(q)), bytes),
                  0)
            << "channel " << q;
}

// Both plain orders and both swaps, so the SIMD channel-reversing paths are compared too.
constexpr int kThreeChannelTypes[] = {Mat::PIXEL_RGB, Mat::PIXEL_BGR, Mat::PIXEL_RGB2BGR, Mat::PIXEL_BGR2RGB};

// Compares every SIMD version with the scalar path on one random image of
// w x h pixels, rows padded by `pad` bytes, for every 3-channel type.
void compareVersions(std::mt19937& rng, int w, int h, int pad, int tw, int th) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " pad " + std::to_string(pad) + " -> " +
                 std::to_string(tw) + "x" + std::to_string(th));
    Bytes packed(static_cast<size_t>(w) * h * 3);
    // The rng is shared, so each case's image depends on every earlier case, and reordering the
    // cases changes the data.
    for (auto& b : packed) b = static_cast<unsigned char>(rng() & 0xff);
    const Bytes src = padded(packed, w * 3, h, pad);
    for (int type : kThreeChannelTypes) {
        SCOPED_TRACE("type " + std::to_string(type));
        // The scalar result is the baseline for every SIMD set, type by type.
        const Mat scalar = resizeWith(Isa::Scalar, src, type, w, h, w * 3 + pad, tw, th);
        for (Isa isa : simdIsas()) {
            SCOPED_TRACE(ncnn::detail::kernels::isaName(isa));
            expectSameBits(scalar, resizeWith(isa, src, type, w, h, w * 3 + pad, tw, th));
        }
    }
}

// Scalar must always be accepted, since every SIMD comparison is measured against it.
TEST(FromPixelsResizeSimd, ForcingScalarIsHonoured) {
    ScopedResizeIsa scoped(Isa::Scalar);
    EXPECT_EQ(ncnn::detail::pixelResizeIsa(), Isa::Scalar);
}

// Sizes chosen for the vector loops: widths below, at and around 8, 16 and 32
// columns, 1-pixel sides, up- and down-scaling, an unchanged axis, padding.
TEST(FromPixelsResizeSimd, EqualsScalarOnSizeTable) {
    struct Case {
        int w, h, pad, tw, th;
    };
    const Case cases[] = {
        {2, 2, 0, 1, 1},     {2, 1, 0, 5, 3},      {1, 5, 3, 17, 9},      {5, 1, 1, 33, 1},
        {3, 3, 0, 17, 17},   {5, 3, 0, 3, 2},      {2, 2, 0, 64, 64},     {33, 7, 2, 31, 9},
        {17, 1, 0, 47, 2},   {100, 100, 0, 16, 16}, {100, 100, 4, 15, 15}, {15, 15, 1, 100, 100},
        {31, 31, 0, 33, 33}, {64, 48, 0, 64, 47},  {64, 48, 5, 63, 48},   {7, 9, 0, 8, 8},
        {9, 7, 3, 32, 32},   {65, 3, 0, 31, 4},    {640, 480, 0, 320, 240}, {640, 480, 7, 1280, 960},
        {641, 479, 1, 319, 241}, {300, 200, 0, 1, 1}, {300, 2, 0, 301, 1},
    };
    std::mt19937 rng(280301);
    for (const Case& c : cases) compareVersions(rng, c.w, c.h, c.pad, c.tw, c.th);
}

TEST(FromPixelsResizeSimd, EqualsScalarOnRandomSizes) {
    std::mt19937 rng(20261214);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < 300; i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        // Widths up to 160 and targets up to 200 cross several vector-width boundaries; heights
        // stay at 40 or less.
        const int w = uniform(1, 160), h = uniform(1, 40);
        const int tw = uniform(1, 200), th = uniform(1, 40);
        compareVersions(rng, w, h, uniform(0, 7), tw, th);
    }
}

// The SIMD versions against the independent reference arithmetic as well,
// on the interleaved result of every 3-channel type.
TEST(FromPixelsResizeSimd, MatchesReferenceArithmetic) {
    std::mt19937 rng(5);
    const int w = 37, h = 23, tw = 50, th = 11;
    Bytes packed(static_cast<size_t>(w) * h * 3);
    for (auto& b : packed) b = static_cast<unsigned char>(rng() & 0xff);
    const std::vector<int> expected = ints(referenceResize(packed, w, h, 3, tw, th));
    for (Isa isa : simdIsas()) {
        SCOPED_TRACE(ncnn::detail::kernels::isaName(isa));
        EXPECT_EQ(interleaved(resizeWith(isa, packed, Mat::PIXEL_RGB, w, h, w * 3, tw, th)), expected);
        // The swap reverses the channels.
        const Mat swapped = resizeWith(isa, packed, Mat::PIXEL_RGB2BGR, w, h, w * 3, tw, th);
        std::vector<int> reversed = expected;
        // Swapping elements 0 and 2 of each triple turns RGB order into BGR, so the swapping
        // resize must equal the plain one with each pixel reversed.
        for (size_t p = 0; p < reversed.size(); p += 3) std::swap(reversed[p], reversed[p + 2]);
        EXPECT_EQ(interleaved(swapped), reversed);
    }
}

// ----------------------------------------------------------------- from_pixels

TEST(FromPixels, ChannelLayoutPerType) {
    const Bytes three = {1, 2, 3, 4, 5, 6};
    const Bytes four = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes one = {7, 9};
    struct Case {
        const char* name;
        int type;
        const Bytes* pixels;
        std::vector<int> expected;  // interleaved, as interleaved() gives it
        int channels;
    };
    // BGR is stored as given, the same as RGB. Only the two swap types reverse the bytes, and
    // GRAY2RGB and GRAY2BGR repeat the grey byte in all three channels.
    const Case cases[] = {
        {"RGB", Mat::PIXEL_RGB, &three, {1, 2, 3, 4, 5, 6}, 3},
        {"BGR", Mat::PIXEL_BGR, &three, {1, 2, 3, 4, 5, 6}, 3},
        {"RGB2BGR", Mat::PIXEL_RGB2BGR, &three, {3, 2, 1, 6, 5, 4}, 3},
        {"BGR2RGB", Mat::PIXEL_BGR2RGB, &three, {3, 2, 1, 6, 5, 4}, 3},
        {"RGBA", Mat::PIXEL_RGBA, &four, {1, 2, 3, 4, 5, 6, 7, 8}, 4},
        {"BGRA", Mat::PIXEL_BGRA, &four, {1, 2, 3, 4, 5, 6, 7, 8}, 4},
        {"GRAY", Mat::PIXEL_GRAY, &one, {7, 9}, 1},
        {"GRAY2RGB", Mat::PIXEL_GRAY2RGB, &one, {7, 7, 7, 9, 9, 9}, 3},
        {"GRAY2BGR", Mat::PIXEL_GRAY2BGR, &one, {7, 7, 7, 9, 9, 9}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two pixels in one row, with no stride, so the row is read packed.
        const Mat m = Mat::from_pixels(c.pixels->data(), c.type, 2, 1);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.dims, 3);
        EXPECT_EQ(m.w, 2);
        EXPECT_EQ(m.h, 1);
        EXPECT_EQ(m.c, c.channels);
        EXPECT_EQ(m.elemsize, 4u);
        // cstep counts elements, so cstep * elemsize is the byte distance between channels. With w
        // * h = 2, a cstep of 4 would give 16 bytes.
        EXPECT_EQ(m.cstep * m.elemsize % 16, 0u) << "channels must start on 16-byte boundaries";
        EXPECT_EQ(interleaved(m), c.expected);
    }
}

// ncnn's integer weights; pure green is a colour where OpenCV's rounding of
// the same luma weights gives another value.
TEST(FromPixels, GreyFormula) {
    struct Case {
        unsigned char r, g, b;
        int grey;
        bool differsFromCvtColor;
    };
    // Each expected grey is (77r + 150g + 29b) >> 8. For example pure red gives 19635 >> 8 = 76,
    // and pure green gives 38250 >> 8 = 149.
    const Case cases[] = {
        {0, 0, 0, 0, false},      {255, 255, 255, 255, false}, {128, 128, 128, 128, false},
        {255, 0, 0, 76, false},   {0, 255, 0, 149, true},      {0, 0, 255, 28, false},
        {10, 200, 30, 123, false}, {255, 255, 0, 226, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b));
        const Bytes rgb = {c.r, c.g, c.b};
        // The same colour in BGR order must give the same grey through BGR2GRAY.
        const Bytes bgr = {c.b, c.g, c.r};
        const Mat fromRgb = Mat::from_pixels(rgb.data(), Mat::PIXEL_RGB2GRAY, 1, 1);
        const Mat fromBgr = Mat::from_pixels(bgr.data(), Mat::PIXEL_BGR2GRAY, 1, 1);
        ASSERT_EQ(fromRgb.c, 1);
        ASSERT_EQ(fromBgr.c, 1);
        EXPECT_EQ(fromRgb[0], c.grey);
        EXPECT_EQ(fromBgr[0], c.grey);

        cv::Mat cvGrey;
        // cv::Mat's wrapping constructor takes a non-const pointer, hence the const_cast; cvtColor
        // only reads this Mat as its source.
        cv::cvtColor(cv::Mat(1, 1, CV_8UC3, const_cast<unsigned char*>(rgb.data())), cvGrey, cv::COLOR_RGB2GRAY);
        // OpenCV's value is checked only for cases marked as different. For the other cases no
        // agreement with OpenCV is asserted.
        if (c.differsFromCvtColor) {
            EXPECT_NE(cvGrey.at<unsigned char>(0, 0), c.grey);
        }
    }
}

// Rows `stride` bytes apart: the padding is never read, and the last row may
// end the buffer.
TEST(FromPixels, StrideSkipsRowPadding) {
    std::mt19937 rng(11);
    // A mix of plain, converting, grey-expanding and 4-channel types. channelsOf gives the source
    // bytes per pixel, and the stride is built from that.
    const int types[] = {Mat::PIXEL_GRAY, Mat::PIXEL_RGB, Mat::PIXEL_RGB2GRAY, Mat::PIXEL_BGRA, Mat::PIXEL_GRAY2BGR};
    for (int type : types)
        for (int pad : {0, 1, 3, 17}) {
            SCOPED_TRACE("type " + std::to_string(type) + " pad " + std::to_string(pad));
            const int w = 5, h = 4, ch = channelsOf(type);
            Bytes packed(static_cast<size_t>(w) * h * ch);
            for (auto& b : packed) b = static_cast<unsigned char>(rng());
            const Bytes src = padded(packed, w * ch, h, pad);

            // The packed, stride-less call is the expected result, so this checks only that the
            // stride is honoured.
            const Mat expected = Mat::from_pixels(packed.data(), type, w, h);
            const Mat m = Mat::from_pixels(src.data(), type, w, h, w * ch + pad);
            ASSERT_FALSE(m.empty());
            EXPECT_EQ(interleaved(m), interleaved(expected));

            // The resize to 3x7 must address rows by the stride in the same way.
            const Mat expectedResized = Mat::from_pixels_resize(packed.data(), type, w, h, 3, 7);
            const Mat resized = Mat::from_pixels_resize(src.data(), type, w, h, w * ch + pad, 3, 7);
            ASSERT_FALSE(resized.empty());
            EXPECT_EQ(interleaved(resized), interleaved(expectedResized));
        }
}

TEST(FromPixels, RefusedInputsGiveAnEmptyMat) {
    // 64 bytes of 1 are more than any case here reads, so each refusal comes from the arguments,
    // not from the buffer.
    const Bytes pixels(64, 1);
    const unsigned char* p = pixels.data();
    struct Case {
        const char* name;
        const unsigned char* pixels;
        int type, w, h, stride, tw, th;
    };
    const int rgb = Mat::PIXEL_RGB;
    // The cases cover the type (zero, an unknown format, a negative value, RGB to RGB and RGBA to
    // RGB conversions), a null pointer, the sizes, the stride and the target size.
    const Case cases[] = {
        {"type 0", p, 0, 2, 2, 6, 3, 3},
        {"unknown format", p, 6, 2, 2, 12, 3, 3},
        {"negative type", p, -1, 2, 2, 6, 3, 3},
        {"RGB to RGB conversion", p, rgb | (rgb << Mat::PIXEL_CONVERT_SHIFT), 2, 2, 6, 3, 3},
        {"RGBA to RGB conversion", p, Mat::PIXEL_RGBA | (rgb << Mat::PIXEL_CONVERT_SHIFT), 2, 2, 8, 3, 3},
        {"null pixels", nullptr, rgb, 2, 2, 6, 3, 3},
        {"zero width", p, rgb, 0, 2, 6, 3, 3},
        {"zero height", p, rgb, 2, 0, 6, 3, 3},
        {"negative width", p, rgb, -2, 2, 6, 3, 3},
        {"stride shorter than a row", p, rgb, 2, 2, 5, 3, 3},
        {"negative stride", p, rgb, 2, 2, -6, 3, 3},
        {"zero target width", p, rgb, 2, 2, 6, 0, 3},
        {"negative target height", p, rgb, 2, 2, 6, 3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bad target only matters to the resize, so from_pixels is not called for those cases.
        const bool badTarget = c.tw <= 0 || c.th <= 0;
        if (!badTarget) {
            EXPECT_TRUE(Mat::from_pixels(c.pixels, c.type, c.w, c.h, c.stride).empty());
            // When the given stride equals a packed RGB row, the stride-less overload is checked
            // as well, so both entry points must refuse the same arguments.
            if (c.stride == c.w * 3) {
                EXPECT_TRUE(Mat::from_pixels(c.pixels, c.type, c.w, c.h).empty());
            }
        }
        EXPECT_TRUE(Mat::from_pixels_resize(c.pixels, c.type, c.w, c.h, c.stride, c.tw, c.th).empty());
        // A bad target always comes with a valid packed stride, so the stride-less resize call
        // isolates the target check.
        if (c.stride == c.w * 3 || badTarget) {
            EXPECT_TRUE(Mat::from_pixels_resize(c.pixels, c.type, c.w, c.h, c.tw, c.th).empty());
        }
    }
}

// ----------------------------------------------------------------- mean / norm

TEST(SubstractMeanNormalize, PerChannelWithOptionalSteps) {
    const float mean[3] = {10.f, 20.f, 30.f};
    const float norm[3] = {0.5f, 2.f, -1.f};
    // Two pixels (x = 40, 41) in each of three channels.
    const Bytes rgb = {40, 40, 40, 41, 41, 41};
    struct Case {
        const char* name;
        const float* mean;
        const float* norm;
        std::vector<float> expected;  // channel by channel
    };
    // Each value is (x - mean[q]) * norm[q]. For example channel 2 at x = 40 gives (40 - 30) * -1
    // = -10. A null array skips its step: mean only gives 40 - 10 = 30 in channel 0, and norm only
    // gives 40 * 0.5 = 20.
    const Case cases[] = {
        {"mean and norm", mean, norm, {15.f, 15.5f, 40.f, 42.f, -10.f, -11.f}},
        {"mean only", mean, nullptr, {30.f, 31.f, 20.f, 21.f, 10.f, 11.f}},
        {"norm only", nullptr, norm, {20.f, 20.5f, 80.f, 82.f, -40.f, -41.f}},
        {"neither", nullptr, nullptr, {40.f, 41.f, 40.f, 41.f, 40.f, 41.f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh Mat, because substract_mean_normalize changes m in place.
        Mat m = Mat::from_pixels(rgb.data(), Mat::PIXEL_RGB, 2, 1);
        ASSERT_EQ(m.c, 3);
        m.substract_mean_normalize(c.mean, c.norm);
        std::vector<float> got;
        for (int q = 0; q < 3; q++)
            for (int x = 0; x < 2; x++) got.push_back(m.channel(q)[x]);
        // Exact float equality holds because every input and expected value is a small integer or
        // a half, and one subtraction and one multiplication produce each exactly.
        EXPECT_EQ(got, c.expected);
    }
}

TEST(SubstractMeanNormalize, EmptyMatIsLeftAlone) {
    Mat m;
    const float mean[1] = {1.f};
    m.substract_mean_normalize(mean, mean);
    EXPECT_TRUE(m.empty());
}

}  // namespace
