/*
 * Holds faceprint rows as separate columns: feature vectors in an arena, and UUIDs and identities
 * in text pools that concatenate characters and record cumulative end offsets. An open-addressing
 * hash table on UUID finds rows. Each slot holds row + 1, with 0 marking an empty slot; probing is
 * linear, the table size is a power of two and the table is kept at most half full. Writers
 * allocate everything first and mutate afterwards. Erasing compacts every column by a per-row flag
 * vector and then rebuilds the index.
 */
#include "collection_records.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

namespace Zomerlin {
namespace {

// Slots hold row + 1 in 32 bits.
constexpr std::size_t kMaxRows = 0xFFFFFFFEu;
constexpr std::size_t kMinIndexSlots = 16;

// Slots for `rows` rows at most half full.
std::size_t indexSlotsFor(std::size_t rows) {
    // The result must be a power of two because lookups mask with size - 1. For rows = 20 the loop
    // goes 16 → 32 → 64, and 64 is the first size not below 40.
    std::size_t slots = kMinIndexSlots;
    while (slots < 2 * rows) slots *= 2;
    return slots;
}

template <class Vector>
void growFor(Vector& v, std::size_t more) {
    // Growth is at least doubling so repeated appends stay amortised. Reserving here lets the
    // following noexcept push stay within capacity.
    if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

// The threshold is 2 << 20 = 2097152 bytes. Smaller blocks use the global operator new, and blocks
// at or above it come from FaceprintArena regions.
constexpr std::size_t kRegionBytes = std::size_t{2} << 20;

}  // namespace

// ---------------------------------------------------------------- allocator

template <class T>
T* CollectionRecords::RegionAllocator<T>::allocate(std::size_t n) {
    // Guards n * sizeof(T) against wrapping before the multiplication.
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kRegionBytes) return static_cast<T*>(::operator new(bytes));
    unsigned char* region = FaceprintArena::allocateRegion(bytes);
    if (region == nullptr) throw std::bad_alloc();
    return reinterpret_cast<T*>(region);
}

template <class T>
void CollectionRecords::RegionAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
    // Recomputes the byte count from n. It must equal the n given to allocate, or the block is
    // returned to the wrong source.
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kRegionBytes) {
        ::operator delete(p);
        return;
    }
    FaceprintArena::releaseRegion(reinterpret_cast<unsigned char*>(p), bytes);
}

template struct CollectionRecords::RegionAllocator<char>;
template struct CollectionRecords::RegionAllocator<std::uint64_t>;
template struct CollectionRecords::RegionAllocator<std::uint32_t>;

// ---------------------------------------------------------------- text pool

void CollectionRecords::TextPool::reserve(std::size_t texts, std::size_t bytes) {
    ends_.reserve(texts);
    chars_.reserve(bytes);
}

void CollectionRecords::TextPool::prepare(std::size_t bytes) {
    growFor(ends_, 1);
    growFor(chars_, bytes);
}

// Writes within capacity reserved by prepare. Text r spans from the previous end offset, or 0 for
// r = 0, up to ends_[r].
void CollectionRecords::TextPool::push(std::string_view text) noexcept {
    chars_.insert(chars_.end(), text.begin(), text.end());
    ends_.push_back(chars_.size());
}

// `erase` needs one flag per text. For example, with ends {3,5,9} and row 1 flagged: row 0 keeps 3
// bytes; row 2 moves 4 bytes from offset 5 to 3. The ends become {3,7}.
void CollectionRecords::TextPool::erase(const std::vector<char>& erase) noexcept {
    std::uint64_t begin = 0, written = 0;
    std::size_t kept = 0;
    for (std::size_t r = 0; r < ends_.size(); ++r) {
        const std::uint64_t end = ends_[r];
        if (!erase[r]) {
            const std::uint64_t length = end - begin;
            // Source and destination can overlap, so memmove is used rather than memcpy.
            if (written != begin && length != 0) std::memmove(chars_.data() + written, chars_.data() + begin, length);
            written += length;
            ends_[kept++] = written;
        }
        begin = end;
    }
    ends_.resize(kept);
    chars_.resize(written);
}

// ---------------------------------------------------------------- index

std::size_t CollectionRecords::firstSlot(std::string_view UUID) const {
    // Requires a non-empty index, since the mask of an empty table wraps.
    return std::hash<std::string_view>{}(UUID) & (index_.size() - 1);
}

void CollectionRecords::indexRow(std::size_t r) noexcept {
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = firstSlot(UUID(r));
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    // kMaxRows keeps r + 1 within 32 bits and nonzero.
    index_[slot] = static_cast<std::uint32_t>(r + 1);
}

// Expects `slots` all zero and sized as a power of two. Only empty slots are filled.
void CollectionRecords::indexAll(Array<std::uint32_t>& slots) const noexcept {
    const std::size_t mask = slots.size() - 1;
    const std::hash<std::string_view> hash;
    for (std::size_t r = 0; r < size(); ++r) {
        std::size_t slot = hash(UUID(r)) & mask;
        while (slots[slot] != 0) slot = (slot + 1) & mask;
        slots[slot] = static_cast<std::uint32_t>(r + 1);
    }
}

std::vector<std::size_t> CollectionRecords::rowsOf(std::string_view UUID) const {
    std::vector<std::size_t> rows;
    if (index_.empty()) return rows;
    const std::size_t mask = index_.size() - 1;
    // UUIDs may repeat, so every match on the probe chain is collected. The string comparison
    // filters out hash collisions.
    for (std::size_t slot = firstSlot(UUID); index_[slot] != 0; slot = (slot + 1) & mask) {
        const std::size_t r = index_[slot] - 1;
        if (this->UUID(r) == UUID) rows.push_back(r);
    }
    return rows;
}

bool CollectionRecords::containsUUID(std::string_view UUID) const {
    if (index_.empty()) return false;
    const std::size_t mask = index_.size() - 1;
    for (std::size_t slot = firstSlot(UUID); index_[slot] != 0; slot = (slot + 1) & mask)
        if (this->UUID(index_[slot] - 1) == UUID) return true;
    return false;
}

// ---------------------------------------------------------------- rows

void CollectionRecords::reserve(std::size_t rows, std::size_t width, std::size_t uuidBytes,
                                std::size_t identityBytes) {
    if (rows > kMaxRows) throw std::length_error("a collection holds at most 4294967294 faceprints in memory");
    uuids_.reserve(rows, rows * uuidBytes);
    identities_.reserve(rows, rows * identityBytes);
    // The new table is built and the arena is reserved before the swap. If the arena's reservation
    // throws, the old index stays in place.
    if (indexSlotsFor(rows) > index_.size()) {
        Array<std::uint32_t> slots(indexSlotsFor(rows), 0);
        indexAll(slots);
        arena_.reserve(rows, width);
        index_.swap(slots);
        return;
    }
    arena_.reserve(rows, width);
}

void CollectionRecords::append(const std::vector<float>& featureVector, std::string_view identity,
                               std::string_view UUID) {
    if (size() >= kMaxRows) throw std::length_error("a collection holds at most 4294967294 faceprints in memory");
    // Everything that may throw comes first; the arena's append changes
    // nothing when it throws.
    uuids_.prepare(UUID.size());
    identities_.prepare(identity.size());
    Array<std::uint32_t> grown;
    // For example, size 7 with 16 slots gives 2 × 8 = 16, which needs no growth. Size 8 gives 18 >
    // 16, so the table grows to indexSlotsFor(9) = 32.
    if (2 * (size() + 1) > index_.size()) {
        grown.assign(indexSlotsFor(size() + 1), 0);
        // The grown table indexes only the existing rows. The new row is added by indexRow below,
        // after its UUID is pushed so it can be hashed.
        indexAll(grown);
    }
    arena_.append(featureVector);
    if (!grown.empty()) index_.swap(grown);
    uuids_.push(UUID);
    identities_.push(identity);
    indexRow(size() - 1);
}

void CollectionRecords::appendAll(CollectionRecords&& other) {
    // An empty target simply takes the other's storage.
    if (empty()) {
        *this = std::move(other);
        other.clear();
        return;
    }
    // Builds into a separate object so a throw leaves both sides untouched. Rows of this come
    // first, then those of other.
    CollectionRecords joined;
    joined.reserve(size() + other.size(), arena_.width());
    for (const CollectionRecords* part : {this, &other})
        for (std::size_t r = 0; r < part->size(); ++r)
            joined.append(part->featureVector(r), part->identity(r), part->UUID(r));
    *this = std::move(joined);
    other.clear();
}

DbRecord CollectionRecords::record(std::size_t r) const {
    return DbRecord(featureVector(r), std::string(identity(r)), std::string(UUID(r)));
}

std::size_t CollectionRecords::eraseUUID(std::string_view UUID) {
    const std::vector<std::size_t> rows = rowsOf(UUID);
    if (rows.empty()) return 0;
    std::vector<char> erase(size(), 0);
    for (std::size_t r : rows) erase[r] = 1;
    eraseRows(erase, rows.size());
    return rows.size();
}

std::size_t CollectionRecords::eraseIdentity(std::string_view identity) {
    std::vector<char> erase(size(), 0);
    std::size_t count = 0;
    for (std::size_t r = 0; r < size(); ++r) {
        if (this->identity(r) != identity) continue;
        erase[r] = 1;
        ++count;
    }
    if (count != 0) eraseRows(erase, count);
    return count;
}

void CollectionRecords::eraseRows(const std::vector<char>& erase, std::size_t count) {
    // Erasing every row is done by clearing.
    if (count == size()) {
        clear();
        return;
    }
    arena_.erase(erase);  // the only step that allocates: first
    uuids_.erase(erase);
    identities_.erase(erase);
    // Rows shift after compaction, so old slot values are stale. Slots are zeroed first because
    // indexAll fills only empty slots.
    std::fill(index_.begin(), index_.end(), 0);
    indexAll(index_);
}

}  // namespace Zomerlin
