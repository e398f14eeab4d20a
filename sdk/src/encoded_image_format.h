// Which image format an encoded buffer holds, told from its bytes the way the
// image library picks a decoder, and whether that decoder works in memory.
//
// The image library hands a buffer to the first decoder whose signature it
// matches. Several of its decoders read only from files; for those it writes
// the caller's bytes to a temporary file (in OPENCV_TEMP_PATH, else /tmp),
// unlinks it and opens the name again, and a process watching that directory
// can plant a link in the gap. The encoded form therefore decodes only
// buffers that this table gives to an in-memory decoder, measured on the
// image library of Debian 12 (4.6): BMP, JPEG, PNG, WebP, PBM/PGM/PPM, PAM,
// TIFF and JPEG 2000. Radiance HDR, PFM, OpenEXR, Sun raster, DICOM and the
// GDAL formats (NITF, DTED) read a file and are refused.
#pragma once

#include <cstddef>

namespace Zomerlin {

struct EncodedImageFormat {
    // The format's name for messages ("PNG", "Radiance HDR"), or null when
    // the bytes carry no signature of a format the image library decodes.
    const char* name = nullptr;
    // Whether the image library's decoder of the format reads from a file
    // (so the buffer would be written to the temporary directory first).
    bool readsFromFile = false;
};

// The format of the `size` bytes at `data`. Signatures that the image library
// looks for further into the buffer (DICOM's "DICM" at byte 128, DTED's at
// byte 140) win over a leading one: the library tries its DICOM decoder
// before its JPEG 2000 one, so a JPEG 2000 file with "DICM" at byte 128 would
// go to a file.
EncodedImageFormat encodedImageFormat(const unsigned char* data, std::size_t size);

}  // namespace Zomerlin
