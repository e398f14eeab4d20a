/*
 * Loads every non-directory entry of a zip archive into memory when it is constructed, keyed by
 * name, and then serves the bytes by name. The archive is closed when the constructor returns.
 */
#include "archive_extractor.h"

#include <stdexcept>

#include "zippy/zip_archive.h"

namespace Util {
namespace Archive {

ArchiveExtractor::ArchiveExtractor(const std::string& path) {
    Zippy::ZipArchive archive;
    archive.Open(path);
    for (const std::string& name : archive.GetEntryNames(false, true)) {
        const Zippy::ZipEntry entry = archive.GetEntry(name);
        // The bytes are copied because the entry handle points into `archive`, which is destroyed
        // when the constructor ends.
        archiveData_[name] = entry.GetData();
    }
}

const std::vector<unsigned char>& ArchiveExtractor::entry(const std::string& name) const {
    const auto found = archiveData_.find(name);
    // An unknown name throws; there is no empty result.
    if (found == archiveData_.end()) throw std::runtime_error("Unable to find archive for key: " + name);
    return found->second;
}

// The pointer stays valid while this extractor lives. It is never null for a stored name, because
// GetEntry refuses empty entries.
const unsigned char* ArchiveExtractor::getArchiveData(const std::string& name) const { return entry(name).data(); }

size_t ArchiveExtractor::getArchiveSize(const std::string& name) const { return entry(name).size(); }

}  // namespace Archive
}  // namespace Util
