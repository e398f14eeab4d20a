/*
 * Reads zip archives through the zip library, read-only. Open opens the file, checks its size,
 * then reads each entry's directory record and external attributes into `entries_` and drops
 * adjacent duplicate names. GetEntry checks an entry's method, encryption and declared size, reads
 * it in 256 KiB pieces into a buffer and stores the bytes in the entry. `archive_`, `path_`,
 * `isOpen_` and `entries_` are shared by these methods. Close resets all four and runs on every
 * failure in Open and in the destructor. A handle from GetEntry points into `entries_`, so the
 * next Open or Close invalidates it. Every library error goes through translate and then
 * ThrowException.
 */
#include "zippy/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

namespace Zippy {

namespace {

// The smallest zip archive is its 22-byte end-of-central-directory record.
constexpr uint64_t kMinArchiveSize = 22;
// Deflate expands at most about 1032 : 1.
constexpr uint64_t kMaxDeflateRatio = 1032;
// The size of one read.
constexpr size_t kReadChunk = size_t{256} << 10;

// Method numbers as the zip format stores them. GetEntry refuses every other method.
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint32_t kDosDirectoryAttribute = 0x10;

// Translates an error of the zip library into the reader's code. A NOZIP
// answer depends on the file's size, which the caller knows.
mz_zip_error translate(int zipError, uint64_t fileSize = kMinArchiveSize) {
    // `fileSize` defaults to the minimum, so a NOZIP answer with no size given maps to
    // FAILED_FINDING_CENTRAL_DIR. A 10-byte file maps to NOT_AN_ARCHIVE and a 100-byte file to
    // FAILED_FINDING_CENTRAL_DIR.
    switch (zipError) {
        case ZIP_ER_OK: return MZ_ZIP_NO_ERROR;
        case ZIP_ER_NOZIP:
            return fileSize < kMinArchiveSize ? MZ_ZIP_NOT_AN_ARCHIVE : MZ_ZIP_FAILED_FINDING_CENTRAL_DIR;
        case ZIP_ER_NOENT:
        case ZIP_ER_OPEN:
        case ZIP_ER_OPNOTSUPP: return MZ_ZIP_FILE_OPEN_FAILED;
        case ZIP_ER_READ: return MZ_ZIP_FILE_READ_FAILED;
        case ZIP_ER_SEEK:
        case ZIP_ER_TELL: return MZ_ZIP_FILE_SEEK_FAILED;
        case ZIP_ER_MULTIDISK: return MZ_ZIP_UNSUPPORTED_MULTIDISK;
        case ZIP_ER_INCONS: return MZ_ZIP_INVALID_HEADER_OR_CORRUPTED;
        case ZIP_ER_MEMORY: return MZ_ZIP_ALLOC_FAILED;
        case ZIP_ER_CRC: return MZ_ZIP_CRC_CHECK_FAILED;
        case ZIP_ER_EOF: return MZ_ZIP_UNEXPECTED_DECOMPRESSED_SIZE;
        case ZIP_ER_COMPNOTSUPP: return MZ_ZIP_UNSUPPORTED_METHOD;
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_NOPASSWD: return MZ_ZIP_UNSUPPORTED_ENCRYPTION;
        case ZIP_ER_ZLIB:
        case ZIP_ER_COMPRESSED_DATA: return MZ_ZIP_DECOMPRESSION_FAILED;
        case ZIP_ER_INVAL: return MZ_ZIP_INVALID_PARAMETER;
        case ZIP_ER_INTERNAL: return MZ_ZIP_INTERNAL_ERROR;
        default: return MZ_ZIP_UNDEFINED_ERROR;
    }
}

// Uses the archive handle's last error, so `archive` must still be open when this is called.
mz_zip_error lastError(zip_t* archive) { return translate(zip_error_code_zip(zip_get_error(archive))); }

// The size of the regular file at `path`, or nothing (no such file, a
// directory, no status).
std::optional<uint64_t> fileSizeOf(const std::string& path) {
    // The error_code overload reports failure instead of throwing. It fails for a missing path and
    // for a directory.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<uint64_t>(size);
}

// Lets a unique_ptr close an open entry when the read loop throws.
struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

ZipArchive::~ZipArchive() { Close(); }

// Can be called repeatedly and on a half-opened state. Clearing `entries_` invalidates every
// ZipEntry handle already returned.
void ZipArchive::Close() {
    if (archive_ != nullptr) zip_discard(archive_);  // read-only: nothing to write back
    archive_ = nullptr;
    isOpen_ = false;
    entries_.clear();
}

void ZipArchive::Open(const std::string& path) {
    // Closing first means a failed reopen keeps nothing of the archive opened before.
    Close();
    path_ = path;
    const std::string openError = "Error opening archive file " + path + ".";

    int error = ZIP_ER_OK;
    archive_ = zip_open(path.c_str(), ZIP_RDONLY, &error);
    // The size is read after zip_open because the checks below need both answers: a handle may
    // exist for something that is not a regular file.
    const std::optional<uint64_t> size = fileSizeOf(path);
    if (!size) {
        // Opened but no regular file (a directory, say), or gone.
        Close();
        ThrowException(MZ_ZIP_FILE_OPEN_FAILED, openError);
    }
    // No handle exists here, so there is nothing to close. The size decides how NOZIP is reported.
    if (archive_ == nullptr) ThrowException(translate(error, *size), openError);
    // The zip library takes an empty file for an empty archive; the format
    // has no archive that small.
    if (*size < kMinArchiveSize) {
        Close();
        ThrowException(MZ_ZIP_NOT_AN_ARCHIVE, openError);
    }
    // Set only after every file check, so GetEntry refuses to work after a failed Open.
    isOpen_ = true;

    // With a zero or negative count the loop below runs zero times.
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    std::vector<Impl::ZipEntry> entries;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        // The fields every entry needs; a record missing any of them fails Open. The CRC is
        // optional and becomes 0 when absent.
        constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE |
                                         ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        // ZIP_FL_ENC_RAW keeps the name bytes exactly as stored, without conversion.
        if (zip_stat_index(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0 ||
            (stat.valid & kNeeded) != kNeeded || stat.name == nullptr ||
            zip_file_get_external_attributes(archive_, static_cast<zip_uint64_t>(i), 0, &system, &attributes) != 0) {
            // The code is read before Close, because Close discards the handle that holds the
            // error.
            const mz_zip_error code = lastError(archive_);
            Close();
            ThrowException(code, "Failed getting entry info.");
        }
        Impl::ZipEntryInfo info;
        info.index = static_cast<uint64_t>(i);
        info.name = stat.name;
        info.compressedSize = stat.comp_size;
        info.uncompressedSize = stat.size;
        info.crc32 = (stat.valid & ZIP_STAT_CRC) ? stat.crc : 0;
        info.method = stat.comp_method;
        info.encrypted = stat.encryption_method != ZIP_EM_NONE;
        // The low byte of the external attributes holds the DOS attributes
        // whichever system wrote the archive.
        info.isDirectory = (!info.name.empty() && info.name.back() == '/') ||
                           (attributes & kDosDirectoryAttribute) != 0;
        entries.emplace_back(std::move(info));
    }

    // Of a run of adjacent entries sharing one name, keep the last.
    std::reverse(entries.begin(), entries.end());
    // std::unique keeps the first of each run, and the reversal around it makes that the last in
    // archive order. Names a, b#1, b#2, c reverse to c, b#2, b#1, a, collapse to c, b#2, a and
    // come back as a, b#2, c. Only adjacent names collapse, so a, b, a keeps both a entries.
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const Impl::ZipEntry& a, const Impl::ZipEntry& b) {
                                  return a.info.name == b.info.name;
                              }),
                  entries.end());
    std::reverse(entries.begin(), entries.end());
    entries_ = std::move(entries);
}

// Directory entries pass by `includeDirs`, all others by `includeFiles`; with both false the
// result is empty.
std::vector<std::string> ZipArchive::GetEntryNames(bool includeDirs, bool includeFiles) const {
    std::vector<std::string> names;
    for (const auto& entry : entries_) {
        if (entry.info.isDirectory ? includeDirs : includeFiles) names.push_back(entry.info.name);
    }
    return names;
}

ZipEntry ZipArchive::GetEntry(const std::string& name) {
    static const std::string kExtractError = "Error extracting archive entry.";
    // Guards against use before Open or after a failed Open.
    if (!isOpen_) ThrowException(MZ_ZIP_INVALID_PARAMETER, kExtractError);
    // The first match wins, which matters only for duplicate names that were not adjacent.
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Impl::ZipEntry& entry) { return entry.info.name == name; });
    if (found == entries_.end()) ThrowException(MZ_ZIP_FILE_NOT_FOUND, kExtractError);
    Impl::ZipEntry& entry = *found;
    // Cleared before any check, so a failed extraction leaves the data empty, even if an earlier
    // extraction succeeded.
    entry.data.clear();

    const Impl::ZipEntryInfo& info = entry.info;
    if (info.method != kMethodStored && info.method != kMethodDeflated) {
        ThrowException(MZ_ZIP_UNSUPPORTED_METHOD, kExtractError);
    }
    if (info.encrypted) ThrowException(MZ_ZIP_UNSUPPORTED_ENCRYPTION, kExtractError);
    if (info.uncompressedSize == 0) ThrowException(lastError(archive_), kExtractError);
    // Refused before anything is decompressed: a megabyte of deflated zeros
    // can declare a gigabyte.
    if (info.uncompressedSize > kMaxEntrySize) ThrowException(MZ_ZIP_FILE_TOO_LARGE, kExtractError);
    // The value is at most 512 MiB here, so it fits in size_t on 32-bit builds too.
    const size_t declared = static_cast<size_t>(info.uncompressedSize);

    // `info.index` is the position Open recorded. The unique_ptr closes the file on every throw
    // below.
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_, info.index, 0));
    if (!file) ThrowException(lastError(archive_), kExtractError);

    // Read to the end: the zip library checks size and CRC only there. The
    // declared size reserves address space, so the buffer does not grow by
    // copying, but only as far as the archive's bytes can really expand (a
    // false record cannot claim more); pages are touched as data arrives.
    const uint64_t compressed = std::min(info.compressedSize, fileSizeOf(path_).value_or(0));
    // A deflated entry with 1 KiB compressed that declares 400 MiB gets 1024 × 1032 = 1,056,768
    // bytes reserved, not 400 MiB.
    const uint64_t possible = info.method == kMethodStored ? compressed : compressed * kMaxDeflateRatio;
    std::vector<unsigned char> data;
    data.reserve(static_cast<size_t>(std::min<uint64_t>(declared, possible)));
    std::vector<unsigned char> chunk(kReadChunk);
    size_t total = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), chunk.data(), chunk.size());
        // A negative count is the entry's own error, translated with the default size.
        if (got < 0) ThrowException(translate(zip_error_code_zip(zip_file_get_error(file.get()))), kExtractError);
        // A zero count marks the end of the entry.
        if (got == 0) break;
        total += static_cast<size_t>(got);
        // Checked before inserting, so the buffer never grows past the declared size. With 100
        // declared, reads of 64 and 64 give 128 and throw.
        if (total > declared) ThrowException(MZ_ZIP_UNEXPECTED_DECOMPRESSED_SIZE, kExtractError);
        data.insert(data.end(), chunk.begin(), chunk.begin() + got);
    }
    // Catches an entry that ended short of its declared size.
    if (total != declared) ThrowException(MZ_ZIP_UNEXPECTED_DECOMPRESSED_SIZE, kExtractError);
    // The pointer is released first so the unique_ptr does not close the file a second time. A
    // nonzero code is translated like any other error.
    const int closeError = zip_fclose(file.release());
    if (closeError != ZIP_ER_OK) ThrowException(translate(closeError), kExtractError);

    // Stored only after every check has passed.
    entry.data = std::move(data);
    // The handle points into `entries_`, so it lives only as long as this open archive.
    return ZipEntry(&entry);
}

// Every case throws, which keeps the [[noreturn]] promise.
void ZipArchive::ThrowException(mz_zip_error error, const std::string& message) {
    switch (error) {
        case MZ_ZIP_UNDEFINED_ERROR: throw ZipExceptionUndefined(message);
        case MZ_ZIP_TOO_MANY_FILES: throw ZipExceptionTooManyFiles(message);
        case MZ_ZIP_FILE_TOO_LARGE: throw ZipExceptionFileTooLarge(message);
        case MZ_ZIP_UNSUPPORTED_METHOD: throw ZipExceptionUnsupportedMethod(message);
        case MZ_ZIP_UNSUPPORTED_ENCRYPTION: throw ZipExceptionUnsupportedEncryption(message);
        case MZ_ZIP_UNSUPPORTED_FEATURE: throw ZipExceptionUnsupportedFeature(message);
        case MZ_ZIP_FAILED_FINDING_CENTRAL_DIR: throw ZipExceptionFailedFindingCentralDir(message);
        case MZ_ZIP_NOT_AN_ARCHIVE: throw ZipExceptionNotAnArchive(message);
        case MZ_ZIP_INVALID_HEADER_OR_CORRUPTED: throw ZipExceptionInvalidHeader(message);
        case MZ_ZIP_UNSUPPORTED_MULTIDISK: throw ZipExceptionMultidiskUnsupported(message);
        case MZ_ZIP_DECOMPRESSION_FAILED: throw ZipExceptionDecompressionFailed(message);
        case MZ_ZIP_COMPRESSION_FAILED: throw ZipExceptionCompressionFailed(message);
        case MZ_ZIP_UNEXPECTED_DECOMPRESSED_SIZE: throw ZipExceptionUnexpectedDecompSize(message);
        case MZ_ZIP_CRC_CHECK_FAILED: throw ZipExceptionCrcCheckFailed(message);
        case MZ_ZIP_UNSUPPORTED_CDIR_SIZE: throw ZipExceptionUnsupportedCDirSize(message);
        case MZ_ZIP_ALLOC_FAILED: throw ZipExceptionAllocFailed(message);
        case MZ_ZIP_FILE_OPEN_FAILED: throw ZipExceptionFileOpenFailed(message);
        case MZ_ZIP_FILE_CREATE_FAILED: throw ZipExceptionFileCreateFailed(message);
        case MZ_ZIP_FILE_WRITE_FAILED: throw ZipExceptionFileWriteFailed(message);
        case MZ_ZIP_FILE_READ_FAILED: throw ZipExceptionFileReadFailed(message);
        case MZ_ZIP_FILE_CLOSE_FAILED: throw ZipExceptionFileCloseFailed(message);
        case MZ_ZIP_FILE_SEEK_FAILED: throw ZipExceptionFileSeekFailed(message);
        case MZ_ZIP_FILE_STAT_FAILED: throw ZipExceptionFileStatFailed(message);
        case MZ_ZIP_INVALID_PARAMETER: throw ZipExceptionInvalidParameter(message);
        case MZ_ZIP_INVALID_FILENAME: throw ZipExceptionInvalidFilename(message);
        case MZ_ZIP_BUF_TOO_SMALL: throw ZipExceptionBufferTooSmall(message);
        case MZ_ZIP_INTERNAL_ERROR: throw ZipExceptionInternalError(message);
        case MZ_ZIP_FILE_NOT_FOUND: throw ZipExceptionFileNotFound(message);
        case MZ_ZIP_ARCHIVE_TOO_LARGE: throw ZipExceptionArchiveTooLarge(message);
        case MZ_ZIP_VALIDATION_FAILED: throw ZipExceptionValidationFailed(message);
        case MZ_ZIP_WRITE_CALLBACK_FAILED: throw ZipExceptionWriteCallbackFailed(message);
        default: throw ZipException(message);
    }
}

}  // namespace Zippy
