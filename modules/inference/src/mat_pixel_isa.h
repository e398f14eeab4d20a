// Instruction set of the pixel import's resize (Mat::from_pixels_resize) for
// the 3-channel types (PIXEL_RGB, PIXEL_BGR, PIXEL_RGB2BGR, PIXEL_BGR2RGB).
// Every version gives exactly the scalar version's values; the choice only
// changes the speed. Other pixel types always take the scalar path.
#pragma once

#include "layers/conv_kernels.h"

namespace ncnn::detail {

// The instruction set in use: the best this processor runs unless set.
kernels::Isa pixelResizeIsa();

// Makes from_pixels_resize use `isa` (one the processor lacks falls back to
// the scalar path) and returns the previous setting. Process-wide: meant for
// tests and benchmarks comparing the versions.
kernels::Isa setPixelResizeIsa(kernels::Isa isa);

}  // namespace ncnn::detail
