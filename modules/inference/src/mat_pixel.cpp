// Pixel import of ncnn::Mat: 8-bit interleaved pixels to planar float
// channels, the optional colour conversion, ncnn's fixed-point bilinear resize
// and the per-channel mean / scale step.
//
// The resize reproduces ncnn's 8-bit arithmetic exactly, not a float bilinear
// filter, because networks were trained and thresholds tuned on its output.
// Per destination coordinate d along an axis of source size n and
// destination size m:
//
//   f  = (float)((d + 0.5) * (n / (double)m) - 0.5)
//   s  = floor(f);  f -= s
//   s < 0        ->  s = 0,     f = 0
//   s >= n - 1   ->  s = n - 2, f = 1
//   c0 = sat16(round((1 - f) * 2048)),  c1 = sat16(round(f * 2048))
//
// (round: halves away from zero). The horizontal pass gives per source row
// r[x] = (S[s] * c0 + S[s + 1] * c1) >> 4 for each channel; the vertical pass
// combines the rows s and s + 1 as
// D = (((c0 * r0) >> 16) + ((c1 * r1) >> 16) + 2) >> 2.
//
// A source axis of a single pixel would make the edge rule address pixel -1;
// there both taps read pixel 0, which keeps the value (c0 + c1 = 2048).
#include "ncnn/mat.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace ncnn {
namespace {

constexpr int kCoefBits = 11;  // coefficients are fractions of 2048
constexpr int kCoefScale = 1 << kCoefBits;

// Channel counts of a pixel type: the interleaved source and the Mat made.
struct PixelLayout {
    int source = 0;
    int target = 0;
};

bool describe(int type, PixelLayout& layout) {
    switch (type) {
        case Mat::PIXEL_RGB:
        case Mat::PIXEL_BGR:
        case Mat::PIXEL_RGB2BGR:
        case Mat::PIXEL_BGR2RGB:
            layout = {3, 3};
            return true;
        case Mat::PIXEL_GRAY:
            layout = {1, 1};
            return true;
        case Mat::PIXEL_RGBA:
        case Mat::PIXEL_BGRA:
            layout = {4, 4};
            return true;
        case Mat::PIXEL_RGB2GRAY:
        case Mat::PIXEL_BGR2GRAY:
            layout = {3, 1};
            return true;
        case Mat::PIXEL_GRAY2RGB:
        case Mat::PIXEL_GRAY2BGR:
            layout = {1, 3};
            return true;
        default:
            return false;
    }
}

// True when pixels, sizes and stride describe a readable image: rows of at
// least w * channels bytes, stride bytes apart.
bool validImage(const unsigned char* pixels, int w, int h, long long stride, int channels) {
    return pixels != nullptr && w > 0 && h > 0 && stride >= static_cast<long long>(w) * channels;
}

// Requires validImage and describe(type) to hold. Returns an empty Mat when
// the allocation fails.
Mat convert(const unsigned char* pixels, int type, int w, int h, size_t stride, const PixelLayout& layout) {
    Mat m(w, h, layout.target, 4u);
    if (m.empty()) return m;

    const int sc = layout.source;
    const size_t width = static_cast<size_t>(w);
    if (type == Mat::PIXEL_RGB2GRAY || type == Mat::PIXEL_BGR2GRAY) {
        // ncnn's integer weights, not ITU-R 601 as cvtColor rounds them.
        const int wFirst = type == Mat::PIXEL_RGB2GRAY ? 77 : 29;
        const int wLast = type == Mat::PIXEL_RGB2GRAY ? 29 : 77;
        float* out = m.channel(0);
        for (int y = 0; y < h; y++) {
            const unsigned char* s = pixels + stride * y;
            float* o = out + width * y;
            for (size_t x = 0; x < width; x++, s += 3)
                o[x] = static_cast<float>((s[0] * wFirst + s[1] * 150 + s[2] * wLast) >> 8);
        }
        return m;
    }

    // Every other type copies source channel map[k] into Mat channel k.
    int map[4] = {0, 1, 2, 3};
    if (type == Mat::PIXEL_RGB2BGR || type == Mat::PIXEL_BGR2RGB) {
        map[0] = 2;
        map[2] = 0;
    } else if (type == Mat::PIXEL_GRAY2RGB || type == Mat::PIXEL_GRAY2BGR) {
        map[1] = map[2] = 0;
    }
    for (int k = 0; k < layout.target; k++) {
        float* out = m.channel(k);
        for (int y = 0; y < h; y++) {
            const unsigned char* s = pixels + stride * y + map[k];
            float* o = out + width * y;
            for (size_t x = 0; x < width; x++) o[x] = static_cast<float>(s[x * sc]);
        }
    }
    return m;
}

int16_t saturate16(float v) {
    const long r = std::lround(v);
    return static_cast<int16_t>(std::clamp<long>(r, std::numeric_limits<int16_t>::min(),
                                                 std::numeric_limits<int16_t>::max()));
}

// Source taps and coefficients of one axis (see the top of the file).
struct AxisTaps {
    std::vector<int> first;   // index of the first tap
    std::vector<int> second;  // index of the second tap (equals first for a 1-pixel source)
    std::vector<int16_t> c0, c1;
};

AxisTaps axisTaps(int source, int target) {
    AxisTaps t;
    t.first.resize(target);
    t.second.resize(target);
    t.c0.resize(target);
    t.c1.resize(target);
    const double scale = static_cast<double>(source) / target;
    for (int d = 0; d < target; d++) {
        float f = static_cast<float>((d + 0.5) * scale - 0.5);
        int s = static_cast<int>(std::floor(f));
        f -= static_cast<float>(s);
        if (s < 0) {
            s = 0;
            f = 0.f;
        }
        if (s >= source - 1) {
            s = source - 2;
            f = 1.f;
        }
        const bool single = source == 1;
        if (single) s = 0;
        t.first[d] = s;
        t.second[d] = single ? s : s + 1;
        t.c0[d] = saturate16((1.f - f) * kCoefScale);
        t.c1[d] = saturate16(f * kCoefScale);
    }
    return t;
}

// Horizontal pass of one source row into `out` (target_w * channels values).
void horizontal(const unsigned char* row, const AxisTaps& xs, int channels, int16_t* out) {
    const size_t tw = xs.first.size();
    for (size_t dx = 0; dx < tw; dx++) {
        const unsigned char* s0 = row + static_cast<size_t>(xs.first[dx]) * channels;
        const unsigned char* s1 = row + static_cast<size_t>(xs.second[dx]) * channels;
        const int a0 = xs.c0[dx];
        const int a1 = xs.c1[dx];
        for (int k = 0; k < channels; k++)
            // At most 255 * 2049 >> 4 = 32655: fits 16 bits.
            out[dx * channels + k] = static_cast<int16_t>((s0[k] * a0 + s1[k] * a1) >> 4);
    }
}

// ncnn's fixed-point bilinear resize of interleaved 8-bit pixels; `dst` is
// packed (target_w * channels bytes per row). Requires valid sizes.
void resizeBilinear(const unsigned char* src, int w, int h, size_t stride, int channels,
                    unsigned char* dst, int target_w, int target_h) {
    const AxisTaps xs = axisTaps(w, target_w);
    const AxisTaps ys = axisTaps(h, target_h);
    const size_t rowValues = static_cast<size_t>(target_w) * channels;
    std::vector<int16_t> buffer0(rowValues), buffer1(rowValues);
    int16_t* rows0 = buffer0.data();
    int16_t* rows1 = buffer1.data();
    // Source rows held in rows0 / rows1; destination rows mostly move by at
    // most one source row, so one horizontal pass usually serves two rows.
    int held0 = -1;
    int held1 = -1;

    for (int dy = 0; dy < target_h; dy++) {
        const int sy0 = ys.first[dy];
        const int sy1 = ys.second[dy];
        if (held0 != sy0 || held1 != sy1) {
            if (held1 == sy0) {
                std::swap(rows0, rows1);
                held0 = held1;
            } else if (held0 != sy0) {
                horizontal(src + stride * sy0, xs, channels, rows0);
                held0 = sy0;
            }
            if (sy1 == sy0) {
                std::copy(rows0, rows0 + rowValues, rows1);
            } else {
                horizontal(src + stride * sy1, xs, channels, rows1);
            }
            held1 = sy1;
        }

        const int b0 = ys.c0[dy];
        const int b1 = ys.c1[dy];
        unsigned char* out = dst + rowValues * dy;
        for (size_t i = 0; i < rowValues; i++) {
            // b * r < 2^31; the sum stays <= 255 since b0 + b1 <= 2049.
            const int v = (((b0 * rows0[i]) >> 16) + ((b1 * rows1[i]) >> 16) + 2) >> 2;
            out[i] = static_cast<unsigned char>(std::min(v, 255));
        }
    }
}

}  // namespace

Mat Mat::from_pixels(const unsigned char* pixels, int type, int w, int h, Allocator* allocator) {
    PixelLayout layout;
    if (!describe(type, layout)) return Mat();
    return from_pixels(pixels, type, w, h, w > 0 && w <= std::numeric_limits<int>::max() / layout.source
                                                  ? w * layout.source
                                                  : -1,
                       allocator);
}

Mat Mat::from_pixels(const unsigned char* pixels, int type, int w, int h, int stride, Allocator*) {
    PixelLayout layout;
    if (!describe(type, layout) || !validImage(pixels, w, h, stride, layout.source)) return Mat();
    try {
        return convert(pixels, type, w, h, static_cast<size_t>(stride), layout);
    } catch (const std::bad_alloc&) {
        return Mat();
    }
}

Mat Mat::from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int target_width,
                            int target_height, Allocator* allocator) {
    PixelLayout layout;
    if (!describe(type, layout)) return Mat();
    return from_pixels_resize(pixels, type, w, h,
                              w > 0 && w <= std::numeric_limits<int>::max() / layout.source ? w * layout.source
                                                                                              : -1,
                              target_width, target_height, allocator);
}

Mat Mat::from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int stride, int target_width,
                            int target_height, Allocator* allocator) {
    PixelLayout layout;
    if (!describe(type, layout) || !validImage(pixels, w, h, stride, layout.source) || target_width <= 0 ||
        target_height <= 0)
        return Mat();
    if (target_width == w && target_height == h) return from_pixels(pixels, type, w, h, stride, allocator);
    if (target_width > std::numeric_limits<int>::max() / layout.source) return Mat();

    try {
        const int targetStride = target_width * layout.source;
        std::vector<unsigned char> resized(static_cast<size_t>(targetStride) * target_height);
        resizeBilinear(pixels, w, h, static_cast<size_t>(stride), layout.source, resized.data(), target_width,
                       target_height);
        return convert(resized.data(), type, target_width, target_height, static_cast<size_t>(targetStride),
                       layout);
    } catch (const std::bad_alloc&) {
        return Mat();
    }
}

void Mat::substract_mean_normalize(const float* mean_vals, const float* norm_vals) {
    if (empty() || elemsize != 4u) return;
    const size_t size = static_cast<size_t>(w) * h;
    for (int q = 0; q < c; q++) {
        float* p = channel(q);
        if (mean_vals && norm_vals) {
            const float mean = mean_vals[q];
            const float norm = norm_vals[q];
            for (size_t i = 0; i < size; i++) p[i] = (p[i] - mean) * norm;
        } else if (mean_vals) {
            const float mean = mean_vals[q];
            for (size_t i = 0; i < size; i++) p[i] -= mean;
        } else if (norm_vals) {
            const float norm = norm_vals[q];
            for (size_t i = 0; i < size; i++) p[i] *= norm;
        }
    }
}

}  // namespace ncnn
