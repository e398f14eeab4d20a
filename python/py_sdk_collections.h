// Glue and docstrings of the SDK collection and identification methods
// (create_database_connection ... batch_identify_top_candidate).
// Registered in py_binding.cpp at their places in the SDK's method order.
#pragma once

#include "py_args.h"
#include "zm_sdk.h"
#include "zm_types.h"

namespace zmpy {

using namespace Zomerlin;

}  // namespace zmpy
