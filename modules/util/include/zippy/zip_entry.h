// One entry of a Zippy::ZipArchive: what the central directory says about it,
// and its bytes once extracted.
#pragma once

#include <cstdint>
#include <utility>
#include <string>
#include <vector>

namespace Zippy {

class ZipArchive;

namespace Impl {

// The central directory's record of one entry.
struct ZipEntryInfo {
    uint64_t index = 0;             // position in the archive
    std::string name;               // as stored, bytes unchanged
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;  // as declared; extraction checks it
    uint32_t crc32 = 0;
    uint16_t method = 0;            // 0 stored, 8 deflated, anything else unsupported
    bool encrypted = false;
    bool isDirectory = false;       // name ends in "/" or DOS attribute 0x10
};

// Owned by its ZipArchive. `data` stays empty until the entry is extracted.
class ZipEntry {
public:
    explicit ZipEntry(ZipEntryInfo info) : info(std::move(info)) {}
    virtual ~ZipEntry() = default;
    ZipEntry(const ZipEntry&) = default;
    ZipEntry& operator=(const ZipEntry&) = default;
    ZipEntry(ZipEntry&&) = default;
    ZipEntry& operator=(ZipEntry&&) = default;

    ZipEntryInfo info;
    std::vector<unsigned char> data;
};

}  // namespace Impl

// Handle to one entry of an archive, as ZipArchive::GetEntry returns it. It
// points into the archive: valid only while that archive is alive and not
// reopened.
class ZipEntry {
public:
    explicit ZipEntry(Impl::ZipEntry* entry) : entry_(entry) {}
    virtual ~ZipEntry() = default;

    const std::string& GetName() const { return entry_->info.name; }
    bool IsDirectory() const { return entry_->info.isDirectory; }
    // The extracted bytes (never empty: extraction refuses empty entries).
    const std::vector<unsigned char>& GetData() const { return entry_->data; }

private:
    Impl::ZipEntry* entry_;
};

}  // namespace Zippy
