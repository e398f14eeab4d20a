// The records of a loaded collection as the matcher keeps them in memory, and
// as a store's load hands them over: one row per enrolled faceprint, in load
// order then enrolment order.
//
// Row r is held once, in three places:
//   vector    row r of the search arena (faceprint_arena.h), the only copy of
//             the feature vector; featureVector(r) rebuilds it.
//   UUID      text r of a pool: the texts one after another in one buffer,
//   identity  each ending at an offset of 8 bytes (any bytes and lengths).
//   index     a flat hash table (open addressing, linear probing) of row
//             numbers keyed by the UUID text, at most half full: finds the
//             rows of a UUID without a scan. Several rows may hold one UUID
//             (a store can hold duplicates); the index finds them all.
// For a packed FULL faceprint (125 slots) a row costs the arena's 520 bytes,
// 36 + 8 for the UUID, the identity's bytes + 8, and 4 to 8 bytes of index:
// no allocation per row, no second copy of any vector.
//
// Not thread-safe: the matcher changes it under its exclusive lock and reads
// it under its shared lock; a store fills one of its own during a load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db_records.h"
#include "faceprint_arena.h"

namespace Zomerlin {

class CollectionRecords {
public:
    CollectionRecords() = default;
    CollectionRecords(const CollectionRecords&) = delete;
    CollectionRecords& operator=(const CollectionRecords&) = delete;
    CollectionRecords(CollectionRecords&&) noexcept = default;
    CollectionRecords& operator=(CollectionRecords&&) noexcept = default;

    // Makes room for `rows` rows in all, each text pool for `rows` texts of
    // `uuidBytes` and `identityBytes` on average, allocated at once (a load
    // reserves what it counted, so its rows cost no reallocation). With no
    // row held, `width` (slots; 0: unknown) fixes the arena's row width
    // (faceprint_arena.h); otherwise the first row's length does. On
    // std::bad_alloc nothing visible changes.
    void reserve(std::size_t rows, std::size_t width, std::size_t uuidBytes = 36, std::size_t identityBytes = 0);

    // Adds a row after the last. On an exception (std::bad_alloc;
    // std::length_error beyond 2^32 - 2 rows) nothing changes.
    void append(const std::vector<float>& featureVector, std::string_view identity, std::string_view UUID);
    void append(const DbRecord& record) { append(record.feature_vector, record.identity, record.UUID); }
    // Moves every row of `other` after the last, in order (`other` is left
    // empty); when this holds no row, takes `other` whole. On an exception
    // this is unchanged.
    void appendAll(CollectionRecords&& other);

    std::size_t size() const { return arena_.size(); }
    bool empty() const { return arena_.size() == 0; }

    // Row r's texts, valid until the next change. REQUIRES: r < size().
    std::string_view identity(std::size_t r) const { return identities_.at(r); }
    std::string_view UUID(std::size_t r) const { return uuids_.at(r); }
    // Row r's feature vector as it was appended.
    std::vector<float> featureVector(std::size_t r) const { return arena_.vectorAt(r); }
    // Row r as a plain record (a copy), for slow paths and tests.
    DbRecord record(std::size_t r) const;

    // The vectors, for the searches.
    const FaceprintArena& arena() const { return arena_; }

    // Whether some row holds `UUID` (byte for byte), without a scan.
    bool containsUUID(std::string_view UUID) const;

    // Erase every row whose UUID, or identity, equals the argument byte for
    // byte, keep the order of the rest and give the number erased. A UUID no
    // row holds is found so without a scan; erasing rows moves the rows after
    // them and rebuilds the index. On std::bad_alloc nothing changes.
    std::size_t eraseUUID(std::string_view UUID);
    std::size_t eraseIdentity(std::string_view identity);

    // Empties the records and releases their memory.
    void clear() { *this = CollectionRecords(); }

private:
    // The large arrays of the records come from memory obtained as the
    // arena's regions (faceprint_arena.h): from 2 MiB on, mapped directly and
    // offered to transparent huge pages, so that a load fills them with one
    // page fault per 2 MiB rather than per 4 KiB. Smaller ones from operator
    // new.
    template <class T>
    struct RegionAllocator {
        using value_type = T;
        RegionAllocator() noexcept = default;
        template <class U>
        RegionAllocator(const RegionAllocator<U>&) noexcept {}
        T* allocate(std::size_t n);
        void deallocate(T* p, std::size_t n) noexcept;
        bool operator==(const RegionAllocator&) const noexcept { return true; }
        bool operator!=(const RegionAllocator&) const noexcept { return false; }
    };
    template <class T>
    using Array = std::vector<T, RegionAllocator<T>>;

    // Texts one after another; text r ends at ends_[r].
    class TextPool {
    public:
        std::string_view at(std::size_t r) const {
            const std::uint64_t begin = r == 0 ? 0 : ends_[r - 1];
            return std::string_view(chars_.data() + begin, ends_[r] - begin);
        }
        // Room for `texts` texts of `bytes` bytes in all, at once.
        void reserve(std::size_t texts, std::size_t bytes);
        // Room for one more text of `bytes` bytes (grown geometrically), so
        // that push cannot throw.
        void prepare(std::size_t bytes);
        void push(std::string_view text) noexcept;
        // Removes the texts r with erase[r] != 0, keeping the order of the
        // rest. Allocates nothing.
        void erase(const std::vector<char>& erase) noexcept;

    private:
        Array<char> chars_;
        Array<std::uint64_t> ends_;
    };

    // Erases the rows r with erase[r] != 0 (`count` of them).
    void eraseRows(const std::vector<char>& erase, std::size_t count);
    // Hash-table slot of `UUID`'s first probe.
    std::size_t firstSlot(std::string_view UUID) const;
    // Puts row r into the index (room for it REQUIRED).
    void indexRow(std::size_t r) noexcept;
    // Fills `slots` (a power of two, all empty) from rows 0..size()-1.
    void indexAll(Array<std::uint32_t>& slots) const noexcept;
    // The rows holding `UUID`, in no particular order.
    std::vector<std::size_t> rowsOf(std::string_view UUID) const;

    FaceprintArena arena_;
    TextPool uuids_;
    TextPool identities_;
    // Row + 1 per used slot, 0 for an empty one; a power of two in size, at
    // most half full (empty while no row is held).
    Array<std::uint32_t> index_;
};

}  // namespace Zomerlin
