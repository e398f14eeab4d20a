#include "sdk_impl.h"

#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/sinks/ansicolor_sink.h>

#include "encoded_image_format.h"
#include "model_loader.h"
#include "model_names.h"

namespace Zomerlin {

namespace {

constexpr const char* kGpuRefused =
    "SDK has not been built with GPU support. Please download the GPU enabled SDK, or disable the GPU flag";
constexpr const char* kNoImage = "Error, must set image before calling SDK::getImageProperties";
constexpr const char* kModelAdvice =
    " face recognition model configuration option. Be advised that this is not the most accurate Zomerlin face "
    "recognition model, which is currently ZMV5.";

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Recognition model archive and its download script, for the models read
// from a file (LITE is compiled in).
bool recognitionModelFile(FacialRecognitionModel model, const char*& file, const char*& script) {
    switch (model) {
        case FacialRecognitionModel::LITE_V2: file = LITE_V2_MODEL_NAME; script = LITE_V2_DOWNLOAD_NAME; return true;
        case FacialRecognitionModel::FULL: file = ZMV4_MODEL_NAME; script = ZMV4_DOWNLOAD_NAME; return true;
        case FacialRecognitionModel::ZMV5: file = ZMV5_MODEL_NAME; script = ZMV5_DOWNLOAD_NAME; return true;
        default: return false;
    }
}

const char* modelWarningName(FacialRecognitionModel model) {
    switch (model) {
        case FacialRecognitionModel::LITE: return "LITE";
        case FacialRecognitionModel::LITE_V2: return "LITE_V2";
        case FacialRecognitionModel::FULL: return "FULL (ZMV4)";
        default: return nullptr;
    }
}

// How a raw buffer of each colour code is viewed and converted to RGB.
struct RawLayout {
    int type;        // OpenCV type of one buffer row's elements
    int conversion;  // cv::cvtColor code, or -1 for a plain copy
};

RawLayout rawLayout(ColorCode code) {
    switch (code) {
        case ColorCode::bgr: return {CV_8UC3, cv::COLOR_BGR2RGB};
        case ColorCode::rgb: return {CV_8UC3, -1};
        case ColorCode::bgra: return {CV_8UC4, cv::COLOR_BGRA2RGB};
        case ColorCode::rgba: return {CV_8UC4, cv::COLOR_RGBA2RGB};
        case ColorCode::gray: return {CV_8UC1, cv::COLOR_GRAY2RGB};
        case ColorCode::yuv_i420: return {CV_8UC1, cv::COLOR_YUV2RGB_I420};
        case ColorCode::yuv_nv12: return {CV_8UC1, cv::COLOR_YUV2RGB_NV12};
    }
    return {-1, -1};
}

bool isColorCode(ColorCode code) {
    const int value = static_cast<int>(code);
    return value >= static_cast<int>(ColorCode::bgr) && value <= static_cast<int>(ColorCode::yuv_nv12);
}

// Rows of the buffer: the YUV codes hold the Y plane, then half as many chroma rows.
int rawBufferRows(std::uint16_t height, ColorCode code) {
    const bool yuv = code == ColorCode::yuv_i420 || code == ColorCode::yuv_nv12;
    return yuv ? height * 3 / 2 : height;
}

}  // namespace

std::size_t rawImageSize(std::uint16_t width, std::uint16_t height, ColorCode colorCode) {
    if (!isColorCode(colorCode)) return 0;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * CV_ELEM_SIZE(rawLayout(colorCode).type);
    return rowBytes * static_cast<std::size_t>(rawBufferRows(height, colorCode));
}

unsigned cpuLimitFromCpuMax(const std::string& cpuMax) {
    std::istringstream in(cpuMax);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max") return 0;
    return cpuLimitFromCfs(quota, std::to_string(period));
}

unsigned cpuLimitFromCfs(const std::string& quotaText, const std::string& periodText) {
    long long quota = 0, period = 0;
    std::istringstream quotaIn(quotaText), periodIn(periodText);
    if (!(quotaIn >> quota) || !(periodIn >> period) || quota <= 0 || period <= 0) return 0;
    const long long cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return cpus > static_cast<long long>(std::numeric_limits<unsigned>::max()) ? 0 : static_cast<unsigned>(cpus);
}

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lowest CPU limit set on `cgroup` (a path under `root`) or any of its
// ancestors; 0 when none is.
unsigned lowestCgroupLimit(const std::string& root, std::string cgroup, bool v2) {
    unsigned lowest = 0;
    for (;;) {
        const std::string dir = root + cgroup;
        const unsigned limit = v2 ? cpuLimitFromCpuMax(fileText(dir + "/cpu.max"))
                                  : cpuLimitFromCfs(fileText(dir + "/cpu.cfs_quota_us"),
                                                    fileText(dir + "/cpu.cfs_period_us"));
        if (limit != 0 && (lowest == 0 || limit < lowest)) lowest = limit;
        const std::size_t slash = cgroup.find_last_of('/');
        if (cgroup.empty() || slash == std::string::npos) return lowest;
        cgroup.erase(slash);
    }
}

// The CPU quota of this process's cgroups (/proc/self/cgroup: "0::PATH" for
// v2, "N:CONTROLLERS:PATH" for v1 with "cpu" among the controllers); 0 when
// none is set or none can be read.
unsigned cgroupCpuLimit() {
    std::istringstream lines(fileText("/proc/self/cgroup"));
    unsigned lowest = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path == "/") path.clear();
        unsigned limit = 0;
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            limit = lowestCgroupLimit("/sys/fs/cgroup", path, true);
        } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
            limit = lowestCgroupLimit("/sys/fs/cgroup/" + controllers, path, false);
        }
        if (limit != 0 && (lowest == 0 || limit < lowest)) lowest = limit;
    }
    return lowest;
}

}  // namespace

unsigned availableCpuCount() {
    unsigned cpus = std::thread::hardware_concurrency();
    // The mask may describe more CPUs than a plain cpu_set_t holds.
    for (int size = CPU_SETSIZE; size <= 1 << 20; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const int rc = sched_getaffinity(0, bytes, set);
        const int count = CPU_COUNT_S(bytes, set);
        CPU_FREE(set);
        if (rc == 0) {
            if (count > 0) cpus = static_cast<unsigned>(count);
            break;
        }
        if (errno != EINVAL) break;
    }
    const unsigned quota = cgroupCpuLimit();
    if (quota != 0 && quota < cpus) cpus = quota;
    return cpus == 0 ? 1 : cpus;
}

cv::utils::logging::LogLevel openCvLogLevel(spdlog::level::level_enum level, cv::utils::logging::LogLevel openCvOwn) {
    using cv::utils::logging::LogLevel;
    LogLevel ours = LogLevel::LOG_LEVEL_SILENT;
    switch (level) {
        case spdlog::level::trace: ours = LogLevel::LOG_LEVEL_VERBOSE; break;
        case spdlog::level::debug: ours = LogLevel::LOG_LEVEL_DEBUG; break;
        case spdlog::level::info: ours = LogLevel::LOG_LEVEL_INFO; break;
        case spdlog::level::warn: ours = LogLevel::LOG_LEVEL_WARNING; break;
        case spdlog::level::err: ours = LogLevel::LOG_LEVEL_ERROR; break;
        case spdlog::level::critical: ours = LogLevel::LOG_LEVEL_FATAL; break;
        default: break;  // off
    }
    return ours < openCvOwn ? ours : openCvOwn;
}

unsigned chooseThreadCount(const char* ompNumThreads, unsigned availableCpus) {
    const unsigned h = availableCpus == 0 ? 1 : availableCpus;
    if (ompNumThreads == nullptr) return h;
    std::istringstream in(ompNumThreads);
    unsigned w = 0;
    if (in >> w && w > 0 && w < h) return w;
    return h;
}

spdlog::level::level_enum logLevelFromEnvironment(const char* zmLogLevel) {
    if (zmLogLevel == nullptr) return spdlog::level::info;
    static const std::pair<const char*, spdlog::level::level_enum> kLevels[] = {
        {"TRACE", spdlog::level::trace}, {"DEBUG", spdlog::level::debug}, {"INFO", spdlog::level::info},
        {"WARN", spdlog::level::warn},   {"ERROR", spdlog::level::err},   {"OFF", spdlog::level::off},
    };
    for (const auto& [name, level] : kLevels)
        if (std::strcmp(zmLogLevel, name) == 0) return level;
    return spdlog::level::info;
}

SDK::Impl::Impl(const ConfigurationOptions& opts, std::vector<spdlog::sink_ptr> extraSinks) : options(opts) {
    if (options.enable_GPU.face_detector || options.enable_GPU.face_recognizer) throw std::runtime_error(kGpuRefused);
    // Refused before anything is logged or set, as the GPU flags are: every
    // model file name would be cut at the NUL.
    checkModelsPath(options.models_path);

    numThreads = chooseThreadCount(std::getenv("OMP_NUM_THREADS"), availableCpuCount());
    cv::setNumThreads(static_cast<int>(numThreads));

    // One logger per SDK, not registered by name: several SDKs may coexist,
    // each with a logger of the same name.
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>()};
    sinks.insert(sinks.end(), extraSinks.begin(), extraSinks.end());
    logger = std::make_shared<spdlog::logger>("Zomerlin_SDK_v" + SDK::getVersion(), sinks.begin(), sinks.end());
    logger->set_pattern("%+");
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::off);
    logger->set_level(logLevelFromEnvironment(std::getenv("ZM_LOG_LEVEL")));
    // The image library logs to standard error on its own (an unreadable
    // image file): it follows this level, like the thread count process-wide.
    static const cv::utils::logging::LogLevel openCvOwn = cv::utils::logging::getLogLevel();
    cv::utils::logging::setLogLevel(openCvLogLevel(logger->level(), openCvOwn));

    const char* modelFile = nullptr;
    const char* downloadScript = nullptr;
    if (recognitionModelFile(options.fr_model, modelFile, downloadScript) &&
        !fileExists(options.models_path + "/" + modelFile)) {
        logger->info("You will need to run {} before you can use the face recognition functions.", downloadScript);
        logger->info("{}", modelFileAdvice(options.models_path, modelFile));
    }

    if (const char* name = modelWarningName(options.fr_model))
        logger->warn("You have initialized the SDK with the {}{}", name, kModelAdvice);

    // Eager creation, in this order; a module named by several flags is
    // created by the first of them.
    const InitializeModule& eager = options.initialize_module;
    if (eager.face_detector && !faceDetector) faceDetector = std::make_shared<FaceDetector>(options, logger, numThreads);
    if (eager.face_recognizer && !faceRecognizer)
        faceRecognizer = std::make_shared<FaceRecognizer>(options, logger, numThreads);
    if (eager.object_detector && !objectDetector)
        objectDetector = std::make_shared<ObjectDetector>(options, numThreads);
    if (eager.bodypose_estimator) {
        if (!poseEstimator) poseEstimator = std::make_shared<PoseEstimator>(options, numThreads);
        if (!objectDetector) objectDetector = std::make_shared<ObjectDetector>(options, numThreads);
    }
    if (eager.liveness) {
        if (!liveness) liveness = std::make_shared<Liveness>(options, logger, numThreads);
        if (!faceLandmark) faceLandmark = std::make_shared<FaceLandmark>(options, numThreads);
    }
    if (eager.active_spoof) {
        if (!activeSpoof) activeSpoof = std::make_shared<ActiveSpoof>(options, logger);
        if (!faceLandmark) faceLandmark = std::make_shared<FaceLandmark>(options, numThreads);
    }
    if (eager.landmark_detector && !faceLandmark) faceLandmark = std::make_shared<FaceLandmark>(options, numThreads);
}

SDK::Impl::~Impl() = default;

std::shared_ptr<FaceDetector> SDK::Impl::getFaceDetector() {
    if (!faceDetector) faceDetector = std::make_shared<FaceDetector>(options, logger, numThreads);
    return faceDetector;
}

std::shared_ptr<FaceRecognizer> SDK::Impl::getFaceRecognizer() {
    if (!faceRecognizer) faceRecognizer = std::make_shared<FaceRecognizer>(options, logger, numThreads);
    return faceRecognizer;
}

std::shared_ptr<FaceLandmark> SDK::Impl::getFaceLandmark() {
    if (!faceLandmark) faceLandmark = std::make_shared<FaceLandmark>(options, numThreads);
    return faceLandmark;
}

ErrorCode SDK::Impl::setImage(unsigned char* data, std::uint16_t width, std::uint16_t height, ColorCode colorCode,
                              int /*stride: rows are always packed*/) {
    if (data == nullptr) {
        logger->error("The provided image buffer is a nullptr!");
        return ErrorCode::FAILED;
    }
    if (!isColorCode(colorCode)) return ErrorCode::UNSUPPORTED_IMAGE_FORMAT;

    const RawLayout layout = rawLayout(colorCode);
    const cv::Mat view(rawBufferRows(height, colorCode), width, layout.type, data);
    // Converted into a fresh Mat first: a conversion that throws leaves `image` as it was.
    cv::Mat converted;
    if (layout.conversion < 0) {
        CV_Assert(!view.empty());  // a zero side fails as the conversions do
        converted = view.clone();
    } else {
        cv::cvtColor(view, converted, layout.conversion);
    }
    image = converted;
    return ErrorCode::NO_ERROR;
}

ErrorCode SDK::Impl::storeDecoded(const cv::Mat& decodedBgr) {
    if (decodedBgr.empty()) return ErrorCode::FAILED;
    cv::Mat converted;
    cv::cvtColor(decodedBgr, converted, cv::COLOR_BGR2RGB);
    image = converted;
    return ErrorCode::NO_ERROR;
}

ErrorCode SDK::Impl::setImage(const std::vector<unsigned char>& encodedImage) {
    if (encodedImage.empty()) {
        logger->error("The provided encoded image buffer is empty!");
        return ErrorCode::FAILED;
    }
    // Only buffers of a format the image library decodes in memory reach it:
    // for any other it would first write the caller's bytes to a file in the
    // temporary directory.
    const EncodedImageFormat format = encodedImageFormat(encodedImage.data(), encodedImage.size());
    if (format.readsFromFile) {
        logger->warn("The encoded image is a {} image, which the image library decodes only from a file; "
                     "pass the file's path instead",
                     format.name);
        return ErrorCode::UNSUPPORTED_IMAGE_FORMAT;
    }
    if (format.name == nullptr) return ErrorCode::FAILED;
    cv::Mat decoded;
    try {
        decoded = cv::imdecode(encodedImage, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        // A header declaring an image OpenCV refuses to allocate: not decodable.
        return ErrorCode::FAILED;
    }
    return storeDecoded(decoded);
}

ErrorCode SDK::Impl::setImage(const std::string& imagePath) {
    // The file system would take the path up to the NUL: another file.
    if (imagePath.find('\0') != std::string::npos) return ErrorCode::FILE_READ_FAIL;
    cv::Mat decoded;
    try {
        decoded = cv::imread(imagePath, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return ErrorCode::FILE_READ_FAIL;
    }
    if (decoded.empty()) return ErrorCode::FILE_READ_FAIL;
    return storeDecoded(decoded);
}

ImageProperties SDK::Impl::getImageProperties() {
    if (image.empty()) {
        logger->error(kNoImage);
        throw std::runtime_error(kNoImage);
    }
    ImageProperties properties{};
    properties.width = static_cast<std::uint32_t>(image.cols);
    properties.height = static_cast<std::uint32_t>(image.rows);
    properties.channels = static_cast<std::uint32_t>(image.channels());
    properties.is_GPU_image = false;
    return properties;
}

void selectLargestFace(const std::vector<FaceBoxAndLandmarks>& faces, FaceBoxAndLandmarks& face, bool& found) {
    if (faces.empty()) {
        found = false;
        return;
    }
    found = true;
    face = faces.front();
    const auto width = [](const FaceBoxAndLandmarks& f) { return f.bottom_right.x - f.top_left.x; };
    for (const FaceBoxAndLandmarks& candidate : faces)
        if (width(candidate) > width(face)) face = candidate;
}

void SDK::Impl::detectLargestFace(FaceBoxAndLandmarks& face, bool& found) {
    selectLargestFace(detectFaces(), face, found);
}

std::vector<FaceBoxAndLandmarks> SDK::Impl::detectFaces() {
    std::vector<FaceBoxAndLandmarks> faces;
    // The code is not passed on: a failed detection is an empty list.
    (void)getFaceDetector()->detectFaces(image, faces);
    return faces;
}

}  // namespace Zomerlin
