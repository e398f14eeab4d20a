/*
 * Gives database managers their shared behaviour. When encryption is enabled, the constructor
 * builds the template cipher from the configured key. The hooks registerMatcher, catchUp and
 * appliesOwnWrites do nothing here or answer false. The counted removals report no count and defer
 * to removeByUUID and removeByIdentity. The remaining helpers generate UUIDs, convert model
 * options to and from text, merge identity rows into a multimap, and check names and metadata for
 * collections.
 */
#include "db_manager.h"

#include <openssl/crypto.h>
#include <uuid/uuid.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "sha256.h"

namespace Zomerlin {

namespace {

// Key material on its way into the cipher; wiped whatever happens.
template <std::size_t N>
struct WipedBytes {
    // OPENSSL_cleanse runs in the destructor, so the key bytes are wiped even when hashing or
    // constructing the cipher throws, and the wipe is not removed as a dead store.
    ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    std::array<unsigned char, N> bytes{};
};

// The template key: the first 16 bytes of the SHA-256 digest of the key
// text's bytes as given (no terminator, no trimming, no change of case).
std::unique_ptr<Util::Cryptography::TemplateCrypto> makeTemplateCrypto(const std::string& keyText) {
    WipedBytes<32> digest;
    Util::Cryptography::sha256(keyText, digest.bytes);
    WipedBytes<16> key;
    // Takes bytes 0 to 15 of the 32-byte digest.
    std::copy(digest.bytes.begin(), digest.bytes.begin() + key.bytes.size(), key.bytes.begin());
    return std::make_unique<Util::Cryptography::TemplateCrypto>(key.bytes);
}

}  // namespace

DbManager::DbManager(std::shared_ptr<spdlog::logger> logger, ConfigurationOptions options)
    : logger(std::move(logger)), options(std::move(options)) {
    // Without encryption, templateCrypto stays null.
    if (!this->options.encrypt_database.enable_encryption) return;
    if (this->options.encrypt_database.key.empty())
        throw std::runtime_error("Must provide encryption key if encryption is enabled");
    // Reads this->options because the parameter named options has already been moved from.
    templateCrypto = makeTemplateCrypto(this->options.encrypt_database.key);
}

DbManager::~DbManager() = default;

void DbManager::registerMatcher(Matcher*) {}

bool DbManager::removeByUUIDCounted(const std::string& UUID, std::optional<std::size_t>& removed) {
    // An empty optional means the number removed is unknown; the result is whatever the plain
    // removal returns.
    removed.reset();
    return removeByUUID(UUID);
}

bool DbManager::removeByIdentityCounted(const std::string& identity, std::optional<std::size_t>& removed) {
    removed.reset();
    return removeByIdentity(identity);
}

bool DbManager::appliesOwnWrites() const { return false; }

void DbManager::catchUp() {}

bool DbManager::reconnect(const std::string& connection) { return createConnection(connection); }

std::string DbManager::generateUUID() {
    uuid_t uuid;
    uuid_generate(uuid);
    char text[37];
    // uuid_unparse_lower writes 36 characters plus a terminator, hence the 37-byte buffer and the
    // 36-character string.
    uuid_unparse_lower(uuid, text);
    return std::string(text, 36);
}

std::string DbManager::stringifyModelOptions(const ModelOptions& options) {
    return options.fr_vector_compression ? "matchSpeedOpt" : "none";
}

// Inverse of stringifyModelOptions; any other text, including a change of case, throws.
ModelOptions DbManager::destringifyModelOptions(const std::string& text) {
    if (text == "none") return ModelOptions{false};
    if (text == "matchSpeedOpt") return ModelOptions{true};
    throw std::runtime_error("Unexpected model option: " + text);
}

// Consumes entries by moving each UUID out. Each entry is inserted with a hint at the last element
// seen for its identity, so equal_range runs once per distinct identity.
void DbManager::appendIdentities(std::unordered_multimap<std::string, std::string>& out,
                                 std::vector<std::pair<std::string, std::string>>&& entries) {
    using Iterator = std::unordered_multimap<std::string, std::string>::iterator;
    // No rehash while the entries go in, so the remembered iterators stay valid.
    out.reserve(out.size() + entries.size());
    // Maps an identity to the iterator of its most recently inserted entry.
    std::unordered_map<std::string, Iterator> lastOf;
    for (auto& [identity, uuid] : entries) {
        auto last = lastOf.find(identity);
        if (last == lastOf.end()) {
            Iterator hint = out.end();
            const auto range = out.equal_range(identity);
            // Walks the identity's existing group to find its last element.
            for (Iterator it = range.first; it != range.second; ++it) hint = it;
            const Iterator inserted =
                hint == out.end() ? out.emplace(identity, std::move(uuid)) : out.emplace_hint(hint, identity, std::move(uuid));
            lastOf.emplace(identity, inserted);
        } else {
            last->second = out.emplace_hint(last->second, identity, std::move(uuid));
        }
    }
}

bool DbManager::isMetadataTable(const std::string& tableName) {
    // For example, "faces_metadata" and "_metadata" match, but "metadata" is too short.
    static const std::string suffix = "_metadata";
    return tableName.size() >= suffix.size() &&
           tableName.compare(tableName.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string DbManager::metadataSuffixRefusal(const std::string& name) {
    return "Cannot create collection. Collection \"" + name +
           "\": a new collection's name must not end in \"_metadata\", which names the tables that hold "
           "collections' metadata";
}

bool DbManager::describes(const CollectionMetadataInternal& standing, const CollectionMetadataInternal& wanted) {
    // Only these four fields are compared; any other metadata may differ.
    return standing.template_size == wanted.template_size && standing.model_name == wanted.model_name &&
           standing.model_options.fr_vector_compression == wanted.model_options.fr_vector_compression &&
           standing.encryption == wanted.encryption;
}

std::string DbManager::metadataMismatch(const std::string& name, const CollectionMetadataInternal& standing,
                                        const CollectionMetadataInternal& wanted) {
    const auto onOff = [](bool on) { return on ? "on" : "off"; };
    return "Cannot enrol into collection \"" + name + "\": its metadata in the database (size " +
           std::to_string(standing.template_size) + ", model " + standing.model_name + ", options " +
           stringifyModelOptions(standing.model_options) + ", encryption " + onOff(standing.encryption) +
           ") does not describe the faceprint (size " + std::to_string(wanted.template_size) + ", model " +
           wanted.model_name + ", options " + stringifyModelOptions(wanted.model_options) + ", encryption " +
           onOff(wanted.encryption) + "); another process has changed the collection since it was loaded";
}

}  // namespace Zomerlin
