// SDK: the one object through which a program uses the library.
//
// This header includes the shared value types only; everything else lives
// behind SDK::Impl.
//
// Threads: an SDK has no locks. Calls on one SDK must not overlap (setImage
// replaces the current image, and models are created on first use without
// synchronisation). Different SDK objects may be used on different threads;
// they share only the console output and OpenCV's global thread count, which
// the last constructed SDK set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zm_types.h"

namespace Zomerlin {

class SDK {
public:
    // Same as SDK(ConfigurationOptions()).
    SDK();
    // Copies `options`, chooses the thread count, creates the logger and the
    // models that options.initialize_module asks for.
    //
    // Environment, read here:
    //   OMP_NUM_THREADS  a value W read as a formatted unsigned extraction
    //                    (" 3", "3x" give 3) is used when 0 < W < the number
    //                    of hardware threads; otherwise all hardware threads.
    //   ZM_LOG_LEVEL     "TRACE", "DEBUG", "INFO", "WARN", "ERROR" or "OFF"
    //                    (exact case); anything else means INFO.
    // Log lines go to standard output, one logger per SDK.
    //
    // Throws std::runtime_error "SDK has not been built with GPU support. Please
    // download the GPU enabled SDK, or disable the GPU flag" when either flag
    // of options.enable_GPU is set (before anything is logged), and whatever
    // an eagerly created model throws when it cannot load. A missing
    // recognition model file only logs a notice here; the error comes when the
    // recognizer is first used.
    explicit SDK(const ConfigurationOptions& options);
    ~SDK();
    SDK(const SDK&) = delete;
    SDK& operator=(const SDK&) = delete;

    // "0.33.13848": "0.33", ".", the build number.
    static std::string getVersion();

    // Every setImage form stores the SDK's own 8-bit RGB copy of the pixels
    // (the caller may reuse its buffer at once), and leaves the previous image
    // in place when it fails, whether by a returned code or by an exception.

    // Decodes an encoded image (JPEG, PNG, BMP, TIFF and the other formats
    // OpenCV reads) in colour: grey images become three equal channels, alpha
    // is dropped, EXIF orientation is applied.
    // Returns FAILED (logging an error line) for an empty buffer, FAILED
    // without a log line when nothing can be decoded, else NO_ERROR.
    ErrorCode setImage(const std::vector<unsigned char>& encodedImage);

    // Raw pixels, rows packed (row length = width x bytes per pixel; `stride`
    // is accepted and ignored). The buffer must hold at least
    //   bgr, rgb: width*3*height   bgra, rgba: width*4*height   gray: width*height
    //   yuv_i420, yuv_nv12: width * trunc(height*1.5), the Y plane of `height`
    //   rows followed by the chroma rows; width and height describe the image.
    // Nothing checks the buffer's size: the caller must respect this.
    // Returns FAILED (logging an error line) when `data` is null and
    // UNSUPPORTED_IMAGE_FORMAT for a colour code outside ColorCode.
    // Throws cv::Exception (a std::exception) for a zero width or height, and
    // for an odd width or height with the two YUV codes.
    ErrorCode setImage(unsigned char* data, std::uint16_t width, std::uint16_t height, ColorCode colorCode,
                       int stride = 0);

    // Reads an image file in colour, like the encoded form; the path is used
    // as given (relative to the working directory; "~" is not expanded).
    // Returns FILE_READ_FAIL when the file is missing, unreadable or of an
    // unknown format, else NO_ERROR. Images with sides above 65,535 pixels
    // are kept whole.
    ErrorCode setImage(const std::string& imagePath);

    // Size of the current image: width, height, channels (always 3),
    // is_GPU_image false. Throws std::runtime_error "Error, must set image
    // before calling SDK::getImageProperties" (and logs it) when no image has
    // been set.
    ImageProperties getImageProperties();

    // Runs the face detector (created on first use) on the current image.
    // found = false and `face` untouched when there is no face, no image, or
    // the image is too small for the detector (shorter side under 20 pixels);
    // otherwise found = true and `face` = the widest face, the one with the
    // higher score among equally wide faces.
    void detectLargestFace(FaceBoxAndLandmarks& face, bool& found);

    // Every face of the current image with its box and five landmarks, in
    // descending order of score. Empty when none is found, when there is no
    // image or when the image is too small for the detector: detection never
    // reports an error.
    std::vector<FaceBoxAndLandmarks> detectFaces();

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace Zomerlin
