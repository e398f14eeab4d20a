// zm-model-pack: what it refuses (entry names that are no plain file names,
// an OUTPUT that is one of its inputs) fails without writing or replacing
// anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "model_pack.h"
#include "test_paths.h"
#include "zippy/zip_archive.h"

namespace {

// Each test gets a fresh temporary directory holding in.param, the one input that every case packs
// or tries to overwrite.
class ModelPackTest : public ::testing::Test {
protected:
    void SetUp() override { zmtest::writeFile(input_, kInput); }

    // The entry names of the archive at `path`.
    static std::vector<std::string> entryNames(const std::filesystem::path& path) {
        Zippy::ZipArchive archive;
        archive.Open(path.string());
        return archive.GetEntryNames(true, true);
    }

    // A minimal parameter text with the magic line, one layer and one blob; its bytes are compared
    // after refused runs to show the input was left as it was.
    static constexpr const char* kInput = "7767517\n1 1\nInput data 0 1 data\n";
    zmtest::TempDir dir_;
    const std::filesystem::path input_ = dir_ / "in.param";
};

TEST_F(ModelPackTest, RefusesEntryNamesThatAreNoPlainFileNames) {
    const std::filesystem::path output = dir_ / "out.zomerlin.enc";
    // Parent steps, an absolute path, a trailing slash, a backslash path, the names . and .., and
    // a name merely holding two dots are all refused. The output path is the same in every
    // iteration, so each one also checks that no earlier refusal left a file.
    for (const char* name : {"../../evil", "/etc/evil", "dir/", "..\\evil", "..", ".", "a..b"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(zmtest::runModelPack({output.string(), std::string(name) + "=" + input_.string()}), 0);
        EXPECT_FALSE(std::filesystem::exists(output));
    }
    // Plain names pass, stored as given.
    ASSERT_EQ(zmtest::runModelPack({output.string(), "params.zm=" + input_.string(), ".zm=" + input_.string()}), 0);
    // Entries keep the order of the arguments, and a name starting with a dot counts as plain.
    EXPECT_EQ(entryNames(output), (std::vector<std::string>{"params.zm", ".zm"}));
}

TEST_F(ModelPackTest, RefusesAnOutputThatIsOneOfItsInputs) {
    const std::filesystem::path other = dir_ / "other.bin";
    zmtest::writeFile(other, "weights");
    std::filesystem::create_hard_link(input_, dir_ / "hard-link");
    std::filesystem::create_symlink(input_, dir_ / "symbolic-link");
    std::filesystem::create_directory(dir_ / "sub");
    struct Case {
        const char* label;
        std::string output;
        std::vector<std::string> entries;
    };
    const std::string in = input_.string();
    // Each case reaches in.param or other.bin by another route: the same text, a path through
    // sub/.. and ., a hard link, a symbolic link, the output given as the second input, or the
    // input named through the link.
    const Case cases[] = {
        {"the same text", in, {"params.zm=" + in}},
        {"another path to it", (dir_ / "sub" / ".." / "." / "in.param").string(), {"params.zm=" + in}},
        {"a hard link to it", (dir_ / "hard-link").string(), {"params.zm=" + in}},
        {"a symbolic link to it", (dir_ / "symbolic-link").string(), {"params.zm=" + in}},
        {"the second of two inputs", other.string(), {"params.zm=" + in, "model.zm=" + other.string()}},
        {"the input named through a link", in, {"params.zm=" + (dir_ / "symbolic-link").string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = {c.output};
        args.insert(args.end(), c.entries.begin(), c.entries.end());
        EXPECT_NE(zmtest::runModelPack(args), 0);
        // After each refusal the contents, the symbolic link itself and a link count of 2
        // (in.param plus hard-link) must be unchanged, so the tool neither wrote through a link
        // nor replaced a file.
        EXPECT_EQ(zmtest::readFile(input_), kInput);
        EXPECT_EQ(zmtest::readFile(other), "weights");
        EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "symbolic-link"));
        EXPECT_EQ(std::filesystem::hard_link_count(input_), 2u);
    }
    // Nothing was left beside them either.
    std::vector<std::string> names;
    // directory_iterator gives no fixed order, hence the sort before comparing.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hard-link", "in.param", "other.bin", "sub", "symbolic-link"}));
}

}  // namespace
