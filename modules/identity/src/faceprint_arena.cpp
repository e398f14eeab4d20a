#include "faceprint_arena.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <new>

#include <sys/mman.h>

namespace Zomerlin {
namespace {

constexpr std::size_t kAlignment = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t value, std::size_t to) { return (value + to - 1) / to * to; }

}  // namespace

// A region of a huge page or more is mapped on its own, aligned to 2 MiB and
// offered to transparent huge pages: filling it then takes one page fault per
// 2 MiB instead of per 4 KiB (a fault costs tens of microseconds on some
// virtual machines), and a search that jumps between rows misses the TLB far
// less often. Fresh mappings read as zeros, so nothing is written here: a
// page becomes resident when a row first reaches it, and room reserved for
// rows to come costs address space only. The advice may be refused (huge
// pages off); the memory is then ordinary pages.
unsigned char* FaceprintArena::allocateRegion(std::size_t bytes) {
    if (bytes < kHugePage) {
        bytes = roundUp(std::max<std::size_t>(bytes, 1), kAlignment);
        auto* p = static_cast<unsigned char*>(std::aligned_alloc(kAlignment, bytes));
        if (p) std::memset(p, 0, bytes);
        return p;
    }
    bytes = roundUp(bytes, kHugePage);
    // Mapped one huge page larger, then trimmed to the aligned part.
    const std::size_t mapped = bytes + kHugePage;
    void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto* base = static_cast<unsigned char*>(raw);
    auto* aligned = base + (kHugePage - reinterpret_cast<std::uintptr_t>(base) % kHugePage) % kHugePage;
    if (aligned != base) munmap(base, static_cast<std::size_t>(aligned - base));
    if (const std::size_t tail = mapped - static_cast<std::size_t>(aligned - base) - bytes; tail != 0)
        munmap(aligned + bytes, tail);
#ifdef MADV_HUGEPAGE
    (void)madvise(aligned, bytes, MADV_HUGEPAGE);
#endif
    return aligned;
}

void FaceprintArena::releaseRegion(unsigned char* region, std::size_t bytes) {
    if (region == nullptr) return;
    if (bytes < kHugePage) {
        std::free(region);
        return;
    }
    munmap(region, roundUp(bytes, kHugePage));
}

void FaceprintArena::RegionDeleter::operator()(unsigned char* p) const { releaseRegion(p, bytes); }

void FaceprintArena::setWidth(std::size_t width) {
    width_ = width;
    hasWidth_ = true;
    staged_ = width == kStagedSlots;
    for (auto& region : region_) region = Region{};
    if (staged_) {
        regions_ = kStagedRegions;
        for (int k = 0; k < kStagedRegions; ++k) region_[k].strideBytes = kStagedParts[k].rowValues * 2;
    } else {
        regions_ = 1;
        region_[0].strideBytes = roundUp(width * 4, kAlignment);
    }
    capacity_ = 0;
}

void FaceprintArena::grow(std::size_t capacity) {
    // Allocate every region first so that a failure changes nothing.
    std::unique_ptr<unsigned char[], RegionDeleter> fresh[kStagedRegions];
    for (int k = 0; k < regions_; ++k) {
        if (region_[k].strideBytes == 0) continue;
        // The kernels read whole vectors from a row's start: past the last
        // row, zeros they may read.
        const std::size_t bytes = capacity * region_[k].strideBytes + (staged_ ? kReadSlack : 0);
        fresh[k] = std::unique_ptr<unsigned char[], RegionDeleter>(allocateRegion(bytes), RegionDeleter{bytes});
        if (!fresh[k]) throw std::bad_alloc();
    }
    for (int k = 0; k < regions_; ++k) {
        if (region_[k].data && fresh[k])
            std::memcpy(fresh[k].get(), region_[k].data.get(), rows_ * region_[k].strideBytes);
        region_[k].data = std::move(fresh[k]);
    }
    capacity_ = capacity;
}

void FaceprintArena::reserve(std::size_t rows, std::size_t width) {
    if (!hasWidth_) {
        if (width == 0) {
            reservedRows_ = std::max(reservedRows_, rows);
            return;
        }
        FaceprintArena fresh;
        fresh.setWidth(width);
        if (rows > 0) fresh.grow(rows);
        fresh.outlierFlag_.reserve(rows);
        *this = std::move(fresh);
        return;
    }
    if (rows <= capacity_) return;
    outlierFlag_.reserve(rows);  // first: a failure changes nothing visible
    grow(rows);
}

void FaceprintArena::writeRow(std::size_t r, const std::vector<float>& vector) {
    const bool fits = vector.size() == width_;
    for (int k = 0; k < regions_; ++k) {
        const std::size_t stride = region_[k].strideBytes;
        if (stride == 0) continue;
        unsigned char* row = region_[k].data.get() + r * stride;
        std::memset(row, 0, stride);
        if (!fits) continue;
        if (staged_) {
            const auto& part = kStagedParts[k];
            std::memcpy(row, reinterpret_cast<const unsigned char*>(vector.data()) + part.first * 2,
                        part.count * 2);
        } else {
            std::memcpy(row, vector.data(), vector.size() * 4);
        }
    }
}

void FaceprintArena::append(const std::vector<float>& vector) {
    if (!hasWidth_) {
        const std::size_t reserved = reservedRows_;
        FaceprintArena fresh;
        fresh.setWidth(vector.size());
        fresh.grow(std::max<std::size_t>(reserved, 16));
        fresh.outlierFlag_.reserve(std::max<std::size_t>(reserved, 16));
        *this = std::move(fresh);
    }
    const bool fits = vector.size() == width_;
    if (rows_ == capacity_) grow(std::max<std::size_t>(16, 2 * capacity_));
    // Grown geometrically here (reserve(n) would allocate exactly n each
    // time), so that the push_back below cannot throw.
    if (outlierFlag_.size() == outlierFlag_.capacity())
        outlierFlag_.reserve(std::max<std::size_t>(16, 2 * outlierFlag_.capacity()));
    if (!fits) outliers_.push_back(Outlier{rows_, vector});
    outlierFlag_.push_back(fits ? 0 : 1);
    writeRow(rows_, vector);
    ++rows_;
}

void FaceprintArena::erase(const std::vector<char>& erase) {
    // Allocated first, so that a failure changes nothing.
    std::vector<std::size_t> erasedBefore(rows_ + 1, 0);
    for (std::size_t r = 0; r < rows_; ++r) erasedBefore[r + 1] = erasedBefore[r] + (erase[r] ? 1 : 0);
    std::size_t kept = 0;
    for (std::size_t r = 0; r < rows_; ++r) {
        if (erase[r]) continue;
        if (kept != r) {
            for (int k = 0; k < regions_; ++k) {
                const std::size_t stride = region_[k].strideBytes;
                if (stride == 0) continue;
                unsigned char* base = region_[k].data.get();
                std::memcpy(base + kept * stride, base + r * stride, stride);
            }
            outlierFlag_[kept] = outlierFlag_[r];
        }
        ++kept;
    }
    // Outliers: drop the erased ones and renumber the rest.
    std::size_t out = 0;
    for (std::size_t i = 0; i < outliers_.size(); ++i) {
        const std::size_t row = outliers_[i].row;
        if (erase[row]) continue;
        if (out != i) outliers_[out] = std::move(outliers_[i]);
        outliers_[out++].row = row - erasedBefore[row];
    }
    outliers_.resize(out);
    rows_ = kept;
    outlierFlag_.resize(kept);
    if (rows_ == 0) clear();
}

void FaceprintArena::clear() { *this = FaceprintArena(); }

std::vector<float> FaceprintArena::vectorAt(std::size_t r) const {
    if (!dense(r)) {
        const auto it = std::lower_bound(outliers_.begin(), outliers_.end(), r,
                                         [](const Outlier& o, std::size_t row) { return o.row < row; });
        return it->vector;
    }
    std::vector<float> vector(width_);
    copyDenseRow(r, vector.data());
    return vector;
}

void FaceprintArena::copyDenseRow(std::size_t r, float* out) const {
    for (int k = 0; k < regions_; ++k) {
        const std::size_t stride = region_[k].strideBytes;
        if (stride == 0) continue;
        const unsigned char* row = region_[k].data.get() + r * stride;
        if (staged_) {
            const auto& part = kStagedParts[k];
            std::memcpy(reinterpret_cast<unsigned char*>(out) + part.first * 2, row, part.count * 2);
        } else {
            std::memcpy(out, row, width_ * 4);
        }
    }
}

std::size_t FaceprintArena::rowBytes() const {
    std::size_t bytes = 0;
    for (int k = 0; k < regions_; ++k) bytes += rows_ * region_[k].strideBytes;
    return bytes;
}

}  // namespace Zomerlin
