#include "zm_sdk.h"

namespace Zomerlin {

namespace {
constexpr const char* kVersionPrefix = "0.33";
constexpr unsigned kBuildNumber = 13848;
}  // namespace

std::string SDK::getVersion() { return std::string(kVersionPrefix) + "." + std::to_string(kBuildNumber); }

}  // namespace Zomerlin
