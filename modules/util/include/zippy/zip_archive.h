// Read-only access to a zip archive file: stored and deflated entries on one
// disk. Every failure throws the Zippy::ZipException subclass of its
// mz_zip_error code (see ThrowException).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zippy/mz_zip_error.h"
#include "zippy/zip_entry.h"
#include "zippy/zip_exception.h"

struct zip;  // the zip library's archive handle

namespace Zippy {

// The largest uncompressed entry GetEntry extracts: 512 MiB, beyond the
// weights of any network the library loads (a recognition network of a
// hundred layers holds about 250 MB).
inline constexpr uint64_t kMaxEntrySize = uint64_t{512} << 20;

class ZipArchive {
public:
    ZipArchive() = default;
    virtual ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Opens the archive at `path` (closing one opened before) and reads its
    // central directory. Of adjacent entries sharing one name only the last
    // in archive order is kept.
    // Throws "Error opening archive file " + path + "." when the file cannot
    // be opened or is no readable zip archive (a file under 22 bytes:
    // ZipExceptionNotAnArchive; no central directory found:
    // ZipExceptionFailedFindingCentralDir), "Failed getting entry info." when
    // an entry's record is unreadable. After a failure the archive is closed.
    void Open(const std::string& path);

    // Names of the entries, in archive order: directory entries when
    // `includeDirs`, all others when `includeFiles`.
    std::vector<std::string> GetEntryNames(bool includeDirs, bool includeFiles) const;

    // Extracts the first entry named `name` (reading it to its end, so the
    // CRC is checked) and returns a handle to it, valid while the archive
    // stays open. Throws "Error extracting archive entry." when the entry is
    // missing, empty, larger or smaller than declared, of an unsupported
    // method or encryption, or corrupt; the entry's data is left empty then.
    // An entry declared larger than kMaxEntrySize is refused before anything
    // is decompressed (ZipExceptionFileTooLarge).
    ZipEntry GetEntry(const std::string& name);

    // Throws the ZipException subclass of `error` with `message`; codes 0 and
    // from 32 on throw ZipException itself.
    [[noreturn]] static void ThrowException(mz_zip_error error, const std::string& message);

private:
    void Close();

    // Reader state: open flag and handle set together by Open, cleared by Close.
    ::zip* archive_ = nullptr;
    std::string path_;
    bool isOpen_ = false;
    std::vector<Impl::ZipEntry> entries_;
};

}  // namespace Zippy
