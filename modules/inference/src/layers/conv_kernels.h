// The inference layer's own convolution kernels, for the shapes that carry
// nearly all the work of the shipped networks: depthwise 3x3 (stride 1 and 2)
// and dense 1x1 / 3x3 convolutions (stride 1 and 2, group 1) as a
// register-blocked implicit GEMM (conv_kernels.cpp), and Winograd F(4x4, 3x3)
// for dense 3x3 stride-1 layers on the same GEMM tiles (winograd_kernels.cpp).
//
// Blobs are dense [c][h][w] planes of floats. Every output value is computed
// with one fused multiply-add per weight in weight order (input channel,
// kernel row, kernel column): depthwise as one sum starting at the bias,
// dense as sums of 32 weights each added to a total starting at the bias.
// The SIMD versions give exactly the scalar reference's values; only the
// order differs from OpenCV's own layer (rounding of the same size).
//
// Dense: padded or strided inputs are first split into s x s phases (even/odd
// rows x even/odd columns of the padded input), which turns every kernel tap
// into a unit-stride read. Tiles of output channels x consecutive output
// pixels read their inputs from panels packed per run of pixels (one
// sequential stream, shared by every block of output channels), or in place
// when few blocks would read a panel, and store straight into the output.
// Depthwise reads the planes directly, four output rows at a time, with the
// padding masked off the vector loads.
//
// Instruction sets are chosen at run time (AVX-512, AVX2 with FMA, or plain
// C++); the build needs no machine flags.
#pragma once

#include <cstddef>
#include <vector>

namespace ncnn::detail::kernels {

enum class Isa { Scalar = 0, Avx2 = 1, Avx512 = 2 };

// The best instruction set this processor runs.
Isa bestIsa();
// Whether this processor runs `isa`.
bool isaAvailable(Isa isa);
const char* isaName(Isa isa);

// Activation fused into the store: 0 none, 1 leaky ReLU (x > 0 ? x : x *
// a; a = 0 is ReLU), 2 clip to [a, b], 3 leaky ReLU with a slope per output
// channel (slopes[channel]).
struct Activation {
    int type = 0;
    float a = 0.f, b = 0.f;
    const float* slopes = nullptr;
};

// The activation of output channel `channel` (type 3 as leaky ReLU).
inline Activation channelActivation(const Activation& act, int channel) {
    if (act.type != 3) return act;
    Activation leaky;
    leaky.type = 1;
    leaky.a = act.slopes[channel];
    return leaky;
}

// One convolution: input c x h x w, output outC x outH x outW, a square
// stride `stride` (1 or 2), kernel kw x kh without dilation, padding before
// the first row / column `padTop` / `padLeft` filled with `padValue` (the
// padding after the last row / column follows from the output size).
struct ConvShape {
    int c = 0, h = 0, w = 0;
    int outC = 0, outH = 0, outW = 0;
    int kw = 1, kh = 1, stride = 1;
    int padLeft = 0, padTop = 0;
    float padValue = 0.f;
};

// Weights of a dense convolution ([outC][c][kh][kw], ncnn's order) packed
// for the GEMM kernel of `isa`: blocks of gemmRows(isa) output channels,
// within a block weight k of every row together; rows past outC are zero.
int gemmRows(Isa isa);
std::vector<float> packGemmWeights(Isa isa, const float* weights, int outC, int k);

// The most floats of scratch the kernels take for `s` (the padded input
// split into phases, a little slack per channel; the depthwise kernel takes
// one row of pad values).
size_t scratchFloats(const ConvShape& s);

// Dense convolution (group 1) with weights packed for `isa`. `bias` has
// outC values or is null. `scratch` grows as needed and may be reused
// between calls (not concurrently).
void gemmConvolution(Isa isa, const ConvShape& s, const float* input, const float* packed, const float* bias,
                     const Activation& act, float* output, std::vector<float>& scratch);

// Depthwise 3x3 convolution (c == outC, one 3x3 filter per channel, weights
// [c][3][3]).
void depthwise3x3(Isa isa, const ConvShape& s, const float* input, const float* weights, const float* bias,
                  const Activation& act, float* output, std::vector<float>& scratch);

// Winograd F(4x4, 3x3) for dense 3x3 stride-1 convolutions: each 4x4 block of
// outputs from a 6x6 block of the (padded) input, 36 products per input
// channel instead of 144. The transforms are exact in real arithmetic; in
// floats the result differs from the direct kernel's by a few times its own
// rounding (within 5e-6 of the output's largest magnitude on the tested
// shapes). Its AVX-512, AVX2 and scalar versions give the same values.
//
// Whether it beats the direct kernel of `isa` for a layer of c -> outC
// channels and an outW x outH output, as measured per layer on one core
// (bench/inference, BM_WinogradLayer against BM_ConvLayer): at least
// kWinogradMinIn input and kWinogradMinOut output channels (with fewer, the
// transforms cost about what the products save) and enough 4x4 output
// blocks: on smaller maps the part-empty GEMM tiles and the transforms'
// fixed costs eat the gain. AVX-512 (and the plain C++ path, not measured)
// needs kWinogradMinBlocks (16 blocks, a 16x16 map; at 12, a 16x12 map, it
// wins or loses by the channel counts); AVX2, whose direct tiles reach less
// of the core's peak, kWinogradMinBlocksAvx2 (at 4 blocks, an 8x6 map, it
// loses at every channel count measured; 9 and 12 win).
constexpr int kWinogradMinIn = 16, kWinogradMinOut = 16;
constexpr int kWinogradMinBlocks = 16, kWinogradMinBlocksAvx2 = 9;
bool winogradPays(Isa isa, int c, int outC, int outW, int outH);

// The 3x3 weights ([outC][c][3][3]) transformed (G g G^T, in double) and
// packed for the tiles of `isa`: 36 GEMM weight sets of outC x c, each as
// packGemmWeights lays them out.
std::vector<float> packWinogradWeights(Isa isa, const float* weights, int outC, int c);

// Floats of scratch winogradConvolution takes for `s` (padded input,
// transformed input and the products).
size_t winogradScratchFloats(Isa isa, const ConvShape& s);

// `s` must be 3x3 stride 1; weights from packWinogradWeights for `isa`.
void winogradConvolution(Isa isa, const ConvShape& s, const float* input, const float* packed, const float* bias,
                         const Activation& act, float* output, std::vector<float>& scratch);

// Plain loops over the same arithmetic, the judge of the kernels above:
// `group` 1 (dense) or c (depthwise), weights unpacked.
void referenceConvolution(const ConvShape& s, int group, const float* input, const float* weights,
                          const float* bias, const Activation& act, float* output);

}  // namespace ncnn::detail::kernels
