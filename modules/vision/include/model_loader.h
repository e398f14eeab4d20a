// Loading networks into an ncnn::Net: the one place that hands parameter text
// and weights to the inference layer and checks both results.
#pragma once

#include <cstddef>
#include <vector>

#include "ncnn/net.h"

namespace Zomerlin {

// Loads the parameter text, then the weights. `paramText` must be
// NUL-terminated; `weights` is read only within its `weightsLength` bytes.
// The weights must stay alive as long as the network (the inference layer may
// use them in place).
// Throws std::runtime_error "There was an error loading the model file into
// memory" when the text is refused or the weights load consumes a byte count
// other than `weightsLength`.
void loadNetwork(ncnn::Net& net, const char* paramText, const unsigned char* weights, size_t weightsLength);

// The same for decrypted buffers. A zero byte is appended to `paramBuffer`
// when it does not end in one (so the text is handed on NUL-terminated without
// reading past the buffer); hence the non-const reference.
void loadNetwork(ncnn::Net& net, std::vector<unsigned char>& paramBuffer,
                 const std::vector<unsigned char>& modelBuffer);

}  // namespace Zomerlin
