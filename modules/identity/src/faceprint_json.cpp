// Format: faceprint_json.h.
#include "faceprint_json.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "db_manager.h"

namespace Zomerlin {

namespace {

using Json = nlohmann::json;

const char* const kKeys[] = {"sdk_version", "model_name", "model_options", "feature_vector"};

// An element of a packed vector: an integer written without fraction or
// exponent, 0..255.
bool isByte(const Json& element) {
    if (element.is_number_unsigned()) return element.get<std::uint64_t>() <= 255;
    if (element.is_number_integer()) {
        const std::int64_t value = element.get<std::int64_t>();
        return value >= 0 && value <= 255;
    }
    return false;
}

// An element of a plain vector: a number whose conversion to float is
// defined (finite and within the float range; smaller magnitudes round).
bool isFloat(const Json& element) {
    if (!element.is_number()) return false;
    const double value = element.get<double>();
    return std::isfinite(value) && std::fabs(value) <= static_cast<double>(FLT_MAX);
}

// A "feature_vector" that is not an array of numbers is a member of the
// wrong kind: the library's own type error, thrown before anything is
// assigned. (The library would convert a boolean to a number silently.)
void requireArrayOfNumbers(const Json& vector) {
    if (!vector.is_array())
        throw Json::type_error::create(302, std::string("type must be array, but is ") + vector.type_name(), &vector);
    for (const Json& element : vector) {
        if (!element.is_number())
            throw Json::type_error::create(302, std::string("type must be number, but is ") + element.type_name(),
                                           &element);
    }
}

// Whether the numbers of "feature_vector" can be converted in the given
// form. Converting an out-of-range number is undefined behaviour and a packed
// count that is not a multiple of 4 would not fill whole elements, so both
// are refused before anything is assigned.
bool isValidVector(const Json& vector, bool packed) {
    if (packed && vector.size() % 4 != 0) return false;
    for (const Json& element : vector) {
        if (packed ? !isByte(element) : !isFloat(element)) return false;
    }
    return true;
}

}  // namespace

std::string faceprintToJson(const Faceprint& faceprint) {
    Json json = Json::object();
    if (faceprint.model_options.fr_vector_compression) {
        const std::size_t bytes = faceprint.feature_vector.size() * sizeof(float);
        std::vector<std::uint8_t> packed(bytes);
        if (bytes != 0) std::memcpy(packed.data(), faceprint.feature_vector.data(), bytes);
        json["feature_vector"] = packed;
    } else {
        Json values = Json::array();
        for (float value : faceprint.feature_vector) values.push_back(static_cast<double>(value));
        json["feature_vector"] = std::move(values);
    }
    json["model_name"] = faceprint.model_name;
    json["model_options"] = DbManager::stringifyModelOptions(faceprint.model_options);
    json["sdk_version"] = faceprint.sdk_version;
    return json.dump();
}

ErrorCode jsonToFaceprint(const std::string& text, Faceprint& faceprint) {
    const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (!json.is_object()) return ErrorCode::FAILED;
    for (const char* key : kKeys) {
        if (!json.contains(key)) return ErrorCode::FAILED;
    }

    const Json& options = json.at("model_options");
    const Json& vector = json.at("feature_vector");
    if (options.is_string()) {
        const std::string& optionsText = options.get_ref<const std::string&>();
        if (optionsText == "none" || optionsText == "matchSpeedOpt") {
            requireArrayOfNumbers(vector);
            if (!isValidVector(vector, optionsText == "matchSpeedOpt")) return ErrorCode::FAILED;
        }
    }

    // From here a member of the wrong kind throws with the members taken
    // before it already assigned.
    faceprint.model_name = json.at("model_name").get<std::string>();
    faceprint.sdk_version = json.at("sdk_version").get<std::string>();
    faceprint.model_options = DbManager::destringifyModelOptions(options.get<std::string>());
    faceprint.feature_vector.clear();
    if (faceprint.model_options.fr_vector_compression) {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(vector.size());
        for (const Json& element : vector) bytes.push_back(element.get<std::uint8_t>());
        faceprint.feature_vector.resize(bytes.size() / 4);
        if (!bytes.empty()) std::memcpy(faceprint.feature_vector.data(), bytes.data(), bytes.size());
    } else {
        faceprint.feature_vector.reserve(vector.size());
        for (const Json& element : vector) faceprint.feature_vector.push_back(element.get<float>());
    }
    return ErrorCode::NO_ERROR;
}

std::string DbManager::faceprintToJson(const Faceprint& faceprint) { return Zomerlin::faceprintToJson(faceprint); }

ErrorCode DbManager::jsonToFaceprint(const std::string& json, Faceprint& faceprint) {
    return Zomerlin::jsonToFaceprint(json, faceprint);
}

}  // namespace Zomerlin
