/*
 * Implements the image-input and face-detection glue declared in py_sdk_image.h, and holds the
 * docstrings of the SDK's constructors, version, set_image forms and detection methods. The array
 * form checks the numpy array's shape against the layout its colour code implies, then hands the
 * array's memory to sdk.setImage. The address and file forms pass their arguments on to
 * sdk.setImage. detectLargestFace turns the SDK's out-parameters into a (found, face) tuple.
 */
#include "py_sdk_image.h"

#include <utility>

namespace zmpy {

namespace {

// The pixels of the raw form's buffer: bytes each, and rows (for the YUV
// codes the Y plane, then half as many chroma rows).
std::size_t bytesPerPixel(ColorCode code) {
    switch (code) {
        case ColorCode::bgr:
        case ColorCode::rgb: return 3;
        case ColorCode::bgra:
        case ColorCode::rgba: return 4;
        // Every other code, the YUV ones included, counts one byte per pixel, so a YUV buffer row
        // is exactly width bytes long.
        default: return 1;
    }
}

std::size_t bufferRows(std::uint16_t height, ColorCode code) {
    const bool yuv = code == ColorCode::yuv_i420 || code == ColorCode::yuv_nv12;
    // The chroma rows add half the Y plane's rows, e.g. height 480 gives 480 * 3 / 2 = 720 rows;
    // the widening to size_t comes before the multiply, so 65535 * 3 cannot overflow.
    return yuv ? std::size_t{height} * 3 / 2 : height;
}

}  // namespace

// Worked sizes: 640 x 480 bgr expects 480 rows of 640 pixels at 3 bytes each; 640 x 480 yuv_i420
// expects 720 rows of 640 single bytes, 460,800 bytes in all.
ErrorCode setImageFromArray(SDK& sdk, ArrayArg<std::uint8_t> pixel_array, std::uint16_t width, std::uint16_t height,
                            ColorCode color_code) {
    // An array with an image's shape must have this one: width and height
    // swapped hold the same bytes and would be read as another image.
    requirePixelGrid(pixel_array, PixelGrid{bufferRows(height, color_code), width}, bytesPerPixel(color_code));
    // The shape check runs first so a wrongly shaped array reports its shape; checkedArrayData is
    // then given the byte count rawImageSize computes for this size and layout.
    unsigned char* data = checkedArrayData(pixel_array, rawImageSize(width, height, color_code));
    return sdk.setImage(data, width, height, color_code);
}

ErrorCode setImageFromAddress(SDK& sdk, std::uint64_t pointer, std::uint16_t width, std::uint16_t height,
                              ColorCode color_code, std::uint16_t stride) {
    // The address is only an integer here, so its buffer's size cannot be checked; addressArg
    // makes the pointer and the stride goes on unchanged.
    return sdk.setImage(addressArg(pointer), width, height, color_code, stride);
}

ErrorCode setImageFromFile(SDK& sdk, const FilePath& image_filepath) { return sdk.setImage(image_filepath.text); }

// The face is value-initialized before the call, and it is moved into the tuple rather than
// copied.
std::tuple<bool, FaceBoxAndLandmarks> detectLargestFace(SDK& sdk) {
    FaceBoxAndLandmarks face{};
    bool found = false;
    sdk.detectLargestFace(face, found);
    return {found, std::move(face)};
}

const char* const kDocDefaultConstructor = "Initialize the SDK using default configuration options.";
const char* const kDocConstructor = R"(
    Initialize the SDK using custom configuration options.

    :Parameters:
    **configuration_options** - custom configuration options.
)";
const char* const kDocGetVersion = R"(
    Get the version-build number of the SDK.

    :Returns:
    :class:`str` the version-build number.
)";
// The shapes described here must stay in step with the bufferRows and bytesPerPixel values that
// setImageFromArray checks.
const char* const kDocSetImageArray = R"(
    Load an image into the SDK from a numpy array of pixels.
    An array of another element type is first converted to uint8. The pixels must lie in row-major order: width x
    height pixels of the colour code's layout (for the YUV codes, the Y plane of height rows followed by the chroma
    rows). An array with an image's shape must have that image's: (height, width, bytes per pixel) or
    (height, width x bytes per pixel), with height x 1.5 rows for the YUV codes; a flat array must hold at least
    the bytes. Otherwise ValueError naming both. Check the returned error code before going on.

    :Parameters:
    - **pixel_array** - numpy array of uint8 pixels.
    - **width** - the image width in pixels (0 to 65535).
    - **height** - the image height in pixels (0 to 65535).
    - **color_code** - the pixel layout, see :class:`COLORCODE`.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation.
)";
const char* const kDocSetImageAddress = R"(
    Load an image into the SDK from a pixel buffer given by its memory address.
    A fast form for trusted callers: the buffer must hold width x height pixels of the colour code's layout, rows
    packed in row-major order, and nothing can check its size. Check the returned error code before going on.

    :Parameters:
    - **pointer** - the memory address of the pixel buffer, as an int (0 is refused).
    - **width** - the image width in pixels (0 to 65535).
    - **height** - the image height in pixels (0 to 65535).
    - **color_code** - the pixel layout, see :class:`COLORCODE`.
    - **stride** - the distance between rows in bytes, for buffers in GPU memory; not used.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation.
)";
const char* const kDocSetImageFile = R"(
    Load an image into the SDK from a file.
    Reads JPEG, PNG, BMP and TIFF files, and the other formats the image library reads. A relative path is taken
    from the working directory; "~" is not expanded.

    :Parameters:
    **image_filepath** - the path of the image file: str, bytes or a path object (pathlib.Path).

    :Returns:
    :class:`ERRORCODE` representing the success of the operation.
)";
const char* const kDocSetImageEncoded = R"(
    Load an image into the SDK from the bytes of an encoded JPG, PNG, BMP or TIFF image.

    :Parameters:
    **encoded_image_buffer** - the encoded image, as a list of ints from 0 to 255 or a bytearray.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation.
)";
const char* const kDocGetImageProperties = R"(
    Get the properties of the image set by :meth:`zmsdk.SDK.set_image`.
    Raises RuntimeError when no image has been set.

    :Returns:
    :class:`zmsdk.ImageProperties` of the image.
)";
// The order promised here, found first, then the face, is the order of detectLargestFace's tuple.
const char* const kDocDetectLargestFace = R"(
    Detect the largest face in the image set by :meth:`zmsdk.SDK.set_image`.
    The face detector has a small false positive rate: drop faces whose score is under 0.90, or filter them with
    :class:`zmsdk.ConfigurationOptions.fd_filter`. See :meth:`zmsdk.SDK.detect_faces` for the detection range.

    :Returns:
    :class:`bool` True when a face was found, and the :class:`zmsdk.FaceBoxAndLandmarks` of the widest face,
    in that order.
)";
// Five octaves double the smallest height five times: 40 x 2^5 = 1280.
const char* const kDocDetectFaces = R"(
    Detect every face in the image set by :meth:`zmsdk.SDK.set_image`.
    Faces are found over about five octaves upward from
    :class:`zmsdk.ConfigurationOptions.smallest_face_height` (40 pixels gives about 40 to 1280 pixels).

    :Returns:
    list of :class:`zmsdk.FaceBoxAndLandmarks`, each with its box and five landmarks, in descending order of score;
    empty when no face is found.
)";

}  // namespace zmpy
