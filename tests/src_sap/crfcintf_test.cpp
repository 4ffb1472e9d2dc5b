// The interface and structure queries: layouts by release, and metadata from SAP that
// cannot describe a parameter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crfcclnt.h"
#include "crfcconn.h"
#include "crfcsimp.h"
#include "crfcstrc.h"
#include "crfctabl.h"
#include "sap_fixture.h"

using saptest::FieldRow;
using saptest::ParamRow;
using saptest::Sapsim;
using saptest::TestSap;

namespace {

// The width of the last PARAMS and FIELDS tables that sapsim received.
std::string LastWidth(Sapsim& sap, const std::string& table) {
    std::vector<std::string> lines = sap.LogLines("TABLE " + table + " width=");
    if (lines.empty()) return "";
    const std::string& line = lines.back();
    // The three characters after width= are returned, so a two-digit width keeps a trailing space,
    // as "80 " in the cases below.
    return line.substr(line.find("width=") + 6, 3);
}

}  // namespace

// One process goes 4.x, 3.x and 4.x again: each switch installs the result structures anew.
TEST(RfcInterfaceQuery, LayoutFollowsThePartnerRelease) {
    struct Case {
        const char* release;       // what sapsim reports
        bool unknown;              // the connection keeps RELEASEUNKNOWN
        const char* paramsWidth;
        const char* fieldsWidth;
        const char* structType;    // TABNAME as SAP lists it in that layout
    };
    // 4.x uses 208-wide PARAMS and 80-wide FIELDS, 3.x 168 and 40, and in the 3.x layout the type
    // name ZSAPSIM_MIX arrives cut to ten characters.
    const Case cases[] = {
        {"46C", false, "208", "80 ", "ZSAPSIM_MIX"},
        {"31I", false, "168", "40 ", "ZSAPSIM_MI"},
        {"46C", true, "208", "80 ", "ZSAPSIM_MIX"},
        {"31I", false, "168", "40 ", "ZSAPSIM_MI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.release) + (c.unknown ? " RELEASEUNKNOWN" : ""));
        // Each case starts a new sapsim reporting that release, but within the same process.
        Sapsim sap(saptest::DemoWith(c.release, c.release));
        CRfcConnection connection;
        sap.Configure(connection);
        connection.Open();
        // Overwriting the release after Open still gives the 4.x layout, as the third case
        // expects.
        if (c.unknown) connection.GetConnectData().m_rstrRelease = RELEASE_UNKNOWN;

        CRfcClientFunc echo(&connection, "Z_SAPSIM_ECHO", true);
        EXPECT_EQ(LastWidth(sap, "PARAMS"), c.paramsWidth);
        EXPECT_EQ(LastWidth(sap, "FIELDS"), c.fieldsWidth);
        auto* pMix = dynamic_cast<CRfcStructParam*>(echo.Importing("MIXIN"));
        ASSERT_NE(pMix, nullptr);
        EXPECT_STREQ(pMix->GetStructType(), c.structType);
        // Whatever the layout, the structure has six fields, 40 bytes and two decimals in AMOUNT.
        ASSERT_EQ(pMix->GetFieldCount(), 6);
        EXPECT_EQ(pMix->GetLength(), 40);
        EXPECT_EQ(pMix->GetFieldInfo("AMOUNT")->nDecimals, 2);

        *static_cast<CRfcSimpleParam*>(echo.Importing("TEXT"))->GetDataPtr() = c.release;
        char* exception = nullptr;
        // A real call then echoes the release text back, so the installed layout also carries
        // values.
        ASSERT_EQ(echo.CallReceive(&exception), 0);
        EXPECT_STREQ(static_cast<CSTR>(*static_cast<CRfcSimpleParam*>(echo.Exporting("ECHOTEXT"))->GetDataPtr()),
                     c.release);
    }
}

TEST(RfcInterfaceQuery, ExceptionsMakeNoParameters) {
    Sapsim sap;
    CRfcConnection connection;
    sap.Configure(connection);
    connection.Open();
    CRfcClientFunc raise(&connection, "Z_SAPSIM_RAISE", true);
    // Z_SAPSIM_RAISE declares only exceptions, and they yield no parameters of any kind.
    EXPECT_EQ(raise.GetImportCount() + raise.GetExportCount() + raise.GetTableCount(), 0);
    CRfcClientFunc read(&connection, "RFC_READ_TABLE", true);
    EXPECT_EQ(read.GetImportCount(), 5);
    EXPECT_EQ(read.GetTableCount(), 3);
}

TEST(RfcInterfaceQuery, AnUnknownModuleThrowsTheExceptionSapRaised) {
    Sapsim sap;
    CRfcConnection connection;
    sap.Configure(connection);
    connection.Open();
    // The exception text SAP raised is passed on: FU_NOT_FOUND for the function, TABLE_NOT_ACTIVE
    // for the structure.
    EXPECT_EQ(saptest::ThrownText([&] { CRfcClientFunc f(&connection, "Z_NOT_THERE", true); }), "FU_NOT_FOUND");
    EXPECT_EQ(saptest::ThrownText([&] { CRfcStructParam p("P", 0, 1, &connection, "ZNOSTRUCT"); }), "TABLE_NOT_ACTIVE");
    // A failed query leaves the connection open.
    EXPECT_NE(connection.GetSafeHandle(), RFC_HANDLE_NULL);
}

TEST(RfcInterfaceQuery, WithoutAHandleTheLibrarysErrorPassesOn) {
    CRfcConnection connection;
    // The connection was never opened, so the error from the library is thrown as a
    // CRFC_ERROR_INFO.
    EXPECT_THROW(CRfcClientFunc(&connection, "Z_SAPSIM_ECHO", true), CRFC_ERROR_INFO);
}

// Lengths, decimals and types from SAP size buffers: a row that cannot describe a parameter
// is refused, and what the function had gained is deleted with it.
TEST(RfcInterfaceQuery, RefusesParameterRowsThatDescribeNoValue) {
    // A sound import named GOOD goes before each bad row, so refusing the bad row must also
    // discard the parameter already built.
    const std::string good = saptest::ParamsRow({'I', "GOOD", "", "GOOD", 'C', 1, 0, 10, 0});
    struct Case {
        const char* what;
        ParamRow row;
        const char* thrown;
    };
    // The exact exception text is checked; the first three cases give it without the module name.
    const Case cases[] = {
        {"import of negative length", {'I', "P", "", "P", 'C', 2, 0, -1, 0}, "Failure to create parameters"},
        {"import of absurd length", {'I', "P", "", "P", 'C', 2, 0, 0x7FFFFFFF, 0}, "Failure to create parameters"},
        {"import of unknown type", {'I', "P", "", "P", 'Z', 2, 0, 4, 0}, "Failure to create parameters"},
        {"export integer of 7 bytes", {'E', "P", "", "P", 'I', 1, 0, 7, 0},
         "Failure to create parameters for RFC_GET_FUNCTION_INTERFACE"},
        {"export packed with too many decimals", {'E', "P", "", "P", 'P', 1, 0, 3, 9},
         "Failure to create parameters for RFC_GET_FUNCTION_INTERFACE"},
        {"export with negative decimals", {'E', "P", "", "P", 'P', 1, 0, 3, -1},
         "Failure to create parameters for RFC_GET_FUNCTION_INTERFACE"},
        {"structure of negative length", {'I', "S", "ZS", "", 'u', 2, 0, -8, 0},
         "Failure to create parameters for RFC_GET_FUNCTION_INTERFACE"},
        {"table of length 0", {'T', "T", "ZS", "", 'h', 1, 0, 0, 0},
         "Failure to create parameters for RFC_GET_FUNCTION_INTERFACE"},
        {"table longer than its rows", {'T', "T", "ZS", "", 'h', 1, 0, 12, 0},
         "Failure to create parameters for RFC_GET_FUNCTION_INTERFACE"},
        {"duplicate name", {'I', "GOOD", "", "GOOD", 'C', 2, 0, 10, 0},
         "Failure to create parameters for RFC_GET_FUNCTION_INTERFACE"},
    };
    TestSap sap;
    // Every structure query returns one 8-byte field for ZS, so rows of ZS are 8 bytes: a table
    // declared with 12 is refused and one with 8 is accepted.
    sap.SetModule("RFC_GET_STRUCTURE_DEFINITION", [](const velk::rfc::Call&, const sapsim::CallerInfo&) {
        return saptest::TableReply("FIELDS", 80, {saptest::FieldsRow({"ZS", "F", 1, 0, 8, 0, 'C'})});
    });
    CRfcConnection connection;
    sap.Configure(connection);
    connection.Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bad = saptest::ParamsRow(c.row);
        // The reply is replaced for each case; the lambda captures good and bad by reference and
        // is only used within that iteration.
        sap.SetModule("RFC_GET_FUNCTION_INTERFACE", [&](const velk::rfc::Call&, const sapsim::CallerInfo&) {
            return saptest::TableReply("PARAMS", 208, {good, bad});
        });
        EXPECT_EQ(saptest::ThrownText([&] { CRfcClientFunc f(&connection, "Z_BAD", true); }), c.thrown);
    }
    // The same rows with a sound one in place of the bad one describe a function.
    sap.SetModule("RFC_GET_FUNCTION_INTERFACE", [&](const velk::rfc::Call&, const sapsim::CallerInfo&) {
        // The X row names an exception, which adds no parameter, so the counts are one import and
        // one table.
        return saptest::TableReply("PARAMS", 208,
                                   {good, saptest::ParamsRow({'T', "T", "ZS", "", 'h', 1, 0, 8, 0}),
                                    saptest::ParamsRow({'X', "NOT_FOUND", "", "", ' ', 1, 0, 0, 0})});
    });
    CRfcClientFunc f(&connection, "Z_GOOD", true);
    EXPECT_EQ(f.GetImportCount(), 1);
    ASSERT_EQ(f.GetTableCount(), 1);
    EXPECT_EQ(f.GetTable(0)->GetLength(), 8);
}

TEST(RfcStructureQuery, RefusesFieldRowsThatDescribeNoField) {
    struct Case {
        const char* what;
        std::vector<FieldRow> rows;
        const char* thrown;
    };
    // Positions count from 1 and must rise in step with the rows, so position 0, a position past
    // the last row, a repeated position or rows out of order are all refused.
    const Case cases[] = {
        {"position 0", {{"ZS", "F", 0, 0, 8, 0, 'C'}}, "Failure to create parameters for RFC_GET_STRUCTURE_DEFINITION"},
        {"position beyond the rows", {{"ZS", "F", 99, 0, 8, 0, 'C'}},
         "Failure to create parameters for RFC_GET_STRUCTURE_DEFINITION"},
        {"negative offset", {{"ZS", "F", 1, -4, 8, 0, 'C'}}, "Failure to create parameters for RFC_GET_STRUCTURE_DEFINITION"},
        {"negative length", {{"ZS", "F", 1, 0, -8, 0, 'C'}}, "Failure to create parameters for RFC_GET_STRUCTURE_DEFINITION"},
        {"unknown type", {{"ZS", "F", 1, 0, 8, 0, 'Z'}}, "Failure to create parameters for RFC_GET_STRUCTURE_DEFINITION"},
        {"no name", {{"ZS", "", 1, 0, 8, 0, 'C'}}, "Failure to create parameters for RFC_GET_STRUCTURE_DEFINITION"},
        {"packed with too many decimals", {{"ZS", "F", 1, 0, 2, 5, 'P'}}, "Failure from AddFieldInfo"},
        {"positions in another order", {{"ZS", "B", 2, 8, 8, 0, 'C'}, {"ZS", "A", 1, 0, 8, 0, 'C'}},
         "Failure from AddFieldInfo"},
        {"a position twice", {{"ZS", "A", 1, 0, 8, 0, 'C'}, {"ZS", "B", 1, 8, 8, 0, 'C'}}, "Failure from AddFieldInfo"},
    };
    TestSap sap;
    CRfcConnection connection;
    sap.Configure(connection);
    connection.Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reply is replaced for each case, built from that case's rows.
        sap.SetModule("RFC_GET_STRUCTURE_DEFINITION", [&](const velk::rfc::Call&, const sapsim::CallerInfo&) {
            std::vector<std::string> rows;
            for (const FieldRow& row : c.rows) rows.push_back(saptest::FieldsRow(row));
            return saptest::TableReply("FIELDS", 80, rows);
        });
        // What SAP sends is refused by exception and trace, never by an assertion on the console.
        testing::internal::CaptureStderr();
        EXPECT_EQ(saptest::ThrownText([&] { CRfcStructParam p("S", 0, 1, &connection, "ZS"); }), c.thrown);
        // The table constructor goes through the same structure query, so it must refuse with the
        // same text as the structure.
        EXPECT_EQ(saptest::ThrownText([&] { CRfcTableParam t("T", 8, 0, 1, &connection, "ZS"); }), c.thrown);
        const std::string console = testing::internal::GetCapturedStderr();
        EXPECT_EQ(console.find("Assertion failed"), std::string::npos) << console;
    }
}
