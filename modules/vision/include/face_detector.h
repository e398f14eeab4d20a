// FaceDetector: finds faces in an RGB image (box, five landmarks, score).
//
// A facade over backends: an accelerated slot and a processor slot, one of
// which is filled at construction by options.enable_GPU.face_detector. Only
// the processor backend (FaceDetectorCPU) exists, so the accelerated slot
// holds a FaceDetectorCPU too when that flag is set.
//
// Threads: not modified after construction; detectFaces may run on any number
// of threads at once.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "zm_types.h"

namespace spdlog {
class logger;
}

namespace Zomerlin {

class FaceDetectorCPU;

class FaceDetector {
public:
    // Builds the backend with the same arguments (the logger is shared).
    // Throws what FaceDetectorCPU's constructor throws.
    FaceDetector(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger, unsigned numThreads);
    ~FaceDetector();
    FaceDetector(const FaceDetector&) = delete;
    FaceDetector& operator=(const FaceDetector&) = delete;

    // Forwards to the backend of the first non-empty slot (see
    // FaceDetectorCPU::detectFaces); FAILED when both are empty.
    ErrorCode detectFaces(const cv::Mat& image, std::vector<FaceBoxAndLandmarks>& faces) const;

private:
    std::shared_ptr<spdlog::logger> logger;
    std::unique_ptr<FaceDetectorCPU> acceleratedBackend;
    std::unique_ptr<FaceDetectorCPU> processorBackend;
};

}  // namespace Zomerlin
