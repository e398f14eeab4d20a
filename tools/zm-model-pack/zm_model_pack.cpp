// zm-model-pack: writes a model file, a zip archive whose entries are model
// containers (see modules/util/src/cryptography/model_crypto.cpp), each input
// file encrypted whole under the model key.
//
//   zm-model-pack OUTPUT NAME=FILE [NAME=FILE ...]
//
//   e.g. zm-model-pack out.zomerlin.enc model.zm=net.bin params.zm=net.param
//
// The key is the library's model key: ZM_MODEL_KEY (32 hexadecimal digits)
// when set, else the build's ZM_MODEL_KEY_DEFAULT, so that the library built
// alike reads the file back. Entries are stored uncompressed (ciphertext does
// not compress), in the order given, with a zero tag. The archive is written
// to a temporary file beside OUTPUT and renamed over it only when complete.
// Refused, writing nothing: a NAME that is no plain file name (holding "/",
// "\\" or "..", or "." alone: a reader that extracts the archive would write
// outside its directory), a NAME given twice, and an OUTPUT that is one of the
// input FILEs (the same file, however named: by another path, a hard link or
// a symbolic link), which the archive would replace.
// Exit status 0 on success, 1 on any error (message on standard error).
#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_crypto.h"

namespace {

struct Entry {
    std::string name;
    std::string file;
    std::vector<unsigned char> container;
};

std::vector<unsigned char> readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + file);
    return bytes;
}

bool isPlainName(const std::string& name) {
    return name.find_first_of("/\\") == std::string::npos && name.find("..") == std::string::npos && name != ".";
}

std::vector<Entry> parseEntries(int argc, char** argv) {
    std::vector<Entry> entries;
    std::set<std::string> names;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t equals = arg.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == arg.size()) {
            throw std::runtime_error("expected NAME=FILE, got \"" + arg + "\"");
        }
        Entry entry{arg.substr(0, equals), arg.substr(equals + 1), {}};
        if (!isPlainName(entry.name)) {
            throw std::runtime_error("entry name is no plain file name (it holds \"/\", \"\\\" or \"..\", or is "
                                     "\".\"): " + entry.name);
        }
        if (!names.insert(entry.name).second) throw std::runtime_error("entry named twice: " + entry.name);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Throws when `output` exists and is the same file as one of the inputs.
void refuseOutputAmongInputs(const std::string& output, const std::vector<Entry>& entries) {
    struct stat out;
    if (::stat(output.c_str(), &out) != 0) return;  // a new file is no input
    for (const Entry& entry : entries) {
        struct stat in;
        if (::stat(entry.file.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
            throw std::runtime_error("OUTPUT " + output + " is the input " + entry.file +
                                     ", which the archive would replace");
        }
    }
}

void writeArchive(const std::string& output, const std::vector<Entry>& entries) {
    int error = 0;
    zip_t* archive = zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        const std::string message = zip_error_strerror(&details);
        zip_error_fini(&details);
        throw std::runtime_error("cannot create " + output + ": " + message);
    }
    for (const Entry& entry : entries) {
        // The buffers outlive zip_close, which reads them.
        zip_source_t* source = zip_source_buffer(archive, entry.container.data(), entry.container.size(), 0);
        zip_int64_t index = source == nullptr ? -1 : zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0 && source != nullptr) zip_source_free(source);
        if (index < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
            const std::string message = zip_strerror(archive);
            zip_discard(archive);
            throw std::runtime_error("cannot add " + entry.name + ": " + message);
        }
    }
    if (zip_close(archive) != 0) {
        const std::string message = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("cannot write " + output + ": " + message);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: zm-model-pack OUTPUT NAME=FILE [NAME=FILE ...]\n"
                     "  Writes OUTPUT (a .zomerlin.enc model file) with one entry per NAME, holding FILE\n"
                     "  encrypted under the model key (ZM_MODEL_KEY, else the build's default).\n";
        return 1;
    }
    try {
        const std::string output = argv[1];
        std::vector<Entry> entries = parseEntries(argc, argv);
        refuseOutputAmongInputs(output, entries);
        Util::Cryptography::ModelCrypto cipher;
        const std::array<unsigned char, 16> tag{};
        for (Entry& entry : entries) {
            const std::vector<unsigned char> plain = readFile(entry.file);
            if (plain.size() > std::numeric_limits<uint32_t>::max() - 40u) {
                throw std::runtime_error(entry.file + " is too large for a model container (4 GiB)");
            }
            cipher.encryptBuffer(plain.data(), static_cast<uint32_t>(plain.size()), tag, entry.container);
        }
        writeArchive(output, entries);
    } catch (const std::exception& e) {
        std::cerr << "zm-model-pack: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
