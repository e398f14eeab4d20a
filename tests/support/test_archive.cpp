/*
 * Writes zip archives with libzip for reader tests, rewrites equal-length byte runs in files, and
 * reports whether AES writing is available. writeZip adds items in order, each with its
 * compression method, optional DOS directory attribute and optional encryption. File data is only
 * read at zip_close. Any failure discards the archive so nothing is written.
 */
#include "test_archive.h"

#include <zip.h>

#include <stdexcept>

#include "test_paths.h"

namespace zmtest {

namespace {
// Throws with libzip's last error message for this archive.
void check(bool ok, zip_t* archive, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + zip_strerror(archive));
}
}  // namespace

void writeZip(const std::filesystem::path& file, const std::vector<ZipItem>& items) {
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("cannot create " + file.string());
    try {
        for (const ZipItem& item : items) {
            zip_int64_t index = -1;
            if (item.kind == ZipItem::Kind::Directory) {
                index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
                check(index >= 0, archive, "zip_dir_add " + item.name);
                continue;
            }
            // The source copies nothing: `item.data` outlives zip_close below.
            zip_source_t* source = zip_source_buffer(archive, item.data.data(), item.data.size(), 0);
            check(source != nullptr, archive, "zip_source_buffer");
            index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_GUESS);
            // A source that was not added is not owned by the archive, so it is freed here. Once
            // added, zip_close or zip_discard owns it.
            if (index < 0) zip_source_free(source);
            check(index >= 0, archive, "zip_file_add " + item.name);
            const zip_uint64_t at = static_cast<zip_uint64_t>(index);
            // Any method other than Stored or Deflated maps to bzip2.
            const zip_int32_t method = item.method == ZipItem::Method::Stored     ? ZIP_CM_STORE
                                       : item.method == ZipItem::Method::Deflated ? ZIP_CM_DEFLATE
                                                                                  : ZIP_CM_BZIP2;
            check(zip_set_file_compression(archive, at, method, 0) == 0, archive, "zip_set_file_compression");
            if (item.kind == ZipItem::Kind::DosDirectory) {
                check(zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, 0x10) == 0, archive,
                      "zip_file_set_external_attributes");
            }
            if (item.encrypted) {
                check(zip_file_set_encryption(archive, at, ZIP_EM_AES_128, "password") == 0, archive,
                      "zip_file_set_encryption");
            }
        }
    } catch (...) {
        zip_discard(archive);
        throw;
    }
    // The message is copied first, since zip_discard frees the archive it belongs to.
    if (zip_close(archive) != 0) {
        const std::string message = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("zip_close: " + message);
    }
}

int patchFile(const std::filesystem::path& file, const std::string& from, const std::string& to) {
    // Equal lengths keep every offset valid. An empty `from` is rejected because find would match
    // it at the same place forever.
    if (from.size() != to.size() || from.empty()) throw std::invalid_argument("patchFile: sizes differ");
    std::string bytes = readFile(file);
    int count = 0;
    // The search resumes after each replacement, so overlaps are not counted: "aaa" with "aa"
    // changes one occurrence.
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + from.size())) {
        bytes.replace(at, from.size(), to);
        ++count;
    }
    writeFile(file, bytes);
    return count;
}

// The second argument 1 asks whether libzip can encrypt, not only decrypt.
bool canWriteEncrypted() { return zip_encryption_method_supported(ZIP_EM_AES_128, 1) != 0; }

}  // namespace zmtest
