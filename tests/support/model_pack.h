// Model files written by the packing tool (zm-model-pack), under the same key
// setting as the library, so tests load exactly what users pack.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tiny_net.h"

namespace zmtest {

// Runs the tool with `args` (OUTPUT NAME=FILE ...); returns its exit status,
// or -1 when it could not be run or did not exit normally.
int runModelPack(const std::vector<std::string>& args);

// The same for the build step that adapts a network before it is packed
// (zm-param-adapt IN.param IN.bin OUT.param OUT.bin STEP...).
int runParamAdapt(const std::vector<std::string>& args);

// The same for the build step that generates seeded weights for a network
// description (zm-seeded-weights PARAM OUTPUT SEED).
int runSeededWeights(const std::vector<std::string>& args);

// Packs `net` as a model file at `output`: its weights as "model.zm" and its
// parameter text (not NUL-terminated) as "params.zm". Throws
// std::runtime_error when the tool fails.
void packTinyNet(const TinyNet& net, const std::filesystem::path& output);

// Packs named byte strings as a model file at `output`, entries in the order
// given (a model with entries of its own names). Throws std::runtime_error
// when the tool fails.
void packEntries(const std::vector<std::pair<std::string, std::string>>& entries,
                 const std::filesystem::path& output);

}  // namespace zmtest
