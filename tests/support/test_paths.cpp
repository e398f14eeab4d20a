/*
 * Finds the test directories from macros fixed at build time, creates self-removing temporary
 * directories, loads test photos as RGB, and reads or writes whole files as bytes.
 */
#include "test_paths.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace fs = std::filesystem;

namespace zmtest {

// Each ZM_* macro must be defined when this file is compiled.
fs::path sharedDir() { return ZM_SHARED_DIR; }
fs::path networksDir() { return ZM_NETWORKS_DIR; }
fs::path testdataDir() { return sharedDir() / "testdata"; }
fs::path facesDir() { return testdataDir() / "faces"; }
fs::path binaryDir() { return ZM_BINARY_DIR; }
fs::path sourceDir() { return ZM_SOURCE_DIR; }
fs::path modelsDir() { return ZM_MODEL_ARCHIVES_DIR; }

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zmtest-XXXXXX").string();
    // mkdtemp replaces the X's inside `pattern`'s own buffer, so the buffer then holds the created
    // name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
    fs::remove_all(path_, ec);
}

cv::Mat readFacePhotoRgb(const std::string& name) {
    const cv::Mat bgr = cv::imread((facesDir() / name).string(), cv::IMREAD_COLOR);
    if (bgr.empty()) throw std::runtime_error("cannot read test photo " + name);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

cv::Mat readFacePhotoRgb(const std::string& name, cv::Size size) {
    const cv::Mat rgb = readFacePhotoRgb(name);
    // The full height is kept. For a 640x480 photo and a 300x300 size, width = min(640, 480) =
    // 480, cut from x = 80. If the photo is narrower than the target ratio, its whole width is
    // kept.
    const int width = std::min(rgb.cols, rgb.rows * size.width / size.height);
    const cv::Mat cut = rgb(cv::Rect((rgb.cols - width) / 2, 0, width, rgb.rows));
    cv::Mat scaled;
    cv::resize(cut, scaled, size, 0, 0, cv::INTER_AREA);
    return scaled;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Checked after writing, so both a failed open and a failed write throw.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace zmtest
