#include "zm_sdk.h"

#include "sdk_impl.h"

namespace Zomerlin {

namespace {
constexpr const char* kVersionPrefix = "0.33";
constexpr unsigned kBuildNumber = 13848;
}  // namespace

SDK::SDK() : SDK(ConfigurationOptions()) {}

SDK::SDK(const ConfigurationOptions& options) : impl(std::make_unique<Impl>(options)) {}

SDK::~SDK() = default;

std::string SDK::getVersion() { return std::string(kVersionPrefix) + "." + std::to_string(kBuildNumber); }

ErrorCode SDK::setImage(const std::vector<unsigned char>& encodedImage) { return impl->setImage(encodedImage); }

ErrorCode SDK::setImage(unsigned char* data, std::uint16_t width, std::uint16_t height, ColorCode colorCode,
                        int stride) {
    return impl->setImage(data, width, height, colorCode, stride);
}

ErrorCode SDK::setImage(const std::string& imagePath) { return impl->setImage(imagePath); }

ImageProperties SDK::getImageProperties() { return impl->getImageProperties(); }

void SDK::detectLargestFace(FaceBoxAndLandmarks& face, bool& found) { impl->detectLargestFace(face, found); }

std::vector<FaceBoxAndLandmarks> SDK::detectFaces() { return impl->detectFaces(); }

}  // namespace Zomerlin
