#include "py_sdk_attributes.h"

namespace zmpy {}  // namespace zmpy
