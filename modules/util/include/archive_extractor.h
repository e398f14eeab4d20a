// Reads every file entry of a zip archive into memory at construction.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace Util {
namespace Archive {

class ArchiveExtractor {
public:
    // Opens the archive at `path`, extracts each file entry (directories are
    // skipped) and closes it again. Throws the Zippy::ZipException subclass of
    // the first failure (see Zippy::ZipArchive); nothing is kept then.
    explicit ArchiveExtractor(const std::string& path);

    // The named entry's bytes, owned by the extractor and valid for its
    // lifetime; never empty. Names are compared byte for byte with the names
    // stored in the archive; they are never used as file paths.
    // Throw std::runtime_error "Unable to find archive for key: " + name when
    // the archive has no such file entry.
    const unsigned char* getArchiveData(const std::string& name) const;
    size_t getArchiveSize(const std::string& name) const;

private:
    const std::vector<unsigned char>& entry(const std::string& name) const;

    // Fixed after construction.
    std::unordered_map<std::string, std::vector<unsigned char>> archiveData_;
};

}  // namespace Archive
}  // namespace Util
