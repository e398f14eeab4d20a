/*
 * Owns one CPU face detector, stored as the accelerated backend when GPU use is enabled for face
 * detection and as the processor backend otherwise; detectFaces forwards to whichever is set,
 * preferring the accelerated one, and returns FAILED when neither is.
 */
#include "face_detector.h"

#include <utility>

#include "face_detector_cpu.h"

namespace Zomerlin {

FaceDetector::FaceDetector(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger,
                           unsigned numThreads)
    : logger(std::move(logger)) {
    auto backend = std::make_unique<FaceDetectorCPU>(options, this->logger, numThreads);
    if (options.enable_GPU.face_detector)
        acceleratedBackend = std::move(backend);
    else
        processorBackend = std::move(backend);
}

FaceDetector::~FaceDetector() = default;

ErrorCode FaceDetector::detectFaces(const cv::Mat& image, std::vector<FaceBoxAndLandmarks>& faces) const {
    if (acceleratedBackend) return acceleratedBackend->detectFaces(image, faces);
    if (processorBackend) return processorBackend->detectFaces(image, faces);
    return ErrorCode::FAILED;
}

}  // namespace Zomerlin
