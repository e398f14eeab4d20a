// quickstart NAME=PHOTO... PHOTO: enrols the largest face of each NAME=PHOTO
// under NAME, then tells who each face of the last photo is.
#include <cstdio>
#include <string>

#include <zm_sdk.h>

using namespace Zomerlin;

int main(int argc, char** argv) {
    // At least one NAME=PHOTO and the final photo are needed; a usage error exits with 2.
    if (argc < 3) {
        std::fprintf(stderr, "usage: quickstart NAME=PHOTO... PHOTO\n");
        return 2;
    }
    ConfigurationOptions options;
    options.fr_model = FacialRecognitionModel::LITE;  // compiled in: no model file needed
    options.dbms = DatabaseManagementSystem::NONE;    // the collection lives in memory
    SDK sdk(options);
    sdk.createLoadCollection("people");

    // Every argument but the last is an enrolment.
    for (int i = 1; i < argc - 1; ++i) {
        const std::string entry = argv[i];
        const std::size_t eq = entry.find('=');
        Faceprint faceprint;
        bool found = false;
        std::string uuid;
        // The checks short-circuit at the first failure, and a missing '=' is refused before any
        // image is read. For "ann=a.jpg" the photo is "a.jpg" and the name "ann". Any failure
        // stops the whole run with 1.
        if (eq == std::string::npos || sdk.setImage(entry.substr(eq + 1)) != ErrorCode::NO_ERROR ||
            sdk.getLargestFaceFeatureVector(faceprint, found) != ErrorCode::NO_ERROR || !found ||
            sdk.enrollFaceprint(faceprint, entry.substr(0, eq), uuid) != ErrorCode::NO_ERROR) {
            std::fprintf(stderr, "cannot enrol %s\n", argv[i]);
            return 1;
        }
    }

    if (sdk.setImage(std::string(argv[argc - 1])) != ErrorCode::NO_ERROR) {
        std::fprintf(stderr, "cannot read %s\n", argv[argc - 1]);
        return 1;
    }
    for (const FaceBoxAndLandmarks& face : sdk.detectFaces()) {
        Faceprint probe;
        Candidate candidate;
        bool found = false;
        // A face whose feature vector cannot be computed is skipped without a message.
        if (sdk.getFaceFeatureVector(face, probe) != ErrorCode::NO_ERROR) continue;
        // The returned error code is ignored; when `found` is false the line says "unknown" but
        // still prints the candidate's probability.
        sdk.identifyTopCandidate(probe, candidate, found, 0.4f);
        std::printf("face at (%.0f, %.0f): %s (probability %.3f)\n", face.top_left.x, face.top_left.y,
                    found ? candidate.identity.c_str() : "unknown", candidate.match_probability);
    }
    return 0;
}
