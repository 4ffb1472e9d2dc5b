// The sender's settings table on SQLite and PostgreSQL: what an unusable WAIT becomes, where a
// missing SYSTEM is worth a warning, and a value too long for its field.
#include <filesystem>
#include <string>
#include <vector>

#include "sender.h"
#include "sender_db.h"

namespace {

class SenderSettings : public sendertest::SenderDb {
protected:
    void SetUp() override {
        SenderDb::SetUp();
        if (IsSkipped()) return;
        Exec("insert into kesk_config (key, value) values ('USER', 'DEMO'), ('PASSWORD', 'demo-only-1')");
    }
    void Set(const std::string& key, const std::string& value) {
        Exec("delete from kesk_config where key = '" + key + "'");
        Exec("insert into kesk_config (key, value) values ('" + key + "', '" + Doubled(value) + "')");
    }
    // Reads the settings afresh; the protocol lines it wrote.
    std::string Read() {
        std::filesystem::remove(Db().Dir() / "prot.txt");
        EXPECT_TRUE(ReadSenderSettings("kesk_config"));
        // The reads' transaction would keep the next read from seeing the next case.
        g_pDbConnection->EndTransaction(true);
        return std::filesystem::exists(Db().Dir() / "prot.txt") ? Protocol() : std::string();
    }
};

TEST_P(SenderSettings, AWaitThatIsNoNumberFallsBackToTheDefaultWithAWarning) {
    struct Case { const char* value; int wait; bool warned; } cases[] = {
        {"250", 250, false},   {"soon", 1000, true},        {"12ms", 1000, true},
        {"", 1000, true},      {"99999999999", 1000, true}, {"-5", -5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("WAIT '") + c.value + "'");
        Set("WAIT", c.value);
        const std::string protocol = Read();
        EXPECT_EQ(g_Settings.m_nWait, c.wait);
        const std::string warning =
            std::string("W20080302140309 Entry WAIT (msec) '") + c.value + "' is no number, set to 1000\n";
        EXPECT_EQ(protocol.find(warning) != std::string::npos, c.warned) << protocol;
    }
}

TEST_P(SenderSettings, AMissingSystemIsWarnedOfOnlyWhereItIsNeeded) {
    struct Case { const char* what; const char* system; const char* saplogin; bool noLogon; bool warned; } cases[] = {
        {"the connect string names the host", nullptr, "ASHOST=127.0.0.1 GWSERV=3300", false, false},
        {"the gateway host, in small letters", nullptr, "gwhost=sap01 gwserv=3300", false, false},
        {"no host", nullptr, "GWSERV=3300", false, true},
        {"an empty host", nullptr, "ASHOST= GWSERV=3300", false, true},
        {"no connect string", nullptr, nullptr, false, true},
        {"no logon data are sent (-n)", nullptr, nullptr, true, false},
        {"SYSTEM is set", "DEMO", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exec("delete from kesk_config where key in ('SYSTEM', 'SAPLOGIN')");
        if (c.system) Set("SYSTEM", c.system);
        if (c.saplogin) Set("SAPLOGIN", c.saplogin);
        g_Settings.m_bNoSapLogon = c.noLogon;
        g_Settings.m_szSapLogin[0] = '\0';
        const std::string protocol = Read();
        EXPECT_EQ(protocol.find("Entry SYSTEM missing!") != std::string::npos, c.warned) << protocol;
    }
}

// A value longer than its field is refused by name, never cut, and is not called missing: the
// worker ends on TakeRefusedSetting before it uses the settings.
TEST_P(SenderSettings, AValueLongerThanItsFieldIsRefusedAndNotCalledMissing) {
    struct Case { const char* key; int chars; bool readOn; } cases[] = {
        {"USER", 255, false}, {"PASSWORD", 255, false}, {"CLIENT", 255, true}, {"SYSTEM", 255, true},
        {"LANGUAGE", 255, true}, {"WAIT", 255, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string value;
        for (int i = 0; i < c.chars; ++i) value += "\u00E4";
        Set(c.key, value);
        std::filesystem::remove(Db().Dir() / "prot.txt");
        EXPECT_EQ(ReadSenderSettings("kesk_config"), c.readOn);
        g_pDbConnection->EndTransaction(true);
        const std::string protocol = Protocol();
        const std::string reason = std::string("Setting ") + c.key + " of table kesk_config refused: " +
                                   std::to_string(c.chars) + " characters, more than the " +
                                   std::to_string(c.chars - 1) + " its field holds";
        EXPECT_NE(protocol.find(reason), std::string::npos) << protocol;
        EXPECT_EQ(protocol.find(std::string("Entry ") + c.key + " "), std::string::npos) << protocol;
        EXPECT_EQ(protocol.find("\u00E4"), std::string::npos) << "the value is never shown";
        EXPECT_EQ(TakeRefusedSetting(), reason);
        Exec(std::string("delete from kesk_config where key = '") + c.key + "'");
        if (std::string(c.key) == "USER" || std::string(c.key) == "PASSWORD")
            Exec(std::string("insert into kesk_config (key, value) values ('") + c.key + "', 'x')");
    }
}

// A read of the settings table that fails (a lost connection, above all) finds no entry missing:
// no "Entry ... missing" line and no default in its place. The reading ends with the failure
// said, and the worker ends on it (34 for a lost connection). Each key in turn fails to read:
// its value is computed only for its own row, and overflows.
TEST_P(SenderSettings, AReadThatFailsCallsNoEntryMissing) {
    const char* const keys[] = {"USER", "PASSWORD", "CLIENT", "SYSTEM", "SAPLOGIN", "LANGUAGE", "IDOCVERSION", "WAIT",
                                "NOEXITONERROR"};
    Exec("insert into kesk_config (key, value) values ('CLIENT', '100'), ('SYSTEM', 'DEMO'), "
         "('SAPLOGIN', 'GWSERV=3300'), ('LANGUAGE', 'D'), ('IDOCVERSION', '4'), ('WAIT', '250'), "
         "('NOEXITONERROR', '1')");
    Exec("alter table kesk_config rename to kesk_config_kept");
    Exec("create table failing_key (key varchar(50))");
    Exec("insert into failing_key values ('')");
    Exec("create view kesk_config as select key, case when key in (select key from failing_key) then "
         "cast(abs(-9223372036854775807 - (length(key) - length(key)) - 1) as varchar(255)) else value end as value "
         "from kesk_config_kept");
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        Exec(std::string("update failing_key set key = '") + key + "'");
        std::filesystem::remove(Db().Dir() / "prot.txt");
        EXPECT_FALSE(ReadSenderSettings("kesk_config"));
        g_pDbConnection->EndTransaction(true);
        const std::string protocol = Protocol();
        EXPECT_NE(protocol.find(" SQL Error reading kesk_config! (kesk_config: "), std::string::npos)
            << protocol;
        EXPECT_EQ(protocol.find(" missing"), std::string::npos) << protocol;
    }
}

VELK_INSTANTIATE_DB_TEST(SenderSettings);

}  // namespace
