/*
 * Tests CollectionRecords: erasures that keep the order of the remaining rows, vectors returned
 * bit for bit, reserve followed by append, large UUID pools, appendAll, and records left unchanged
 * when an allocation fails. A replacement global operator new fails on demand through gFailAfter.
 * describe turns the records into one string of UUID/identity/tag per row, so each test compares
 * state as text. tagged stores a tag in the first 16-bit value of a vector, which lets describe
 * recover which appended row survived.
 */
#include "collection_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

// ThreadSanitizer's runtime defines operator new itself: no injected
// failures there.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZM_NO_FAILING_NEW 1
#endif
#endif

namespace {

// Allocation failure on demand: the next `gFailAfter` allocations through
// operator new succeed, the one after throws std::bad_alloc (-1: never).
long gFailAfter = -1;

}  // namespace

#ifndef ZM_NO_FAILING_NEW
// This program's operator new and delete are malloc and free, which GCC
// takes for a mismatch where it sees both.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t bytes) {
    // Example: with gFailAfter at 2, two allocations succeed, and the third throws because the
    // count has reached zero.
    if (gFailAfter == 0) throw std::bad_alloc();
    if (gFailAfter > 0) --gFailAfter;
    // A request for 0 bytes is raised to 1, since malloc(0) may return null and that would be
    // taken for a failure.
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
}
// Both delete forms free, matching the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using Zomerlin::CollectionRecords;

// A vector of `slots` slots whose first 16-bit value is tag * 1000.
std::vector<float> tagged(int tag, std::size_t slots) {
    // Each float slot holds two 16-bit values; i % 7 stays below 1000, so for tag 3 the first
    // value is 3000 and describe recovers 3000 / 1000 = 3.
    std::vector<std::int16_t> values(2 * slots);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(tag * 1000 + int(i % 7));
    std::vector<float> v(slots);
    // Copies the bits, not converted values, so the floats hold exactly these 16-bit patterns.
    std::memcpy(v.data(), values.data(), slots * 4);
    return v;
}

bool sameBytes(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

// The records as one line: each row's UUID/identity/tag, and every UUID
// found through the index.
std::string describe(const CollectionRecords& records) {
    std::string out;
    for (std::size_t r = 0; r < records.size(); ++r) {
        const auto v = records.featureVector(r);
        std::int16_t first = 0;
        // An empty vector leaves first at 0, so such a row shows tag 0.
        if (!v.empty()) std::memcpy(&first, v.data(), 2);
        // A row whose UUID the index cannot find is marked "!unindexed", so a broken index shows
        // up in every string comparison.
        out += " " + std::string(records.UUID(r)) + "/" + std::string(records.identity(r)) + "/" +
               std::to_string(first / 1000) + (records.containsUUID(records.UUID(r)) ? "" : "!unindexed");
    }
    return out;
}

// u1/ann/1 u2/bob/2 u1/ann/3 u3/ann/4 u2/cy/5: a duplicated UUID (a store
// can hold one twice) and identities held by several rows.
CollectionRecords fiveRows(std::size_t slots) {
    // Tags 1 to 5 follow the order of the rows, so each tag in describe identifies the original
    // row.
    CollectionRecords records;
    const char* rows[][2] = {{"u1", "ann"}, {"u2", "bob"}, {"u1", "ann"}, {"u3", "ann"}, {"u2", "cy"}};
    int tag = 1;
    for (const auto& row : rows) records.append(tagged(tag++, slots), row[1], row[0]);
    return records;
}

TEST(CollectionRecordsTest, ErasuresKeepTheOrderOfTheRest) {
    struct Case {
        const char* name;
        std::function<std::size_t(CollectionRecords&)> apply;
        std::size_t erased;
        std::string expected;
    };
    const Case cases[] = {
        {"UUID held twice", [](CollectionRecords& r) { return r.eraseUUID("u1"); }, 2,
         " u2/bob/2 u3/ann/4 u2/cy/5"},
        {"UUID held once", [](CollectionRecords& r) { return r.eraseUUID("u3"); }, 1,
         " u1/ann/1 u2/bob/2 u1/ann/3 u2/cy/5"},
        {"UUID held by none", [](CollectionRecords& r) { return r.eraseUUID("u9"); }, 0,
         " u1/ann/1 u2/bob/2 u1/ann/3 u3/ann/4 u2/cy/5"},
        {"UUID prefix is no match", [](CollectionRecords& r) { return r.eraseUUID("u"); }, 0,
         " u1/ann/1 u2/bob/2 u1/ann/3 u3/ann/4 u2/cy/5"},
        {"identity of three rows", [](CollectionRecords& r) { return r.eraseIdentity("ann"); }, 3,
         " u2/bob/2 u2/cy/5"},
        {"identity of none", [](CollectionRecords& r) { return r.eraseIdentity("Ann"); }, 0,
         " u1/ann/1 u2/bob/2 u1/ann/3 u3/ann/4 u2/cy/5"},
        {"then append", [](CollectionRecords& r) {
             const std::size_t n = r.eraseIdentity("bob");
             r.append(tagged(6, 125), "dee", "u4");
             return n;
         }, 1, " u1/ann/1 u1/ann/3 u3/ann/4 u2/cy/5 u4/dee/6"},
        {"every row", [](CollectionRecords& r) { return r.eraseUUID("u1") + r.eraseUUID("u2") + r.eraseUUID("u3"); },
         5, ""},
    };
    // Each case starts from a fresh set of five rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollectionRecords records = fiveRows(125);
        EXPECT_EQ(c.erased, c.apply(records));
        EXPECT_EQ(c.expected, describe(records));
        // After every erasure, the arena must hold exactly one vector per remaining row.
        EXPECT_EQ(records.size(), records.arena().size());
    }
}

TEST(CollectionRecordsTest, VectorsComeBackBitForBit) {
    // Plain floats with values whose bits a conversion would change, and a
    // packed vector whose 16-bit pairs read as NaN and denormal floats.
    std::vector<float> plain = {-0.0f, std::numeric_limits<float>::denorm_min(),
                                std::numeric_limits<float>::quiet_NaN(), 1.0f / 3.0f, -1e-38f};
    // The five special values are followed by 0.25 up to 128 slots, a width unlike the 125 of the
    // packed rows.
    plain.resize(128, 0.25f);
    std::vector<float> packed(125);
    std::vector<std::uint16_t> halves(250);
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(0x7FC1 + i * 517);
    std::memcpy(packed.data(), halves.data(), 500);
    // A width of 64, unlike the others in its group, to exercise rows whose width differs from the
    // first row.
    const std::vector<float> outlier = tagged(3, 64);
    const std::vector<std::vector<float>> rows[] = {{plain, plain, outlier}, {packed, outlier, packed}};
    for (const auto& vectors : rows) {
        SCOPED_TRACE(vectors[0].size());
        CollectionRecords records;
        for (std::size_t r = 0; r < vectors.size(); ++r)
            records.append(vectors[r], "id" + std::to_string(r), "uuid" + std::to_string(r));
        for (std::size_t r = 0; r < vectors.size(); ++r) {
            EXPECT_TRUE(sameBytes(vectors[r], records.featureVector(r))) << r;
            // Both the direct accessor and the full record must return the same bits.
            EXPECT_TRUE(sameBytes(vectors[r], records.record(r).feature_vector)) << r;
        }
    }
}

TEST(CollectionRecordsTest, ReserveThenAppendHoldsTheRows) {
    struct Case {
        const char* name;
        std::size_t width;  // given to reserve; 0: unknown
        std::size_t slots;  // of the rows appended
        std::size_t rows;   // appended, against 4 reserved
    };
    const Case cases[] = {
        {"staged, width known", 125, 125, 4},
        {"plain, width from the first row", 0, 128, 4},
        {"more rows than reserved", 125, 125, 40},
        {"fewer rows than reserved", 128, 128, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollectionRecords records;
        // reserve is given room for 4 rows; the cases then append 1, 4 or 40.
        records.reserve(4, c.width, 36, 8);
        std::string expected;
        for (std::size_t r = 0; r < c.rows; ++r) {
            const std::string uuid = "uuid-" + std::to_string(r), identity = "id" + std::to_string(r % 3);
            const int tag = static_cast<int>(r % 30);  // 16-bit values hold tag * 1000
            records.append(tagged(tag, c.slots), identity, uuid);
            expected += " " + uuid + "/" + identity + "/" + std::to_string(tag);
        }
        EXPECT_EQ(expected, describe(records));
        EXPECT_EQ(c.slots, records.arena().width());
        // In these cases the arena is staged exactly when the rows have 125 slots.
        EXPECT_EQ(c.slots == 125, records.arena().staged());
        // "uuid-" is a prefix of every stored UUID but must not be found as one.
        EXPECT_FALSE(records.containsUUID("uuid-"));
    }
}

// 60,000 UUIDs fill 2.16 MB: their pool is a region mapped as the arena's
// are (2 MiB and more), grown and shrunk like the small ones.
TEST(CollectionRecordsTest, LargePoolsKeepTheirTexts) {
    constexpr std::size_t kRows = 60000;
    auto uuidOf = [](std::size_t r) {
        char text[37];
        // 8 + 1 + 4 + 1 + 4 + 1 + 4 + 1 + 12 = 36 characters plus the terminator fill the 37-byte
        // buffer.
        std::snprintf(text, sizeof text, "%08zx-0000-4000-8000-%012zx", r, r * 7919);
        return std::string(text);
    };
    const std::vector<float> vector = tagged(1, 125);
    CollectionRecords records;
    records.reserve(kRows / 2, 125, 36, 4);  // outgrown half way
    for (std::size_t r = 0; r < kRows; ++r) records.append(vector, r % 3 == 0 ? "three" : "other", uuidOf(r));
    // Rows with r % 3 == 0 are every third row: 60000 / 3 = 20000.
    EXPECT_EQ(kRows / 3, records.eraseIdentity("three"));
    EXPECT_EQ(1u, records.eraseUUID(uuidOf(kRows - 1)));
    // 60000 − 20000 − 1 = 39999 rows remain.
    ASSERT_EQ(kRows - kRows / 3 - 1, records.size());
    for (std::size_t r : {std::size_t{0}, std::size_t{20000}, records.size() - 1}) {
        // Survivors are the rows with r % 3 != 0, in pairs: survivor 20000 maps to 10000 * 3 + 1 =
        // 30001, and the last, 39998, maps to 59998, because 59999 was erased by UUID.
        const std::size_t original = r / 2 * 3 + 1 + r % 2;  // rows 1, 2, 4, 5, 7, ...
        EXPECT_EQ(uuidOf(original), records.UUID(r)) << r;
        EXPECT_EQ("other", records.identity(r)) << r;
        EXPECT_TRUE(records.containsUUID(uuidOf(original))) << r;
    }
    // Row 0 was removed by identity and row 59999 by UUID; neither may still be indexed.
    EXPECT_FALSE(records.containsUUID(uuidOf(0)));
    EXPECT_FALSE(records.containsUUID(uuidOf(kRows - 1)));
}

TEST(CollectionRecordsTest, AppendAllKeepsBothInOrder) {
    CollectionRecords held = fiveRows(125), more;
    more.append(tagged(7, 125), "eve", "u7");
    more.append(tagged(8, 125), "ann", "u1");
    // The source's rows follow the held rows, the duplicate u1 included, and the source is left
    // empty.
    held.appendAll(std::move(more));
    EXPECT_EQ(" u1/ann/1 u2/bob/2 u1/ann/3 u3/ann/4 u2/cy/5 u7/eve/7 u1/ann/8", describe(held));
    EXPECT_TRUE(more.empty());
    CollectionRecords empty;
    // Appending into empty records gives the same rows in the same order.
    empty.appendAll(std::move(held));
    EXPECT_EQ(" u1/ann/1 u2/bob/2 u1/ann/3 u3/ann/4 u2/cy/5 u7/eve/7 u1/ann/8", describe(empty));
    EXPECT_TRUE(held.empty());
}

// Each operation, failing at its first, second, ... allocation: every
// failure throws std::bad_alloc and leaves the records as they were.
TEST(CollectionRecordsTest, FailedAllocationChangesNothing) {
#ifdef ZM_NO_FAILING_NEW
    GTEST_SKIP() << "operator new is the sanitizer's";
#endif
    struct Case {
        const char* name;
        std::function<void(CollectionRecords&)> apply;
    };
    const Case cases[] = {
        {"append", [](CollectionRecords& r) { r.append(tagged(9, 125), "zed", "u9"); }},
        {"append an outlier", [](CollectionRecords& r) { r.append(tagged(9, 64), "zed", "u9"); }},
        {"append past the index's room",
         [](CollectionRecords& r) {
             for (int i = 0; i < 12; ++i) r.append(tagged(9, 125), "zed", "u" + std::to_string(10 + i));
         }},
        {"erase by UUID", [](CollectionRecords& r) { r.eraseUUID("u1"); }},
        {"erase by identity", [](CollectionRecords& r) { r.eraseIdentity("ann"); }},
        {"reserve", [](CollectionRecords& r) { r.reserve(1000, 125, 36, 8); }},
        {"append all", [](CollectionRecords& r) { r.appendAll(fiveRows(125)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // failAt rises one allocation at a time until the operation completes without throwing, so
        // every allocation it makes is made to fail once.
        for (long failAt = 0;; ++failAt) {
            CollectionRecords records = fiveRows(125);
            const std::string before = describe(records);
            bool threw = false;
            gFailAfter = failAt;
            try {
                c.apply(records);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            // Reset before the checks, so the test framework's own allocations do not fail.
            gFailAfter = -1;
            if (!threw) break;
            // A batch of appends may stop part way: what it appended stays,
            // the failed row leaves no trace.
            if (std::string(c.name) == "append past the index's room") {
                // rfind(before, 0) == 0 means the string still begins with the original rows: the
                // rows appended before the failure stay at the end.
                EXPECT_EQ(0u, describe(records).rfind(before, 0)) << failAt;
                EXPECT_EQ(std::string::npos, describe(records).find("unindexed")) << failAt;
            } else {
                EXPECT_EQ(before, describe(records)) << "failing allocation " << failAt;
            }
            // Stops the loop if the operation still throws after 200 allocations.
            ASSERT_LT(failAt, 200) << "never completes";
        }
    }
}

}  // namespace
