/*
 * Wraps one ncnn network that turns an RGB face chip into a raw feature vector. The constructor
 * chooses the network by fr_model: LITE loads from arrays compiled into the library, and the other
 * three models are decrypted from a file under models_path, with the buffers kept as members. It
 * also sets the input and output blob names and caps the thread count per model.
 * getFaceFeatureVector makes its own extractor per call and copies the output floats out.
 */
#include "face_recognizer_cpu.h"

#include <algorithm>
#include <stdexcept>

#include "embedded/mobilefacenet_bin.h"
#include "embedded/mobilefacenet_param.h"
#include "model_loader.h"

namespace Zomerlin {

namespace {

// Pairs the file to open with the script name that modelFilePath puts in its missing-file message.
struct ModelFile {
    const char* fileName;
    const char* scriptName;
};

// LITE_V2 normalises its input outside the network.
constexpr float kLiteV2Mean = 127.5f;
constexpr float kLiteV2Norm = 0.007843137718737125f;

}  // namespace

FaceRecognizerCPU::FaceRecognizerCPU(const ConfigurationOptions& options,
                                     std::shared_ptr<spdlog::logger> sharedLogger, unsigned threadCount)
    : logger(std::move(sharedLogger)), options(options) {
    // The cap is 4 for LITE and LITE_V2 and 8 for the other models; the stored count is the
    // smaller of this cap and threadCount.
    unsigned maxThreads = 8;
    switch (options.fr_model) {
        case FacialRecognitionModel::LITE:
            loadNetwork(net, reinterpret_cast<const char*>(mobilefacenet_param), mobilefacenet_bin,
                        mobilefacenet_bin_len);
            inputName = "data";
            outputName = "fc1";
            maxThreads = 4;
            break;
        case FacialRecognitionModel::LITE_V2:
        case FacialRecognitionModel::FULL:
        case FacialRecognitionModel::ZMV5: {
            const ModelFile file = options.fr_model == FacialRecognitionModel::LITE_V2
                                       ? ModelFile{LITE_V2_MODEL_NAME, LITE_V2_DOWNLOAD_NAME}
                                   : options.fr_model == FacialRecognitionModel::FULL
                                       ? ModelFile{ZMV4_MODEL_NAME, ZMV4_DOWNLOAD_NAME}
                                       : ModelFile{ZMV5_MODEL_NAME, ZMV5_DOWNLOAD_NAME};
            decryptLoadModel(modelFilePath(options.models_path, file.fileName, file.scriptName));
            if (options.fr_model == FacialRecognitionModel::LITE_V2) {
                inputName = "input.1";
                outputName = "1115";
                maxThreads = 4;
            } else {
                inputName = "data";
                outputName = "fc1";
            }
            break;
        }
        default:
            throw std::runtime_error("Unsupported model selected!");
    }
    numThreads = std::min(maxThreads, threadCount);
}

FaceRecognizerCPU::~FaceRecognizerCPU() {
    // Release the network before the buffers it may use in place.
    net.clear();
}

void FaceRecognizerCPU::decryptLoadModel(const std::string& path) {
    ModelBuffers buffers = decryptModelFile(path);
    modelBuffer = std::move(buffers.modelBuffer);
    paramBuffer = std::move(buffers.paramBuffer);
    // The network is loaded from the member buffers, not from locals, so anything it uses in place
    // stays valid until the destructor clears it.
    loadNetwork(net, paramBuffer, modelBuffer);
}

ErrorCode FaceRecognizerCPU::getFaceFeatureVector(const cv::Mat& chip, Faceprint& faceprint) const {
    ncnn::Extractor extractor = net.create_extractor();
    extractor.set_light_mode(true);
    extractor.set_num_threads(static_cast<int>(numThreads));

    // Passing the row step lets a chip that is a view with padded rows be read correctly.
    ncnn::Mat in = ncnn::Mat::from_pixels(chip.data, ncnn::Mat::PIXEL_RGB, chip.cols, chip.rows,
                                          static_cast<int>(chip.step[0]));
    if (in.empty()) return ErrorCode::FAILED;
    if (options.fr_model == FacialRecognitionModel::LITE_V2) {
        const float mean[3] = {kLiteV2Mean, kLiteV2Mean, kLiteV2Mean};
        const float norm[3] = {kLiteV2Norm, kLiteV2Norm, kLiteV2Norm};
        // Each value becomes (p − 127.5) × 0.0078431, so 255 gives about 1.0 and 0 about −1.0.
        in.substract_mean_normalize(mean, norm);
    }
    ncnn::Mat out;
    // Any failing stage, an empty blob or a blob whose elements are not 4-byte floats returns
    // FAILED and leaves the faceprint untouched.
    if (extractor.input(inputName.c_str(), in) != 0 || extractor.extract(outputName.c_str(), out) != 0 ||
        out.empty() || out.w <= 0 || out.elemsize != sizeof(float)) {
        return ErrorCode::FAILED;
    }
    const float* values = out;
    faceprint.feature_vector.assign(values, values + out.w);
    return ErrorCode::NO_ERROR;
}

}  // namespace Zomerlin
