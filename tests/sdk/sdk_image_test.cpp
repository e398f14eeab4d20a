// SDK image input: every colour code of the raw form, encoded buffers, file
// paths, image properties, and the failures that keep the previous image.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "log_capture.h"
#include "scoped_env.h"
#include "sdk_impl.h"
#include "test_paths.h"
#include "zm_sdk.h"

namespace Zomerlin {
namespace {

using Bytes = std::vector<std::uint8_t>;

ConfigurationOptions liteOptions() {
    ConfigurationOptions o;
    o.fr_model = FacialRecognitionModel::LITE;  // no model file looked up
    return o;
}

// Copies the pixel bytes row after row; a view with padded rows is first cloned into a continuous
// matrix, so the bytes from datastart to dataend are only pixels.
Bytes pixels(const cv::Mat& image) {
    const cv::Mat packed = image.isContinuous() ? image : image.clone();
    return Bytes(packed.datastart, packed.dataend);
}

// BT.601 video-range YUV to RGB, the conversion the YUV codes perform.
std::array<int, 3> bt601(int y, int u, int v) {
    // Video range: Y = 16 gives 0 and Y = 235 gives 1.164 * 219 ≈ 255, so Y = 16 with U = V = 128
    // is black (0, 0, 0).
    const double c = 1.164 * (y - 16);
    // Rounds to the nearest integer after clamping to 0..255.
    const auto sat = [](double x) { return static_cast<int>(std::lround(std::clamp(x, 0.0, 255.0))); };
    return {sat(c + 1.596 * (v - 128)), sat(c - 0.813 * (v - 128) - 0.391 * (u - 128)), sat(c + 2.018 * (u - 128))};
}

// Flattens RGB triples into one byte sequence.
Bytes rgbOf(std::initializer_list<std::array<int, 3>> list) {
    Bytes out;
    for (const auto& p : list)
        for (int v : p) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The SDK logs to sink_, so sink_ is declared first, and linesAtStart_ after sdk_, because members
// initialise in declaration order. linesAtStart_ counts construction's lines, such as the LITE
// warning, so newLines() returns only what a test's calls log.
class SdkImage : public ::testing::Test {
protected:
    std::shared_ptr<zmtest::CaptureSink> sink_ = std::make_shared<zmtest::CaptureSink>();
    SDK::Impl sdk_{liteOptions(), {sink_}};
    size_t linesAtStart_ = sink_->lines().size();

    std::vector<zmtest::LogLine> newLines() {
        std::vector<zmtest::LogLine> all = sink_->lines();
        return std::vector<zmtest::LogLine>(all.begin() + static_cast<long>(linesAtStart_), all.end());
    }
};

// ------------------------------------------------------------ raw buffers

TEST_F(SdkImage, EveryColourCodeIsStoredAsPackedRgb) {
    struct Case {
        const char* name;
        ColorCode code;
        std::uint16_t width, height;
        Bytes buffer;    // exactly the bytes the code reads
        Bytes expected;  // RGB, row after row
        int tolerance;
    };
    // 4 x 2 YUV images: Y plane of 8 bytes, then 4 chroma bytes. The same
    // chroma bytes mean (U, U, V, V) in I420 and (U, V, U, V) in NV12.
    const Bytes yPlane = {16, 235, 100, 180, 235, 16, 60, 128};
    // 12 bytes in all: width × height × 1.5 = 4 × 2 × 1.5.
    Bytes yuv = yPlane;
    yuv.insert(yuv.end(), {128, 90, 200, 170});
    // Pixels 0, 1, 4, 5 share the left chroma pair and 2, 3, 6, 7 the right one; in I420 the U
    // plane is 128, 90 and the V plane 200, 170, so the pairs are (U 128, V 200) and (U 90, V
    // 170).
    const auto i420 = [&](int i, int pair) {
        return bt601(yPlane[static_cast<size_t>(i)], pair == 0 ? 128 : 90, pair == 0 ? 200 : 170);
    };
    // In NV12 the same bytes interleave, giving the pairs (U 128, V 90) and (U 200, V 170).
    const auto nv12 = [&](int i, int pair) {
        return bt601(yPlane[static_cast<size_t>(i)], pair == 0 ? 128 : 200, pair == 0 ? 90 : 170);
    };
    // BGR and BGRA swap to RGB, four-channel codes drop alpha, and gray copies each value into
    // three channels. The YUV cases allow a difference of 2 per byte for rounding.
    const Case cases[] = {
        {"bgr", ColorCode::bgr, 2, 1, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}, 0},
        {"rgb", ColorCode::rgb, 2, 1, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, 0},
        {"bgra", ColorCode::bgra, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {3, 2, 1, 7, 6, 5}, 0},
        {"rgba", ColorCode::rgba, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 5, 6, 7}, 0},
        {"gray", ColorCode::gray, 3, 2, {10, 20, 30, 40, 50, 60},
         {10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40, 50, 50, 50, 60, 60, 60}, 0},
        {"bgr 2 x 2 rows", ColorCode::bgr, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}, 0},
        {"yuv_i420", ColorCode::yuv_i420, 4, 2, yuv,
         rgbOf({i420(0, 0), i420(1, 0), i420(2, 1), i420(3, 1), i420(4, 0), i420(5, 0), i420(6, 1), i420(7, 1)}), 2},
        {"yuv_nv12", ColorCode::yuv_nv12, 4, 2, yuv,
         rgbOf({nv12(0, 0), nv12(1, 0), nv12(2, 1), nv12(3, 1), nv12(4, 0), nv12(5, 0), nv12(6, 1), nv12(7, 1)}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The size the code reads: 2 × 1 × 3 = 6, 2 × 1 × 4 = 8, 3 × 2 × 1 = 6, 4 × 2 × 1.5 = 12.
        EXPECT_EQ(rawImageSize(c.width, c.height, c.code), c.buffer.size());
        Bytes buffer = c.buffer;  // a heap block of exactly this size: an over-read shows under ASan
        ASSERT_EQ(sdk_.setImage(buffer.data(), c.width, c.height, c.code, 12345), ErrorCode::NO_ERROR);
        // Every code is stored as 3-channel 8-bit RGB.
        ASSERT_EQ(sdk_.image.type(), CV_8UC3);
        ASSERT_EQ(sdk_.image.cols, c.width);
        ASSERT_EQ(sdk_.image.rows, c.height);
        const Bytes stored = pixels(sdk_.image);
        ASSERT_EQ(stored.size(), c.expected.size());
        for (size_t i = 0; i < stored.size(); i++)
            EXPECT_NEAR(stored[i], c.expected[i], c.tolerance) << "byte " << i;

        const ImageProperties p = sdk_.getImageProperties();
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.channels, 3u);
        EXPECT_FALSE(p.is_GPU_image);
    }
    // No valid raw image logs anything.
    EXPECT_TRUE(newLines().empty());
}

TEST_F(SdkImage, YuvImagesReadWidthTimesOneAndAHalfHeightBytes) {
    for (ColorCode code : {ColorCode::yuv_nv12, ColorCode::yuv_i420}) {
        SCOPED_TRACE(static_cast<int>(code));
        // 640 × 480 × 1.5 = 460,800.
        ASSERT_EQ(rawImageSize(640, 480, code), 460800u);
        // 640 × 720 = 460,800, exactly the bytes rawImageSize says a 640 × 480 YUV image needs.
        Bytes buffer(640 * 720, 128);  // 460,800 bytes: an over-read shows under ASan
        ASSERT_EQ(sdk_.setImage(buffer.data(), 640, 480, code, 0), ErrorCode::NO_ERROR);
        EXPECT_EQ(sdk_.image.cols, 640);
        EXPECT_EQ(sdk_.image.rows, 480);
        EXPECT_EQ(sdk_.image.type(), CV_8UC3);
    }
}

TEST(RawImageSize, IsZeroForACodeOutsideTheEnumeration) {
    // Values outside the enumeration give 0. The largest RGBA size, about 1.7 × 10^10, needs more
    // than 32 bits, and the result must not wrap.
    EXPECT_EQ(rawImageSize(4, 4, static_cast<ColorCode>(7)), 0u);
    EXPECT_EQ(rawImageSize(4, 4, static_cast<ColorCode>(-1)), 0u);
    EXPECT_EQ(rawImageSize(65535, 65535, ColorCode::rgba), 65535ull * 65535ull * 4ull);
}

TEST_F(SdkImage, StoredImageIsACopyOfTheCallersBuffer) {
    Bytes buffer = {1, 2, 3, 4, 5, 6};
    for (ColorCode code : {ColorCode::rgb, ColorCode::bgr}) {
        SCOPED_TRACE(static_cast<int>(code));
        buffer = {1, 2, 3, 4, 5, 6};
        ASSERT_EQ(sdk_.setImage(buffer.data(), 2, 1, code, 0), ErrorCode::NO_ERROR);
        const Bytes before = pixels(sdk_.image);
        // Clearing the caller's buffer after the call leaves the stored pixels as they were, for
        // rgb as well as bgr.
        std::fill(buffer.begin(), buffer.end(), 0);
        EXPECT_EQ(pixels(sdk_.image), before);
    }
}

// ------------------------------------------------------------ encoded buffers and files

struct Encoded {
    const char* name;
    const char* extension;
    cv::Mat source;   // as handed to the encoder (BGR order)
    Bytes expected;   // RGB after decoding
};

// A 3 x 5 image of random BGR pixels from a fixed seed, so every run encodes the same bytes; the
// expected RGB is that image with the channels swapped.
std::vector<Encoded> encodedCases() {
    std::mt19937 rng(7);
    cv::Mat colour(3, 5, CV_8UC3);
    for (auto it = colour.begin<cv::Vec3b>(); it != colour.end<cv::Vec3b>(); ++it)
        *it = cv::Vec3b(static_cast<uchar>(rng()), static_cast<uchar>(rng()), static_cast<uchar>(rng()));
    cv::Mat rgb;
    cv::cvtColor(colour, rgb, cv::COLOR_BGR2RGB);

    // Grey decodes to three equal channels. The BGRA pixel (1, 2, 3) with alpha 0 still decodes to
    // RGB 3, 2, 1, so only alpha is dropped. The 16-bit values 256 × 10 and so on narrow to 10,
    // 20, 30, read back in RGB order.
    cv::Mat grey = (cv::Mat_<uchar>(2, 2) << 0, 50, 200, 255);
    cv::Mat bgra(1, 2, CV_8UC4, cv::Scalar(10, 20, 30, 40));
    bgra.at<cv::Vec4b>(0, 1) = cv::Vec4b(1, 2, 3, 0);
    cv::Mat deep(1, 2, CV_16UC3, cv::Scalar(256 * 10, 256 * 20, 256 * 30));

    return {
        {"png", ".png", colour, pixels(rgb)},
        {"bmp", ".bmp", colour, pixels(rgb)},
        {"tiff", ".tiff", colour, pixels(rgb)},
        {"grey png: three equal channels", ".png", grey, {0, 0, 0, 50, 50, 50, 200, 200, 200, 255, 255, 255}},
        {"png with alpha: alpha dropped", ".png", bgra, {30, 20, 10, 3, 2, 1}},
        {"16-bit png: narrowed to 8 bits", ".png", deep, {30, 20, 10, 30, 20, 10}},
    };
}

// A failed encoding records a test failure but still returns the bytes it has.
Bytes encode(const Encoded& c) {
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(c.extension, c.source, bytes));
    return Bytes(bytes.begin(), bytes.end());
}

TEST_F(SdkImage, EncodedBuffersAreDecodedToRgb) {
    for (const Encoded& c : encodedCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sdk_.setImage(encode(c)), ErrorCode::NO_ERROR);
        EXPECT_EQ(sdk_.image.type(), CV_8UC3);
        EXPECT_EQ(sdk_.image.cols, c.source.cols);
        EXPECT_EQ(pixels(sdk_.image), c.expected);
    }
}

// The same cases as the encoded-buffer test, written to a file and read through the path form.
TEST_F(SdkImage, FilesAreReadAsRgb) {
    zmtest::TempDir dir;
    for (const Encoded& c : encodedCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / (std::string("image") + c.extension)).string();
        const Bytes bytes = encode(c);
        zmtest::writeFile(path, std::string(bytes.begin(), bytes.end()));
        ASSERT_EQ(sdk_.setImage(path), ErrorCode::NO_ERROR);
        EXPECT_EQ(sdk_.image.type(), CV_8UC3);
        EXPECT_EQ(pixels(sdk_.image), c.expected);
    }
}

// The same photo read from its path and from its bytes in memory gives identical pixels, and the
// properties match the image library's own reading of the file.
TEST_F(SdkImage, PhotosKeepTheirSizeInEveryForm) {
    const std::string path = (zmtest::facesDir() / "two_people.jpg").string();
    const cv::Mat reference = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_FALSE(reference.empty());
    const std::string file = zmtest::readFile(path);

    ASSERT_EQ(sdk_.setImage(path), ErrorCode::NO_ERROR);
    const Bytes fromFile = pixels(sdk_.image);
    ASSERT_EQ(sdk_.setImage(Bytes(file.begin(), file.end())), ErrorCode::NO_ERROR);
    EXPECT_EQ(pixels(sdk_.image), fromFile);

    const ImageProperties p = sdk_.getImageProperties();
    EXPECT_EQ(p.width, static_cast<unsigned>(reference.cols));
    EXPECT_EQ(p.height, static_cast<unsigned>(reference.rows));
    EXPECT_EQ(p.channels, 3u);
    EXPECT_FALSE(p.is_GPU_image);
}

// 70,000 is wider than the 16-bit width the raw form takes; a decoded image keeps it whole. The
// last pixel, written as BGR (1, 2, 3), reads back as RGB (3, 2, 1).
TEST_F(SdkImage, DecodedImagesWiderThanSixteenBitsAreKeptWhole) {
    zmtest::TempDir dir;
    const cv::Mat wide(2, 70000, CV_8UC3, cv::Scalar(1, 2, 3));
    const std::string path = (dir / "wide.png").string();
    ASSERT_TRUE(cv::imwrite(path, wide));
    ASSERT_EQ(sdk_.setImage(path), ErrorCode::NO_ERROR);
    EXPECT_EQ(sdk_.getImageProperties().width, 70000u);
    EXPECT_EQ(sdk_.image.at<cv::Vec3b>(1, 69999), cv::Vec3b(3, 2, 1));
}

// ------------------------------------------------------------ the temporary directory

// Counts what happens in a directory (files created, written, moved in,
// deleted) since the last call: a file the image library creates and removes
// again within one call still shows.
class DirectoryWatch {
public:
    // Non-blocking, so changes() returns once the event queue is empty; the constructor throws if
    // the directory cannot be watched.
    explicit DirectoryWatch(const std::filesystem::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(),
                                         IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DELETE | IN_ATTRIB) < 0)
            throw std::runtime_error("cannot watch " + dir.string());
    }
    ~DirectoryWatch() { ::close(fd_); }
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // Reads until read returns 0 or -1 (EAGAIN on an empty non-blocking queue), counting one per
    // event. Each event takes its header plus its name length. Reading drains the queue, so each
    // call counts only what happened since the last one.
    int changes() {
        // Aligned so the bytes can be read as inotify_event records.
        alignas(inotify_event) char buffer[4096];
        int count = 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return count;
            for (const char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                ++count;
                p += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    int fd_;
};

// The encoded-image tests run with the image library's temporary directory
// (and TMPDIR) pointed at a private, watched directory, which must stay
// empty.
class SdkEncodedImage : public SdkImage {
protected:
    // Proves the watch works before any test relies on a zero count: decoding a PFM buffer
    // straight through the image library writes a temporary file here. The first changes() clears
    // events from setting the fixture up.
    void SetUp() override {
        // The watch sees the image library's own temporary file: a PFM buffer
        // handed to it directly is written there before it is decoded.
        const Bytes pfm = encodeAs(".pfm", floatImage());
        watch_.changes();
        ASSERT_FALSE(cv::imdecode(pfm, cv::IMREAD_COLOR).empty());
        ASSERT_GT(watch_.changes(), 0);
    }
    // Any file still in the directory fails the test.
    void TearDown() override {
        for (const auto& entry : std::filesystem::directory_iterator(temp_.path()))
            ADD_FAILURE() << "left behind: " << entry.path();
    }

    static cv::Mat colourImage() {
        // Large enough for the JPEG 2000 encoder's resolution levels.
        cv::Mat colour(48, 64, CV_8UC3);
        std::mt19937 rng(11);
        for (auto it = colour.begin<cv::Vec3b>(); it != colour.end<cv::Vec3b>(); ++it)
            *it = cv::Vec3b(static_cast<uchar>(rng()), static_cast<uchar>(rng()), static_cast<uchar>(rng()));
        return colour;
    }
    // The colour image as 32-bit floats in 0..1, the input the float-only formats need.
    static cv::Mat floatImage() {
        cv::Mat f;
        colourImage().convertTo(f, CV_32FC3, 1.0 / 255);
        return f;
    }
    // Throws rather than returning empty bytes, so a format the build cannot encode stops the test
    // at once.
    static Bytes encodeAs(const char* extension, const cv::Mat& image, const std::vector<int>& params = {}) {
        std::vector<uchar> bytes;
        if (!cv::imencode(extension, image, bytes, params))
            throw std::runtime_error(std::string("cannot encode ") + extension);
        return Bytes(bytes.begin(), bytes.end());
    }
    // Writes text at the offset, first padding with zeros to offset + length + 64 when the buffer
    // is shorter, so a signature alone can make a test buffer.
    static Bytes withAt(Bytes bytes, size_t offset, const std::string& text) {
        if (bytes.size() < offset + text.size()) bytes.resize(offset + text.size() + 64, 0);
        std::copy(text.begin(), text.end(), bytes.begin() + static_cast<long>(offset));
        return bytes;
    }

    // Declared before the variables and the watch that use its path, since members initialise in
    // order.
    zmtest::TempDir temp_;
    zmtest::ScopedEnv opencvTemp_{"OPENCV_TEMP_PATH", temp_.path().string()};
    zmtest::ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
    DirectoryWatch watch_{temp_.path()};
};

TEST_F(SdkEncodedImage, EveryFormatDecodedInMemoryLeavesTheTemporaryDirectoryUntouched) {
    const cv::Mat colour = colourImage();
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    cv::Mat rgb;
    cv::cvtColor(colour, rgb, cv::COLOR_BGR2RGB);
    struct Case {
        const char* name;
        Bytes bytes;
        bool exact;  // lossless colour: the pixels come back as encoded
    };
    // The inexact cases are lossy (JPEG, JPEG 2000) or come from the grey image, so only their
    // size is compared.
    const Case cases[] = {
        {"BMP", encodeAs(".bmp", colour), true},
        {"JPEG", encodeAs(".jpg", colour), false},
        {"PNG", encodeAs(".png", colour), true},
        {"TIFF", encodeAs(".tiff", colour), true},
        {"WebP, lossless", encodeAs(".webp", colour, {cv::IMWRITE_WEBP_QUALITY, 101}), true},
        {"JPEG 2000", encodeAs(".jp2", colour), false},
        {"PPM, binary", encodeAs(".ppm", colour), true},
        {"PPM, text", encodeAs(".ppm", colour, {cv::IMWRITE_PXM_BINARY, 0}), true},
        {"PGM, binary", encodeAs(".pgm", grey), false},
        {"PGM, text", encodeAs(".pgm", grey, {cv::IMWRITE_PXM_BINARY, 0}), false},
        {"PBM, binary", encodeAs(".pbm", grey), false},
        {"PBM, text", encodeAs(".pbm", grey, {cv::IMWRITE_PXM_BINARY, 0}), false},
        {"PAM", encodeAs(".pam", colour), true},
    };
    // Some of the image library's encoders write through a temporary file.
    watch_.changes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sdk_.setImage(c.bytes), ErrorCode::NO_ERROR);
        // Decoding these formats from memory creates, writes and deletes nothing in the temporary
        // directory.
        EXPECT_EQ(watch_.changes(), 0);
        // The size matches the colour image even for the grey and bitmap sources.
        EXPECT_EQ(sdk_.image.size(), colour.size());
        if (c.exact) {
            EXPECT_EQ(pixels(sdk_.image), pixels(rgb));
        }
    }
}

TEST_F(SdkEncodedImage, FormatsDecodedOnlyFromAFileAreRefusedWritingNothing) {
    // More than 132 bytes, so writing "DICM" at offset 128 stays inside the stream without
    // padding.
    const Bytes jpeg2000 = encodeAs(".jp2", colourImage());
    ASSERT_GT(jpeg2000.size(), 132u);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* format;  // as the warning names it
    };
    // Real encodings plus buffers holding only a format's signature: DICOM's "DICM" after 128 zero
    // bytes, DTED at offset 140, the others at the start.
    const Case cases[] = {
        {"Radiance HDR", encodeAs(".hdr", floatImage()), "Radiance HDR"},
        {"Radiance HDR, RGBE header", withAt({}, 0, "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n-Y 3 +X 5\n"), "Radiance HDR"},
        {"PFM, colour", encodeAs(".pfm", floatImage()), "PFM"},
        {"PFM, grey", withAt({}, 0, "Pf\n5 3\n-1.0\n"), "PFM"},
        {"OpenEXR", encodeAs(".exr", floatImage()), "OpenEXR"},
        {"Sun raster", encodeAs(".sr", colourImage()), "Sun raster"},
        {"DICOM", withAt(Bytes(128, 0), 128, "DICM"), "DICOM"},
        {"NITF", withAt({}, 0, "NITF02.10"), "NITF"},
        {"DTED", withAt(Bytes(140, 0), 140, "DTED"), "DTED"},
        // The image library tries its DICOM decoder before its JPEG 2000 one.
        {"JPEG 2000 carrying DICOM's signature", withAt(jpeg2000, 128, "DICM"), "DICOM"},
    };

    // A known image is set first, so each refusal can be shown to keep it.
    Bytes original = {9, 8, 7, 6, 5, 4};
    ASSERT_EQ(sdk_.setImage(original.data(), 2, 1, ColorCode::bgr, 0), ErrorCode::NO_ERROR);
    const Bytes previous = pixels(sdk_.image);
    // Some of the image library's encoders write through a temporary file.
    watch_.changes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = sink_->lines().size();
        // Each is refused with UNSUPPORTED_IMAGE_FORMAT, writes nothing, keeps the previous image
        // and logs one warning naming the format.
        EXPECT_EQ(sdk_.setImage(c.bytes), ErrorCode::UNSUPPORTED_IMAGE_FORMAT);
        EXPECT_EQ(watch_.changes(), 0);
        EXPECT_EQ(pixels(sdk_.image), previous);
        const std::vector<zmtest::LogLine> lines = sink_->lines();
        EXPECT_EQ(lines.size(), before + 1);
        // Looks at the last line only when exactly one was added, so a missing line fails the
        // count check rather than comparing with an older line.
        if (lines.size() == before + 1) {
            EXPECT_EQ(lines.back().level, spdlog::level::warn);
            EXPECT_EQ(lines.back().message, std::string("The encoded image is a ") + c.format +
                                                " image, which the image library decodes only from a file; pass "
                                                "the file's path instead");
        }
    }

    // The path form reads such a file itself, writing nothing either.
    const std::string path = (temp_ / "image.pfm").string();
    // The same PFM data that is refused as a buffer is accepted through the path form.
    const Bytes pfm = encodeAs(".pfm", floatImage());
    zmtest::writeFile(path, std::string(pfm.begin(), pfm.end()));
    watch_.changes();
    ASSERT_EQ(sdk_.setImage(path), ErrorCode::NO_ERROR);
    EXPECT_EQ(watch_.changes(), 0);
    EXPECT_EQ(sdk_.image.size(), colourImage().size());
    // Removed so TearDown finds the directory empty.
    std::filesystem::remove(path);
}

// ------------------------------------------------------------ failures

TEST_F(SdkImage, FailuresKeepThePreviousImage) {
    zmtest::TempDir dir;
    zmtest::writeFile(dir / "not_an_image.png", "plain text, not pixels");
    const Bytes png = encode(encodedCases()[0]);
    // The PNG's first 40 bytes: the start of a PNG but not the whole image.
    const Bytes truncatedPng(png.begin(), png.begin() + 40);
    zmtest::writeFile(dir / "image.png", std::string(png.begin(), png.end()));
    // The file system stops at the NUL and would read image.png.
    const std::string pathWithNul = (dir / "image.png").string() + std::string(1, '\0') + ".jpg";

    // 16,384 bytes, more than any raw case here reads.
    Bytes buffer(64 * 64 * 4, 77);
    struct Case {
        const char* name;
        std::function<ErrorCode(SDK::Impl&)> call;
        ErrorCode code;   // ignored when `throws`
        bool throws;
        const char* line;  // the error line logged, or null
    };
    // Takes the colour code as an int so that 7 and -1, outside the enumeration, can be passed;
    // the buffer is captured by reference.
    const auto raw = [&](std::uint16_t w, std::uint16_t h, int code) {
        return [&buffer, w, h, code](SDK::Impl& s) { return s.setImage(buffer.data(), w, h, static_cast<ColorCode>(code), 0); };
    };
    // Zero widths or heights and odd YUV dimensions throw instead of returning a code. Only the
    // null buffer and the empty encoded buffer log an error line.
    const std::vector<Case> cases = {
        {"null buffer", [](SDK::Impl& s) { return s.setImage(nullptr, 2, 2, ColorCode::rgb, 0); }, ErrorCode::FAILED,
         false, "The provided image buffer is a nullptr!"},
        {"colour code 7", raw(2, 2, 7), ErrorCode::UNSUPPORTED_IMAGE_FORMAT, false, nullptr},
        {"colour code -1", raw(2, 2, -1), ErrorCode::UNSUPPORTED_IMAGE_FORMAT, false, nullptr},
        {"bgr zero width", raw(0, 2, 0), ErrorCode::NO_ERROR, true, nullptr},
        {"rgb zero width", raw(0, 2, 1), ErrorCode::NO_ERROR, true, nullptr},
        {"rgb zero height", raw(2, 0, 1), ErrorCode::NO_ERROR, true, nullptr},
        {"bgra zero width", raw(0, 2, 2), ErrorCode::NO_ERROR, true, nullptr},
        {"rgba zero height", raw(2, 0, 3), ErrorCode::NO_ERROR, true, nullptr},
        {"gray zero width", raw(0, 2, 4), ErrorCode::NO_ERROR, true, nullptr},
        {"yuv_i420 zero height", raw(4, 0, 5), ErrorCode::NO_ERROR, true, nullptr},
        {"yuv_i420 odd width", raw(3, 2, 5), ErrorCode::NO_ERROR, true, nullptr},
        {"yuv_nv12 odd height", raw(4, 3, 6), ErrorCode::NO_ERROR, true, nullptr},
        {"empty encoded buffer", [](SDK::Impl& s) { return s.setImage(Bytes{}); }, ErrorCode::FAILED, false,
         "The provided encoded image buffer is empty!"},
        {"bytes that are no image", [](SDK::Impl& s) { return s.setImage(Bytes{1, 2, 3, 4, 5}); }, ErrorCode::FAILED,
         false, nullptr},
        {"truncated png", [&](SDK::Impl& s) { return s.setImage(truncatedPng); }, ErrorCode::FAILED, false, nullptr},
        {"missing file", [&](SDK::Impl& s) { return s.setImage((dir / "missing.png").string()); },
         ErrorCode::FILE_READ_FAIL, false, nullptr},
        {"file that is no image", [&](SDK::Impl& s) { return s.setImage((dir / "not_an_image.png").string()); },
         ErrorCode::FILE_READ_FAIL, false, nullptr},
        {"directory", [&](SDK::Impl& s) { return s.setImage(dir.path().string()); }, ErrorCode::FILE_READ_FAIL, false,
         nullptr},
        {"empty path", [](SDK::Impl& s) { return s.setImage(std::string()); }, ErrorCode::FILE_READ_FAIL, false,
         nullptr},
        {"NUL in the path", [&](SDK::Impl& s) { return s.setImage(pathWithNul); }, ErrorCode::FILE_READ_FAIL, false,
         nullptr},
    };

    Bytes original = {9, 8, 7, 6, 5, 4};
    ASSERT_EQ(sdk_.setImage(original.data(), 2, 1, ColorCode::bgr, 0), ErrorCode::NO_ERROR);
    const Bytes previous = pixels(sdk_.image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = sink_->lines().size();
        // `code` is not checked for a throwing case.
        if (c.throws) {
            EXPECT_THROW(c.call(sdk_), std::exception);
        } else {
            EXPECT_EQ(c.call(sdk_), c.code);
        }
        // Every case, throwing or not, leaves the 2 x 1 image in place.
        EXPECT_EQ(pixels(sdk_.image), previous);
        EXPECT_EQ(sdk_.image.cols, 2);
        const std::vector<zmtest::LogLine> lines = sink_->lines();
        if (c.line) {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back().level, spdlog::level::err);
            EXPECT_EQ(lines.back().message, c.line);
        } else {
            EXPECT_EQ(lines.size(), before);
        }
    }
}

// Before any image is set, getImageProperties throws a runtime_error and logs the same text once
// at error level.
TEST_F(SdkImage, PropertiesWithoutAnImageThrowAndLog) {
    const char* message = "Error, must set image before calling SDK::getImageProperties";
    try {
        sdk_.getImageProperties();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), message);
    }
    const std::vector<zmtest::LogLine> lines = newLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].message, message);
}

TEST(SdkPublicImage, ForwardsToTheImplementation) {
    SDK sdk(liteOptions());
    EXPECT_THROW(sdk.getImageProperties(), std::runtime_error);
    Bytes gray = {1, 2, 3, 4, 5, 6};
    // A 3 x 2 gray image reports 3 channels, since it is stored as RGB.
    ASSERT_EQ(sdk.setImage(gray.data(), 3, 2, ColorCode::gray), ErrorCode::NO_ERROR);
    const ImageProperties p = sdk.getImageProperties();
    EXPECT_EQ(p.width, 3u);
    EXPECT_EQ(p.height, 2u);
    EXPECT_EQ(p.channels, 3u);
    EXPECT_EQ(sdk.setImage(std::string("/no/such/file.png")), ErrorCode::FILE_READ_FAIL);
    EXPECT_EQ(sdk.setImage(Bytes{}), ErrorCode::FAILED);
    // The two failed calls keep the 3-wide image.
    EXPECT_EQ(sdk.getImageProperties().width, 3u);
}

}  // namespace
}  // namespace Zomerlin
