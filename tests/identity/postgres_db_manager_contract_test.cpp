// The PostgreSQL store in the store contract suite, on the test server. Without
// ZM_TEST_POSTGRES there is no row (postgres_db_manager_test reports the
// missing server, and fails for it under CI=true).
#include <memory>
#include <vector>

#include <pqxx/pqxx>

#include "db_manager_contract.h"
#include "pg_test_database.h"
#include "postgres_db_manager.h"

namespace zmtest {
namespace {

// One connection of another program to the test's database, kept from call
// to call (opening one takes a good part of a test's time); a new database
// replaces it.
std::pair<std::string, std::unique_ptr<pqxx::connection>>& heldRawConnection() {
    static auto* held = new std::pair<std::string, std::unique_ptr<pqxx::connection>>();
    return *held;
}

pqxx::connection& rawConnection(const std::string& connection) {
    auto* held = &heldRawConnection();
    if (held->first != connection || !held->second || !held->second->is_open()) {
        held->second.reset();
        held->second = std::make_unique<pqxx::connection>(connection);
        held->first = connection;
    }
    return *held->second;
}

// The database of the running test. The previous test's database is dropped
// when the next one is made (its stores are gone by then), the last when the
// test program tears down (before exit: libpqxx's own statics go at exit).
std::unique_ptr<PgTestDatabase>& currentDatabase() {
    static auto* current = new std::unique_ptr<PgTestDatabase>();
    return *current;
}

class DropLastDatabase : public testing::Environment {
public:
    void TearDown() override {
        heldRawConnection().second.reset();
        currentDatabase().reset();
    }
};
const testing::Environment* const kDropLastDatabase = testing::AddGlobalTestEnvironment(new DropLastDatabase);

std::string freshPostgresDatabase() {
    heldRawConnection().second.reset();
    currentDatabase().reset();
    currentDatabase() = std::make_unique<PgTestDatabase>();
    return currentDatabase()->connectionString();
}

// The database as another program reaches it, through a connection of its own.
RawDatabase rawPostgres() {
    RawDatabase raw;
    raw.exec = [](const std::string& connection, const std::string& sql) {
        pqxx::nontransaction tx(rawConnection(connection));
        tx.exec(sql);
    };
    raw.query = [](const std::string& connection, const std::string& sql) {
        pqxx::nontransaction tx(rawConnection(connection));
        const pqxx::result r = tx.exec(sql);
        return r.empty() || r[0][0].is_null() ? std::string() : std::string(r[0][0].c_str());
    };
    raw.insertRows = [](const std::string& connection, const std::string& table,
                        const std::vector<RawDatabase::Row>& rows) {
        pqxx::work tx(rawConnection(connection));
        for (const auto& row : rows) {
            tx.exec_params("INSERT INTO public." + tx.quote_name(table) +
                               " (uuid, identity, sdk_version, template) VALUES ($1, $2, '0.33.13848', $3)",
                           row.uuid, pqxx::binarystring(row.identity.data(), row.identity.size()),
                           pqxx::binarystring(row.templateBytes.data(), row.templateBytes.size()));
        }
        tx.commit();
    };
    raw.createCollectionSql = [](const std::string& name) {
        return "CREATE TABLE public.\"" + name + "_metadata\"" +
               "( id BIGSERIAL PRIMARY KEY NOT NULL,template_size INT NOT NULL,model_name TEXT NOT NULL,"
               "model_options TEXT NOT NULL,encryption BOOLEAN NOT NULL); CREATE TABLE public.\"" +
               name + "\"( id BIGSERIAL PRIMARY KEY NOT NULL,uuid TEXT NOT NULL,identity bytea NOT NULL,"
                     "sdk_version TEXT,template bytea NOT NULL)";
    };
    return raw;
}

std::vector<StoreCase> postgresStores() {
    if (!postgresServer()) return {};
    return {StoreCase{"Postgres",
                      [](std::shared_ptr<spdlog::logger> logger, const Zomerlin::ConfigurationOptions& options) {
                          return std::unique_ptr<Zomerlin::DbManager>(
                              std::make_unique<Zomerlin::PostgresDbManager>(std::move(logger), options));
                      },
                      freshPostgresDatabase, /*keepsData=*/true, /*acceptsNulInIdentity=*/false, rawPostgres()}};
}

INSTANTIATE_TEST_SUITE_P(PostgresStore, DbManagerContract, testing::ValuesIn(postgresStores()),
                         [](const testing::TestParamInfo<StoreCase>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(PostgresStore, DatabaseStoreContract, testing::ValuesIn(postgresStores()),
                         [](const testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zmtest
