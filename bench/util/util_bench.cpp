// Ciphers, digest, a..p encoding and model-file reading.
//   zm_util_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "ap_encoding.h"
#include "archive_extractor.h"
#include "model_crypto.h"
#include "sha256.h"
#include "template_crypto.h"
#include "test_paths.h"

namespace {

// A fixed key shared by every cipher below, so each run encrypts and decrypts identical data the
// same way.
const std::array<unsigned char, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<unsigned char> randomBytes(size_t size) {
    // A fixed seed gives the same bytes on every run and for every size, so timings stay
    // comparable and the round-trip checks are repeatable.
    std::mt19937 engine(20240601);
    std::vector<unsigned char> out(size);
    for (auto& b : out) b = static_cast<unsigned char>(engine());
    return out;
}

// Sizes are 4 KiB, 4 MiB and 64 MiB (4 << 10 = 4096 bytes, 64 << 20 = 67108864 bytes).
void BM_ModelDecrypt(benchmark::State& state) {
    const auto plain = randomBytes(static_cast<size_t>(state.range(0)));
    Util::Cryptography::ModelCrypto cipher(kKey);
    std::vector<unsigned char> container, out;
    std::array<unsigned char, 16> tag{};
    cipher.encryptBuffer(plain.data(), static_cast<uint32_t>(plain.size()), tag, container);
    // An untimed first decryption lets `out` reach its full size before the loop, so the timed
    // runs measure decryption rather than the first allocation.
    cipher.decryptBuffer(container.data(), static_cast<uint32_t>(container.size()), out, tag);  // warm-up
    for (auto _ : state) {
        cipher.decryptBuffer(container.data(), static_cast<uint32_t>(container.size()), out, tag);
        benchmark::DoNotOptimize(out.data());
    }
    // Only the last iteration's output is compared; a mismatch marks the run as an error instead
    // of reporting a time for wrong output.
    if (out != plain) state.SkipWithError("round trip failed");
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ModelDecrypt)->Arg(4 << 10)->Arg(4 << 20)->Arg(64 << 20);

// Reading one packed MobileFaceNet-sized model file (4 MB weights).
void BM_ArchiveExtract(benchmark::State& state) {
    zmtest::TempDir dir;
    const auto path = (dir / "m.zomerlin.enc").string();
    const auto weights = randomBytes(4091592);
    Util::Cryptography::ModelCrypto cipher(kKey);
    std::vector<unsigned char> container;
    cipher.encryptBuffer(weights.data(), static_cast<uint32_t>(weights.size()), {}, container);
    int error = 0;
    // The archive is built once, outside the timed loop: argument 0 stores the entry and 1
    // deflates it. With its last argument 0, zip_source_buffer does not free `container`, which
    // must stay alive until zip_close reads it.
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    zip_source_t* source = zip_source_buffer(zip, container.data(), container.size(), 0);
    const zip_int64_t index = zip_file_add(zip, "model.zm", source, 0);
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), state.range(0) ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (zip_close(zip) != 0) throw std::runtime_error("cannot write archive");
    { Util::Archive::ArchiveExtractor warm(path); }
    size_t size = 0;
    for (auto _ : state) {
        Util::Archive::ArchiveExtractor archive(path);
        size = archive.getArchiveSize("model.zm");
    }
    // The entry's reported size must equal the encrypted container written into it.
    if (size != container.size()) state.SkipWithError("wrong size");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(container.size()));
    state.SetLabel(state.range(0) ? "deflated" : "stored");
}
BENCHMARK(BM_ArchiveExtract)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_TemplateEncrypt512(benchmark::State& state) {
    Util::Cryptography::TemplateCrypto cipher(kKey);
    std::vector<float> faceprint(512, 0.044f), out;
    // The untimed first call sizes `out`, so the timed calls reuse its memory.
    cipher.encryptBuffer(faceprint, out);
    for (auto _ : state) {
        cipher.encryptBuffer(faceprint, out);
        benchmark::DoNotOptimize(out.data());
    }
    // The check expects 516 floats: the 512 input values plus 4 more added by encryption.
    if (out.size() != 516) state.SkipWithError("wrong size");
}
BENCHMARK(BM_TemplateEncrypt512);

void BM_TemplateDecrypt512(benchmark::State& state) {
    Util::Cryptography::TemplateCrypto cipher(kKey);
    std::vector<float> faceprint(512, 0.044f), encrypted, out;
    cipher.encryptBuffer(faceprint, encrypted);
    for (auto _ : state) {
        // The encrypted floats are handed over as raw bytes: 4 bytes per float.
        cipher.decryptBuffer(reinterpret_cast<const unsigned char*>(encrypted.data()), encrypted.size() * 4, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (out != faceprint) state.SkipWithError("round trip failed");
}
BENCHMARK(BM_TemplateDecrypt512);

void BM_Sha256KeyText(benchmark::State& state) {
    std::array<unsigned char, 32> digest{};
    for (auto _ : state) {
        // The same short text is hashed each time, and DoNotOptimize keeps the digest from being
        // discarded as unused.
        Util::Cryptography::sha256("a configured database key", digest);
        benchmark::DoNotOptimize(digest.data());
    }
}
BENCHMARK(BM_Sha256KeyText);

// A 512-float faceprint through the notification text and back.
void BM_ApEncodeDecode2048(benchmark::State& state) {
    // 2048 bytes is 512 floats of 4 bytes. Each iteration times both the encoding to text and the
    // decoding back.
    const auto bytes = randomBytes(2048);
    std::vector<unsigned char> back;
    for (auto _ : state) {
        const std::string text = Util::apEncodeToString(bytes.data(), bytes.size());
        back = Util::apDecodeToVector(text);
        benchmark::DoNotOptimize(back.data());
    }
    if (back != bytes) state.SkipWithError("round trip failed");
}
BENCHMARK(BM_ApEncodeDecode2048);

}  // namespace
