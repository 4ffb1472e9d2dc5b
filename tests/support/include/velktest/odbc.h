#pragma once
// Database fixtures for tests: a private ODBCSYSINI folder with odbcinst.ini and odbc.ini,
// and a fresh database per test on SQLite (a file in a temp folder, WAL mode) or on
// PostgreSQL (a database of its own on the cluster named by VELK_PG_HOST, VELK_PG_PORT,
// VELK_PG_USER and VELK_PG_DB, which scripts/test.sh exports).
//
// Typical use, one test body run on both backends:
//
//   class MyDb : public velktest::DbTest {};
//   TEST_P(MyDb, Works) { Exec("create table t (a varchar(10))"); ... connect to Dsn() ... }
//   VELK_INSTANTIATE_DB_TEST(MyDb);
#include "velktest/tempdir.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velktest {

enum class DbBackend { SQLite, PostgreSQL };
const char* BackendName(DbBackend backend);

using DbRow = std::vector<std::optional<std::string>>;
// Each row as one text, its columns joined by '|', NULL written as <null>.
std::vector<std::string> JoinRows(const std::vector<DbRow>& rows);

// A plain ODBC connection in autocommit for fixtures and checks, independent of the code
// under test. Throws std::runtime_error with the driver's message on failure.
class OdbcSession {
public:
    OdbcSession(const std::string& dsn, const std::string& user, const std::string& password);
    ~OdbcSession();
    OdbcSession(const OdbcSession&) = delete;
    OdbcSession& operator=(const OdbcSession&) = delete;

    void Exec(const std::string& sql);
    // Like Exec, but gives the driver's error text instead of throwing ("" on success).
    std::string TryExec(const std::string& sql);
    std::vector<DbRow> Query(const std::string& sql);
    // Runs a script of statements ending in ';' (quotes respected, "--" comments skipped),
    // such as a schema file.
    void ExecScript(const std::string& script);

private:
    void* m_env = nullptr;
    void* m_dbc = nullptr;
};

// One test database. The first one sets ODBCSYSINI and ODBCINI for the process (children
// inherit them) to a configuration written once; the DSN is Dsn(). Dir() is a fresh folder
// of this test for other files.
class TestDatabase {
public:
    // PostgreSQL without VELK_PG_HOST leaves the object unavailable (see Available()).
    explicit TestDatabase(DbBackend backend);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    bool Available() const { return m_available; }
    DbBackend Backend() const { return m_backend; }
    const std::string& Dsn() const { return m_dsn; }
    const std::string& User() const { return m_user; }
    const std::string& Password() const { return m_password; }
    const std::filesystem::path& OdbcDir() const;
    const TempDir& Dir() const { return m_dir; }

    // Defines a data source of `length` bytes (Dsn() padded with 'x') for this database in
    // odbc.ini, a copy of Dsn()'s section; gives its name.
    std::string AddAlias(std::size_t length) const;

    // A new fixture session on the test database.
    std::unique_ptr<OdbcSession> Session() const;

private:
    DbBackend m_backend;
    TempDir m_dir;
    bool m_available = false;
    int m_slot = 0;
    std::string m_dsn;
    std::string m_user;
    std::string m_password;
    std::string m_pgDatabase;  // dropped at the end
};

// Parameterised fixture: each TEST_P runs on SQLite and on PostgreSQL; PostgreSQL cases
// are skipped when VELK_PG_HOST is not set (a developer running ctest by hand).
class DbTest : public testing::TestWithParam<DbBackend> {
protected:
    void SetUp() override;
    void TearDown() override;

    TestDatabase& Db() { return *m_db; }
    const std::string& Dsn() const { return m_db->Dsn(); }
    void Exec(const std::string& sql) { Fixture().Exec(sql); }
    void ExecScript(const std::string& script) { Fixture().ExecScript(script); }
    std::vector<DbRow> Query(const std::string& sql) { return Fixture().Query(sql); }
    OdbcSession& Fixture();

private:
    std::unique_ptr<TestDatabase> m_db;
    std::unique_ptr<OdbcSession> m_session;
};

std::string DbBackendParamName(const testing::TestParamInfo<DbBackend>& info);

}  // namespace velktest

#define VELK_INSTANTIATE_DB_TEST(fixture)                                                                   \
    INSTANTIATE_TEST_SUITE_P(Db, fixture,                                                                   \
                             testing::Values(velktest::DbBackend::SQLite, velktest::DbBackend::PostgreSQL), \
                             velktest::DbBackendParamName)
