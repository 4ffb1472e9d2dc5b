/*
 * Expands statements with ExpandSqlPlaceholders and then runs them on a real database, once for
 * each backend the fixture is instantiated with. Values that would let a backslash end a plain
 * literal must be refused. Every listed value must be stored in probe exactly as given. On
 * PostgreSQL alone, E'' and U&'' literals are checked too. demo_item gets one row before any
 * expansion and is counted last, so a value that ran as its own statement shows up.
 */
#include "colvalue.h"

#include "velktest/odbc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class SqlPlaceholdersOnTheDatabase : public velktest::DbTest {};

// Hostile values substituted into an administrator's statement reach the table as data, on
// the real tokenizers of both databases and their ODBC drivers.
TEST_P(SqlPlaceholdersOnTheDatabase, ValuesAreStoredAsDataAndTablesStayIntact) {
    Exec("create table probe (v varchar(300))");
    Exec("create table demo_item (a int)");
    Exec("insert into demo_item (a) values (1)");
    const IDocControlTexts idoc = {"ZVKORD01", "0000000000123456", "LS", "O'Bri\\en", "ZVKORD"};
    const char* values[] = {"O'Neil", "x'); DROP TABLE demo_item;--", "a\\b", "''", "\\\\x", "#IDOCTYP", "1#VALUE",
                            "x?{fn user()}", "' || (SELECT 1) || '", "/* '' */ --"};
    // In '...' a backslash before a quote would end the literal where PostgreSQL reads
    // backslash escapes (standard_conforming_strings off): refused, on either database.
    for (const char* value : {"a\\'b", "\\", "x\\"}) {
        SCOPED_TRACE(value);
        char sql[kExpandTextSize] = "INSERT INTO probe (v) VALUES ('#VALUE')";
        try {
            // Expansion must throw here; if it does not, the failure prints the statement that
            // came back.
            ExpandSqlPlaceholders(sql, &idoc, value, 0);
            ADD_FAILURE() << sql;
        } catch (const char* text) {
            EXPECT_STREQ(text, SQL_VALUE_CHANGES_TEXT);
        }
    }
    std::string statements[] = {"INSERT INTO probe (v) VALUES ('#VALUE')",
                                "INSERT INTO probe (v) VALUES ('it''s: #VALUE')"};
    for (const char* value : values) {
        for (const std::string& statement : statements) {
            SCOPED_TRACE(statement + " <- " + value);
            char sql[kExpandTextSize] = {};
            std::strcpy(sql, statement.c_str());
            ExpandSqlPlaceholders(sql, &idoc, value, 0);
            // Emptying probe before each insert means the single row read back belongs to this
            // statement alone.
            Exec("delete from probe");
            Exec(sql);
            auto rows = Query("select v from probe");
            ASSERT_EQ(rows.size(), 1u);
            // In the second statement the doubled quote reads back as one, so O'Neil is expected
            // as "it's: O'Neil".
            std::string expected = (statement.find("it''s") != std::string::npos ? "it's: " : "") + std::string(value);
            EXPECT_EQ(rows[0][0].value_or("(null)"), expected);
        }
    }
    if (GetParam() == velktest::DbBackend::PostgreSQL) {
        // Backslashes escape in PostgreSQL's E'' and U&'' literals, so they are doubled there too.
        for (const char* value : {"a\\'b", "\\", "x\\", "O'Neil", "\\\\x"}) {
            SCOPED_TRACE(value);
            for (const char* statement : {"INSERT INTO probe (v) VALUES (E'#VALUE')", "INSERT INTO probe (v) VALUES (U&'#VALUE')"}) {
                char sql[kExpandTextSize] = {};
                std::strcpy(sql, statement);
                ExpandSqlPlaceholders(sql, &idoc, value, 0);
                Exec("delete from probe");
                Exec(sql);
                // Reading back the raw value, such as a\'b, shows the doubled backslashes were
                // stored as data.
                EXPECT_EQ(Query("select v from probe")[0][0].value_or("(null)"), value) << sql;
            }
        }
    }
    char partner[kExpandTextSize] = "INSERT INTO probe (v) VALUES ('#IDOCPARTNER')";
    // The value is empty and only #IDOCPARTNER is substituted; the partner's backslash precedes a
    // letter, not a quote, so it is not refused.
    ExpandSqlPlaceholders(partner, &idoc, "", 0);
    Exec("delete from probe");
    Exec(partner);
    EXPECT_EQ(Query("select v from probe")[0][0].value_or("(null)"), idoc.partner);
    // One row left in demo_item shows that no value, such as the DROP TABLE text, ran as a
    // statement.
    EXPECT_EQ(Query("select count(*) from demo_item")[0][0].value_or(""), "1");
}

// GetParam() above reads the backend of each run this registers.
VELK_INSTANTIATE_DB_TEST(SqlPlaceholdersOnTheDatabase);

}  // namespace
