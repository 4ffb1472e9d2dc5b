// CRfcFunction and CRfcClientFunc: parameter arrays, synchronous and transactional calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "crfcclnt.h"
#include "crfcconn.h"
#include "crfcsimp.h"
#include "crfcstrc.h"
#include "crfctabl.h"
#include "sap_fixture.h"

using saptest::Sapsim;

// Copying is deleted; the static_assert keeps it that way for the reason given in its message.
static_assert(!std::is_copy_constructible_v<CRfcClientFunc> && !std::is_copy_assignable_v<CRfcClientFunc>,
              "a copy would turn structure parameters into simple ones");

namespace {

// Reads an RFC value as text through its CSTR conversion and copies it into a std::string for
// comparisons.
std::string Text(CRfcData& value) { return static_cast<CSTR>(value); }

// sap is declared first, so it is built and configured before the connection opens, and destroyed
// after the connection closes.
struct Opened {
    Sapsim sap;
    CRfcConnection connection;
    Opened() {
        sap.Configure(connection);
        connection.Open();
    }
};

}  // namespace

// Imports marked as set are passed once; the array is always large enough for all of them.
TEST(RfcFunctionArrays, PassesTheSetImportsAndEndsWithATerminator) {
    // A null connection is enough for building parameter arrays; the function name is stored in
    // upper case.
    CRfcClientFunc function(nullptr, "z_arrays");
    EXPECT_STREQ(function.GetFunctionName(), "Z_ARRAYS");
    CRfcSimpleParam a("A", TYPC, 1), b("B", TYPC, 1), c("C", TYPC, 1);
    function.AddImport(a);
    function.AddImport(b);
    function.AddImport(c);
    // Adding the same parameter again returns false and leaves the count at three.
    EXPECT_FALSE(function.AddImport(a)) << "a name is added once";
    EXPECT_EQ(function.GetImportCount(), 3);
    *a.GetDataPtr() = "a";
    *c.GetDataPtr() = "c";

    // Pass 0 sends only imports whose value was set (A and C, not B) and ends the array with a
    // null name. Sending also clears each parameter's set flag.
    function.SetUpImports(0);
    RFC_PARAMETER* p = function.GetImportArray();
    EXPECT_STREQ(p[0].name, "A");
    EXPECT_STREQ(p[1].name, "C");
    EXPECT_EQ(p[2].name, nullptr);
    EXPECT_FALSE(a.IsValueSet());

    // The array built for two passes all three now, without being rebuilt.
    function.SetUpImports(1);
    p = function.GetImportArray();
    EXPECT_STREQ(p[1].name, "B");
    EXPECT_EQ(p[3].name, nullptr);

    // With no tables the table array holds only its terminator; CheckTables accepts that.
    function.SetUpTables();
    EXPECT_EQ(function.GetTableArray()[0].name, nullptr);
    function.CheckTables();
    // Import lookup ignores case: "b" finds B.
    EXPECT_EQ(function.Importing("b"), &b);
}

// The connection is never opened. CallReceive throws CRFC_ERROR_INFO with the invalid-handle key,
// and the four other calls below throw the same text.
TEST(RfcClientFunc, WithoutAHandle) {
    CRfcConnection connection;
    CRfcClientFunc function(&connection, "RFCPING");
    char* exception = nullptr;
    try {
        function.CallReceive(&exception);
        FAIL() << "no error";
    } catch (const CRFC_ERROR_INFO& e) {
        EXPECT_STREQ(e.RFC_ERROR_INFO_EX::key, "RFC_ERROR_INVALID_HANDLE");
    }
    // The unary plus turns each captureless lambda into a plain function pointer, so the braced
    // list has one element type.
    for (auto call : {+[](CRfcClientFunc& f) { f.Call(); }, +[](CRfcClientFunc& f) { f.Receive(nullptr); },
                      +[](CRfcClientFunc& f) { f.CreateTransID(); }, +[](CRfcClientFunc& f) { f.IndirectCall(); }})
        EXPECT_EQ(saptest::ThrownText([&] { call(function); }), "Invalid RFC Handle");
}

TEST(RfcClientFunc, AutoCreatedFunctionCallsWithTypedValues) {
    Opened o;
    // The third argument builds the parameters from the server's description: 2 imports, 3 exports
    // and 1 table for Z_SAPSIM_ECHO.
    CRfcClientFunc echo(&o.connection, "Z_SAPSIM_ECHO", true);
    ASSERT_EQ(echo.GetImportCount(), 2);
    ASSERT_EQ(echo.GetExportCount(), 3);
    ASSERT_EQ(echo.GetTableCount(), 1);
    auto* pMix = dynamic_cast<CRfcStructParam*>(echo.Importing("MIXIN"));
    ASSERT_NE(pMix, nullptr);
    EXPECT_STREQ(pMix->GetStructType(), "ZSAPSIM_MIX");
    EXPECT_EQ(pMix->GetLength(), 40);
    // The description numbers fields from POSITION 1, which maps to column 0. RATE lands at offset
    // 16 of the 40-byte ZSAPSIM_MIX record.
    EXPECT_STREQ(pMix->GetFieldInfo(0)->szName, "CODE") << "POSITION 1 is column 0";
    EXPECT_EQ(pMix->GetFieldInfo("RATE")->nOffset, 16);
    auto* pText = dynamic_cast<CRfcSimpleParam*>(echo.Importing("TEXT"));
    ASSERT_NE(pText, nullptr);
    EXPECT_EQ(pText->GetLength(), 255);

    *pText->GetDataPtr() = "hello";
    pMix->FieldValue("CODE") = "ABC";
    pMix->FieldValue("COUNT") = static_cast<RFC_INT>(42);
    pMix->FieldValue("RATE") = 2.5;
    pMix->FieldValue("AMOUNT") = "123.45";
    CRfcTableParam* pLines = echo.Tables("LINES");
    ASSERT_NE(pLines, nullptr);
    pLines->AppendInitialRow();
    pLines->FieldValue("LINE") = "first";
    // Two rows go in, the second left at its initial values. The server echoes them, sets ROWS to
    // 2 and appends a third line "ROWS 2".
    pLines->AppendInitialRow();

    char* exception = nullptr;
    ASSERT_EQ(echo.CallReceive(&exception), 0);
    EXPECT_EQ(Text(*static_cast<CRfcSimpleParam*>(echo.Exporting("ECHOTEXT"))->GetDataPtr()), "hello");
    EXPECT_EQ(static_cast<RFC_INT>(*static_cast<CRfcSimpleParam*>(echo.Exporting("ROWS"))->GetDataPtr()), 2);
    auto* pOut = static_cast<CRfcStructParam*>(echo.Exporting("MIXOUT"));
    EXPECT_EQ(Text(pOut->FieldValue("CODE")), "ABC");
    EXPECT_EQ(static_cast<RFC_INT>(pOut->FieldValue("COUNT")), 42);
    EXPECT_EQ(static_cast<RFC_FLOAT>(pOut->FieldValue("RATE")), 2.5);
    EXPECT_EQ(Text(pOut->FieldValue("AMOUNT")), "123.45");
    ASSERT_EQ(pLines->GetRowCount(), 3);
    EXPECT_EQ(Text(pLines->GetCell(0, "LINE")), "first");
    EXPECT_EQ(Text(pLines->GetCell(2, "LINE")), "ROWS 2");
}

TEST(RfcClientFunc, ParametersAddedByHandOutliveTheFunction) {
    Opened o;
    CRfcSimpleParam mine("MINE", TYPC, 4);
    {
        CRfcClientFunc echo(&o.connection, "Z_SAPSIM_ECHO", true);
        echo.AddImport(mine);
        // mine is added by hand while the function keeps its auto-created parameters; mine is
        // still written and read after echo is destroyed.
        EXPECT_EQ(echo.OwnsParams(), 1);
    }
    *mine.GetDataPtr() = "kept";
    EXPECT_EQ(Text(*mine.GetDataPtr()), "kept");
}

TEST(RfcClientFunc, AnAbapExceptionReturnsItsNameAndTakesNoExports) {
    Opened o;
    CRfcClientFunc raise(&o.connection, "Z_SAPSIM_RAISE");
    CRfcSimpleParam out("ECHOTEXT", TYPC, 9);
    raise.AddExport(out);
    *out.GetDataPtr() = "untouched";
    char* exception = nullptr;
    // An ABAP exception is returned, not thrown. Its name comes back through exception, the export
    // keeps "untouched", and the connection stays open.
    EXPECT_EQ(raise.CallReceive(&exception), RFC_EXCEPTION);
    ASSERT_NE(exception, nullptr);
    EXPECT_STREQ(exception, "SAPSIM_TEST_EXCEPTION");
    EXPECT_EQ(Text(*out.GetDataPtr()), "untouched");
    EXPECT_NE(o.connection.GetSafeHandle(), RFC_HANDLE_NULL) << "an exception leaves the connection up";
}

TEST(RfcClientFunc, ASystemFailureThrowsTheLibrarysError) {
    Opened o;
    CRfcClientFunc abort(&o.connection, "Z_SAPSIM_ABORT");
    char* exception = nullptr;
    try {
        // A system failure is thrown as the library's RFC_ERROR_INFO_EX with its group, instead of
        // being returned as a code.
        abort.CallReceive(&exception);
        FAIL() << "no error";
    } catch (const RFC_ERROR_INFO_EX& e) {
        EXPECT_EQ(e.group, RFC_ERROR_SYSTEM_FAILURE);
    }
}

TEST(RfcClientFunc, CallThenReceive) {
    Opened o;
    CRfcClientFunc stfc(&o.connection, "STFC_CONNECTION");
    CRfcSimpleParam req("REQUTEXT", TYPC, 20), echo("ECHOTEXT", TYPC, 20);
    stfc.AddImport(req);
    stfc.AddExport(echo);
    *req.GetDataPtr() = "two steps";
    // Call sends the imports and Receive later fills the exports, which splits CallReceive into
    // two steps.
    EXPECT_EQ(stfc.Call(), 0);
    char* exception = nullptr;
    EXPECT_EQ(stfc.Receive(&exception), 0);
    EXPECT_EQ(Text(*echo.GetDataPtr()), "two steps");
}

// ---- Transactional RFC ----

TEST(RfcClientFuncTransaction, CreatesSendsAndConfirmsATid) {
    Opened o;
    CRfcClientFunc echo(&o.connection, "Z_SAPSIM_ECHO", true);
    *static_cast<CRfcSimpleParam*>(echo.Importing("TEXT"))->GetDataPtr() = "by tRFC";
    // CreateTransID fills the global rfcTID with 24 upper-case hex characters, and IndirectCall
    // sends the function under that ID.
    EXPECT_EQ(echo.CreateTransID(), 0);
    const std::string tid = rfcTID;
    ASSERT_EQ(tid.size(), 24u);
    EXPECT_EQ(tid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(echo.IndirectCall(), 0);
    EXPECT_EQ(o.sap.LogLines(tid).size() >= 1, true);
    // The simulator logs the transaction ID and exactly one execution of Z_SAPSIM_ECHO.
    EXPECT_EQ(o.sap.LogLines("CALL IN Z_SAPSIM_ECHO").size(), 1u);
}

TEST(RfcClientFuncTransaction, AnEmptyTidSendsNothing) {
    Opened o;
    CRfcClientFunc echo(&o.connection, "Z_SAPSIM_ECHO", true);
    // An all-zero rfcTID makes IndirectCall throw before anything reaches the server, as the empty
    // log shows.
    std::memset(rfcTID, 0, sizeof rfcTID);
    EXPECT_EQ(saptest::ThrownText([&] { echo.IndirectCall(); }),
              "The transaction ID is empty in CRfcClientFunc::IndirectCall()");
    EXPECT_TRUE(o.sap.LogLines("CALL IN Z_SAPSIM_ECHO").empty());
}

TEST(RfcClientFuncTransaction, AFailedIndirectCallThrowsTheLibrarysError) {
    Opened o;
    CRfcClientFunc echo(&o.connection, "Z_SAPSIM_ECHO", true);
    // The fault fails one execution of Z_SAPSIM_ECHO, and IndirectCall reports that as
    // CRFC_ERROR_INFO.
    o.sap.Server().FaultSwitches().Arm(sapsim::Fault::FailBeforeExecute, 1, "Z_SAPSIM_ECHO");
    echo.CreateTransID();
    EXPECT_THROW(echo.IndirectCall(), CRFC_ERROR_INFO);
}
