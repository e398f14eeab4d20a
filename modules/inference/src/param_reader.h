// Reader of the network parameter text.
#pragma once

#include <string>

#include "graph.h"

namespace ncnn::detail {

// Parses the NUL-terminated text into `graph`. Returns false (with a reason
// in `error` when given) for any malformed text; `graph` is then unspecified.
// Never reads past the terminating zero.
bool parseParamText(const char* text, Graph& graph, std::string* error = nullptr);

}  // namespace ncnn::detail
