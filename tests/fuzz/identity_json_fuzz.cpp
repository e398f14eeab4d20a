// Faceprint JSON arrives from callers as arbitrary text: reading must either
// fill the faceprint, refuse it untouched, or throw the documented errors;
// whatever it accepts must write back and read again to the same faceprint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "faceprint_json.h"

namespace {

// Compares vectors byte for byte (four bytes per float), so NaN payloads and signed zeros count as
// equal only when their bits match, which float == would not give; the empty check keeps memcmp
// away from null data.
bool same(const Zomerlin::Faceprint& a, const Zomerlin::Faceprint& b) {
    return a.feature_vector.size() == b.feature_vector.size() &&
           (a.feature_vector.empty() ||
            std::memcmp(a.feature_vector.data(), b.feature_vector.data(), a.feature_vector.size() * 4) == 0) &&
           a.sdk_version == b.sdk_version && a.model_name == b.model_name &&
           a.model_options.fr_vector_compression == b.model_options.fr_vector_compression;
}

// A known starting value: when a read is refused, the target must still equal it field for field.
Zomerlin::Faceprint sentinel() {
    Zomerlin::Faceprint faceprint;
    faceprint.feature_vector = {1.0f, 2.0f};
    faceprint.sdk_version = "sentinel";
    faceprint.model_name = "sentinel";
    faceprint.model_options.fr_vector_compression = true;
    return faceprint;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Zomerlin::Faceprint read = sentinel();
    Zomerlin::ErrorCode code;
    try {
        code = Zomerlin::jsonToFaceprint(text, read);
    } catch (const nlohmann::json::exception&) {
        return 0;
    } catch (const std::runtime_error& e) {
        // Besides json exceptions, only the runtime_error whose message starts with this
        // 25-character prefix is allowed; any other message aborts.
        if (std::strncmp(e.what(), "Unexpected model option: ", 25) != 0) abort();
        return 0;
    }
    if (code == Zomerlin::ErrorCode::FAILED) {
        if (!same(read, sentinel())) abort();
        return 0;
    }
    // Only FAILED and NO_ERROR are allowed outcomes.
    if (code != Zomerlin::ErrorCode::NO_ERROR) abort();
    Zomerlin::Faceprint again = sentinel();
    // An accepted faceprint must survive writing and rereading into a fresh sentinel unchanged.
    if (Zomerlin::jsonToFaceprint(Zomerlin::faceprintToJson(read), again) != Zomerlin::ErrorCode::NO_ERROR) abort();
    if (!same(read, again)) abort();
    return 0;
}
