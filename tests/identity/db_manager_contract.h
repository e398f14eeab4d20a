// The contract every identity store meets (db_manager.h), as one
// parameterised suite. A store joins it with a row: either in the table of
// db_manager_contract_test.cpp or, from its own test file compiled into the
// same test program, with
//   INSTANTIATE_TEST_SUITE_P(Name, DbManagerContract, testing::Values(StoreCase{...}),
//                            [](const auto& info) { return info.param.name; });
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "db_manager.h"

namespace zmtest {

struct StoreCase {
    std::string name;
    // A new store object with these options and this logger.
    std::function<std::unique_ptr<Zomerlin::DbManager>(std::shared_ptr<spdlog::logger>,
                                                       const Zomerlin::ConfigurationOptions&)>
        make;
    // The connection text of a fresh, empty database that lives at least as
    // long as the test (called once per test, before the first store).
    std::function<std::string()> freshDatabase;
    // false for the memory-only store, which answers yes without storing.
    bool keepsData = true;
};

class DbManagerContract : public testing::TestWithParam<StoreCase> {};

}  // namespace zmtest
