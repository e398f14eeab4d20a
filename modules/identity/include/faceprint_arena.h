// The feature vectors of the matcher's records, laid out for the searches: one
// row per record, in the records' order, in contiguous 64-byte aligned memory
// that the similarity kernels stream through. It is the only copy of the
// vectors in memory (vectorAt gives a row's vector back). Regions of 2 MiB or
// more are 2 MiB aligned, mapped directly (pages become resident as rows are
// written, so capacity not yet used costs no memory) and advised to be backed
// by transparent huge pages.
//
// A row holds a feature vector's bytes (4 per slot; plain floats or packed
// 16-bit pairs alike) followed by zero bytes. Zeros leave an integer dot
// product unchanged and add +0 to a float one, so padded rows give exactly the
// values of the unpadded vectors.
//
// Layout. The row width W (slots) is the length the rows share: the one given
// to reserve before the first row, else the first row's.
//   plain   one region; row r at r * stride, stride = W * 4 bytes rounded up to
//           64.
//   staged  W = 125 slots (250 16-bit values, the early-stopping search's
//           vector). Three regions, one row of each per record, packed
//           without padding between rows:
//             early   values   0..49  (stages 1 and 2), 100 bytes
//             stage3  values  50..99 , 100 bytes
//             rest    values 100..249, zero to 160 values (320 bytes)
//           so the search's first three stages stream 200 bytes per record,
//           not 500, and records they drop are never read further. The rest
//           row holds stages 4 (values 100..124) and 5 (125..249); a search
//           separates stages that share a row with zeroed probe values. The
//           kernels read whole vectors from a row's start (64 values of an
//           early or stage3 row: the rest are the next row's, met by zero
//           probe values), so each region ends with kReadSlack bytes of
//           zeros after its last row.
// Rows of another length than W ("outliers": records that arrived unchecked)
// keep their bytes beside the rows; their dense row is zero and flagged.
//
// Not thread-safe: the matcher changes it under its exclusive lock and reads
// it under its shared lock, together with the records it mirrors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Zomerlin {

class FaceprintArena {
public:
    static constexpr std::size_t kStagedSlots = 125;
    static constexpr std::size_t kEarlyValues = 50;   // stages 1 and 2
    static constexpr std::size_t kStage3Values = 50;  // stage 3
    static constexpr std::size_t kRestValues = 160;   // 150 values + zeros
    static constexpr int kStagedRegions = 3;
    // Readable bytes after each region's last row.
    static constexpr std::size_t kReadSlack = 64;
    // What each staged region holds of a 125-slot vector: 16-bit values
    // first .. first + count - 1, at the start of rows of rowValues values.
    struct StagedPart {
        std::size_t first;
        std::size_t count;
        std::size_t rowValues;
    };
    static constexpr StagedPart kStagedParts[kStagedRegions] = {
        {0, 50, kEarlyValues}, {50, 50, kStage3Values}, {100, 150, kRestValues}};

    FaceprintArena() = default;
    FaceprintArena(const FaceprintArena&) = delete;
    FaceprintArena& operator=(const FaceprintArena&) = delete;
    FaceprintArena(FaceprintArena&&) noexcept = default;
    FaceprintArena& operator=(FaceprintArena&&) noexcept = default;

    // Adds a row after the last. On std::bad_alloc the arena is unchanged.
    // Room grows geometrically beyond what reserve made.
    void append(const std::vector<float>& vector);

    // Makes room for `rows` rows in all, allocated at once (a load reserves
    // the rows it counted). With no row held, `width` (slots; 0: unknown)
    // fixes W for the rows to come; otherwise it is ignored and so is a
    // `rows` within the room already made. On std::bad_alloc the arena is
    // unchanged.
    void reserve(std::size_t rows, std::size_t width);

    // Removes the rows r with erase[r] != 0 and closes the gaps, keeping the
    // order of the rest. REQUIRES: erase.size() == size().
    void erase(const std::vector<char>& erase);

    void clear();

    std::size_t size() const { return rows_; }
    std::size_t width() const { return width_; }  // W in slots
    bool staged() const { return staged_; }

    // Whether row r has W slots (false for an outlier).
    bool dense(std::size_t r) const { return outlierFlag_[r] == 0; }
    // One byte per row, nonzero for an outlier (for the row kernels).
    const unsigned char* outlierFlags() const { return outlierFlag_.data(); }

    // Plain layout: row r, `strideSlots()` slots apart, zero padded.
    const float* plainRow(std::size_t r) const {
        return reinterpret_cast<const float*>(region_[0].data.get()) + r * strideSlots();
    }
    std::size_t strideSlots() const { return region_[0].strideBytes / 4; }

    // Staged layout: the base of region k (0 early, 1 stage3, 2 rest); rows
    // are kStagedParts[k].rowValues apart.
    const std::int16_t* stagedRegion(int k) const {
        return reinterpret_cast<const std::int16_t*>(region_[k].data.get());
    }

    // Rows of another length than W, in row order.
    struct Outlier {
        std::size_t row;
        std::vector<float> vector;
    };
    const std::vector<Outlier>& outliers() const { return outliers_; }

    // The vector of row r as it was stored (slots), for slow paths and tests.
    std::vector<float> vectorAt(std::size_t r) const;

    // Copies dense row r's W slots (in vector order) to out.
    void copyDenseRow(std::size_t r, float* out) const;

    // Bytes held by the rows (regions), for benchmarks.
    std::size_t rowBytes() const;

    // Zeroed memory of at least `bytes` bytes, obtained the way the regions
    // are: from 2 MiB on, mapped 2 MiB aligned and advised for transparent
    // huge pages, its pages resident only once written; below, 64-byte
    // aligned from the heap. Null when out of memory; release with
    // releaseRegion and the same `bytes`. Public so that benchmarks measure
    // their read floors on the same kind of pages as the rows.
    static unsigned char* allocateRegion(std::size_t bytes);
    static void releaseRegion(unsigned char* region, std::size_t bytes);

private:
    struct RegionDeleter {
        // Declared, not defaulted: the member initializer would make the
        // deleter look not default-constructible inside this class.
        RegionDeleter() noexcept : bytes(0) {}
        explicit RegionDeleter(std::size_t size) noexcept : bytes(size) {}
        std::size_t bytes;
        void operator()(unsigned char* p) const;
    };
    struct Region {
        std::size_t strideBytes = 0;
        std::unique_ptr<unsigned char[], RegionDeleter> data;
    };

    void setWidth(std::size_t width);
    // Room for exactly `capacity` rows (more than capacity_).
    void grow(std::size_t capacity);
    void writeRow(std::size_t r, const std::vector<float>& vector);

    std::size_t width_ = 0;
    bool hasWidth_ = false;
    bool staged_ = false;
    std::size_t rows_ = 0;
    std::size_t capacity_ = 0;
    // Rows reserved before W was known: the room the first row makes.
    std::size_t reservedRows_ = 0;
    Region region_[kStagedRegions];
    int regions_ = 0;
    std::vector<unsigned char> outlierFlag_;
    std::vector<Outlier> outliers_;
};

}  // namespace Zomerlin
