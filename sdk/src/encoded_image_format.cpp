/*
 * Identifies an encoded image's format from its bytes by checking fixed signatures: the two
 * inner-offset signatures first, then the leading ones in table order, then WebP. The first match
 * gives the format's name and whether its decoder reads from a file; no match or null data gives a
 * default result.
 */
#include "encoded_image_format.h"

#include <cstring>
#include <string_view>

namespace Zomerlin {

namespace {

// `bytes` must appear exactly at `offset`; the sv literals keep embedded NUL bytes in the length,
// so "II*\0" compares four bytes.
struct Signature {
    std::size_t offset;
    std::string_view bytes;
    const char* name;
    bool readsFromFile;
};

using namespace std::string_view_literals;

// Decoders that read a file, with a signature further into the buffer: they
// are tested first (see the header).
constexpr Signature kInnerSignatures[] = {
    {128, "DICM"sv, "DICOM", true},
    {140, "DTED"sv, "DTED", true},
};

constexpr Signature kLeadingSignatures[] = {
    {0, "BM"sv, "BMP", false},
    {0, "\xFF\xD8\xFF"sv, "JPEG", false},
    {0, "\x89PNG\r\n\x1A\n"sv, "PNG", false},
    {0, "II*\0"sv, "TIFF", false},
    {0, "MM\0*"sv, "TIFF", false},
    {0, "\0\0\0\x0CjP  \r\n\x87\n"sv, "JPEG 2000", false},
    {0, "\xFF\x4F\xFF\x51"sv, "JPEG 2000", false},
    {0, "P1"sv, "PBM", false},
    {0, "P4"sv, "PBM", false},
    {0, "P2"sv, "PGM", false},
    {0, "P5"sv, "PGM", false},
    {0, "P3"sv, "PPM", false},
    {0, "P6"sv, "PPM", false},
    {0, "P7"sv, "PAM", false},
    {0, "#?RADIANCE"sv, "Radiance HDR", true},
    {0, "#?RGBE"sv, "Radiance HDR", true},
    {0, "PF"sv, "PFM", true},
    {0, "Pf"sv, "PFM", true},
    {0, "\x76\x2F\x31\x01"sv, "OpenEXR", true},
    {0, "\x59\xA6\x6A\x95"sv, "Sun raster", true},
    {0, "NITF"sv, "NITF", true},
};

// The length check comes before memcmp, so a short buffer never reads past its end; DICOM, for
// example, needs at least 132 bytes.
bool matches(const unsigned char* data, std::size_t size, const Signature& s) {
    return size >= s.offset + s.bytes.size() && std::memcmp(data + s.offset, s.bytes.data(), s.bytes.size()) == 0;
}

// WebP: a RIFF container whose form type (bytes 8 to 11) is "WEBP".
bool isWebP(const unsigned char* data, std::size_t size) {
    return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

}  // namespace

EncodedImageFormat encodedImageFormat(const unsigned char* data, std::size_t size) {
    if (data == nullptr) return {};
    // Tested before the leading table, so a buffer whose first bytes happen to match a leading
    // signature still reports the file-read format.
    for (const Signature& s : kInnerSignatures)
        if (matches(data, size, s)) return {s.name, s.readsFromFile};
    for (const Signature& s : kLeadingSignatures)
        if (matches(data, size, s)) return {s.name, s.readsFromFile};
    if (isWebP(data, size)) return {"WebP", false};
    return {};
}

}  // namespace Zomerlin
