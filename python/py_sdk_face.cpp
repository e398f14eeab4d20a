#include "py_sdk_face.h"

namespace zmpy {}  // namespace zmpy
