/*
 * Tests ArchiveExtractor, which opens a zip archive when it is constructed and then returns each
 * file entry's bytes and size by exact entry name. Names it does not hold, including directory
 * entries and prefixes, throw std::runtime_error naming the key. A file that is no archive, or an
 * entry failing its CRC, makes the constructor throw the zip reader's own exception.
 */
#include "archive_extractor.h"

#include <gtest/gtest.h>

#include "test_archive.h"
#include "test_paths.h"
#include "zippy/zip_exception.h"

namespace {

using Util::Archive::ArchiveExtractor;
using zmtest::ZipItem;

// Pairs the data pointer with the size, so one comparison checks both getters.
std::string entryText(const ArchiveExtractor& archive, const std::string& name) {
    const unsigned char* data = archive.getArchiveData(name);
    return std::string(reinterpret_cast<const char*>(data), archive.getArchiveSize(name));
}

TEST(ArchiveExtractor, ReadsEveryFileEntryByName) {
    zmtest::TempDir dir;
    const auto path = dir / "m.zomerlin.enc";
    // params.zm is stored uncompressed, so its text appears verbatim in the file; the ../ entry
    // name serves only as a lookup key.
    zmtest::writeZip(path, {{"cdc/", "", ZipItem::Kind::Directory},
                            {"model.zm", std::string(5000, 'w')},
                            {"params.zm", "7767517\n", ZipItem::Kind::File, ZipItem::Method::Stored},
                            {"../outside.zm", "only a key"}});
    const ArchiveExtractor archive(path.string());
    EXPECT_EQ(entryText(archive, "model.zm"), std::string(5000, 'w'));
    EXPECT_EQ(entryText(archive, "params.zm"), "7767517\n");
    EXPECT_EQ(entryText(archive, "../outside.zm"), "only a key");
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "outside.zm"));
    for (const std::string name : {"cdc/", "missing.zm", "model"}) {
        SCOPED_TRACE(name);
        // Both getters must fail the same way, each naming the key in its message.
        for (int call = 0; call < 2; ++call) {
            try {
                if (call == 0) {
                    archive.getArchiveData(name);
                } else {
                    archive.getArchiveSize(name);
                }
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), "Unable to find archive for key: " + name);
            }
        }
    }
}

TEST(ArchiveExtractor, NoArchiveGivesTheReaderError) {
    zmtest::TempDir dir;
    const auto path = dir / "not.zip";
    zmtest::writeFile(path, "this is plain text, not a zip archive at all");
    try {
        ArchiveExtractor archive(path.string());
        FAIL() << "no exception";
    } catch (const Zippy::ZipExceptionFailedFindingCentralDir& e) {
        EXPECT_EQ(std::string(e.what()), "Error opening archive file " + path.string() + ".");
    }
}

TEST(ArchiveExtractor, CorruptEntryFailsTheWholeArchive) {
    zmtest::TempDir dir;
    const auto path = dir / "crc.zip";
    zmtest::writeZip(path, {{"model.zm", "fine"}, {"params.zm", "abcdefgh", ZipItem::Kind::File, ZipItem::Method::Stored}});
    // Changing one byte of the stored entry breaks its checksum, and patchFile reporting one
    // replacement shows the edit landed. model.zm is intact, yet construction still fails.
    ASSERT_EQ(zmtest::patchFile(path, "abcd", "abce"), 1);
    EXPECT_THROW(ArchiveExtractor archive(path.string()), Zippy::ZipExceptionCrcCheckFailed);
}

}  // namespace
