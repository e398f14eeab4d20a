/*
 * Scores whether a face is spoofed with three ncnn networks: one reads the face chip at 256x256,
 * one reads the whole image at 224x224, and a third reads both feature rows joined and gives the
 * score. The constructor decrypts six model entries into member buffers and loads each network
 * without stopping on a failure. It records in networksLoaded whether all three loaded, and
 * detectSpoof refuses to run otherwise. runBranch runs one forward pass and checks the width of
 * its output.
 */
#include "spoof.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "model_loader.h"

namespace Zomerlin {

namespace {

// Loads one network; false when it does not load (the caller remembers it).
bool tryLoad(ncnn::Net& net, std::vector<unsigned char>& paramBuffer, const std::vector<unsigned char>& modelBuffer) {
    // Only std::runtime_error is caught and turned into false; any other exception leaves the
    // constructor.
    try {
        loadNetwork(net, paramBuffer, modelBuffer);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// One forward; `out` must be float data, at least `width` wide, exactly so.
bool runBranch(const ncnn::Net& net, unsigned int threads, const char* input, const ncnn::Mat& in,
               const char* output, int width, ncnn::Mat& out) {
    ncnn::Extractor ex = net.create_extractor();
    ex.set_num_threads(static_cast<int>(threads));
    if (ex.input(input, in) != 0 || ex.extract(output, out) != 0) return false;
    // The width must match exactly: a wider or narrower feature row fails the branch instead of
    // being cut or padded.
    return !out.empty() && out.elemsize == sizeof(float) && out.w == width;
}

}  // namespace

Spoof::Spoof(const ConfigurationOptions& options, std::shared_ptr<spdlog::logger> logger_, unsigned int threadCount)
    : logger(std::move(logger_)) {
    const std::string path = modelFilePath(options.models_path, SPOOF_MODEL_NAME, "download_spoof.sh");
    auto plain = decryptModelEntries(path, std::vector<std::string>(kSpoofEntries.begin(), kSpoofEntries.end()));
    // Moving keeps the vectors' storage, which the networks may use in place.
    cdcParamBuffer = std::move(plain[0]);
    cdcModelBuffer = std::move(plain[1]);
    resnetParamBuffer = std::move(plain[2]);
    resnetModelBuffer = std::move(plain[3]);
    ensembleParamBuffer = std::move(plain[4]);
    ensembleModelBuffer = std::move(plain[5]);
    const bool cdc = tryLoad(cdcNet, cdcParamBuffer, cdcModelBuffer);
    const bool resnet = tryLoad(resnetNet, resnetParamBuffer, resnetModelBuffer);
    const bool ensemble = tryLoad(ensembleNet, ensembleParamBuffer, ensembleModelBuffer);
    // All three networks are tried even after one fails, and a single failure makes every
    // detectSpoof call return FAILED.
    networksLoaded = cdc && resnet && ensemble;
    if (threadCount < numThreads) numThreads = threadCount;
    if (numThreads == 0) numThreads = 1;
}

// Each network is cleared while the member buffers it may read are still alive, since a
// destructor's body runs before any member is destroyed.
Spoof::~Spoof() {
    ensembleNet.clear();
    resnetNet.clear();
    cdcNet.clear();
}

// score is written only on NO_ERROR. Every failure, including a wrong image type, returns FAILED
// and leaves score as it was.
ErrorCode Spoof::detectSpoof(const cv::Mat& image, const cv::Mat& chip, float& score) const {
    static const float cdcMean[3] = {127.5f, 127.5f, 127.5f};
    static const float cdcNorm[3] = {0.0078125f, 0.0078125f, 0.0078125f};
    static const float fresnetMean[3] = {0.0f, 0.0f, 0.0f};
    static const float fresnetNorm[3] = {0.00392156886f, 0.00392156886f, 0.00392156886f};
    static const float resnetMean[3] = {0.485f, 0.456f, 0.406f};
    static const float resnetNorm[3] = {4.36681223f, 4.46428585f, 4.44444466f};
    if (!networksLoaded) return ErrorCode::FAILED;
    if (image.empty() || image.type() != CV_8UC3 || chip.empty() || chip.type() != CV_8UC3) return ErrorCode::FAILED;

    cv::Mat chip256;
    cv::resize(chip, chip256, cv::Size(256, 256), 0, 0, cv::INTER_LINEAR);
    ncnn::Mat cdcIn = ncnn::Mat::from_pixels(chip256.data, ncnn::Mat::PIXEL_RGB, 256, 256,
                                             static_cast<int>(chip256.step));
    cdcIn.substract_mean_normalize(cdcMean, cdcNorm);
    ncnn::Mat cdcOut;
    // Output "256" of the chip network must be exactly kSpoofChipFeatures wide.
    if (!runBranch(cdcNet, numThreads, "input", cdcIn, "256", kSpoofChipFeatures, cdcOut)) return ErrorCode::FAILED;

    cv::Mat image224;
    cv::resize(image, image224, cv::Size(224, 224), 0, 0, cv::INTER_LINEAR);
    ncnn::Mat resnetIn = ncnn::Mat::from_pixels(image224.data, ncnn::Mat::PIXEL_RGB, 224, 224,
                                                static_cast<int>(image224.step));
    resnetIn.substract_mean_normalize(fresnetMean, fresnetNorm);
    // substract_mean_normalize computes (x - mean) * norm per channel, so the two passes chain.
    // The first multiplies each raw pixel by fresnetNorm; the second subtracts resnetMean from
    // that result and multiplies by resnetNorm.
    resnetIn.substract_mean_normalize(resnetMean, resnetNorm);
    ncnn::Mat resnetOut;
    if (!runBranch(resnetNet, numThreads, "input_1_blob", resnetIn, "pool5_blob", kSpoofImageFeatures, resnetOut))
        return ErrorCode::FAILED;

    // The first row of each output (w values, contiguous), image branch first.
    std::vector<float> features(kSpoofImageFeatures + kSpoofChipFeatures);
    const float* image2048 = resnetOut.row(0);
    const float* chip1024 = cdcOut.row(0);
    std::copy(image2048, image2048 + kSpoofImageFeatures, features.begin());
    std::copy(chip1024, chip1024 + kSpoofChipFeatures, features.begin() + kSpoofImageFeatures);
    // A view over the call's own buffer: the network reads it without a copy.
    const ncnn::Mat ensembleIn(static_cast<int>(features.size()), features.data());
    ncnn::Mat ensembleOut;
    // The ensemble must give exactly one value, and that value becomes the score.
    if (!runBranch(ensembleNet, numThreads, "input", ensembleIn, "4", 1, ensembleOut)) return ErrorCode::FAILED;
    score = ensembleOut.row(0)[0];
    return ErrorCode::NO_ERROR;
}

}  // namespace Zomerlin
