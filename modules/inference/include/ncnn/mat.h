// ncnn::Mat: the blob type of the inference layer.
//
// Layout follows ncnn: a Mat of `dims` 1, 2 or 3 holds w (x 1), w x h, or
// c channels of w x h elements of `elemsize` bytes. Channels start every
// `cstep` elements; for dims 3, cstep is w*h rounded up so that each channel
// starts on a 16-byte boundary. Rows inside a channel are packed.
//
// Copies are shallow and share the data through a reference count; `clone()`
// deep-copies. A Mat made over caller memory (the constructors taking `void*
// data`) neither copies nor frees it: the caller keeps it alive.
//
// Thread safety: like any value type. Distinct Mats (even sharing data) may be
// used on different threads; the reference count is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ncnn {

class Allocator;  // accepted for signature compatibility; always the default heap

class Mat {
public:
    Mat() = default;
    explicit Mat(int w, size_t elemsize = 4u, Allocator* = nullptr) { create(w, elemsize); }
    Mat(int w, int h, size_t elemsize = 4u, Allocator* = nullptr) { create(w, h, elemsize); }
    Mat(int w, int h, int c, size_t elemsize = 4u, Allocator* = nullptr) { create(w, h, c, elemsize); }
    // Views over caller memory: no copy, no free.
    Mat(int w, void* data, size_t elemsize = 4u, Allocator* = nullptr)
        : data(data), elemsize(elemsize), dims(1), w(w), h(1), c(1), cstep(static_cast<size_t>(w)) {}
    Mat(int w, int h, void* data, size_t elemsize = 4u, Allocator* = nullptr)
        : data(data), elemsize(elemsize), dims(2), w(w), h(h), c(1),
          cstep(static_cast<size_t>(w) * h) {}
    Mat(int w, int h, int c, void* data, size_t elemsize = 4u, Allocator* = nullptr)
        : data(data), elemsize(elemsize), dims(3), w(w), h(h), c(c),
          cstep(alignedChannelStep(w, h, elemsize)) {}

    Mat(const Mat& m) : data(m.data), refcount(m.refcount), elemsize(m.elemsize), dims(m.dims),
                        w(m.w), h(m.h), c(m.c), cstep(m.cstep) {
        if (refcount) refcount->fetch_add(1, std::memory_order_relaxed);
    }
    Mat& operator=(const Mat& m) {
        if (this == &m) return *this;
        if (m.refcount) m.refcount->fetch_add(1, std::memory_order_relaxed);
        release();
        data = m.data; refcount = m.refcount; elemsize = m.elemsize; dims = m.dims;
        w = m.w; h = m.h; c = m.c; cstep = m.cstep;
        return *this;
    }
    ~Mat() { release(); }

    // (Re)allocate; the previous data is released. Sizes <= 0, a size whose
    // byte count does not fit size_t, or a failed allocation give an empty Mat.
    void create(int w, size_t elemsize = 4u, Allocator* = nullptr) { allocate(1, w, 1, 1, elemsize); }
    void create(int w, int h, size_t elemsize = 4u, Allocator* = nullptr) { allocate(2, w, h, 1, elemsize); }
    void create(int w, int h, int c, size_t elemsize = 4u, Allocator* = nullptr) {
        allocate(3, w, h, c, elemsize);
    }

    void release() {
        if (refcount && refcount->fetch_sub(1, std::memory_order_acq_rel) == 1) {
            refcount->~atomic();
            std::free(data);
        }
        data = nullptr; refcount = nullptr; elemsize = 0; dims = 0; w = h = 0; c = 0; cstep = 0;
    }

    bool empty() const { return data == nullptr || total() == 0; }
    size_t total() const { return cstep * static_cast<size_t>(c); }

    Mat clone() const {
        Mat m;
        if (empty()) return m;
        m.allocate(dims, w, h, c, elemsize);
        if (m.cstep == cstep) {
            std::memcpy(m.data, data, total() * elemsize);
        } else {
            const size_t plane = static_cast<size_t>(w) * h * elemsize;
            for (int q = 0; q < c; q++)
                std::memcpy(static_cast<unsigned char*>(m.data) + q * m.cstep * elemsize,
                            static_cast<const unsigned char*>(data) + q * cstep * elemsize, plane);
        }
        return m;
    }

    void fill(float v) {
        for (int q = 0; q < c; q++) {
            float* p = channel(q);
            for (size_t i = 0; i < static_cast<size_t>(w) * h; i++) p[i] = v;
        }
    }

    // A view of channel q (dims 2, sharing the data, no reference held).
    Mat channel(int q) {
        return Mat(w, h, static_cast<unsigned char*>(data) + cstep * q * elemsize, elemsize);
    }
    const Mat channel(int q) const {
        return Mat(w, h, static_cast<unsigned char*>(data) + cstep * q * elemsize, elemsize);
    }
    float* row(int y) { return reinterpret_cast<float*>(static_cast<unsigned char*>(data) + static_cast<size_t>(w) * y * elemsize); }
    const float* row(int y) const {
        return reinterpret_cast<const float*>(static_cast<const unsigned char*>(data) + static_cast<size_t>(w) * y * elemsize);
    }
    template <typename T> T* row(int y) {
        return reinterpret_cast<T*>(static_cast<unsigned char*>(data) + static_cast<size_t>(w) * y * elemsize);
    }
    template <typename T> const T* row(int y) const {
        return reinterpret_cast<const T*>(static_cast<const unsigned char*>(data) + static_cast<size_t>(w) * y * elemsize);
    }
    template <typename T> operator T*() { return static_cast<T*>(data); }
    template <typename T> operator const T*() const { return static_cast<const T*>(data); }
    float& operator[](size_t i) { return static_cast<float*>(data)[i]; }
    const float& operator[](size_t i) const { return static_cast<const float*>(data)[i]; }

    // Pixel layouts of from_pixels / from_pixels_resize. A conversion type is
    // source | (destination << PIXEL_CONVERT_SHIFT).
    enum PixelType {
        PIXEL_CONVERT_SHIFT = 16,
        PIXEL_FORMAT_MASK = 0x0000ffff,
        PIXEL_CONVERT_MASK = 0xffff0000,

        PIXEL_RGB = 1,
        PIXEL_BGR = 2,
        PIXEL_GRAY = 3,
        PIXEL_RGBA = 4,
        PIXEL_BGRA = 5,

        PIXEL_RGB2BGR = PIXEL_RGB | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
        PIXEL_RGB2GRAY = PIXEL_RGB | (PIXEL_GRAY << PIXEL_CONVERT_SHIFT),
        PIXEL_BGR2RGB = PIXEL_BGR | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
        PIXEL_BGR2GRAY = PIXEL_BGR | (PIXEL_GRAY << PIXEL_CONVERT_SHIFT),
        PIXEL_GRAY2RGB = PIXEL_GRAY | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
        PIXEL_GRAY2BGR = PIXEL_GRAY | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
    };

    // 8-bit pixels (rows `stride` bytes apart; the forms without stride take
    // packed rows) to a float Mat of w x h x channels, values unchanged.
    // Returns an empty Mat for an unsupported type or a non-positive size.
    static Mat from_pixels(const unsigned char* pixels, int type, int w, int h, Allocator* = nullptr);
    static Mat from_pixels(const unsigned char* pixels, int type, int w, int h, int stride, Allocator* = nullptr);
    // As from_pixels after resizing the 8-bit pixels to target_w x target_h
    // with ncnn's fixed-point bilinear filter (plain from_pixels when the size
    // is unchanged).
    static Mat from_pixels_resize(const unsigned char* pixels, int type, int w, int h,
                                  int target_width, int target_height, Allocator* = nullptr);
    static Mat from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int stride,
                                  int target_width, int target_height, Allocator* = nullptr);

    // Per channel q: x = (x - mean_vals[q]) * norm_vals[q]; a null pointer
    // skips that step.
    void substract_mean_normalize(const float* mean_vals, const float* norm_vals);

    // Data members as ncnn exposes them.
    void* data = nullptr;
    std::atomic<int>* refcount = nullptr;  // null for views over caller memory
    size_t elemsize = 0;
    int dims = 0;
    int w = 0;
    int h = 0;
    int c = 0;
    size_t cstep = 0;

private:
    static size_t alignedChannelStep(int w, int h, size_t elemsize) {
        const size_t bytes = static_cast<size_t>(w) * h * elemsize;
        return elemsize ? ((bytes + 15) & ~static_cast<size_t>(15)) / elemsize : 0;
    }
    // The channel step (elements) and the block size (bytes, without the
    // reference count) of a Mat; false when a product would not fit size_t,
    // so that an impossible size gives an empty Mat, never a short block.
    static bool layoutFor(int d, int nw, int nh, int nc, size_t esize, size_t& step, size_t& bytes) {
        // Headroom for the rounding to 16 and the reference count.
        constexpr size_t kLimit = static_cast<size_t>(-1) / 2;
        const size_t w = static_cast<size_t>(nw), h = static_cast<size_t>(nh), c = static_cast<size_t>(nc);
        if (w > kLimit / h || w * h > kLimit / esize) return false;
        step = d == 3 ? alignedChannelStep(nw, nh, esize) : w * h;
        if (step > kLimit / esize / c) return false;
        bytes = (step * c * esize + 15) & ~static_cast<size_t>(15);
        return true;
    }
    void allocate(int d, int nw, int nh, int nc, size_t esize) {
        release();
        if (nw <= 0 || nh <= 0 || nc <= 0 || esize == 0) return;
        size_t step = 0, bytes = 0;
        if (!layoutFor(d, nw, nh, nc, esize, step, bytes)) return;
        void* p = nullptr;
        if (posix_memalign(&p, 64, bytes + sizeof(std::atomic<int>)) != 0) return;
        data = p;
        refcount = new (static_cast<unsigned char*>(p) + bytes) std::atomic<int>(1);
        elemsize = esize; dims = d; w = nw; h = nh; c = nc; cstep = step;
    }
};

}  // namespace ncnn
