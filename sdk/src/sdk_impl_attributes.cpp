// SDK::Impl: the attribute, object and pose operations (blink, mask, glasses,
// passive and active spoof, objects, body pose and its drawing) and the
// getters of their models. Construction, image input and detection are in
// sdk_impl.cpp, the face operations in sdk_impl_face.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/logger.h>

#include "sdk_impl.h"

namespace Zomerlin {

namespace {

constexpr double kDegreesPerRadian = 57.2958;
constexpr double kPersonCropMargin = 0.3;
// The class name that selects the boxes estimatePose works on.
constexpr const char* kPersonClass = "person";
// Every SDK of the process writes its person crops here, in the working directory.
constexpr const char* kPersonCropFile = "tmp.jpg";
// JPEG cannot hold a side beyond this; a crop is written as tmp.jpg.
constexpr int kCropSideLimit = 65500;
// A crop's area, in pixels, is bounded by this multiple of the image's area
// (so the crop, its JPEG and the copies made for them stay a few times the
// image), or by the pose network's 192 x 256 input where that is larger.
constexpr std::int64_t kCropAreaPerImageArea = 4;
constexpr std::int64_t kPoseInputArea = 192 * 256;
constexpr const char* kNoImageForDrawPose = "Error, must set image before calling SDK::drawPose";

// Whether `v` (finite) truncates to a value that int holds.
bool truncatesToInt(float v) { return v > -2147483520.0f && v < 2147483520.0f; }

// Writes all of `bytes` to `fd`.
bool writeAll(int fd, const std::vector<unsigned char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Opens a new file of its own beside `target` (a hidden name made from the
// target's, the process id and a random number), created exclusively so no
// existing file or link is reused; the mode follows the umask as a plain
// create would. Returns the descriptor, or -1 with errno set.
int createSibling(const std::filesystem::path& target, std::string& name) {
    static std::atomic<unsigned> counter{0};
    std::random_device entropy;
    const std::filesystem::path dir = target.parent_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%ld.%u.%08x", static_cast<long>(::getpid()), counter++,
                      static_cast<unsigned>(entropy()));
        name = (dir / ("." + target.filename().string() + suffix)).string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

float blinkYawDegrees(float yawRadians) {
    return static_cast<float>(static_cast<double>(yawRadians) * kDegreesPerRadian);
}

bool blinkYawAllowed(float yawDegrees) {
    return yawDegrees >= -kBlinkYawLimitDegrees && yawDegrees <= kBlinkYawLimitDegrees;
}

PersonCrop personCrop(const BoundingBox& box, int imageCols, int imageRows) {
    PersonCrop crop;
    const float x = box.top_left.x, y = box.top_left.y, w = box.width, h = box.height;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return crop;
    const float wc = std::min(static_cast<float>(imageCols) - x, w);
    const float hc = std::min(static_cast<float>(imageRows) - y, h);
    // Nothing of the box inside the image: clipped away on the right or at
    // the bottom, or ending before the left or top edge.
    if (!(wc > 0.0f) || !(hc > 0.0f) || !(x + w > 0.0f) || !(y + h > 0.0f)) return crop;
    const float margin = static_cast<float>(static_cast<double>(wc) * kPersonCropMargin);
    const float left = x - margin;
    const float top = y - margin;
    const float width = wc + (margin + margin);
    const float height = (margin + margin) + hc;
    for (const float v : {left, top, width, height})
        if (!std::isfinite(v) || !truncatesToInt(v)) return crop;
    const int x0 = static_cast<int>(left);  // truncation toward zero
    const int y0 = static_cast<int>(top);
    const int cropWidth = static_cast<int>(width);
    const int cropHeight = static_cast<int>(height);
    if (cropWidth < 1 || cropHeight < 1 || cropWidth > kCropSideLimit || cropHeight > kCropSideLimit) return crop;
    // At least one pixel inside the image (in 64 bits: x0 + width may pass int).
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{x0} + cropWidth, imageCols);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{y0} + cropHeight, imageRows);
    if (right <= std::max(x0, 0) || bottom <= std::max(y0, 0)) return crop;
    // The crop is the image's own pixels plus white: a box that touches the
    // image may still ask for gigabytes of border. A real box's border is
    // its margin and the part of it that runs off the image, well within
    // the image's larger side; anything beyond is no box of this image.
    const std::int64_t borderLimit = std::max(imageCols, imageRows);
    const std::int64_t borders[] = {-std::int64_t{x0}, -std::int64_t{y0},
                                    std::int64_t{x0} + cropWidth - imageCols,
                                    std::int64_t{y0} + cropHeight - imageRows};
    for (const std::int64_t border : borders)
        if (border > borderLimit) return crop;
    // A bound per side still lets an elongated image ask for gigabytes: a
    // box across a 15000 x 1 image has a margin of 4500 rows above and below.
    const std::int64_t areaLimit =
        std::max(kCropAreaPerImageArea * imageCols * imageRows, kPoseInputArea);
    if (std::int64_t{cropWidth} * cropHeight > areaLimit) return crop;
    crop.valid = true;
    crop.rect = cv::Rect(x0, y0, cropWidth, cropHeight);
    crop.shiftX = left;
    crop.shiftY = top;
    return crop;
}

cv::Mat cutPersonCrop(const cv::Mat& image, const PersonCrop& crop) {
    const cv::Rect& r = crop.rect;
    const int left = std::max(r.x, 0);
    const int top = std::max(r.y, 0);
    const int right = static_cast<int>(std::min<std::int64_t>(std::int64_t{r.x} + r.width, image.cols));
    const int bottom = static_cast<int>(std::min<std::int64_t>(std::int64_t{r.y} + r.height, image.rows));
    cv::Mat out;
    // Isolated: the border is white even where the image goes on beyond the part taken.
    cv::copyMakeBorder(image(cv::Rect(left, top, right - left, bottom - top)), out, top - r.y,
                       r.y + r.height - bottom, left - r.x, r.x + r.width - right,
                       cv::BORDER_CONSTANT | cv::BORDER_ISOLATED, cv::Scalar(255, 255, 255, 0));
    return out;
}

bool writeJpegReplacing(const cv::Mat& rgb, const std::string& path, spdlog::logger& logger) {
    std::vector<unsigned char> bytes;
    try {
        cv::Mat bgr;
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        if (!cv::imencode(".jpg", bgr, bytes)) {
            logger.warn("Failed to encode {} as JPEG", path);
            return false;
        }
    } catch (const cv::Exception& e) {
        logger.warn("Failed to encode {} as JPEG: {}", path, e.what());
        return false;
    }
    std::string temporary;
    const int fd = createSibling(std::filesystem::path(path), temporary);
    if (fd < 0) {
        logger.warn("Failed to write {}: cannot create a file beside it: {}", path, std::strerror(errno));
        return false;
    }
    const bool written = writeAll(fd, bytes);
    const int writeError = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        logger.warn("Failed to write {}: {}", path, std::strerror(written ? errno : writeError));
        ::unlink(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        logger.warn("Failed to write {}: cannot replace it: {}", path, std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- getters

std::shared_ptr<ObjectDetector> SDK::Impl::getObjectDetector() {
    if (!objectDetector) objectDetector = std::make_shared<ObjectDetector>(options, numThreads);
    return objectDetector;
}

std::shared_ptr<PoseEstimator> SDK::Impl::getPoseEstimator() {
    if (!poseEstimator) poseEstimator = std::make_shared<PoseEstimator>(options, numThreads);
    return poseEstimator;
}

std::shared_ptr<Liveness> SDK::Impl::getLiveness() {
    if (!liveness) liveness = std::make_shared<Liveness>(options, logger, numThreads);
    return liveness;
}

std::shared_ptr<Spoof> SDK::Impl::getSpoof() {
    if (!spoof) spoof = std::make_shared<Spoof>(options, logger, numThreads);
    return spoof;
}

std::shared_ptr<MaskDetector> SDK::Impl::getMaskDetector() {
    if (!maskDetector) maskDetector = std::make_shared<MaskDetector>(options, numThreads);
    return maskDetector;
}

std::shared_ptr<GlassesDetector> SDK::Impl::getGlassesDetector() {
    if (!glassesDetector) glassesDetector = std::make_shared<GlassesDetector>(logger, numThreads);
    return glassesDetector;
}

std::shared_ptr<ActiveSpoof> SDK::Impl::getActiveSpoof() {
    if (!activeSpoof) activeSpoof = std::make_shared<ActiveSpoof>(options, logger);
    return activeSpoof;
}

// ---------------------------------------------------------------- operations

ErrorCode SDK::Impl::alignStandardChip(const FaceBoxAndLandmarks& face, cv::Mat& chip) const {
    cv::Mat out;
    const ErrorCode code = FaceRecognizer::alignFace(image, face, out, 0, 0, 0, 0, 1.0f);
    if (code == ErrorCode::NO_ERROR) chip = out;
    return code;
}

std::vector<BoundingBox> SDK::Impl::detectObjects() {
    const std::shared_ptr<ObjectDetector> detector = getObjectDetector();
    std::vector<BoundingBox> boxes;
    if (image.empty()) return boxes;  // nothing to find, rather than the resize's error
    detector->detectMobilenetv2(image, boxes);
    return boxes;
}

std::vector<std::vector<Landmark>> SDK::Impl::estimatePose(const std::vector<BoundingBox>& boxes) {
    // Every label is named before anything is cut or written: an unknown one
    // throws with no crop written and no model created.
    std::vector<bool> isPerson;
    isPerson.reserve(boxes.size());
    for (const BoundingBox& box : boxes)
        isPerson.push_back(ObjectDetector::getLabelAsString(box.label) == kPersonClass);

    std::vector<std::vector<Landmark>> poses;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (!isPerson[i]) continue;
        std::vector<Landmark> joints;
        const PersonCrop crop = personCrop(boxes[i], image.cols, image.rows);
        if (crop.valid) {
            const cv::Mat rgb = cutPersonCrop(image, crop);
            // Kept for the caller to look at; a failed write is only logged.
            (void)writeJpegReplacing(rgb, kPersonCropFile, *logger);
            getPoseEstimator()->estimate(rgb, joints);
            for (Landmark& joint : joints) {
                joint.point.x += crop.shiftX;
                joint.point.y += crop.shiftY;
            }
        }
        poses.push_back(std::move(joints));
    }
    return poses;
}

ErrorCode SDK::Impl::drawPose(const std::string& filepath, const std::vector<std::vector<Landmark>>& landmarks) {
    if (image.empty()) {
        logger->error(kNoImageForDrawPose);
        throw std::runtime_error(kNoImageForDrawPose);
    }
    cv::Mat canvas = image.clone();
    for (const std::vector<Landmark>& person : landmarks) getPoseEstimator()->draw(canvas, person);
    cv::cvtColor(canvas, canvas, cv::COLOR_RGB2BGR);
    const std::string path = filepath + ".jpg";
    try {
        if (cv::imwrite(path, canvas)) return ErrorCode::NO_ERROR;
        logger->warn("Failed to write the pose drawing {}", path);
    } catch (const cv::Exception& e) {
        logger->warn("Failed to write the pose drawing {}: {}", path, e.what());
    }
    return ErrorCode::FAILED;
}

ErrorCode SDK::Impl::detectBlink(const FaceBoxAndLandmarks& face, BlinkState& state) {
    state = BlinkState{};
    float yaw = 0.0f, pitch = 0.0f, roll = 0.0f;
    ErrorCode code = FaceRecognizer::estimateHeadOrientation(face, image.cols, image.rows, yaw, pitch, roll);
    if (code != ErrorCode::NO_ERROR) return code;
    const float degrees = blinkYawDegrees(yaw);
    if (!blinkYawAllowed(degrees)) {
        logger->debug("Yaw is too extreme for blink detection: {:.6f} deg", degrees);
        return ErrorCode::EXTREME_FACE_ANGLE;
    }
    FaceLandmarks106 landmarks{};
    code = getFaceLandmarks(face, landmarks);
    if (code != ErrorCode::NO_ERROR) return code;
    return getLiveness()->detectBlink(image, landmarks, state);
}

ErrorCode SDK::Impl::checkSpoofImageFaceSize(const FaceBoxAndLandmarks& face, ImageProperties properties,
                                             ActiveSpoofStage stage) {
    return getActiveSpoof()->checkSpoofImageFaceHeight(face, properties, stage);
}

ErrorCode SDK::Impl::detectActiveSpoof(const FaceLandmarks106& nearLandmarks, const FaceLandmarks106& farLandmarks,
                                       float& score, SpoofLabel& label) {
    return getActiveSpoof()->detectActiveSpoof(nearLandmarks, farLandmarks, score, label);
}

ErrorCode SDK::Impl::detectSpoof(const FaceBoxAndLandmarks& face, float threshold, SpoofLabel& label, float& score) {
    label = SpoofLabel::REAL;
    score = 0.0f;
    cv::Mat chip;
    ErrorCode code = alignStandardChip(face, chip);
    if (code != ErrorCode::NO_ERROR) return code;
    float measured = 0.0f;
    code = getSpoof()->detectSpoof(image, chip, measured);
    if (code != ErrorCode::NO_ERROR) return code;
    // A score that is not a number compares as neither side of any
    // threshold: no answer rather than "real".
    if (!std::isfinite(measured)) return ErrorCode::FAILED;
    score = measured;
    label = threshold >= measured ? SpoofLabel::FAKE : SpoofLabel::REAL;
    return ErrorCode::NO_ERROR;
}

ErrorCode SDK::Impl::detectMask(const FaceBoxAndLandmarks& face, MaskLabel& label) {
    label = MaskLabel::NO_MASK;
    cv::Mat chip;
    const ErrorCode code = alignStandardChip(face, chip);
    if (code != ErrorCode::NO_ERROR) return code;
    return getMaskDetector()->detectMask(chip, label);
}

ErrorCode SDK::Impl::detectGlasses(const FaceBoxAndLandmarks& face, GlassesLabel& label, float& score) {
    label = GlassesLabel::NO_GLASSES;
    score = 0.0f;
    cv::Mat chip;
    const ErrorCode code = alignStandardChip(face, chip);
    if (code != ErrorCode::NO_ERROR) return code;
    return getGlassesDetector()->detectGlasses(chip, label, score);
}

}  // namespace Zomerlin
