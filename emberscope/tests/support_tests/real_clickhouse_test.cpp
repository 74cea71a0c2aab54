/*
 * Checks the shared ClickHouse server the other tests query: one instance per process, its version
 * and address, its test cluster and its password check. Everything is skipped where the server
 * binary is not installed.
 */
#include "support/real_clickhouse.h"

#include <gtest/gtest.h>

namespace embertest {
namespace {

TEST(RealClickHouse, StartsOnceAndChecksPasswords) {
    auto& ch = realClickHouse();
    if (!ch.available()) GTEST_SKIP() << kClickHouseServerBinary << " is not installed";
    EXPECT_EQ(&ch, &realClickHouse());
    EXPECT_EQ(ch.version().rfind("18.16", 0), 0u) << ch.version();
    EXPECT_EQ(ch.url(), "http://127.0.0.1:" + std::to_string(ch.port()) + "/");
    // system.clusters has a row per replica, so DISTINCT reduces the cluster to one line.
    EXPECT_EQ(ch.execute("SELECT DISTINCT cluster FROM system.clusters WHERE cluster = 'emberscope_test'"),
              "emberscope_test\n");
    EXPECT_EQ(ch.execute("SELECT 1", "tester", "s3cret-pass"), "1\n");
    EXPECT_THROW(ch.execute("SELECT 1", "tester", "wrong"), std::runtime_error);
    EXPECT_NO_THROW(ch.execute("SYSTEM FLUSH LOGS"));
    EXPECT_THROW(ch.execute("SELECT * FROM system.trace_log"), std::runtime_error);  // too old to have it
}

}  // namespace
}  // namespace embertest
