// SDK: the one object through which a program uses the library.
//
// This header includes the shared value types only; everything else lives
// behind SDK::Impl.
#pragma once

#include <memory>
#include <string>

#include "zm_types.h"

namespace Zomerlin {

class SDK {
public:
    // Version text: "0.33" "." build number.
    static std::string getVersion();
};

}  // namespace Zomerlin
