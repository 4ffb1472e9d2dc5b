#pragma once
// The sender's tables on a fresh test database (demo/schema.sql, SQLite and PostgreSQL) and
// the process-wide connection on it, in manual-commit mode as talvex runs it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dbconnection.h"
#include "settings.h"
#include "velk/clock.h"
#include "velktest/odbc.h"

namespace sendertest {

class SenderDb : public velktest::DbTest {
protected:
    void SetUp() override {
        velktest::DbTest::SetUp();
        if (IsSkipped()) return;
        g_Settings = CServiceSettings{};
        CopySetting(g_Settings.m_szDsn, Dsn().c_str());
        CopySetting(g_Settings.m_szDbUser, Db().User().c_str());
        CopySetting(g_Settings.m_szDebugLevel, "3");
        CopySetting(g_Settings.m_szProtFile, (Db().Dir() / "prot.txt").c_str());
        g_Settings.m_bManualCommit = true;
        CDbConnection::SetFailureMode(DbFailureMode::ReturnFalse);
        ExecScript(velktest::ReadFile(velktest::SourceDir() / "demo" / "schema.sql"));
        m_main = std::make_unique<CDbConnection>();
        testing::internal::CaptureStdout();
        const bool ok = m_main->Connect();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << out;
        g_pDbConnection = m_main.get();
    }
    void TearDown() override {
        if (m_main) m_main->Disconnect();
        g_pDbConnection = nullptr;
        m_main.reset();
        velktest::DbTest::TearDown();
        g_Settings = CServiceSettings{};
    }

    // Unit types that fail for themselves: UNK, an IDoc type SAP does not know (its metadata
    // query fails), and NOS, whose structure row names a segment the IDoc type lacks (refused
    // before SAP is asked, with an E line).
    void AddFailingTypes() {
        Exec("insert into talvburtype values ('UNK', 'ZVKNONE01', 'ZVKORD', 'DEMOCLNT')");
        Exec("insert into talvidocstr values ('ZVKNONE01', 'Z1VKHDR', 1)");
        Exec("insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values "
             "('UNK', 'Z1VKHDR', 'ORDERNO', 10, '1', NULL, NULL)");
        Exec("insert into talvburtype values ('NOS', 'ZVKORD01', 'ZVKORD', 'DEMOCLNT')");
        Exec("insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values "
             "('NOS', 'Z1VKNOPE', 'ORDERNO', 10, '1', NULL, NULL)");
    }

    // One unit of talvbuffer; NULL where the text is "NULL".
    void AddUnit(const std::string& type, const std::string& status, int number, const std::string& datetime,
                 const std::string& data, const std::string& station) {
        auto q = [](const std::string& v) { return v == "NULL" ? v : "'" + Doubled(v) + "'"; };
        Exec("insert into talvbuffer (stype, sstatus, snummer, sdatetime, sstring, sstation) values (" + q(type) +
             ", " + q(status) + ", " + std::to_string(number) + ", " + q(datetime) + ", " + q(data) + ", " +
             q(station) + ")");
    }
    static std::string Doubled(std::string v) {
        for (std::size_t i = 0; (i = v.find('\'', i)) != std::string::npos; i += 2) v.insert(i, 1, '\'');
        return v;
    }
    // Status of the units in the order of their numbers, e.g. "1:03 2:07".
    std::string Statuses() {
        std::string out;
        for (const velktest::DbRow& r : Query("select snummer, sstatus from talvbuffer order by snummer, sstation"))
            out += (out.empty() ? "" : " ") + r[0].value_or("NULL") + ":" + r[1].value_or("NULL");
        return out;
    }
    std::string Protocol() { return velktest::ReadFile(Db().Dir() / "prot.txt"); }

    velk::FakeClock m_clock;
    velk::ScopedClock m_scope{m_clock};
    std::unique_ptr<CDbConnection> m_main;
};

}  // namespace sendertest
