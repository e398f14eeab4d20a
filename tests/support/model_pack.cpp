/*
 * Runs the build tools as child processes and builds model files through the packing tool.
 * runProgram puts the tool's path before the given arguments, spawns it with the current
 * environment and waits for it to end. packEntries writes each entry's bytes to its own file in a
 * temporary directory and hands the tool the output path followed by NAME=FILE pairs, and
 * packTinyNet passes it a network's weights and parameter text as two such entries.
 */
#include "model_pack.h"

#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

#include "test_paths.h"

extern char** environ;

namespace zmtest {

namespace {

int runProgram(const char* program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers point into the strings of `all`, which is not changed again, so they stay
    // valid through the spawn.
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int runModelPack(const std::vector<std::string>& args) { return runProgram(ZM_MODEL_PACK, args); }

int runParamAdapt(const std::vector<std::string>& args) { return runProgram(ZM_PARAM_ADAPT, args); }

int runSeededWeights(const std::vector<std::string>& args) { return runProgram(ZM_SEEDED_WEIGHTS, args); }

void packTinyNet(const TinyNet& net, const std::filesystem::path& output) {
    packEntries({{"model.zm", std::string(net.weights().begin(), net.weights().end())},
                 {"params.zm", net.paramText()}},
                output);
}

void packEntries(const std::vector<std::pair<std::string, std::string>>& entries,
                 const std::filesystem::path& output) {
    const TempDir dir;
    std::vector<std::string> args = {output.string()};
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::filesystem::path file = dir / ("entry" + std::to_string(i));
        writeFile(file, entries[i].second);
        args.push_back(entries[i].first + "=" + file.string());
    }
    if (runModelPack(args) != 0) throw std::runtime_error("zm-model-pack failed for " + output.string());
}

}  // namespace zmtest
