// The a..p text encoding, which carries bytes inside text (the database change
// notifications): each byte becomes two letters, 'a' + its high nibble, then
// 'a' + its low nibble.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Util {
namespace Encoding {

// Writes 2 x length letters to `out` (no terminating zero).
void apEncode(char* out, const unsigned char* in, uint64_t length);

// Writes length / 2 bytes (rounded down) to `out` from `length` letters; each
// pair (c0, c1) gives the low 8 bits of ((c0 - 'a') << 4) | (c1 - 'a'), in
// unsigned arithmetic. Letters are not validated: anything outside "a".."p"
// decodes to what that arithmetic gives. A trailing unpaired letter is ignored.
void apDecode(unsigned char* out, const char* in, uint64_t length);

}  // namespace Encoding

// 2 x length letters for the `length` bytes at `data`.
std::string apEncodeToString(const void* data, uint64_t length);
// text.size() / 2 bytes (empty for fewer than 2 letters).
std::vector<unsigned char> apDecodeToVector(const std::string& text);

}  // namespace Util
