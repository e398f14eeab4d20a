// Model files from outside: the zip reader and the model container parser
// must reject any byte string cleanly (an exception, never a fault or a read
// outside the buffers).
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_extractor.h"
#include "model_crypto.h"
#include "zippy/zip_archive.h"

namespace {

// One in-memory file reused by every run: the reader opens archives by path.
struct MemoryFile {
    MemoryFile() : fd(memfd_create("util_archive_fuzz", 0)), path("/proc/self/fd/" + std::to_string(fd)) {}
    void write(const uint8_t* data, size_t size) {
        if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
    }
    int fd;
    std::string path;
};

const Util::Cryptography::ModelCrypto& cipher() {
    // The key of the seed corpus (NIST SP 800-38A's AES-128 key).
    static const Util::Cryptography::ModelCrypto instance(std::array<unsigned char, 16>{
        0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c});
    return instance;
}

void decrypt(const unsigned char* data, size_t size) {
    if (size > UINT32_MAX) return;
    std::vector<unsigned char> plain;
    std::array<unsigned char, 16> tag;
    try {
        cipher().decryptBuffer(data, static_cast<uint32_t>(size), plain, tag);
        if (plain.size() + 40 != size) abort();
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemoryFile file;
    // The input as one container, in a buffer of exactly its size.
    const std::vector<unsigned char> copy(data, data + size);
    decrypt(copy.data(), copy.size());

    file.write(data, size);
    try {
        Zippy::ZipArchive archive;
        archive.Open(file.path);
        for (const std::string& name : archive.GetEntryNames(true, true)) {
            try {
                const Zippy::ZipEntry entry = archive.GetEntry(name);
                decrypt(entry.GetData().data(), entry.GetData().size());
            } catch (const Zippy::ZipException&) {
            }
        }
    } catch (const Zippy::ZipException&) {
    }
    try {
        const Util::Archive::ArchiveExtractor extractor(file.path);
        decrypt(extractor.getArchiveData("model.zm"), extractor.getArchiveSize("model.zm"));
    } catch (const std::runtime_error&) {
    }
    return 0;
}
