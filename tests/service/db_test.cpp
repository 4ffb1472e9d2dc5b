#include "dbconnection.h"
#include "protocol.h"
#include "settings.h"
#include "velk/clock.h"
#include "velktest/odbc.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// A connected process-wide CDbConnection on the test database, a fake clock and a
// protocol file; DEBUGLEVEL 1 puts A and E lines into the file.
class DbConnection : public velktest::DbTest {
protected:
    void SetUp() override {
        velktest::DbTest::SetUp();
        if (IsSkipped()) return;
        ForgetRepeatedDatabaseFailures();
        g_Settings = CServiceSettings{};
        CopySetting(g_Settings.m_szDsn, Dsn().c_str());
        CopySetting(g_Settings.m_szDbUser, Db().User().c_str());
        CopySetting(g_Settings.m_szDebugLevel, "1");
        CopySetting(g_Settings.m_szProtFile, (Db().Dir() / "prot.txt").c_str());
        g_Settings.m_bManualCommit = true;
        CDbConnection::SetFailureMode(DbFailureMode::Throw);
        Exec("create table t (a varchar(10), b varchar(400), n numeric(10))");
    }
    void TearDown() override {
        if (m_main) m_main->Disconnect();
        g_pDbConnection = nullptr;
        m_main.reset();
        velktest::DbTest::TearDown();
        g_Settings = CServiceSettings{};
    }

    // The process-wide connection, connected quietly (its console lines are not tested here).
    CDbConnection& Main() {
        if (!m_main) {
            m_main = std::make_unique<CDbConnection>();
            testing::internal::CaptureStdout();
            bool ok = m_main->Connect();
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_TRUE(ok) << out;
            g_pDbConnection = m_main.get();
        }
        return *m_main;
    }

    size_t Count(const std::string& table = "t") {
        return std::stoul(*Query("select count(*) from " + table).at(0).at(0));
    }
    std::string Protocol() { return velktest::ReadFile(Db().Dir() / "prot.txt"); }

    velk::FakeClock clock;
    velk::ScopedClock scope{clock};
    std::unique_ptr<CDbConnection> m_main;
};

}  // namespace

TEST_P(DbConnection, ConnectPrintsTheConnectLinesAndFailsCleanly) {
    CDbConnection main;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(main.Connect());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Database " + Dsn() + " connected. \nUser " + Db().User() + " OK\n");
    main.Disconnect();
    EXPECT_EQ(main.m_hDbc, nullptr);
    EXPECT_EQ(main.m_hEnv, nullptr);

    // A data source that does not exist, and a PostgreSQL server that is not there: the
    // connect line ends before the driver's reasons, and the only pause is the one second.
    std::ofstream(Db().OdbcDir() / "odbc.ini", std::ios::app)
        << "\n[pgdown]\nDriver=PostgreSQL\nServername=127.0.0.1\nPort=1\nDatabase=velk\n";
    for (const char* dsn : {"nosuchdsn", "pgdown"}) {
        SCOPED_TRACE(dsn);
        CopySetting(g_Settings.m_szDsn, dsn);
        CDbConnection bad;
        clock.ClearSleeps();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(bad.Connect());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("Database " + std::string(dsn) + " connect\nA", 0), 0u) << out;
        EXPECT_NE(out.find("SQLSTATE="), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - 10), "DSN Error\n") << out;
        EXPECT_EQ(bad.m_hDbc, nullptr);
        EXPECT_EQ(bad.m_hEnv, nullptr);
        EXPECT_GE(bad.m_nErrors, 1);
        EXPECT_EQ(clock.Sleeps(), std::vector<long long>{1000});
        // The reason is on the A line itself, and a database that stays away is not said
        // again on every attempt.
        const std::string prot = Protocol();
        EXPECT_NE(prot.find(" Error: SQLSTATE="), std::string::npos) << prot;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(bad.Connect());
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("SQLSTATE="), std::string::npos) << out;
        EXPECT_EQ(Protocol(), prot);
    }
}

// Waiting mends a server that is down, not a data source, database, file or login that is
// wrong; the reason names what is wrong.
TEST_P(DbConnection, AFailedConnectTellsAConfigurationErrorFromAnOutage) {
    const bool pg = GetParam() == velktest::DbBackend::PostgreSQL;
    const std::string port = pg ? std::getenv("VELK_PG_PORT") : "1";
    const std::string missing = (Db().Dir() / "nofolder" / "velk.db").string();
    std::ofstream(Db().OdbcDir() / "odbc.ini", std::ios::app)
        << "\n[pgdown]\nDriver=PostgreSQL\nServername=127.0.0.1\nPort=1\nDatabase=velk\n"
        << "\n[pgnodb]\nDriver=PostgreSQL\nServername=127.0.0.1\nPort=" << port << "\nDatabase=nosuchdatabase\n"
        << "\n[nofolder]\nDriver=SQLite3\nDatabase=" << missing << "\n";
    // A role that exists but may not log in (SQLSTATE 28000 on the server).
    const std::string nologin = "velk_nologin_" + std::to_string(getpid());
    if (pg) Exec("create role " + nologin + " nologin");
    struct Case { std::string dsn, user; bool configuration; std::string says; } cases[] = {
        {"nosuchdsn", "", true, "IM002"},
        {"pgdown", "", false, "08001"},
        {"nofolder", "", true, "the SQLite database file " + missing + " cannot be opened: its folder " +
                                   (Db().Dir() / "nofolder").string() + ": No such file or directory"},
        // The server answers: no such database, no such role, a role without login.
        {"pgnodb", Db().User(), true, "nosuchdatabase"},
        {Dsn(), "nosuchrole", true, "nosuchrole"},
        {Dsn(), nologin, true, "role \"" + nologin + "\" is not permitted to log in"},
    };
    for (const Case& c : cases) {
        if (!pg && c.dsn != "nosuchdsn" && c.dsn != "pgdown" && c.dsn != "nofolder") continue;
        SCOPED_TRACE(c.dsn + " " + c.user);
        CopySetting(g_Settings.m_szDsn, c.dsn.c_str());
        CopySetting(g_Settings.m_szDbUser, c.user.c_str());
        CDbConnection bad;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(bad.Connect());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(bad.ConnectFailedForConfiguration(), c.configuration) << out;
        EXPECT_NE(LastDatabaseDiagnostic().find(c.says), std::string::npos) << LastDatabaseDiagnostic();
    }
    if (pg) Exec("drop role " + nologin);
}

// The driver manager takes a data source name of at most 32 bytes (SQL_MAX_DSN_LENGTH), of
// any characters: a longer one is refused before the connect as a configuration error, not
// handed on to come back as a wrong length (HY090) that reads like a database away.
TEST_P(DbConnection, ADataSourceNameLongerThanTheDriverManagerTakesIsAConfigurationError) {
    for (const std::size_t length : {std::size_t{32}, std::size_t{33}}) {
        SCOPED_TRACE(length);
        const std::string alias = Db().AddAlias(length);
        CopySetting(g_Settings.m_szDsn, alias.c_str());
        CDbConnection db;
        testing::internal::CaptureStdout();
        const bool connected = db.Connect();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(connected, length == 32) << out;
        if (connected) {
            db.Disconnect();
            continue;
        }
        EXPECT_TRUE(db.ConnectFailedForConfiguration());
        const std::string reason = "the DSN " + alias + " has 33 bytes, more than the 32 of a data source name that "
                                   "ODBC's driver manager takes (give the data source a shorter name in odbc.ini)";
        EXPECT_EQ(LastDatabaseDiagnostic(), reason);
        EXPECT_NE(Protocol().find("A20080302140309 Error: " + reason + "\n"), std::string::npos) << Protocol();
        EXPECT_EQ(out.find("HY090"), std::string::npos) << out;
    }
}

TEST(DataSourceName, TheLimitCountsBytesAndAConnectStringShowsNoPassword) {
    auto letters = [](const std::string& letter, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += letter;
        return out;
    };
    struct Case {
        std::string dsn;
        std::string shown;
        bool usable;
    } cases[] = {
        {"velk", "velk", true},
        {letters("d", 32), letters("d", 32), true},
        {letters("\u00E4", 16), letters("\u00E4", 16), true},
        {letters("\u00F6", 17), letters("\u00F6", 17), false},
        {"velk_production_postgres_frankfurt", "velk_production_postgres_frankfurt", false},
        {"DRIVER=PostgreSQL;SERVER=db1;UID=velk;PWD=s3cret;DATABASE=velk",
         "DRIVER=PostgreSQL;SERVER=db1;UID=velk;PWD=********;DATABASE=velk", false},
        {"Driver=PostgreSQL;Password={a;b}}c};Port=5432", "Driver=PostgreSQL;Password=********;Port=5432", false},
        {"DSN=velk;pwd=x", "DSN=velk;pwd=********", true},
        {"a;b=c;PWD", "a;b=c;PWD", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dsn);
        EXPECT_EQ(ShownDataSource(c.dsn), c.shown);
        const std::string problem = UnusableDataSourceName(c.dsn);
        EXPECT_EQ(problem.empty(), c.usable) << problem;
        if (c.usable) continue;
        EXPECT_EQ(problem.rfind("the DSN " + c.shown + " has " + std::to_string(c.dsn.size()) + " bytes, more than the 32 ",
                                0),
                  0u)
            << problem;
        EXPECT_EQ(problem.find("s3cret"), std::string::npos);
    }
}

// A database that could not be connected and then can says so once, at level W, wherever
// the driver's records of its failure went: at every DEBUGLEVEL, so a reader of the failures
// sees it back.
TEST_P(DbConnection, ADatabaseThatIsBackIsSaidToBeConnectedAgainOnce) {
    if (GetParam() != velktest::DbBackend::SQLite) GTEST_SKIP() << "the data source is a file of its own";
    for (const char* debugLevel : {"0", "1", "2", "5"}) {
        SCOPED_TRACE(std::string("DEBUGLEVEL ") + debugLevel);
        CopySetting(g_Settings.m_szDebugLevel, debugLevel);
        std::filesystem::remove(Db().Dir() / "prot.txt");
        const std::string dsn = std::string("later") + debugLevel;
        const std::filesystem::path folder = Db().Dir() / dsn;
        std::ofstream(Db().OdbcDir() / "odbc.ini", std::ios::app)
            << "\n[" << dsn << "]\nDriver=SQLite3\nDatabase=" << (folder / "velk.db").string() << "\n";
        CopySetting(g_Settings.m_szDsn, dsn.c_str());
        auto connect = [] {
            CDbConnection db;
            testing::internal::CaptureStdout();
            const bool ok = db.Connect();
            testing::internal::GetCapturedStdout();
            db.Disconnect();
            return ok;
        };
        EXPECT_TRUE(connect() == false && connect() == false);
        EXPECT_EQ(Protocol().find("connected again"), std::string::npos);
        EXPECT_EQ(Protocol().rfind("A", 0), 0u) << "the failure is written:\n" << Protocol();
        std::filesystem::create_directory(folder);
        EXPECT_TRUE(connect());
        EXPECT_TRUE(connect());
        const std::string prot = Protocol();
        const std::string line = " Database " + dsn + " is connected again\n";
        const std::size_t at = prot.find(line);
        if (at == std::string::npos) {
            ADD_FAILURE() << "not said:\n" << prot;
            continue;
        }
        EXPECT_EQ(prot.find(line, at + 1), std::string::npos) << prot;
        EXPECT_EQ(prot[prot.rfind('\n', at) + 1], 'W') << prot;
    }
}

// A failed connect to a server that is down marks its handle lost (08001) and frees it; a
// later handle that gets the same address (the allocator reuses it) must not be lost.
TEST_P(DbConnection, AFailedConnectLeavesNoLostMarkBehind) {
    std::ofstream(Db().OdbcDir() / "odbc.ini", std::ios::app)
        << "\n[pgdown]\nDriver=PostgreSQL\nServername=127.0.0.1\nPort=1\nDatabase=velk\n";
    const std::string good = Dsn();
    CopySetting(g_Settings.m_szDsn, "pgdown");
    CDbConnection down;
    // The handle as it was while the connect failed: its pause comes before it is freed.
    SQLHDBC freed = SQL_NULL_HDBC;
    clock.OnSleep([&](size_t) { freed = down.m_hDbc; });
    testing::internal::CaptureStdout();
    EXPECT_FALSE(down.Connect());
    testing::internal::GetCapturedStdout();
    clock.OnSleep(nullptr);
    ASSERT_NE(freed, nullptr);
    CDbConnection reused;  // a connection at the freed address
    reused.m_hDbc = freed;
    EXPECT_FALSE(reused.IsConnectionLost());
    reused.m_hDbc = SQL_NULL_HDBC;

    CopySetting(g_Settings.m_szDsn, good.c_str());
    CDbConnection up;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(up.Connect());
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(up.IsConnectionLost());
    up.Disconnect();
}

// A failed statement's transaction ends before the pause that throttles its records, so its
// locks are not held through the pause.
TEST_P(DbConnection, AFailingStatementRollsBackBeforeItsPause) {
    Main();
    for (DbFailureMode mode : {DbFailureMode::Throw, DbFailureMode::ReturnFalse}) {
        SCOPED_TRACE(mode == DbFailureMode::Throw ? "throw" : "false");
        CDbConnection::SetFailureMode(mode);
        ASSERT_EQ(ExecuteSql("insert into t (a) values ('held')"), 0);
        // What the connection itself sees of its work at each pause.
        std::vector<std::string> seen;
        clock.ClearSleeps();
        clock.OnSleep([&](size_t) {
            CDbConnection look;
            look.OpenStatement();
            char value[CDbConnection::kBufferSize] = {};
            if (look.Execute("select count(*) from t") && look.FetchColumn(1, value)) seen.push_back(value);
            look.CloseStatement();
        });
        CDbConnection s;
        ASSERT_TRUE(s.OpenStatement());
        testing::internal::CaptureStdout();
        try {
            EXPECT_FALSE(s.Execute("insert into missing_table values (1)"));
        } catch (const char* text) {
            EXPECT_STREQ(text, "ODBC Error!");
        }
        testing::internal::GetCapturedStdout();
        clock.OnSleep(nullptr);
        EXPECT_FALSE(clock.Sleeps().empty());
        EXPECT_EQ(seen, std::vector<std::string>(clock.Sleeps().size(), "0"));
        EXPECT_TRUE(Main().EndTransaction(false));
    }
    EXPECT_EQ(Count(), 0u);
}

TEST_P(DbConnection, LongNamesAreNotCut) {
    std::string longPassword(40, 'p');
    CopySetting(g_Settings.m_szDbPassword, longPassword.c_str());
    CopySetting(g_Settings.m_szDsn, std::string(45, 'd').c_str());
    CDbConnection c;
    EXPECT_EQ(c.m_szPassword, longPassword);
    EXPECT_EQ(c.m_szDataSource, std::string(45, 'd'));
}

TEST_P(DbConnection, NullColumnWithAndWithoutTrim) {
    Exec("insert into t (a, b) values ('x', NULL)");
    Main();
    char out[260];
    for (bool trim : {true, false}) {
        CDbConnection s;
        ASSERT_TRUE(s.OpenStatement());
        ASSERT_TRUE(s.Execute("select a, b from t"));
        ASSERT_TRUE(s.FetchColumn(2, out, trim));
        EXPECT_STREQ(out, trim ? "" : " ");
        EXPECT_EQ(s.m_nIndicator, SQL_NULL_DATA);
        EXPECT_EQ(s.GetColumn(2, out, trim), !trim);
        EXPECT_TRUE(s.GetColumn(1, out, trim));
        EXPECT_STREQ(out, "x");
        EXPECT_FALSE(s.FetchColumn(1, out, trim));  // no second row
        s.CloseStatement();
        EXPECT_EQ(s.m_hStmt, nullptr);
    }
}

TEST_P(DbConnection, LongValueComesBackCutTo259) {
    Exec("insert into t (b) values ('" + std::string(300, 'v') + "')");
    Main();
    CDbConnection s;
    ASSERT_TRUE(s.OpenStatement());
    ASSERT_TRUE(s.Execute("select b from t"));
    char out[260];
    ASSERT_TRUE(s.FetchColumn(1, out));
    EXPECT_EQ(std::string(out), std::string(259, 'v'));
    s.CloseStatement();
}

TEST_P(DbConnection, CommitAndRollbackOnTheProcessWideConnection) {
    CopySetting(g_Settings.m_szDebugLevel, "2");
    Main();
    EXPECT_EQ(ExecuteSql("insert into t (a) values ('one')"), 0);
    EXPECT_EQ(Count(), 0u) << "uncommitted row seen by a second connection";
    EXPECT_TRUE(Main().EndTransaction(true));
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(ExecuteSql("insert into t (a) values ('two')"), 0);
    EXPECT_TRUE(Main().EndTransaction(false, false, "the unit failed"));
    EXPECT_EQ(Count(), 1u);
    // A rollback that undoes work is a warning with its reason; one with nothing to undo (a
    // pass end, a stop) is a detail line, which DEBUGLEVEL 2 leaves out of the file.
    EXPECT_TRUE(Main().EndTransaction(false, false, "the pass ends"));
    EXPECT_TRUE(Main().EndTransaction(false, false, "a stop"));
    const std::string prot = Protocol();
    std::size_t rollbacks = 0;
    for (std::size_t at = prot.find(" Rollback"); at != std::string::npos; at = prot.find(" Rollback", at + 1)) ++rollbacks;
    EXPECT_EQ(rollbacks, 1u) << prot;
    const std::size_t at = prot.find(" Rollback: the unit failed\n");
    ASSERT_NE(at, std::string::npos) << prot;
    EXPECT_EQ(prot[prot.rfind('\n', at) + 1], 'W') << prot;

    // In autocommit the rows are there at once and EndTransaction does nothing.
    g_Settings.m_bManualCommit = false;
    CDbConnection autoCommit;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(autoCommit.Connect());
    testing::internal::GetCapturedStdout();
    g_pDbConnection = &autoCommit;
    EXPECT_EQ(ExecuteSql("insert into t (a) values ('three')"), 0);
    EXPECT_EQ(Count(), 2u);
    std::string before = Protocol();
    EXPECT_TRUE(autoCommit.EndTransaction(false));
    EXPECT_EQ(Protocol(), before);
    autoCommit.Disconnect();
}

TEST_P(DbConnection, FailingStatementThrowsOrReturnsFalse) {
    Main();
    for (DbFailureMode mode : {DbFailureMode::Throw, DbFailureMode::ReturnFalse}) {
        SCOPED_TRACE(mode == DbFailureMode::Throw ? "throw" : "false");
        CDbConnection::SetFailureMode(mode);
        std::filesystem::remove(Db().Dir() / "prot.txt");
        clock.ClearSleeps();
        CDbConnection s;
        ASSERT_TRUE(s.OpenStatement());
        // Each mode its own statement: the same one failing again would only be counted.
        const std::string sql = std::string("select ") + (mode == DbFailureMode::Throw ? "nothing" : "none") +
                                " from missing_table";
        testing::internal::CaptureStdout();
        if (mode == DbFailureMode::Throw) {
            try {
                s.Execute(sql.c_str());
                ADD_FAILURE() << "no exception";
            } catch (const char* text) {
                EXPECT_STREQ(text, "ODBC Error!");
            }
        } else {
            EXPECT_FALSE(s.Execute(sql.c_str()));
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.m_hStmt, nullptr);
        std::string prot = Protocol();
        EXPECT_EQ(prot.rfind("A", 0), 0u) << prot;
        EXPECT_NE(prot.find(" Error: SQLSTATE="), std::string::npos) << prot;
        // Every line carries its level: the driver's reason stands on the A line.
        std::istringstream lines(prot);
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(line.size() > 15 && std::isupper(static_cast<unsigned char>(line[0])) &&
                        std::isdigit(static_cast<unsigned char>(line[1])))
                << line;
        EXPECT_NE(prot.find("E20"), std::string::npos);
        EXPECT_NE(prot.find(" " + sql + "\n"), std::string::npos) << prot;
        ASSERT_FALSE(clock.Sleeps().empty());
        for (long long ms : clock.Sleeps()) EXPECT_EQ(ms, 5000);
        EXPECT_GE(s.m_nErrors, 1);
    }
    // The sender's form of a failed ExecuteSql, and the empty text.
    EXPECT_EQ(ExecuteSql("insert into missing_table values (1)"), 2);
    EXPECT_EQ(ExecuteSql(""), -1);
    EXPECT_EQ(ExecuteSql(nullptr), -1);
}

// The same statement failing for the same reason (an IDoc that SAP sends again and again) is
// written once, then counted hourly; once it ran, its next failure is written again.
TEST_P(DbConnection, ARepeatedStatementFailureIsWrittenOnceThenCounted) {
    Main();
    CDbConnection::SetFailureMode(DbFailureMode::ReturnFalse);
    const char* sql = "insert into later_table values ('x')";
    auto fail = [&] {
        CDbConnection s;
        ASSERT_TRUE(s.OpenStatement());
        EXPECT_FALSE(s.Execute(sql));
    };
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) fail();
    std::string prot = Protocol();
    EXPECT_EQ(count(prot, "\nA") + (prot.rfind("A", 0) == 0), 1u) << prot;
    EXPECT_EQ(count(prot, std::string(" ") + sql + "\n"), 1u) << prot;
    clock.Advance(std::chrono::hours(1));
    fail();
    prot = Protocol();
    EXPECT_EQ(count(prot, "(3 times more since 20"), 1u) << prot;
    ASSERT_EQ(ExecuteSql("create table later_table (a varchar(10))"), 0);
    ASSERT_EQ(ExecuteSql(sql), 0);
    ASSERT_EQ(ExecuteSql("drop table later_table"), 0);
    fail();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(Protocol(), std::string(" ") + sql + "\n"), 2u) << Protocol();
}

TEST_P(DbConnection, StatementThatChangesNoRowSucceeds) {
    Main();
    EXPECT_EQ(ExecuteSql("delete from t where a = 'none'"), 0);
    EXPECT_EQ(ExecuteSql("update t set a = 'z' where a = 'none'"), 0);
}

TEST_P(DbConnection, TooManyErrorsRefuseWork) {
    Main();
    CDbConnection s;
    ASSERT_TRUE(s.OpenStatement());
    s.m_nErrors = CDbConnection::kMaxErrors;
    EXPECT_FALSE(s.Execute("insert into t (a) values ('x')"));
    EXPECT_FALSE(s.EndTransaction(true));
    s.CloseStatement();
}

TEST_P(DbConnection, NoProcessWideConnection) {
    g_pDbConnection = nullptr;
    CDbConnection s;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.OpenStatement());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: KEIN ODBC-Handle\n");
}

TEST_P(DbConnection, DisconnectWithOpenTransactionLeavesNoLock) {
    CDbConnection writer;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(writer.Connect());
    ASSERT_TRUE(writer.Execute("insert into t (a) values ('open')"));
    writer.Disconnect();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(writer.m_hStmt, nullptr);
    EXPECT_EQ(writer.m_hDbc, nullptr);
    EXPECT_EQ(writer.m_hEnv, nullptr);
    EXPECT_EQ(Protocol().find("Error"), std::string::npos) << Protocol();
    // Another connection can write at once, and the open row is gone.
    EXPECT_EQ(Fixture().TryExec("insert into t (a) values ('after')"), "");
    EXPECT_EQ(Count(), 1u);
}

TEST_P(DbConnection, OwnConnectionModeKeepsRowsAndPrintsNothing) {
    Main();
    g_Settings.m_bOwnConnection = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ExecuteSql("insert into t (a) values ('own')"), 0);
    CDbConnection s;
    ASSERT_TRUE(s.OpenStatement());
    EXPECT_NE(s.m_hDbc, Main().m_hDbc);
    ASSERT_TRUE(s.Execute("select a from t"));
    char out[260];
    ASSERT_TRUE(s.FetchColumn(1, out));
    EXPECT_STREQ(out, "own");
    s.CloseStatement();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(s.m_hDbc, nullptr);
    EXPECT_EQ(s.m_hEnv, nullptr);
    EXPECT_EQ(Count(), 1u);
}

TEST_P(DbConnection, DebugLevelLinesAndStopWithoutTerminal) {
    Main();
    // Standard input is a pipe whose write end stays open: a read would block.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    CopySetting(g_Settings.m_szDebugLevel, "6");
    testing::internal::CaptureStdout();
    int rc = ExecuteSql("insert into t (a) values ('d')");
    std::string out = testing::internal::GetCapturedStdout();
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find(" insert into t (a) values ('d')\n"), std::string::npos) << out;
    EXPECT_NE(out.find(">>>>>>>>>>>>>> Debug-Stop: Press Enter ( DEBUGLEVEL > 5)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" OK Previous SQL statement done\n"), std::string::npos) << out;
}

TEST_P(DbConnection, BoundParametersCarryOutsideDataUnchanged) {
    Main();
    CDbConnection s;
    ASSERT_TRUE(s.OpenStatement());
    const std::string hostile = "O'Brien'); drop table t; --";
    ASSERT_TRUE(s.ExecuteParams("insert into t (a, b, n) values (?, ?, ?)", {std::nullopt, hostile, "10"}));
    EXPECT_EQ(s.RowCount(), 1);
    ASSERT_TRUE(s.ExecuteParams("insert into t (a, b, n) values (?, ?, ?)", {"x", "", "2"}));
    ASSERT_TRUE(s.ExecuteParams("insert into t (a, b, n) values (?, ?, ?)", {"z", "", "1"}));
    ASSERT_TRUE(s.ExecuteParams("update t set a = ? where n > ? and n < ?", {"y", "1", "5"}));
    EXPECT_EQ(s.RowCount(), 1);
    ASSERT_TRUE(s.ExecuteParams("select b from t where n = ?", {"10"}));
    char out[260];
    ASSERT_TRUE(s.FetchColumn(1, out, false));
    EXPECT_EQ(std::string(out), hostile);
    s.CloseStatement();
    ASSERT_TRUE(Main().EndTransaction(true));
    // A bound NULL is stored as NULL, a bound empty text as the empty text.
    auto rows = Query("select a, b from t order by n");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "z");
    EXPECT_EQ(rows[1][0], "y");
    EXPECT_EQ(rows[1][1], "");
    EXPECT_EQ(rows[2][0], std::nullopt);
    EXPECT_EQ(rows[2][1], hostile);
}

TEST_P(DbConnection, FailedCommitReportsTheReason) {
    if (GetParam() != velktest::DbBackend::PostgreSQL) GTEST_SKIP() << "needs a constraint checked at commit";
    ExecScript("create table p (id int primary key); -- parent; with a ';' in the comment\n"
               "create table c (pid int references p(id) deferrable initially deferred, note varchar(9) default 'a;b');");
    Main();
    EXPECT_EQ(ExecuteSql("insert into c values (5)"), 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Main().EndTransaction(true));
    testing::internal::GetCapturedStdout();
    std::string prot = Protocol();
    EXPECT_NE(prot.find("SQLSTATE=23503"), std::string::npos) << prot;
    // The failure's own line carries the reason too.
    EXPECT_NE(prot.find(" Commit Error! (SQLSTATE=23503, msg='"), std::string::npos) << prot;
}

VELK_INSTANTIATE_DB_TEST(DbConnection);

TEST_P(DbConnection, ALostConnectionIsToldAndANewConnectMendsIt) {
    Main();
    CDbConnection s;
    ASSERT_TRUE(s.OpenStatement());
    testing::internal::CaptureStdout();
    const bool lost = GetParam() == velktest::DbBackend::PostgreSQL;
    if (lost) {
        // The server ends the session, as a restart or an administrator does.
        const std::string others = " from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid()";
        Query("select pg_terminate_backend(pid)" + others);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (*Query("select count(*)" + others).at(0).at(0) != "0" && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_THROW(s.Execute("select a from t"), const char*);
    }
    // A statement that fails on a working connection loses nothing.
    EXPECT_THROW(s.Execute("select nothing from missing_table"), const char*);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Main().IsConnectionLost(), lost);
    EXPECT_EQ(s.IsConnectionLost(), lost);
    EXPECT_NE(LastDatabaseDiagnostic().find("SQLSTATE="), std::string::npos);
    EXPECT_EQ(LastDatabaseDiagnostic().find('\n'), std::string::npos);
    EXPECT_EQ(DescribeDatabaseError("ODBC Error!"), "ODBC Error! " + LastDatabaseDiagnostic());
    EXPECT_EQ(DescribeDatabaseError("other"), "other");
    s.CloseStatement();

    testing::internal::CaptureStdout();
    Main().Disconnect();
    EXPECT_TRUE(Main().Connect());
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(Main().IsConnectionLost());
    EXPECT_EQ(ExecuteSql("insert into t (a) values ('again')"), 0);
}

TEST_P(DbConnection, QuotedTextReadsAsWrittenWhateverTheServersSetting) {
    if (GetParam() == velktest::DbBackend::PostgreSQL)
        Exec("alter database \"" + *Query("select current_database()").at(0).at(0) +
             "\" set standard_conforming_strings = off");
    Main();
    EXPECT_EQ(ExecuteSql("insert into t (a) values ('a\\nb\\')"), 0);
    EXPECT_TRUE(Main().EndTransaction(true));
    EXPECT_EQ(velktest::JoinRows(Query("select a from t")), (std::vector<std::string>{"a\\nb\\"}));
}

// Bound statements stay prepared on the process-wide connection for the statement objects that
// borrow it: one kept statement per text, a second one made while the first is in use, and a
// statement that fails is dropped, never kept, while the others stay.
TEST_P(DbConnection, BoundStatementsAreKeptAndAFailedOneIsDropped) {
    Exec("create unique index t_a on t (a)");
    Main();
    const char* insert = "insert into t (a, n) values (?, ?)";
    const char* select = "select n from t where a = ?";
    for (int i = 0; i < 3; ++i) {
        CDbConnection s;
        ASSERT_TRUE(s.OpenStatement());
        ASSERT_TRUE(s.ExecuteParams(insert, {"k" + std::to_string(i), std::to_string(i)}));
        s.CloseStatement();
        EXPECT_EQ(s.m_hStmt, nullptr);
    }
    EXPECT_EQ(Main().CachedStatementCount(), 1u);

    // The same query twice at once: the second cursor does not disturb the first.
    CDbConnection first, second;
    ASSERT_TRUE(first.OpenStatement());
    ASSERT_TRUE(second.OpenStatement());
    ASSERT_TRUE(first.ExecuteParams(select, {"k1"}));
    ASSERT_TRUE(second.ExecuteParams(select, {"k2"}));
    char out[260];
    ASSERT_TRUE(first.FetchColumn(1, out));
    EXPECT_STREQ(out, "1");
    ASSERT_TRUE(second.FetchColumn(1, out));
    EXPECT_STREQ(out, "2");
    first.CloseStatement();
    second.CloseStatement();
    EXPECT_EQ(Main().CachedStatementCount(), 2u) << "one kept statement per text";

    // A kept statement that fails (the key exists) is dropped and its transaction rolled back
    // (the rows committed before it stay); its text is prepared anew next time.
    ASSERT_TRUE(Main().EndTransaction(true));
    CDbConnection s;
    ASSERT_TRUE(s.OpenStatement());
    testing::internal::CaptureStdout();
    EXPECT_THROW(s.ExecuteParams(insert, {"k0", "9"}), const char*);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.m_hStmt, nullptr);
    EXPECT_EQ(Main().CachedStatementCount(), 1u) << "only the query is kept";
    ASSERT_TRUE(s.ExecuteParams(insert, {"k3", "3"}));
    ASSERT_TRUE(s.ExecuteParams(select, {"k3"}));
    ASSERT_TRUE(s.FetchColumn(1, out));
    EXPECT_STREQ(out, "3");
    s.CloseStatement();
    ASSERT_TRUE(Main().EndTransaction(true));
    EXPECT_EQ(velktest::JoinRows(Query("select a from t order by a")),
              (std::vector<std::string>{"k0", "k1", "k2", "k3"}));
    // The process-wide object runs kept statements itself too.
    ASSERT_TRUE(Main().ExecuteParams("delete from t where a = ?", {"k3"}));
    EXPECT_EQ(Main().RowCount(), 1);
    ASSERT_TRUE(Main().EndTransaction(true));
    EXPECT_EQ(Count(), 3u);
}

// A lost connection takes its kept statements with it; after a new Connect the same texts are
// prepared again and run.
TEST_P(DbConnection, AReconnectPreparesTheKeptStatementsAgain) {
    Main();
    const char* insert = "insert into t (a, n) values (?, ?)";
    auto run = [&](const std::string& a) {
        CDbConnection s;
        EXPECT_TRUE(s.OpenStatement());
        const bool ok = s.ExecuteParams(insert, {a, "1"});
        s.CloseStatement();
        return ok;
    };
    ASSERT_TRUE(run("before"));
    {
        CDbConnection query;
        ASSERT_TRUE(query.OpenStatement());
        ASSERT_TRUE(query.ExecuteParams("select a from t where a = ?", {"before"}));
        query.CloseStatement();
    }
    ASSERT_TRUE(Main().EndTransaction(true));
    EXPECT_EQ(Main().CachedStatementCount(), 2u);
    if (GetParam() == velktest::DbBackend::PostgreSQL) {
        const std::string others = " from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid()";
        Query("select pg_terminate_backend(pid)" + others);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (*Query("select count(*)" + others).at(0).at(0) != "0" && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        testing::internal::CaptureStdout();
        EXPECT_THROW(run("lost"), const char*);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(Main().IsConnectionLost());
        // The failure drops the query kept beside it too: nothing is tried on a connection that is gone.
        EXPECT_EQ(Main().CachedStatementCount(), 0u);
    }
    testing::internal::CaptureStdout();
    Main().Disconnect();
    EXPECT_EQ(Main().CachedStatementCount(), 0u);
    ASSERT_TRUE(Main().Connect());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run("after"));
    ASSERT_TRUE(run("again"));
    EXPECT_EQ(Main().CachedStatementCount(), 1u);
    ASSERT_TRUE(Main().EndTransaction(true));
    EXPECT_EQ(velktest::JoinRows(Query("select a from t order by a")),
              (std::vector<std::string>{"after", "again", "before"}));
}

// PostgreSQL refuses a kept query whose result columns changed type since it was prepared
// ("cached plan must not change result type"). The query is prepared again and runs, unless the
// driver's level of rollback on errors has thrown away rows the transaction wrote before it:
// then it fails, and nothing of the transaction is committed in pieces.
TEST_P(DbConnection, AQueryWhoseTableChangedRunsAgainWhereNothingIsLost) {
    if (GetParam() != velktest::DbBackend::PostgreSQL) GTEST_SKIP() << "SQLite prepares a changed statement itself";
    const std::string database = *Query("select current_database()").at(0).at(0);
    struct Case {
        const char* protocol;  // the DSN's Protocol option, "" for the driver's default
        bool writeFirst;
        bool runs;
    } cases[] = {{"", false, true},       {"", true, true},         {"7.4-2", true, true},
                 {"7.4-1", false, true},  {"7.4-1", true, false},   {"7.4-0", false, true},
                 {"7.4-0", true, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("Protocol ") + c.protocol + (c.writeFirst ? ", a row written first" : ""));
        const std::string dsn = "velkrb" + std::to_string(n++);
        std::ofstream(Db().OdbcDir() / "odbc.ini", std::ios::app)
            << "\n[" << dsn << "]\nDriver=PostgreSQL\nServername=" << std::getenv("VELK_PG_HOST")
            << "\nPort=" << (std::getenv("VELK_PG_PORT") ? std::getenv("VELK_PG_PORT") : "5432")
            << "\nDatabase=" << database << "\nUsername=" << Db().User() << "\nCommLog=0\nDebug=0\n"
            << (c.protocol[0] ? std::string("Protocol=") + c.protocol + "\n" : "");
        Exec("drop table if exists w");
        Exec("create table w (a varchar(10), b varchar(10))");
        Exec("insert into w values ('k', 'v')");
        CopySetting(g_Settings.m_szDsn, dsn.c_str());
        CDbConnection main;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(main.Connect());
        g_pDbConnection = &main;
        const char* query = "select b from w where a = ?";
        auto read = [&](std::string& value) {
            CDbConnection s;
            s.OpenStatement();
            char out[260] = {};
            const bool ok = s.ExecuteParams(query, {"k"}) && s.FetchColumn(1, out);
            s.CloseStatement();
            value = out;
            return ok;
        };
        std::string value;
        ASSERT_TRUE(read(value));
        ASSERT_TRUE(main.EndTransaction(true));
        Exec("alter table w alter column b type varchar(20)");
        if (c.writeFirst) {
            ASSERT_TRUE(main.ExecuteParams("insert into w (a, b) values (?, ?)", {"new", "row"}));
        }
        bool runs = false;
        try {
            runs = read(value);
        } catch (const char*) {
        }
        main.EndTransaction(runs);
        main.Disconnect();
        g_pDbConnection = nullptr;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(runs, c.runs);
        if (runs) {
            EXPECT_EQ(value, "v");
        }
        EXPECT_EQ(*Query("select count(*) from w").at(0).at(0), runs && c.writeFirst ? "2" : "1");
    }
}

// A kept INSERT typed its parameters by the columns as they were: after a column changed its
// type PostgreSQL refuses it (42804) until it is prepared again, which happens at once, in a
// transaction that has written a row before it, and nothing written is lost.
TEST_P(DbConnection, AKeptInsertRunsAgainAfterItsColumnChangedType) {
    if (GetParam() != velktest::DbBackend::PostgreSQL) GTEST_SKIP() << "SQLite prepares a changed statement itself";
    // The driver's default: server-side prepares.
    const std::string database = *Query("select current_database()").at(0).at(0);
    std::ofstream(Db().OdbcDir() / "odbc.ini", std::ios::app)
        << "\n[velktyped]\nDriver=PostgreSQL\nServername=" << std::getenv("VELK_PG_HOST")
        << "\nPort=" << (std::getenv("VELK_PG_PORT") ? std::getenv("VELK_PG_PORT") : "5432") << "\nDatabase=" << database
        << "\nUsername=" << Db().User() << "\nCommLog=0\nDebug=0\n";
    Exec("drop table if exists typed");
    Exec("create table typed (a varchar(10), belnr varchar(10))");
    CopySetting(g_Settings.m_szDsn, "velktyped");
    CDbConnection main;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(main.Connect());
    g_pDbConnection = &main;
    auto insert = [&](const char* table, const char* a, const char* belnr) {
        CDbConnection s;
        s.OpenStatement();
        bool ok = false;
        try {
            ok = belnr ? s.ExecuteParams("insert into typed (a, belnr) values (?, ?)", {a, belnr})
                       : s.ExecuteParams((std::string("insert into ") + table + " (a) values (?)").c_str(), {a});
        } catch (const char*) {
        }
        s.CloseStatement();
        return ok;
    };
    const bool before = insert("typed", "before", "41");
    main.EndTransaction(true);
    Exec("alter table typed alter column belnr type integer using belnr::integer");
    // The IDoc's transaction has written a row before the kept INSERT runs again.
    const bool first = insert("t", "first", nullptr);
    const bool runs = insert("typed", "after", "42");
    main.EndTransaction(runs);
    main.Disconnect();
    g_pDbConnection = nullptr;
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(before && first) << out;
    EXPECT_TRUE(runs) << out;
    EXPECT_EQ(velktest::JoinRows(Query("select a || '/' || belnr from typed order by a")),
              (std::vector<std::string>{"after/42", "before/41"}));
    EXPECT_EQ(Count(), 1u);
}

TEST_P(DbConnection, AutocommitOnlyWhereNothingWrittenIsOpen) {
    CopySetting(g_Settings.m_szDebugLevel, "4");
    Main();
    const char* insert = "insert into t (a) values (?)";
    ASSERT_TRUE(Main().ExecuteParams(insert, {"pending"}));
    EXPECT_FALSE(Main().BeginAutocommit()) << "it would commit the pending row";
    ASSERT_TRUE(Main().EndTransaction(false));
    EXPECT_EQ(Count(), 0u);

    ASSERT_TRUE(Main().ExecuteParams("select count(*) from t where a = ?", {"x"}));
    ASSERT_TRUE(Main().BeginAutocommit()) << "only a read is open";
    EXPECT_FALSE(Main().BeginAutocommit());
    ASSERT_TRUE(Main().ExecuteParams(insert, {"alone"}));
    EXPECT_EQ(Count(), 1u) << "committed by itself";
    const std::size_t before = Protocol().size();
    Main().EndAutocommit();
    EXPECT_NE(Protocol().find(" SQL Commit\n", before), std::string::npos) << Protocol();
    ASSERT_TRUE(Main().ExecuteParams(insert, {"manual"}));
    EXPECT_EQ(Count(), 1u) << "manual commit again";
    ASSERT_TRUE(Main().EndTransaction(true));
    EXPECT_EQ(Count(), 2u);

    // In autocommit mode altogether there is nothing to switch.
    g_Settings.m_bManualCommit = false;
    EXPECT_FALSE(Main().BeginAutocommit());
}
