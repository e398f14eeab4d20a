/*
 * Runs AES-128-CTR through the crypto library's EVP interface. The cipher object is fetched once
 * and shared across the process, and each call builds a fresh context from the key and IV. The
 * input is fed through in chunks small enough for the library's int lengths.
 */
#include "cryptography/aes_ctr.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace Util {
namespace Cryptography {
namespace detail {

namespace {

struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }  // wipes the key schedule
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// A context set up for `key` and `iv`, or null.
Context startContext(const unsigned char* key, const unsigned char* iv) {
    const EVP_CIPHER* cipher = aes128Ctr();
    if (cipher == nullptr) return nullptr;
    Context context(EVP_CIPHER_CTX_new());
    // A failed allocation or a refused key or IV both give null, and callers treat the two alike.
    if (!context || EVP_EncryptInit_ex2(context.get(), cipher, key, iv, nullptr) != 1) return nullptr;
    return context;
}

}  // namespace

const EVP_CIPHER* aes128Ctr() {
    // A function-local static, so the fetch runs once even with concurrent callers, and the object
    // is freed at exit.
    static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr));
    return cipher.get();
}

bool acceptsKey(const unsigned char* key) {
    // The zero IV exists only to build a context. The context is discarded as soon as the check
    // passes.
    static const unsigned char zeroIV[16] = {};
    return startContext(key, zeroIV) != nullptr;
}

void aesCtr(const unsigned char* key, const unsigned char* iv, const unsigned char* in, size_t length,
            unsigned char* out, size_t maxChunk) {
    static const char* const kError = "Unable to run the cipher";
    // Returns before any context is built, so an empty input never touches the key.
    if (length == 0) return;
    // A `maxChunk` of 0, or one larger than kMaxChunk, is clamped to kMaxChunk.
    if (maxChunk == 0 || maxChunk > kMaxChunk) maxChunk = kMaxChunk;
    Context context = startContext(key, iv);
    if (!context) throw std::runtime_error(kError);
    size_t done = 0;
    while (done < length) {
        // Fits in int because it is at most kMaxChunk. With length 40 and maxChunk 16 the pieces
        // are 16, 16 and 8, and the counter carries on across them.
        const int piece = static_cast<int>(std::min(length - done, maxChunk));
        int written = 0;
        // Counter mode outputs exactly as many bytes as it is given; any other count counts as a
        // failure.
        if (EVP_EncryptUpdate(context.get(), out + done, &written, in + done, piece) != 1 || written != piece) {
            throw std::runtime_error(kError);
        }
        done += static_cast<size_t>(piece);
    }
    int tail = 0;
    unsigned char ignored[16];
    // Counter mode has no padding, so finishing must write nothing. The one-block buffer only
    // receives a tail that must be zero.
    if (EVP_EncryptFinal_ex(context.get(), ignored, &tail) != 1 || tail != 0) throw std::runtime_error(kError);
}

}  // namespace detail
}  // namespace Cryptography
}  // namespace Util
