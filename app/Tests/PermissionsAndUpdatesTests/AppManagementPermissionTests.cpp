/*
 * Checks how the App Management permission state is read from a privacy database. Each test writes
 * a throwaway SQLite file with makeDatabase, then compares the string from
 * appManagementPermissionState, or from tccAppManagementState for a single column, with "allowed",
 * "denied" or "unknown". The table-driven cases cover row order, other clients and services, NULL
 * and text values, and both schemas, one with an auth_value column and one with an allowed column.
 * Separate tests cover unreadable files, read-only access, clients containing quotes, and the list
 * of client identifiers built from linked paths.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quillaro/app/AppManagementPermission.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

// One row of the App Management service (or another, when `service` says so).
struct Row {
    // The client column's value; only rows whose client is one of the queried identifiers are
    // expected to count.
    std::string client;
    std::string value;  // the state column's value as SQL text ("0", "2", "NULL", "'2'")
    // Written to last_modified; the first two cases show that an allowed row wins even when a
    // denied row is newer.
    int lastModified;
    // Defaults to the App Management service, so a case names a service only to add a row that
    // must be ignored.
    std::string service = "kTCCServiceSystemPolicyAppBundles";
};

// Picks the state column makeDatabase creates: auth_value, allowed, or a column named other that
// holds no state at all.
enum class Schema { authValue, allowedOnly, neither };

// A privacy database file with an `access` table of `schema` holding `rows`.
std::filesystem::path makeDatabase(const std::filesystem::path& path, Schema schema,
                                   const std::vector<Row>& rows) {
    // The database path sits in folders under the temporary home that do not exist yet.
    std::filesystem::create_directories(path.parent_path());
    sqlite3* database = nullptr;
    // EXPECT rather than ASSERT, because the ASSERT macros need a void function and this one
    // returns the path.
    EXPECT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
    // For example, Schema::allowedOnly gives "allowed integer" in the create statement and
    // "allowed" in every insert.
    const std::string column = schema == Schema::authValue     ? "auth_value"
                               : schema == Schema::allowedOnly ? "allowed"
                                                               : "other";
    std::string sql = "create table access (service text, client text, client_type integer, " +
                      column + " integer, last_modified integer);";
    EXPECT_EQ(sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    for (const Row& row : rows) {
        sqlite3_stmt* statement = nullptr;
        // The state value is spliced in as SQL text so a case can write NULL or a quoted string
        // literally, while service, client and time go through bound parameters.
        std::string insert = "insert into access (service, client, client_type, " + column +
                             ", last_modified) values (?, ?, 0, " + row.value + ", ?);";
        EXPECT_EQ(sqlite3_prepare_v2(database, insert.c_str(), -1, &statement, nullptr), SQLITE_OK);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text before the row's strings can
        // go away.
        sqlite3_bind_text(statement, 1, row.service.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, row.client.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(statement, 3, row.lastModified);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }
    // Closed before returning, so the code under test opens a finished file with no other handle
    // on it.
    sqlite3_close(database);
    return path;
}

// The identifiers every table case queries with: the bundle identifier and two paths, matching the
// clients the rows are written under.
const std::vector<std::string> kClients = {"at.vorn.quillaro", "/opt/Quillaro",
                                           "/opt/Quillaro/Quillaro"};

// name becomes the test's suffix through the lambda at the end of INSTANTIATE_TEST_SUITE_P;
// expected is the state string the read must return.
struct StateCase {
    const char* name;
    Schema schema;
    std::vector<Row> rows;
    const char* expected;
};

class AppManagementStateTest : public ::testing::TestWithParam<StateCase> {};

// Each case gets a fresh temporary home, so no database carries over between cases.
TEST_P(AppManagementStateTest, ReadsThePermissionFromTheDatabase) {
    testing::TemporaryDirectory home("quillaro-tcc");
    const auto database =
        makeDatabase(privacyDatabasePath(home.path()), GetParam().schema, GetParam().rows);
    EXPECT_EQ(appManagementPermissionState(database, kClients), GetParam().expected);
}

// Values depend on the schema: in auth_value 2 is allowed and 0 is denied, while 1 gives no
// verdict; in allowed 1 is allowed and 0 is denied, while 2 gives no verdict; NULL rows are
// skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppManagementStateTest,
    ::testing::Values(
        // The newest row denies, an older one for the other client identifier allows.
        StateCase{"DeniedNewestAllowedOlder",
                  Schema::authValue,
                  {{"at.vorn.quillaro", "0", 20}, {"/opt/Quillaro", "2", 10}},
                  "allowed"},
        StateCase{"AllowedNewestDeniedOlder",
                  Schema::authValue,
                  {{"/opt/Quillaro", "2", 30}, {"at.vorn.quillaro", "0", 10}},
                  "allowed"},
        StateCase{"OnlyDenied", Schema::authValue, {{"at.vorn.quillaro", "0", 1}}, "denied"},
        StateCase{"NoRows", Schema::authValue, {}, "unknown"},
        // Another application's allowed row and another service's row do not count.
        StateCase{"OtherClientsAndServices",
                  Schema::authValue,
                  {{"com.example.other", "2", 5},
                   {"at.vorn.quillaro", "2", 6, "kTCCServiceAccessibility"},
                   {"at.vorn.quillaro", "0", 1}},
                  "denied"},
        // In auth_value, 1 is not "allowed" (it is only so in the older column).
        StateCase{"AuthValueOneIsNotAllowed",
                  Schema::authValue,
                  {{"at.vorn.quillaro", "1", 1}},
                  "unknown"},
        StateCase{"TextValuesAreReadAsTheyRead",
                  Schema::authValue,
                  {{"at.vorn.quillaro", "' 2 '", 1}},
                  "allowed"},
        StateCase{"NullValuesAreIgnored",
                  Schema::authValue,
                  {{"at.vorn.quillaro", "NULL", 2}, {"/opt/Quillaro", "0", 1}},
                  "denied"},
        // A database without auth_value: the first query fails and the allowed column decides.
        StateCase{"OlderSchemaAllowed",
                  Schema::allowedOnly,
                  {{"/opt/Quillaro/Quillaro", "1", 3}, {"at.vorn.quillaro", "0", 4}},
                  "allowed"},
        StateCase{
            "OlderSchemaDenied", Schema::allowedOnly, {{"at.vorn.quillaro", "0", 4}}, "denied"},
        StateCase{"OlderSchemaTwoIsNotAllowed",
                  Schema::allowedOnly,
                  {{"at.vorn.quillaro", "2", 4}},
                  "unknown"},
        StateCase{"NeitherColumn", Schema::neither, {{"at.vorn.quillaro", "2", 1}}, "unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

// auth_value 5 is neither allowed nor denied, so the single-column read gives unknown, while the
// full read goes on to the allowed column, where 1 means allowed.
TEST(AppManagementPermissionTest, AnUnknownAuthValueFallsBackToTheAllowedColumn) {
    // A database with both columns: auth_value has no verdict, allowed has one.
    testing::TemporaryDirectory home("quillaro-tcc");
    const auto path = privacyDatabasePath(home.path());
    // Starts with the newer schema and no rows; the allowed column is added afterwards so one row
    // can hold both values.
    makeDatabase(path, Schema::authValue, {});
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(database,
                           "alter table access add column allowed integer;"
                           "insert into access (service, client, auth_value, allowed, "
                           "last_modified) values ('kTCCServiceSystemPolicyAppBundles', "
                           "'at.vorn.quillaro', 5, 1, 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(database);
    EXPECT_EQ(tccAppManagementState(path, PrivacyStateColumn::authValue, kClients), "unknown");
    EXPECT_EQ(appManagementPermissionState(path, kClients), "allowed");
}

// Each unreadable form must give unknown and leave the path as found: a missing file is not
// created, text and empty files keep their bytes, and a folder in the file's place is not an
// error.
TEST(AppManagementPermissionTest, UnreadableDatabasesAreUnknownAndStayUntouched) {
    testing::TemporaryDirectory home("quillaro-tcc");
    const auto path = privacyDatabasePath(home.path());
    EXPECT_EQ(appManagementPermissionState(path, kClients), "unknown");  // no file
    EXPECT_FALSE(std::filesystem::exists(path));

    const std::string notADatabase = "this is not a database, just some text\n";
    home.write(std::filesystem::relative(path, home.path()), notADatabase);
    EXPECT_EQ(appManagementPermissionState(path, kClients), "unknown");
    EXPECT_EQ(testing::readFile(path), notADatabase);

    home.write(std::filesystem::relative(path, home.path()), "");  // empty: no access table
    EXPECT_EQ(appManagementPermissionState(path, kClients), "unknown");
    // The size check shows the read wrote no header or schema into the empty file.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);  // a folder in the file's place
    EXPECT_EQ(appManagementPermissionState(path, kClients), "unknown");
}

// The bytes are compared before and after, and no -journal or -wal side file may remain, so the
// read must not write.
TEST(AppManagementPermissionTest, ReadingLeavesTheDatabaseAsItWas) {
    testing::TemporaryDirectory home("quillaro-tcc");
    const auto path = makeDatabase(privacyDatabasePath(home.path()), Schema::authValue,
                                   {{"at.vorn.quillaro", "2", 1}});
    const std::string before = testing::readFile(path);
    EXPECT_EQ(appManagementPermissionState(path, kClients), "allowed");
    EXPECT_EQ(testing::readFile(path), before);
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

// The client containing an apostrophe must match its row exactly. The SQL-like clients and an
// empty client list must match nothing, even though another application's allowed row is present.
TEST(AppManagementPermissionTest, ClientsWithQuotesAreMatchedAsWholeValues) {
    testing::TemporaryDirectory home("quillaro-tcc");
    const std::string quoted = "/Applications/Bob's Quillaro/Quillaro";
    const auto path = makeDatabase(privacyDatabasePath(home.path()), Schema::authValue,
                                   {{quoted, "2", 1}, {"com.example.other", "2", 2}});
    EXPECT_EQ(appManagementPermissionState(path, {"at.vorn.quillaro", quoted}), "allowed");
    // A client made to look like SQL is one value, not a condition.
    EXPECT_EQ(appManagementPermissionState(path, {"x') or ('1'='1", "' or 1=1 --"}), "unknown");
    // With no clients there is nothing to match, so the result is unknown rather than an error.
    EXPECT_EQ(tccAppManagementState(path, PrivacyStateColumn::authValue, {}), "unknown");
}

// Each path is followed by its canonical form when that form differs. With an empty first
// argument, the list still starts with the bundle identifier also used in kClients.
TEST(AppManagementPermissionTest, ClientIdentifiersAddResolvedLinksWithoutRepeats) {
    testing::TemporaryDirectory root("quillaro-clients");
    const auto real = root / "real";
    std::filesystem::create_directories(real);
    root.write("real/Quillaro", "");
    std::filesystem::create_directory_symlink(real, root / "linked");
    const std::string realPath = std::filesystem::canonical(real).string();

    // Traced: the identifier, the linked folder, its canonical real folder, the linked executable,
    // then the real executable path.
    EXPECT_EQ(appManagementClientIdentifiers("", (root / "linked").string(),
                                             (root / "linked" / "Quillaro").string()),
              (std::vector<std::string>{"at.vorn.quillaro", (root / "linked").string(), realPath,
                                        (root / "linked" / "Quillaro").string(),
                                        realPath + "/Quillaro"}));
    // Paths without links, given twice, appear once; an empty value adds nothing.
    EXPECT_EQ(appManagementClientIdentifiers("com.example.q", realPath, realPath),
              (std::vector<std::string>{"com.example.q", realPath}));
    // An empty path adds neither itself nor a resolved form.
    std::vector<std::string> identifiers;
    addPathAndResolvedPath(identifiers, "");
    EXPECT_TRUE(identifiers.empty());
}

}  // namespace
}  // namespace quillaro::app
