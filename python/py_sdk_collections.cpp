#include "py_sdk_collections.h"

namespace zmpy {}  // namespace zmpy
