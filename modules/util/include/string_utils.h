// Small text utilities.
#pragma once

#include <string>

namespace Util {

// The text from its first character that is not a blank ' ' (tabs and other
// white space stay); "" for an empty text or one of blanks only.
std::string removeLeadingSpaces(const std::string& text);

}  // namespace Util
