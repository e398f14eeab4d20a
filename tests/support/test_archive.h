// Zip archives made by the tests, written with the zip library so that the
// reader is checked against an independent writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zmtest {

struct ZipItem {
    enum class Kind {
        File,
        Directory,     // an entry the writer marks as a directory (name ends in "/")
        DosDirectory,  // a file entry whose DOS attributes say "directory" (0x10)
    };
    enum class Method { Stored, Deflated, Bzip2 };

    std::string name;
    std::string data;
    Kind kind = Kind::File;
    Method method = Method::Deflated;
    bool encrypted = false;  // WinZip AES-128 under a password
};

// Writes `items` in order. Throws std::runtime_error with the zip library's
// message on failure.
void writeZip(const std::filesystem::path& file, const std::vector<ZipItem>& items);

// Replaces every occurrence of `from` in the file's bytes by `to` (same
// length) and returns how many there were.
int patchFile(const std::filesystem::path& file, const std::string& from, const std::string& to);

// Whether the zip library can write encrypted entries.
bool canWriteEncrypted();

}  // namespace zmtest
