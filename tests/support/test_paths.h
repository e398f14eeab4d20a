// Where tests and benchmarks find the shared networks, the test photos and
// the build's own programs.
#pragma once

#include <filesystem>
#include <string>

#include <opencv2/core/mat.hpp>

namespace zmtest {

std::filesystem::path sharedDir();    // ../shared beside the source tree
std::filesystem::path networksDir();  // the ncnn networks (ZM_NETWORKS_DIR)
std::filesystem::path testdataDir();  // sharedDir()/testdata
std::filesystem::path facesDir();     // testdataDir()/faces
std::filesystem::path binaryDir();    // the build tree
std::filesystem::path sourceDir();    // the source tree
// The model files the build packs from the trained networks
// (ZM_MODEL_ARCHIVES_DIR, <build>/models): a `models_path` for real networks.
std::filesystem::path modelsDir();

// A fresh directory under the system temporary directory, removed with
// everything in it when the object is destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A test photo of facesDir() decoded as 8-bit RGB (the SDK's image layout);
// throws std::runtime_error naming the photo when it cannot be read.
cv::Mat readFacePhotoRgb(const std::string& name);
// The same photo cut around its centre to the aspect ratio of `size` and
// scaled to it (area interpolation): a fixed input for benchmarks.
cv::Mat readFacePhotoRgb(const std::string& name, cv::Size size);

// Whole file as bytes; throws std::runtime_error naming the file when unreadable.
std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& bytes);

}  // namespace zmtest
