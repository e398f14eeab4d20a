/*
 * Tests FaceprintArena, which keeps vectors of float slots as rows under a width W that the first
 * append or a reserve fixes. Rows of any other length are kept as outliers. The tests drive
 * append, erase, clear and reserve, and then check three things: row order and W through describe,
 * readback byte for byte through vectorAt, and zero padding and alignment through
 * expectPaddingZero. tagged makes every 16-bit value name its vector and position, so a misplaced
 * row or value shows at once. Width 125 is expected to use the staged layout of three regions and
 * the other tested widths plain rows.
 */
#include "faceprint_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Zomerlin {
namespace {

// A vector of `slots` slots whose 16-bit values are tag * 1000 + index, so
// every value says which vector and position it came from.
std::vector<float> tagged(int tag, std::size_t slots) {
    // Each four-byte float slot holds two 16-bit values, so 2 * slots values fill slots * 4 bytes;
    // for tag 2, slot 0 holds 2000 and 2001.
    std::vector<std::int16_t> values(2 * slots);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(tag * 1000 + i);
    std::vector<float> v(slots);
    // Zero slots skip the copy, because data() of an empty vector may be null.
    if (slots) std::memcpy(v.data(), values.data(), slots * 4);
    return v;
}

bool sameBytes(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

// The arena as one line: W, layout, then each row's tag (first 16-bit value /
// 1000) with '*' for an outlier.
std::string describe(const FaceprintArena& arena) {
    std::string out = "W" + std::to_string(arena.width()) + (arena.staged() ? " staged:" : " plain:");
    for (std::size_t r = 0; r < arena.size(); ++r) {
        const auto v = arena.vectorAt(r);
        std::int16_t first = 0;
        // An empty row has no bytes to read, so it reports tag 0.
        if (!v.empty()) std::memcpy(&first, v.data(), 2);
        // Value 0 of a row is tag * 1000, so dividing by 1000 gives the tag back (3000 gives 3).
        // Rows that are not dense are the outliers and are marked '*'.
        out += " " + std::to_string(first / 1000) + (arena.dense(r) ? "" : "*");
    }
    return out;
}

// Every byte of the rows beyond the stored vector is zero, and each region's
// base is 64-byte aligned.
void expectPaddingZero(const FaceprintArena& arena) {
    if (arena.size() == 0) return;
    if (arena.staged()) {
        // Each region gives every row part.rowValues 16-bit values, and a dense row uses the first
        // part.count of them. An outlier's row is checked from value 0, so it must be all zero.
        for (int k = 0; k < FaceprintArena::kStagedRegions; ++k) {
            const auto& part = FaceprintArena::kStagedParts[k];
            EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(arena.stagedRegion(k)) % 64);
            for (std::size_t r = 0; r < arena.size(); ++r)
                for (std::size_t i = arena.dense(r) ? part.count : 0; i < part.rowValues; ++i)
                    ASSERT_EQ(0, arena.stagedRegion(k)[r * part.rowValues + i]) << "region " << k << " row " << r;
        }
        return;
    }
    for (std::size_t r = 0; r < arena.size(); ++r) {
        EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(arena.plainRow(r)) % 64);
        const auto* bytes = reinterpret_cast<const unsigned char*>(arena.plainRow(r));
        // In plain rows the bytes from width * 4 up to strideSlots * 4 must be zero, and an
        // outlier's whole row must be zero.
        for (std::size_t i = arena.dense(r) ? arena.width() * 4 : 0; i < arena.strideSlots() * 4; ++i)
            ASSERT_EQ(0, bytes[i]) << "row " << r << " byte " << i;
    }
}

// Each width gets one arena, and the steps run on it in order, so every expected line assumes the
// state left by the step before. erase takes one flag per current row; for example {1, 0, 0, 1, 0}
// on rows 1 2 3* 4* 5 removes tags 1 and 4.
TEST(FaceprintArenaTest, OperationsKeepRowsInOrder) {
    struct Step {
        const char* name;
        std::function<void(FaceprintArena&)> apply;
        std::string expected;
    };
    for (std::size_t slots : {std::size_t{3}, std::size_t{64}, std::size_t{125}, std::size_t{512}}) {
        SCOPED_TRACE(slots);
        // Only width 125 is expected staged; an emptied arena reports W0 plain.
        const std::string layout = "W" + std::to_string(slots) + (slots == 125 ? " staged:" : " plain:");
        FaceprintArena arena;
        const Step steps[] = {
            {"first append fixes W", [&](FaceprintArena& a) { a.append(tagged(1, slots)); }, layout + " 1"},
            {"append", [&](FaceprintArena& a) { a.append(tagged(2, slots)); }, layout + " 1 2"},
            {"other length is an outlier", [&](FaceprintArena& a) { a.append(tagged(3, slots + 1)); },
             layout + " 1 2 3*"},
            {"shorter outlier", [&](FaceprintArena& a) { a.append(tagged(4, slots - 1)); },
             layout + " 1 2 3* 4*"},
            {"append after outliers", [&](FaceprintArena& a) { a.append(tagged(5, slots)); },
             layout + " 1 2 3* 4* 5"},
            {"erase keeps order and renumbers outliers",
             [&](FaceprintArena& a) { a.erase({1, 0, 0, 1, 0}); }, layout + " 2 3* 5"},
            {"erase none", [&](FaceprintArena& a) { a.erase({0, 0, 0}); }, layout + " 2 3* 5"},
            {"erase all resets W", [&](FaceprintArena& a) { a.erase({1, 1, 1}); }, "W0 plain:"},
            {"append after emptying fixes W again", [&](FaceprintArena& a) { a.append(tagged(6, slots + 1)); },
             "W" + std::to_string(slots + 1) + (slots + 1 == 125 ? " staged:" : " plain:") + " 6"},
            {"clear", [&](FaceprintArena& a) { a.clear(); }, "W0 plain:"},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            step.apply(arena);
            EXPECT_EQ(step.expected, describe(arena));
            // Padding is checked after every step, so stale bytes left by an erase or a move would
            // be caught.
            expectPaddingZero(arena);
        }
    }
}

// Every seventh tag gets two extra slots, so outliers sit between dense rows. Slots 0 makes the
// dense rows empty vectors.
TEST(FaceprintArenaTest, RowsGiveBackTheStoredBytes) {
    for (std::size_t slots : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{125}, std::size_t{250}}) {
        SCOPED_TRACE(slots);
        FaceprintArena arena;
        std::vector<std::vector<float>> stored;
        for (int tag = 1; tag <= 30; ++tag) {  // past the first growth
            stored.push_back(tagged(tag, tag % 7 == 0 ? slots + 2 : slots));
            arena.append(stored.back());
        }
        ASSERT_EQ(stored.size(), arena.size());
        for (std::size_t r = 0; r < stored.size(); ++r) EXPECT_TRUE(sameBytes(stored[r], arena.vectorAt(r))) << r;
        expectPaddingZero(arena);
    }
}

// tagged(1, 125) gives row 1 the values 1000 to 1249. Values 0 to 49 go to region 0 and values 50
// to 99 to region 1, so stage3[0] is 1050. Values 100 to 249 go to region 2, which pads to 160, so
// rest[150] is zero.
TEST(FaceprintArenaTest, StagedRegionsHoldTheStagesValues) {
    FaceprintArena arena;
    arena.append(tagged(0, 125));
    arena.append(tagged(1, 125));
    ASSERT_TRUE(arena.staged());
    const std::int16_t* early = arena.stagedRegion(0) + FaceprintArena::kEarlyValues;  // row 1
    const std::int16_t* stage3 = arena.stagedRegion(1) + FaceprintArena::kStage3Values;
    const std::int16_t* rest = arena.stagedRegion(2) + FaceprintArena::kRestValues;
    EXPECT_EQ(1000, early[0]);
    EXPECT_EQ(1049, early[49]);
    EXPECT_EQ(0, early[50]);  // row 2, not in use
    EXPECT_EQ(1050, stage3[0]);
    EXPECT_EQ(1099, stage3[49]);
    EXPECT_EQ(0, stage3[50]);
    EXPECT_EQ(1100, rest[0]);
    EXPECT_EQ(1249, rest[149]);
    EXPECT_EQ(0, rest[150]);
    EXPECT_EQ(2u * 2u * (50 + 50 + 160), arena.rowBytes());  // two rows of 520 bytes
}

// A reserve with width 0 leaves W to the first appended row. A nonzero width holds even when the
// first row differs, and that row becomes an outlier.
TEST(FaceprintArenaTest, ReserveFixesTheWidthOfTheRowsToCome) {
    struct Case {
        const char* name;
        std::size_t width;  // given to reserve; 0: unknown
        std::vector<std::size_t> lengths;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing appended", 8, {}, "W8 plain:"},
        {"reserved width", 8, {8, 8}, "W8 plain: 0 1"},
        {"a first row of another length is an outlier", 8, {9, 8, 8}, "W8 plain: 0* 1 2"},
        {"unknown width: the first row's", 0, {9, 8, 8}, "W9 plain: 0 1* 2*"},
        {"staged", 125, {64, 125}, "W125 staged: 0* 1"},
        {"more rows than reserved", 8, {8, 8, 8, 8, 8}, "W8 plain: 0 1 2 3 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<float>> vectors;
        // Each vector is tagged with its own index, so describe lists the positions in append
        // order.
        for (std::size_t i = 0; i < c.lengths.size(); ++i) vectors.push_back(tagged(static_cast<int>(i), c.lengths[i]));
        FaceprintArena arena;
        arena.reserve(3, c.width);
        for (const auto& vector : vectors) arena.append(vector);
        // Asking for fewer rows and another width after rows exist changes nothing, so W stays as
        // the earlier steps set it.
        arena.reserve(2, 5);  // within the room made, rows held: no change
        EXPECT_EQ(c.expected, describe(arena));
        for (std::size_t r = 0; r < vectors.size(); ++r) EXPECT_TRUE(sameBytes(vectors[r], arena.vectorAt(r)));
        expectPaddingZero(arena);
    }
}

TEST(FaceprintArenaTest, LargeRegionsAreHugePageAligned) {
    // 9000 staged rows: the rest region (320 bytes a row, 2.9 MB) reaches a
    // huge page, the early and stage3 regions (100 bytes a row) do not.
    const std::size_t rows = 9000;
    std::vector<std::vector<float>> vectors;
    // r % 30 keeps each tag below 30, so the largest value, 29 * 1000 + 249 = 29249, still fits in
    // 16 bits.
    for (std::size_t r = 0; r < rows; ++r) vectors.push_back(tagged(static_cast<int>(r % 30), 125));
    FaceprintArena arena;
    arena.reserve(rows, 125);
    for (const auto& vector : vectors) arena.append(vector);
    ASSERT_TRUE(arena.staged());
    // 2 << 20 is 2097152 bytes, a 2 MiB boundary.
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(arena.stagedRegion(2)) % (std::size_t{2} << 20));
    expectPaddingZero(arena);
    // Growing past the reserved rows moves them intact.
    arena.append(tagged(7, 125));
    // Row 9000 is past the reservation, so the region grows and must keep both its alignment and
    // the earlier rows.
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(arena.stagedRegion(2)) % (std::size_t{2} << 20));
    for (std::size_t r : {std::size_t{0}, std::size_t{4321}, rows - 1})
        EXPECT_TRUE(sameBytes(vectors[r], arena.vectorAt(r))) << r;
    EXPECT_TRUE(sameBytes(tagged(7, 125), arena.vectorAt(rows)));
    expectPaddingZero(arena);
}

}  // namespace
}  // namespace Zomerlin
