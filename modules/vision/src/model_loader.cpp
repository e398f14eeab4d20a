#include "model_loader.h"

#include <stdexcept>

namespace Zomerlin {

namespace {
constexpr const char* kLoadError = "There was an error loading the model file into memory";
}

void loadNetwork(ncnn::Net& net, const char* paramText, const unsigned char* weights, size_t weightsLength) {
    if (paramText == nullptr || net.load_param_mem(paramText) != 0) {
        net.clear();
        throw std::runtime_error(kLoadError);
    }
    if (weights == nullptr || net.load_model(weights, weightsLength) != weightsLength) {
        net.clear();
        throw std::runtime_error(kLoadError);
    }
}

void loadNetwork(ncnn::Net& net, std::vector<unsigned char>& paramBuffer,
                 const std::vector<unsigned char>& modelBuffer) {
    if (paramBuffer.empty() || paramBuffer.back() != 0) paramBuffer.push_back(0);
    loadNetwork(net, reinterpret_cast<const char*>(paramBuffer.data()), modelBuffer.data(), modelBuffer.size());
}

}  // namespace Zomerlin
