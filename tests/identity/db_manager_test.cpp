// What every store inherits: the template key, UUIDs, the model-option texts
// and the metadata-table names.
#include "db_manager.h"

#include <gtest/gtest.h>

#include <array>
#include <unordered_set>

#include "error_text.h"
#include "identity_test_support.h"
#include "memory_only.h"
#include "sha256.h"
#include "template_crypto.h"

namespace zmtest {
namespace {

using Zomerlin::ConfigurationOptions;
using Zomerlin::DbManager;
using Zomerlin::ModelOptions;

// Exposes the cipher that a store derives from its options.
class CipherProbe : public Zomerlin::MemoryOnly {
public:
    using MemoryOnly::MemoryOnly;
    Util::Cryptography::TemplateCrypto* cipher() const { return templateCrypto.get(); }
};

ConfigurationOptions encrypted(const std::string& key) {
    ConfigurationOptions options;
    options.encrypt_database.enable_encryption = true;
    options.encrypt_database.key = key;
    return options;
}

TEST(DbManager, EncryptionOnWithAnEmptyKeyIsRefused) {
    CapturedLogger log;
    EXPECT_EQ(errorOf([&] { CipherProbe store(log.logger, encrypted("")); }),
              "Must provide encryption key if encryption is enabled");
}

TEST(DbManager, KeyTextIsIgnoredWithEncryptionOff) {
    CapturedLogger log;
    ConfigurationOptions options;
    options.encrypt_database.key = "never used";
    CipherProbe store(log.logger, options);
    EXPECT_EQ(store.cipher(), nullptr);
}

TEST(DbManager, SameKeyTextDecryptsAcrossStoreObjects) {
    CapturedLogger log;
    // Bytes as given: case, spaces and non-ASCII matter.
    for (const std::string& key : std::vector<std::string>{"secret", "Secret ", "\xc3\xa9t\xc3\xa9", std::string(100, 'k')}) {
        SCOPED_TRACE(key);
        CipherProbe writer(log.logger, encrypted(key));
        CipherProbe reader(log.logger, encrypted(key));
        CipherProbe other(log.logger, encrypted(key + "x"));
        const std::vector<float> plain = makeFaceprint(16, 3).feature_vector;
        std::vector<float> sealed;
        writer.cipher()->encryptBuffer(plain, sealed);
        const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
        std::vector<float> opened;
        reader.cipher()->decryptBuffer(bytes, sealed.size() * 4, opened);
        EXPECT_TRUE(sameBits(opened, plain));
        other.cipher()->decryptBuffer(bytes, sealed.size() * 4, opened);
        EXPECT_FALSE(sameBits(opened, plain));

        // The key is the first 16 bytes of the SHA-256 digest of the text.
        std::array<unsigned char, 32> digest;
        Util::Cryptography::sha256(key, digest);
        std::array<unsigned char, 16> key16;
        std::copy(digest.begin(), digest.begin() + 16, key16.begin());
        const Util::Cryptography::TemplateCrypto expected(key16);
        expected.decryptBuffer(bytes, sealed.size() * 4, opened);
        EXPECT_TRUE(sameBits(opened, plain));
    }
}

TEST(DbManager, UuidsAreLowerCaseAndDistinct) {
    std::unordered_set<std::string> seen;
    for (int i = 0; i < 10000; ++i) {
        const std::string uuid = DbManager::generateUUID();
        ASSERT_TRUE(isLowerUuid(uuid)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 10000u);
}

TEST(DbManager, ModelOptionTexts) {
    EXPECT_EQ(DbManager::stringifyModelOptions(ModelOptions{false}), "none");
    EXPECT_EQ(DbManager::stringifyModelOptions(ModelOptions{true}), "matchSpeedOpt");
    EXPECT_FALSE(DbManager::destringifyModelOptions("none").fr_vector_compression);
    EXPECT_TRUE(DbManager::destringifyModelOptions("matchSpeedOpt").fr_vector_compression);
    for (const std::string text : {"MatchSpeedOpt", " none", "none ", "NONE", "", "matchspeedopt"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(errorOf([&] { DbManager::destringifyModelOptions(text); }), "Unexpected model option: " + text);
    }
    EXPECT_THROW(DbManager::destringifyModelOptions(std::string("none\0", 5)), std::runtime_error);
}

TEST(DbManager, MetadataTableNames) {
    const struct {
        const char* name;
        bool metadata;
    } cases[] = {{"_metadata", true},       {"faces_metadata", true}, {"metadata", false},
                 {"faces_metadata_", false}, {"faces", false},         {"", false},
                 {"x_Metadata", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DbManager::isMetadataTable(c.name), c.metadata);
    }
}

}  // namespace
}  // namespace zmtest
