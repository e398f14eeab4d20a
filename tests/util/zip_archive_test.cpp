/*
 * Tests Zippy::ZipArchive through archives written by test helpers and then patched. The patches
 * make names equal, break a CRC, or declare false sizes. thrownType catches ZipException and
 * reports the most-derived class and message, so each case can require a specific exception class.
 * Open must fail with a fixed message and leave the archive empty. GetEntryNames takes a
 * directories flag then a files flag and keeps stored order. GetEntry must refuse unextractable,
 * oversized, unknown and closed-archive entries with the class named per case.
 */
#include "zippy/zip_archive.h"

#include <gtest/gtest.h>

#include <typeindex>

#include "test_archive.h"
#include "test_paths.h"

namespace {

using zmtest::ZipItem;
using Zippy::ZipArchive;

template <typename Call>
std::type_index thrownType(Call call, std::string* message = nullptr) {
    try {
        call();
    } catch (const Zippy::ZipException& e) {
        if (message != nullptr) *message = e.what();
        // typeid on a polymorphic reference gives the most-derived class, not ZipException.
        return typeid(e);
    }
    return typeid(void);
}

TEST(ZipArchiveThrowException, EveryCodeSelectsItsClass) {
    const std::vector<std::type_index> expected = {
        typeid(Zippy::ZipException),  // 0: no error
        typeid(Zippy::ZipExceptionUndefined),
        typeid(Zippy::ZipExceptionTooManyFiles),
        typeid(Zippy::ZipExceptionFileTooLarge),
        typeid(Zippy::ZipExceptionUnsupportedMethod),
        typeid(Zippy::ZipExceptionUnsupportedEncryption),
        typeid(Zippy::ZipExceptionUnsupportedFeature),
        typeid(Zippy::ZipExceptionFailedFindingCentralDir),
        typeid(Zippy::ZipExceptionNotAnArchive),
        typeid(Zippy::ZipExceptionInvalidHeader),
        typeid(Zippy::ZipExceptionMultidiskUnsupported),
        typeid(Zippy::ZipExceptionDecompressionFailed),
        typeid(Zippy::ZipExceptionCompressionFailed),
        typeid(Zippy::ZipExceptionUnexpectedDecompSize),
        typeid(Zippy::ZipExceptionCrcCheckFailed),
        typeid(Zippy::ZipExceptionUnsupportedCDirSize),
        typeid(Zippy::ZipExceptionAllocFailed),
        typeid(Zippy::ZipExceptionFileOpenFailed),
        typeid(Zippy::ZipExceptionFileCreateFailed),
        typeid(Zippy::ZipExceptionFileWriteFailed),
        typeid(Zippy::ZipExceptionFileReadFailed),
        typeid(Zippy::ZipExceptionFileCloseFailed),
        typeid(Zippy::ZipExceptionFileSeekFailed),
        typeid(Zippy::ZipExceptionFileStatFailed),
        typeid(Zippy::ZipExceptionInvalidParameter),
        typeid(Zippy::ZipExceptionInvalidFilename),
        typeid(Zippy::ZipExceptionBufferTooSmall),
        typeid(Zippy::ZipExceptionInternalError),
        typeid(Zippy::ZipExceptionFileNotFound),
        typeid(Zippy::ZipExceptionArchiveTooLarge),
        typeid(Zippy::ZipExceptionValidationFailed),
        typeid(Zippy::ZipExceptionWriteCallbackFailed),
        typeid(Zippy::ZipException),  // 32: past the last code
    };
    ASSERT_EQ(expected.size(), 33u);
    for (int code = 0; code <= 32; ++code) {
        SCOPED_TRACE("code " + std::to_string(code));
        const std::string text = "message " + std::to_string(code);
        try {
            // Each code is cast to mz_zip_error, including the out-of-range 32.
            ZipArchive::ThrowException(static_cast<Zippy::mz_zip_error>(code), text);
            ADD_FAILURE() << "returned";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::type_index(typeid(e)), expected[code]);
            // Every class must also derive from ZipException, besides std::runtime_error.
            EXPECT_NE(dynamic_cast<const Zippy::ZipException*>(&e), nullptr);
            // The message passes through unchanged.
            EXPECT_EQ(e.what(), text);
        }
    }
}

TEST(ZipArchiveOpen, FilesThatAreNoArchive) {
    zmtest::TempDir dir;
    zmtest::writeFile(dir / "empty", "");
    // 21 bytes is one short of the smallest zip end record, so it fails as not-an-archive. The
    // 400-byte file is long enough to be searched, and fails as no central directory found.
    zmtest::writeFile(dir / "short", std::string(21, 'x'));
    zmtest::writeFile(dir / "text", std::string(400, 'x'));
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        std::string name;
        std::type_index type;
    };
    const std::vector<Case> cases = {
        {"missing", typeid(Zippy::ZipExceptionFileOpenFailed)},
        {"empty", typeid(Zippy::ZipExceptionNotAnArchive)},
        {"short", typeid(Zippy::ZipExceptionNotAnArchive)},
        {"text", typeid(Zippy::ZipExceptionFailedFindingCentralDir)},
        {"folder", typeid(Zippy::ZipExceptionFileOpenFailed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        ZipArchive archive;
        std::string message;
        EXPECT_EQ(thrownType([&] { archive.Open(path); }, &message), c.type) << c.type.name();
        // Every failure gives the same message with the path, and the archive stays empty
        // afterward.
        EXPECT_EQ(message, "Error opening archive file " + path + ".");
        EXPECT_TRUE(archive.GetEntryNames(true, true).empty());
    }
}

TEST(ZipArchiveOpen, ListsDirectoriesAndFilesApart) {
    zmtest::TempDir dir;
    const auto path = dir / "a.zip";
    zmtest::writeZip(path, {{"models/", "", ZipItem::Kind::Directory},
                            {"model.zm", "weights"},
                            {"dosdir", "", ZipItem::Kind::DosDirectory, ZipItem::Method::Stored},
                            {"params.zm", "text", ZipItem::Kind::File, ZipItem::Method::Stored}});
    ZipArchive archive;
    archive.Open(path.string());
    using Names = std::vector<std::string>;
    // The first flag selects directories and the second files; the order is as stored.
    EXPECT_EQ(archive.GetEntryNames(false, true), (Names{"model.zm", "params.zm"}));
    EXPECT_EQ(archive.GetEntryNames(true, false), (Names{"models/", "dosdir"}));
    EXPECT_EQ(archive.GetEntryNames(true, true), (Names{"models/", "model.zm", "dosdir", "params.zm"}));
    EXPECT_TRUE(archive.GetEntryNames(false, false).empty());

    const Zippy::ZipEntry weights = archive.GetEntry("model.zm");
    EXPECT_EQ(weights.GetName(), "model.zm");
    EXPECT_FALSE(weights.IsDirectory());
    EXPECT_EQ(std::string(weights.GetData().begin(), weights.GetData().end()), "weights");
}

TEST(ZipArchiveOpen, NamesAreTheBytesAsStored) {
    zmtest::TempDir dir;
    const auto path = dir / "names.zip";
    // Not UTF-8, so written without the UTF-8 flag: a reader that decodes
    // names from code page 437 would hand back other bytes.
    const std::string name = "caf\x82.zm";
    zmtest::writeZip(path, {{name, "x"}});
    ZipArchive archive;
    archive.Open(path.string());
    EXPECT_EQ(archive.GetEntryNames(false, true), std::vector<std::string>{name});
}

TEST(ZipArchiveOpen, AdjacentDuplicateNamesKeepTheLast) {
    zmtest::TempDir dir;
    const auto path = dir / "dup.zip";
    // The writer refuses duplicate names, so two names of one length are
    // made equal in the written bytes (local headers and central directory).
    zmtest::writeZip(path, {{"first", "1"}, {"a.zm", "older"}, {"b.zm", "newer"}, {"last", "2"}});
    // patchFile returns the replacement count. Two means both the local header and the central
    // directory entry now read "a.zm".
    ASSERT_EQ(zmtest::patchFile(path, "b.zm", "a.zm"), 2);
    ZipArchive archive;
    archive.Open(path.string());
    // Of the two adjacent equal names, only one is listed, in the earlier position.
    EXPECT_EQ(archive.GetEntryNames(false, true), (std::vector<std::string>{"first", "a.zm", "last"}));
    const auto& data = archive.GetEntry("a.zm").GetData();
    // GetEntry returns the later entry's data.
    EXPECT_EQ(std::string(data.begin(), data.end()), "newer");
}

TEST(ZipArchiveGetEntry, RoundTripsLargeEntriesOfBothMethods) {
    // Larger than the reader's first buffer, so it has to grow.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // A fixed-seed linear congruential sequence keeps the data the same on every run. Using its
    // top byte gives little repetition for deflate to remove.
    uint32_t state = 12345;
    for (char& c : big) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    zmtest::TempDir dir;
    const auto path = dir / "big.zip";
    // The same 3 MiB + 17 bytes is stored and deflated, beside a 1-byte entry.
    zmtest::writeZip(path, {{"stored", big, ZipItem::Kind::File, ZipItem::Method::Stored},
                            {"deflated", big, ZipItem::Kind::File, ZipItem::Method::Deflated},
                            {"one", "x"}});
    ZipArchive archive;
    archive.Open(path.string());
    for (const char* name : {"stored", "deflated", "one"}) {
        SCOPED_TRACE(name);
        const auto& data = archive.GetEntry(name).GetData();
        EXPECT_EQ(std::string(data.begin(), data.end()), name == std::string("one") ? "x" : big);
    }
}

TEST(ZipArchiveGetEntry, EntriesThatCannotBeExtracted) {
    const std::string payload = "0123456789abcdefghijklmnopqrstuvwxyz";
    struct Case {
        std::string label;
        ZipItem item;
        std::type_index type;
    };
    std::vector<Case> cases = {
        {"empty entry", {"e", ""}, typeid(Zippy::ZipException)},
        {"directory", {"d/", "", ZipItem::Kind::Directory}, typeid(Zippy::ZipException)},
        {"bzip2", {"b", payload, ZipItem::Kind::File, ZipItem::Method::Bzip2}, typeid(Zippy::ZipExceptionUnsupportedMethod)},
        {"crc", {"c", payload, ZipItem::Kind::File, ZipItem::Method::Stored}, typeid(Zippy::ZipExceptionCrcCheckFailed)},
    };
    if (zmtest::canWriteEncrypted()) {
        cases.push_back({"encrypted",
                         {"x", payload, ZipItem::Kind::File, ZipItem::Method::Deflated, true},
                         typeid(Zippy::ZipExceptionUnsupportedEncryption)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zmtest::TempDir dir;
        const auto path = dir / "a.zip";
        zmtest::writeZip(path, {c.item});
        if (c.label == "crc") {
            // The entry is stored, so the payload text appears literally in the file. Changing one
            // byte of it (count 1) leaves the recorded CRC wrong.
            ASSERT_EQ(zmtest::patchFile(path, "0123", "0124"), 1);
        }
        ZipArchive archive;
        archive.Open(path.string());
        std::string message;
        EXPECT_EQ(thrownType([&] { archive.GetEntry(c.item.name); }, &message), c.type);
        // Every extraction failure gives the same message.
        EXPECT_EQ(message, "Error extracting archive entry.");
    }
}

// 32-bit little-endian, as the zip records hold sizes.
std::string le32(uint32_t v) {
    // Each char is one byte: 100000 gives a0 86 01 00.
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

TEST(ZipArchiveGetEntry, EntriesDeclaredBeyondTheLimitAreRefusedBeforeDecompressing) {
    // 100000 deflated zeros whose local and central records are made to
    // declare another uncompressed size: an entry that could really expand
    // so far is refused as file-too-large, one that is read finds its data
    // short.
    constexpr uint32_t kActual = 100000;
    struct Case {
        const char* label;
        uint32_t declared;
        std::type_index type;
    };
    const Case cases[] = {
        {"one byte over the limit", static_cast<uint32_t>(Zippy::kMaxEntrySize + 1),
         typeid(Zippy::ZipExceptionFileTooLarge)},
        {"1 GiB", uint32_t{1} << 30, typeid(Zippy::ZipExceptionFileTooLarge)},
        {"4 GiB less 2", 0xFFFFFFFEu, typeid(Zippy::ZipExceptionFileTooLarge)},
        {"at the limit: read, and found short", static_cast<uint32_t>(Zippy::kMaxEntrySize),
         typeid(Zippy::ZipExceptionUnexpectedDecompSize)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zmtest::TempDir dir;
        const auto path = dir / "a.zip";
        zmtest::writeZip(path, {{"model.zm", std::string(kActual, '\0')}});
        // Two matches are the uncompressed-size fields in the local header and the central
        // directory.
        ASSERT_EQ(zmtest::patchFile(path, le32(kActual), le32(c.declared)), 2);
        ZipArchive archive;
        archive.Open(path.string());
        std::string message;
        EXPECT_EQ(thrownType([&] { archive.GetEntry("model.zm"); }, &message), c.type);
        EXPECT_EQ(message, "Error extracting archive entry.");
    }
}

TEST(ZipArchiveGetEntry, UnknownNameAndClosedArchive) {
    ZipArchive closed;
    // A never-opened archive gives InvalidParameter, while an open archive with an unknown name
    // gives FileNotFound.
    EXPECT_EQ(thrownType([&] { closed.GetEntry("model.zm"); }), typeid(Zippy::ZipExceptionInvalidParameter));

    zmtest::TempDir dir;
    zmtest::writeZip(dir / "a.zip", {{"a", "1"}});
    ZipArchive archive;
    archive.Open((dir / "a.zip").string());
    EXPECT_EQ(thrownType([&] { archive.GetEntry("b"); }), typeid(Zippy::ZipExceptionFileNotFound));
}

}  // namespace
