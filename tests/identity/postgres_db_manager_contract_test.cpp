// The PostgreSQL store in the store contract suite, on the test server. Without
// ZM_TEST_POSTGRES there is no row (postgres_db_manager_test reports the
// missing server, and fails for it under CI=true).
#include <memory>
#include <vector>

#include "db_manager_contract.h"
#include "pg_test_database.h"
#include "postgres_db_manager.h"

namespace zmtest {
namespace {

// The database of the running test. The previous test's database is dropped
// when the next one is made (its stores are gone by then), the last when the
// test program tears down (before exit: libpqxx's own statics go at exit).
std::unique_ptr<PgTestDatabase>& currentDatabase() {
    static auto* current = new std::unique_ptr<PgTestDatabase>();
    return *current;
}

class DropLastDatabase : public testing::Environment {
public:
    void TearDown() override { currentDatabase().reset(); }
};
const testing::Environment* const kDropLastDatabase = testing::AddGlobalTestEnvironment(new DropLastDatabase);

std::string freshPostgresDatabase() {
    currentDatabase().reset();
    currentDatabase() = std::make_unique<PgTestDatabase>();
    return currentDatabase()->connectionString();
}

std::vector<StoreCase> postgresStores() {
    if (!postgresServer()) return {};
    return {StoreCase{"Postgres",
                      [](std::shared_ptr<spdlog::logger> logger, const Zomerlin::ConfigurationOptions& options) {
                          return std::unique_ptr<Zomerlin::DbManager>(
                              std::make_unique<Zomerlin::PostgresDbManager>(std::move(logger), options));
                      },
                      freshPostgresDatabase, /*keepsData=*/true, /*acceptsNulInIdentity=*/false}};
}

INSTANTIATE_TEST_SUITE_P(PostgresStore, DbManagerContract, testing::ValuesIn(postgresStores()),
                         [](const testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zmtest
