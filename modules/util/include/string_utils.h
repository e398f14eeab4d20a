// Small text utilities.
#pragma once

#include <string>

namespace Util {

// The text from its first character that is not a blank ' ' (tabs and other
// white space stay); "" for an empty text or one of blanks only.
std::string removeLeadingSpaces(const std::string& text);

// Whether `text` is well-formed UTF-8 (RFC 3629): no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no truncated
// sequence. NUL bytes are valid characters. "" is valid.
bool isValidUtf8(const std::string& text);

}  // namespace Util
