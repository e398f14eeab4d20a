/*
 * Tests the JSON text of a Faceprint as written by DbManager::faceprintToJson and read by
 * jsonToFaceprint. The writer is checked for exact text in both layouts, plain floats and packed
 * matchSpeedOpt bytes, and for bit-exact round trips. Reading has three ways to fail. Missing
 * members, non-objects and malformed numbers give ErrorCode::FAILED with the target untouched.
 * Members of the wrong kind and malformed text throw the library's type_error or parse_error. Some
 * members are taken before a later member throws. Each read target starts as sentinel(), so any
 * field a failed call changed shows in expectSame.
 */
#include "faceprint_json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "db_manager.h"
#include "error_text.h"
#include "identity_test_support.h"

namespace zmtest {
namespace {

using Zomerlin::DbManager;
using Zomerlin::ErrorCode;
using Zomerlin::Faceprint;

// memcpy moves the bits unchanged, so NaN payloads and arbitrary byte patterns reach the faceprint
// exactly as given.
float fromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A faceprint that no test text describes, to see whether a call touched it.
Faceprint sentinel() {
    Faceprint faceprint;
    faceprint.feature_vector = {42.0f, -1.0f};
    faceprint.sdk_version = "sentinel version";
    faceprint.model_name = "sentinel model";
    faceprint.model_options.fr_vector_compression = true;
    return faceprint;
}

void expectSame(const Faceprint& a, const Faceprint& b) {
    EXPECT_TRUE(sameBits(a.feature_vector, b.feature_vector));
    EXPECT_EQ(a.sdk_version, b.sdk_version);
    EXPECT_EQ(a.model_name, b.model_name);
    EXPECT_EQ(a.model_options.fr_vector_compression, b.model_options.fr_vector_compression);
}

// Builds a full object in the writer's member order, with a fixed name and version; only the
// option text and the raw vector text vary.
std::string withVector(const std::string& options, const std::string& vector) {
    return "{\"feature_vector\":" + vector + ",\"model_name\":\"zmv5\",\"model_options\":\"" + options +
           "\",\"sdk_version\":\"1\"}";
}

// Members come out in name order with no spaces, and each float is printed as its double value:
// 0.1f becomes 0.10000000149011612 and 2^-17 becomes 7.62939453125e-06, while -0.0 keeps its sign.
// The quote, backslash, tab and the 0x01 byte in the name are escaped; the non-ASCII bytes pass
// through unchanged.
TEST(FaceprintJson, PlainGolden) {
    Faceprint faceprint;
    faceprint.feature_vector = {1.0f, 0.0f, -0.5f, 0.1f, std::ldexp(1.0f, -17), -0.0f};
    faceprint.model_name = "zm\"v5\\\t\x01\xc3\xa9";
    faceprint.sdk_version = "0.33.13848";
    faceprint.model_options.fr_vector_compression = false;
    EXPECT_EQ(DbManager::faceprintToJson(faceprint),
              "{\"feature_vector\":[1.0,0.0,-0.5,0.10000000149011612,7.62939453125e-06,-0.0],"
              "\"model_name\":\"zm\\\"v5\\\\\\t\\u0001\xc3\xa9\",\"model_options\":\"none\","
              "\"sdk_version\":\"0.33.13848\"}");
}

// A packed slot is written as its four bytes in memory order, so on a little-endian machine
// 0x04030201 gives 1,2,3,4 and 0xffff8000 gives 0,128,255,255. An empty sdk_version is written as
// "".
TEST(FaceprintJson, PackedGolden) {
    Faceprint faceprint;
    faceprint.feature_vector = {fromBits(0x04030201u), fromBits(0xffff8000u)};
    faceprint.model_name = "zmv4";
    faceprint.sdk_version = "";
    faceprint.model_options.fr_vector_compression = true;
    EXPECT_EQ(DbManager::faceprintToJson(faceprint),
              "{\"feature_vector\":[1,2,3,4,0,128,255,255],\"model_name\":\"zmv4\","
              "\"model_options\":\"matchSpeedOpt\",\"sdk_version\":\"\"}");
}

TEST(FaceprintJson, TextsThatAreNotUtf8MakeTheWriterThrow) {
    for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80"}) {
        SCOPED_TRACE(bad);
        // A fresh faceprint is used for each field, so each throw comes only from that field's bad
        // text.
        Faceprint faceprint = makeFaceprint(2, 1);
        faceprint.model_name = bad;
        EXPECT_THROW(DbManager::faceprintToJson(faceprint), nlohmann::json::type_error);
        faceprint = makeFaceprint(2, 1);
        faceprint.sdk_version = bad;
        EXPECT_THROW(DbManager::faceprintToJson(faceprint), nlohmann::json::type_error);
    }
}

TEST(FaceprintJson, RoundTripsAreBitExact) {
    // The fixed seed 7 makes the random values the same on every run.
    std::mt19937 random(7);
    Faceprint plain;
    plain.model_name = "zmv5";
    plain.sdk_version = "0.33.13848";
    plain.model_options.fr_vector_compression = false;
    // The extremes, the smallest denormal and both signed zeros are the values most likely to lose
    // bits when printed and parsed.
    plain.feature_vector = {FLT_MAX, -FLT_MAX, FLT_MIN, std::numeric_limits<float>::denorm_min(), -0.0f, 0.0f};
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < 512; ++i) plain.feature_vector.push_back(unit(random));

    Faceprint packed;
    packed.model_name = "zmv4";
    packed.sdk_version = "v";
    packed.model_options.fr_vector_compression = true;
    // Any bit pattern, NaN patterns included: packed slots are not floats.
    for (int i = 0; i < 125; ++i) packed.feature_vector.push_back(fromBits(random()));
    packed.feature_vector[0] = fromBits(0x7fc00001u);

    for (const Faceprint* original : {&plain, &packed}) {
        SCOPED_TRACE(original->model_options.fr_vector_compression ? "packed" : "plain");
        const std::string text = DbManager::faceprintToJson(*original);
        EXPECT_EQ(text.find_first_of(" \n\t\r"), std::string::npos);
        EXPECT_EQ(text.rfind("{\"feature_vector\":", 0), 0u);
        // Starting from the sentinel, a successful read must overwrite all four fields for
        // expectSame to pass.
        Faceprint read = sentinel();
        ASSERT_EQ(DbManager::jsonToFaceprint(text, read), ErrorCode::NO_ERROR);
        expectSame(read, *original);
    }
    const auto parsed = nlohmann::json::parse(DbManager::faceprintToJson(packed));
    // 125 packed slots become 500 numbers, four bytes per slot.
    EXPECT_EQ(parsed.at("feature_vector").size(), 500u);
}

// NaN and -inf are written as null, but null is not a number when read back, so reading throws
// type_error before any field is taken.
TEST(FaceprintJson, NonFiniteIsWrittenAsNullAndRefusedOnReading) {
    Faceprint faceprint = makeFaceprint(3, 1);
    faceprint.feature_vector[1] = std::numeric_limits<float>::quiet_NaN();
    faceprint.feature_vector[2] = -std::numeric_limits<float>::infinity();
    const std::string text = DbManager::faceprintToJson(faceprint);
    EXPECT_NE(text.find(",null,null]"), std::string::npos) << text;
    Faceprint read = sentinel();
    EXPECT_THROW(DbManager::jsonToFaceprint(text, read), nlohmann::json::type_error);
    expectSame(read, sentinel());
}

// Each text lacks at least one required member or is not an object at all; the call returns FAILED
// without throwing.
TEST(FaceprintJson, MissingMembersAndNonObjectsFailUntouched) {
    const std::string cases[] = {
        "{\"feature_vector\":[],\"model_name\":\"zmv5\",\"model_options\":\"none\"}",
        "{\"model_name\":\"zmv5\",\"model_options\":\"none\",\"sdk_version\":\"1\"}",
        "{\"feature_vector\":[],\"model_options\":\"none\",\"sdk_version\":\"1\"}",
        "{\"feature_vector\":[],\"model_name\":\"zmv5\",\"sdk_version\":\"1\"}",
        "[{\"feature_vector\":[],\"model_name\":\"zmv5\",\"model_options\":\"none\",\"sdk_version\":\"1\"}]",
        "\"text\"",
        "17",
        "null",
        "{}",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        Faceprint read = sentinel();
        EXPECT_EQ(DbManager::jsonToFaceprint(text, read), ErrorCode::FAILED);
        expectSame(read, sentinel());
    }
}

// Unknown members before and after the known ones are skipped, and a one-element plain vector
// reads as 0.5.
TEST(FaceprintJson, ExtraMembersAreIgnored) {
    Faceprint read = sentinel();
    ASSERT_EQ(DbManager::jsonToFaceprint("{\"a\":1,\"feature_vector\":[0.5],\"model_name\":\"lite\","
                                         "\"model_options\":\"none\",\"sdk_version\":\"2\",\"zz\":{}}",
                                         read),
              ErrorCode::NO_ERROR);
    EXPECT_EQ(read.feature_vector, std::vector<float>{0.5f});
    EXPECT_EQ(read.model_name, "lite");
    EXPECT_EQ(read.sdk_version, "2");
    EXPECT_FALSE(read.model_options.fr_vector_compression);
}

// The name and version are already assigned when the option text is refused, while the vector and
// the flag keep their sentinel values.
TEST(FaceprintJson, UnexpectedModelOptionThrowsAfterTheTextsWereTaken) {
    for (const std::string options : {"MatchSpeedOpt", " none", ""}) {
        SCOPED_TRACE(options);
        Faceprint read = sentinel();
        EXPECT_EQ(errorOf([&] { DbManager::jsonToFaceprint(withVector(options, "[1,2,3,4]"), read); }),
                  "Unexpected model option: " + options);
        EXPECT_EQ(read.model_name, "zmv5");
        EXPECT_EQ(read.sdk_version, "1");
        EXPECT_TRUE(sameBits(read.feature_vector, sentinel().feature_vector));
        EXPECT_TRUE(read.model_options.fr_vector_compression);
    }
}

// A wrong kind in model_name throws before anything is taken. A wrong kind in sdk_version throws
// after model_name was assigned.
TEST(FaceprintJson, MembersOfTheWrongKindThrowTheLibraryTypeError) {
    Faceprint read = sentinel();
    EXPECT_THROW(DbManager::jsonToFaceprint(
                     "{\"feature_vector\":[],\"model_name\":5,\"model_options\":\"none\",\"sdk_version\":\"1\"}", read),
                 nlohmann::json::type_error);
    expectSame(read, sentinel());
    EXPECT_THROW(DbManager::jsonToFaceprint(
                     "{\"feature_vector\":[],\"model_name\":\"m\",\"model_options\":\"none\",\"sdk_version\":[]}", read),
                 nlohmann::json::type_error);
    EXPECT_EQ(read.model_name, "m") << "members before the wrong one are taken";
    EXPECT_EQ(read.sdk_version, "sentinel version");
    EXPECT_THROW(DbManager::jsonToFaceprint(
                     "{\"feature_vector\":[],\"model_name\":\"m\",\"model_options\":1,\"sdk_version\":\"1\"}", read),
                 nlohmann::json::type_error);
}

TEST(FaceprintJson, MalformedTextThrowsTheParseErrorUntouched) {
    for (const std::string text : {"", "{", "{\"feature_vector\":[1,],}", "/* c */ {}", "{\"a\":\"\xff\"}"}) {
        SCOPED_TRACE(text);
        Faceprint read = sentinel();
        EXPECT_THROW(DbManager::jsonToFaceprint(text, read), nlohmann::json::parse_error);
        expectSame(read, sentinel());
    }
}

// Each text parses and every member has the right kind, so only the values are wrong. The vector
// must stay out of the target and the result must be FAILED. A packed count of 3 or 5 cannot fill
// whole four-byte slots, and a byte must be an integer from 0 to 255 written without a fraction.
TEST(FaceprintJson, MalformedNumbersFailUntouched) {
    const struct {
        const char* options;
        const char* vector;
        const char* label;
    } cases[] = {
        {"matchSpeedOpt", "[1,2,3,256]", "byte above 255"},
        {"matchSpeedOpt", "[1,2,3,-1]", "negative byte"},
        {"matchSpeedOpt", "[1,2,3,1.5]", "fractional byte"},
        {"matchSpeedOpt", "[1,2,3,4.0]", "byte written as a float"},
        {"matchSpeedOpt", "[1,2,3,4,5]", "count of 5"},
        {"matchSpeedOpt", "[1,2,3]", "count of 3"},
        {"matchSpeedOpt", "[1,2,3,18446744073709551616]", "byte beyond 64 bits"},
        {"none", "[0.5,1e39]", "above the float range"},
        {"none", "[-1e39]", "below the float range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Faceprint read = sentinel();
        const std::string text = withVector(c.options, c.vector);
        ErrorCode code = ErrorCode::NO_ERROR;
        try {
            code = DbManager::jsonToFaceprint(text, read);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "threw " << e.what();
        }
        EXPECT_EQ(code, ErrorCode::FAILED);
        expectSame(read, sentinel());
    }
}

// A "feature_vector" that is not an array of numbers is a member of the
// wrong kind: the library's type error, before anything is taken.
TEST(FaceprintJson, VectorsOfTheWrongKindThrowTheTypeErrorUntouched) {
    // The cases cover both layouts: elements that are not numbers, and a member that is not an
    // array at all.
    const struct {
        const char* options;
        const char* vector;
        const char* label;
    } cases[] = {
        {"matchSpeedOpt", "[1,2,3,\"x\"]", "text byte"},
        {"matchSpeedOpt", "[1,2,3,null]", "null byte"},
        {"matchSpeedOpt", "[1,2,3,false]", "boolean byte"},
        {"matchSpeedOpt", "\"1234\"", "text instead of array"},
        {"matchSpeedOpt", "null", "null instead of array"},
        {"none", "[\"x\"]", "text element"},
        {"none", "[0.5,null]", "null element"},
        {"none", "[true]", "boolean element"},
        {"none", "[[1]]", "nested array"},
        {"none", "{}", "object instead of array"},
        {"none", "null", "null instead of array"},
        {"none", "0.5", "number instead of array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Faceprint read = sentinel();
        EXPECT_THROW(DbManager::jsonToFaceprint(withVector(c.options, c.vector), read), nlohmann::json::type_error);
        expectSame(read, sentinel());
    }
}

TEST(FaceprintJson, NumbersAtTheEdgesAreAccepted) {
    Faceprint read = sentinel();
    // The four bytes 00 ff 00 07 make one slot with bits 0x0700ff00 on a little-endian machine,
    // and -0 is accepted as byte 0.
    ASSERT_EQ(DbManager::jsonToFaceprint(withVector("matchSpeedOpt", "[0,255,-0,7]"), read), ErrorCode::NO_ERROR);
    ASSERT_EQ(read.feature_vector.size(), 1u);
    std::uint32_t bits;
    std::memcpy(&bits, read.feature_vector.data(), 4);
    EXPECT_EQ(bits, 0x0700ff00u);

    // 3.4028234663852886e38 reads back as FLT_MAX, 1e-50 underflows to 0, and integers are taken
    // as floats.
    ASSERT_EQ(DbManager::jsonToFaceprint(withVector("none", "[3.4028234663852886e38,1e-50,7,-2]"), read),
              ErrorCode::NO_ERROR);
    EXPECT_EQ(read.feature_vector, (std::vector<float>{FLT_MAX, 0.0f, 7.0f, -2.0f}));
    // read is reused here, so the empty array must replace the earlier vector and not append to
    // it.
    ASSERT_EQ(DbManager::jsonToFaceprint(withVector("none", "[]"), read), ErrorCode::NO_ERROR);
    EXPECT_TRUE(read.feature_vector.empty());
}

}  // namespace
}  // namespace zmtest
