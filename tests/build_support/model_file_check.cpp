// zm_model_file_check MODELS_PATH FILE_NAME
//
// Loads the model file FILE_NAME in MODELS_PATH the way every model class
// does (the model-file loading sequence, under the model key this process
// has) and reports it: exit status 0 when the network loads, 1 with the
// error on standard error otherwise.
#include <exception>
#include <iostream>

#include "model_loader.h"
#include "ncnn/net.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: zm_model_file_check MODELS_PATH FILE_NAME\n";
        return 1;
    }
    try {
        ncnn::Net net;
        Zomerlin::ModelBuffers buffers;
        Zomerlin::loadModelFile(net, buffers, argv[1], argv[2], "the build");
    } catch (const std::exception& e) {
        std::cerr << "zm_model_file_check: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
