/*
 * Tests ReadSetting against a real settings table through ODBC, run once per database that
 * VELK_INSTANTIATE_DB_TEST sets up. The fixture fills kesk_config with rows for padded, NULL,
 * duplicate, password, overlong and look-alike keys, connects one CDbConnection and installs it as
 * g_pDbConnection before any test calls ReadSetting. Each test captures the console (and stderr
 * where refusals go) to check the protocol lines, and checks the destination buffer: it must
 * change only on a successful read. TearDown disconnects first, then clears the global pointer,
 * then lets the base tear the database down.
 */
#include "dbconnection.h"
#include "protocol.h"
#include "settings.h"
#include "velk/clock.h"
#include "velktest/odbc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class SettingsTable : public velktest::DbTest {
protected:
    void SetUp() override {
        velktest::DbTest::SetUp();
        // When the base has skipped the test there is no database, so nothing is created; m_main
        // stays null, which is why TearDown checks it before disconnecting.
        if (IsSkipped()) return;
        g_Settings = CServiceSettings{};
        CopySetting(g_Settings.m_szDsn, Dsn().c_str());
        CopySetting(g_Settings.m_szDbUser, Db().User().c_str());
        g_Settings.m_bManualCommit = true;
        // In ReturnFalse mode a failed query makes ReadSetting return false and write an SQL error
        // line; FailedSelect switches to Throw to check the other path.
        CDbConnection::SetFailureMode(DbFailureMode::ReturnFalse);
        Exec("create table kesk_config (key varchar(50), value varchar(300))");
        Exec("insert into kesk_config values ('SPACED', '  a b  ')");
        Exec("insert into kesk_config values ('NULLED', NULL)");
        // Two rows with one key: ReadsOneKey expects "first", so the first row returned wins.
        Exec("insert into kesk_config values ('TWICE', 'first')");
        Exec("insert into kesk_config values ('TWICE', 'second')");
        Exec("insert into kesk_config values ('DB_PASSWORD', 'hunter2')");
        Exec("insert into kesk_config values ('LONG', '" + std::string(30, 'l') + "')");
        // AXB is what the patterns A_B and A% would match, and what axb would match if the
        // comparison ignored case; none of them may find it.
        Exec("insert into kesk_config values ('AXB', 'another key')");
        m_main = std::make_unique<CDbConnection>();
        // The connect output is shown only if the connection fails, to carry the driver's reason.
        testing::internal::CaptureStdout();
        bool ok = m_main->Connect();
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << out;
        // Set only after a successful Connect; a failed ASSERT returns from SetUp with the global
        // still null.
        g_pDbConnection = m_main.get();
    }
    void TearDown() override {
        if (m_main) m_main->Disconnect();
        m_main.reset();
        g_pDbConnection = nullptr;
        velktest::DbTest::TearDown();
        g_Settings = CServiceSettings{};
    }

    velk::FakeClock clock;
    velk::ScopedClock scope{clock};
    std::unique_ptr<CDbConnection> m_main;
};

struct Case {
    const char* key;
    bool found;
    const char* value;
};

}  // namespace

TEST_P(SettingsTable, ReadsOneKey) {
    const Case cases[] = {
        {"SPACED", true, "a b"}, {"NULLED", true, ""}, {"TWICE", true, "first"}, {"MISSING", false, "unchanged"},
        // The key is compared as it stands, never as a pattern.
        {"A_B", false, "unchanged"}, {"A%", false, "unchanged"}, {"axb", false, "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Preset text that a read which finds nothing must leave in place.
        char dest[255] = "unchanged";
        testing::internal::CaptureStdout();
        EXPECT_EQ(ReadSetting(c.key, dest, "kesk_config"), c.found);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_STREQ(dest, c.value);
        // Each call writes " Read Setting <key>" whether or not the key exists; only a found key
        // also gets a " Setting <key> = <value>" line.
        EXPECT_NE(out.find(std::string(" Read Setting ") + c.key + "\n"), std::string::npos) << out;
        if (c.found) {
            EXPECT_NE(out.find(std::string(" Setting ") + c.key + " = " + c.value + "\n"), std::string::npos) << out;
        }
    }
}

TEST_P(SettingsTable, PasswordValueIsMasked) {
    char dest[255] = "";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ReadSetting("DB_PASSWORD", dest, "kesk_config"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(dest, "hunter2");
    EXPECT_NE(out.find(" Setting DB_PASSWORD = ********\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
}

// A field holds its width in characters, whatever their bytes: a value of exactly that many
// is read whole, one character more is refused (never cut) with one E line that names the
// setting and the table, not the value; the field keeps what it held.
TEST_P(SettingsTable, AValueLongerThanItsFieldIsRefusedByName) {
    struct Case {
        const char* key;
        char* field;
        size_t limit;
    };
    const Case cases[] = {
        {"SYSTEM", g_Settings.m_szSystem, 254},
        {"SAPLOGIN", g_Settings.m_szSapLogin, 259},
        {"DEBUGLEVEL", g_Settings.m_szDebugLevel, 19},
        {"ASCII39", g_Settings.m_szAscii39, 10},
    };
    for (const Case& c : cases) {
        // Characters of two, three and four UTF-8 bytes, so the limit is checked in characters,
        // not bytes.
        for (const std::string letter : {"\u00E4", "\u20AC", "\U0001D11E"}) {
            // The limit itself is accepted, one more refused: for DEBUGLEVEL, 19 characters are
            // read and 20 are refused.
            for (const size_t length : {c.limit, c.limit + 1}) {
                SCOPED_TRACE(std::string(c.key) + " " + letter + " " + std::to_string(length));
                std::string value;
                for (size_t i = 0; i < length; ++i) value += letter;
                Exec(std::string("delete from kesk_config where key = '") + c.key + "'");
                // Blanks around the value are no part of it.
                Exec(std::string("insert into kesk_config values ('") + c.key + "', ' " + value + "  ')");
                std::strcpy(c.field, "before");
                testing::internal::CaptureStdout();
                testing::internal::CaptureStderr();
                // The field's capacity is passed as SettingBytes of its character limit, not taken
                // from the buffer.
                const bool found = ReadSetting(c.key, c.field, SettingBytes(c.limit), "kesk_config");
                m_main->EndTransaction(true);  // a read of its own, as the workers' are
                const std::string out = testing::internal::GetCapturedStdout();
                const std::string err = testing::internal::GetCapturedStderr();
                // The refusal text is fetched separately; it is empty when the value was accepted.
                const std::string refused = TakeRefusedSetting();
                if (length == c.limit) {
                    EXPECT_TRUE(found);
                    EXPECT_EQ(std::string(c.field), value);
                    EXPECT_EQ(refused, "");
                    continue;
                }
                EXPECT_FALSE(found);
                EXPECT_STREQ(c.field, "before");
                EXPECT_EQ(refused, std::string("Setting ") + c.key + " of table kesk_config refused: " +
                                       std::to_string(length) + " characters, more than the " +
                                       std::to_string(c.limit) + " its field holds");
                // The stderr line is the letter E, the 14-digit timestamp and a blank, 16
                // characters, followed by the refusal text.
                ASSERT_GT(err.size(), 16u);
                EXPECT_EQ(err[0], 'E') << err;
                EXPECT_EQ(err.substr(16), refused + "\n");
                EXPECT_EQ((out + err).find(letter), std::string::npos) << "the value is not written: " << out << err;
            }
        }
    }
}

TEST_P(SettingsTable, FailedSelect) {
    char dest[255] = "unchanged";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ReadSetting("SPACED", dest, "ordvik_config"));  // no such table
    std::string out = testing::internal::GetCapturedStdout();
    // The line names the table and carries the driver's reason.
    EXPECT_NE(out.find(" SQL Error reading kesk_config! (ordvik_config: SQLSTATE="), std::string::npos) << out;
    EXPECT_STREQ(dest, "unchanged");

    // In Throw mode the failure surfaces as a thrown const char* and the SQL error line is not
    // written.
    CDbConnection::SetFailureMode(DbFailureMode::Throw);
    testing::internal::CaptureStdout();
    EXPECT_THROW(ReadSetting("SPACED", dest, "ordvik_config"), const char*);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("SQL Error reading kesk_config!"), std::string::npos) << out;
}

TEST_P(SettingsTable, KeyAndTableCannotChangeTheStatement) {
    char dest[255] = "unchanged";
    testing::internal::CaptureStdout();
    // The quote in the key stays part of the key, so no row matches and dest keeps its text.
    EXPECT_FALSE(ReadSetting("x' or '1'='1", dest, "kesk_config"));
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(dest, "unchanged");
    // Each of these would run as a statement that returns some other key's value.
    for (const char* table : {"kesk_config union select value from kesk_config",
                              "kesk_config where key = 'AXB' or key <> ?"}) {
        SCOPED_TRACE(table);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(ReadSetting("MISSING", dest, table));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(" Settings table name is not a plain identifier. (" + std::string(table) + ")\n"),
                  std::string::npos)
            << out;
        EXPECT_STREQ(dest, "unchanged");
    }
}

VELK_INSTANTIATE_DB_TEST(SettingsTable);
