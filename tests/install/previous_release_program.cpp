// previous_release_program PHOTO
//
// A program as a user built it against the public headers of release 0.33
// at 7caf636 (the copies in release-7caf636/, compiled instead of the
// current ones), run against the library of this build: every function of
// those headers it calls must still be in the library under the same
// symbol, with the same behaviour. It exits 0 and prints "previous release
// program passed" when they are; a symbol that is gone stops it at start
// ("symbol lookup error", the loader binding every symbol at once).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zm_sdk.h>

using namespace Zomerlin;

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: previous_release_program PHOTO\n");
        return 2;
    }
    ConfigurationOptions options;
    options.fr_model = FacialRecognitionModel::LITE;
    options.dbms = DatabaseManagementSystem::NONE;
    SDK sdk(options);
    check(SDK::getVersion() == "0.33.13848", "getVersion");
    check(sdk.setImage(std::string(argv[1])) == ErrorCode::NO_ERROR, "setImage(path)");
    FaceBoxAndLandmarks face;
    bool found = false;
    sdk.detectLargestFace(face, found);
    check(found, "detectLargestFace");

    // The chip sizes and both chip forms with the scale in single precision,
    // as these headers declare them.
    const AlignedFaceSize standard = alignedFaceSize(0, 0, 0, 0, 1.0f);
    check(standard.usable && standard.width == 112 && standard.height == 112 && standard.matchesFormula,
          "alignedFaceSize(..., float) of the standard chip");
    const AlignedFaceSize half = alignedFaceSize(10, 10, 10, 10, 0.5f);
    check(half.width == 66 && half.height == 66, "alignedFaceSize(..., float) with margins");
    std::vector<unsigned char> chip;
    check(sdk.extractAlignedFace(face, chip, 10, 10, 10, 10, 0.5f) == ErrorCode::NO_ERROR,
          "extractAlignedFace(vector, float)");
    std::vector<unsigned char> buffer(half.bytes() + 1, 0xA5);
    check(sdk.extractAlignedFace(face, buffer.data(), 10, 10, 10, 10, 0.5f) == ErrorCode::NO_ERROR,
          "extractAlignedFace(address, float)");
    check(buffer.back() == 0xA5, "the address form writes only the chip");
    buffer.pop_back();
    check(buffer == chip, "the address form writes the chip of the vector form");

    std::vector<unsigned char> standardChip(standard.bytes());
    check(sdk.extractAlignedFace(face, standardChip.data()) == ErrorCode::NO_ERROR, "extractAlignedFace(address)");
    Faceprint fromChip, fromFace;
    check(sdk.getFaceFeatureVector(standardChip.data(), fromChip) == ErrorCode::NO_ERROR,
          "getFaceFeatureVector(chip)");
    check(sdk.getFaceFeatureVector(face, fromFace) == ErrorCode::NO_ERROR, "getFaceFeatureVector(face)");
    float probability = 0, similarity = 0;
    check(SDK::getSimilarity(fromChip, fromFace, probability, similarity) == ErrorCode::NO_ERROR &&
              similarity > 0.99f,
          "getSimilarity of one face's two faceprints");

    check(sdk.createLoadCollection("people") == ErrorCode::NO_ERROR, "createLoadCollection");
    std::string uuid;
    check(sdk.enrollFaceprint(fromFace, "someone", uuid) == ErrorCode::NO_ERROR, "enrollFaceprint");
    Candidate candidate;
    found = false;
    check(sdk.identifyTopCandidate(fromChip, candidate, found, 0.4f) == ErrorCode::NO_ERROR && found &&
              candidate.identity == "someone",
          "identifyTopCandidate");
    check(rawImageSize(4, 2, ColorCode::bgr) == 24, "rawImageSize");

    if (failures != 0) return 1;
    std::printf("previous release program passed\n");
    return 0;
}
