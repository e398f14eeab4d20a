// The process-wide matcher, in a program of its own: the first construction
// of the process must be the one under test.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cpp_matcher.h"
#include "identity_test_support.h"

namespace zmtest {
namespace {

using Zomerlin::ConfigurationOptions;
using Zomerlin::DatabaseManagementSystem;
using Zomerlin::MatcherFactory;

TEST(MatcherFactory, AFailedConstructionLeavesNoMatcherAndTheNextCallBuildsOne) {
    CapturedLogger log;
    ConfigurationOptions keyless;
    keyless.dbms = DatabaseManagementSystem::NONE;
    keyless.encrypt_database.enable_encryption = true;
    EXPECT_THROW(MatcherFactory::getMatcher(keyless, log.logger), std::runtime_error);
    ConfigurationOptions unsupported;
    unsupported.dbms = static_cast<DatabaseManagementSystem>(7);
    EXPECT_THROW(MatcherFactory::getMatcher(unsupported, log.logger), std::invalid_argument);

    ConfigurationOptions memoryOnly;
    memoryOnly.dbms = DatabaseManagementSystem::NONE;
    Zomerlin::Matcher* matcher = MatcherFactory::getMatcher(memoryOnly, log.logger);
    ASSERT_NE(matcher, nullptr);
    // From now on every caller gets it, whatever it asks for.
    EXPECT_EQ(MatcherFactory::getMatcher(keyless, log.logger), matcher);
    EXPECT_EQ(MatcherFactory::getMatcher(unsupported, log.logger), matcher);
}

}  // namespace
}  // namespace zmtest
