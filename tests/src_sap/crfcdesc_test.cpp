// The client function's side of the interface description file: a whole interface out,
// and a function described from the file instead of from SAP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crfcclnt.h"
#include "crfcconn.h"
#include "crfcpers.h"
#include "crfcsimp.h"
#include "crfcstrc.h"
#include "crfctabl.h"
#include "descfile.h"
#include "sap_fixture.h"
#include "velktest/tempdir.h"

using saptest::Sapsim;

namespace {

// Casts whatever Importing or Exporting returns for the name to a simple parameter, and throws a
// string literal when the name is missing or the parameter is of another kind, so a wrong name
// fails the test through the exception rather than a null dereference.
CRfcSimpleParam& Simple(CRfcClientFunc& f, CSTR name, bool bImport) {
    auto* p = dynamic_cast<CRfcSimpleParam*>(bImport ? f.Importing(name) : f.Exporting(name));
    if (p == nullptr) throw "no such simple parameter";
    return *p;
}

// Like Simple, but for structure parameters: a missing name or a non-structure parameter throws
// instead of returning null.
CRfcStructParam& Struct(CRfcClientFunc& f, CSTR name, bool bImport) {
    auto* p = dynamic_cast<CRfcStructParam*>(bImport ? f.Importing(name) : f.Exporting(name));
    if (p == nullptr) throw "no such structure parameter";
    return *p;
}

// Calls Z_SAPSIM_ECHO with the same values and returns what came back, byte for byte.
std::vector<std::string> CallEcho(CRfcClientFunc& f) {
    *Simple(f, "TEXT", true).GetDataPtr() = "described";
    // Fields are set by name, so the same code fills the structure whether its layout came from
    // SAP or from the file.
    CRfcStructParam& mix = Struct(f, "MIXIN", true);
    mix.FieldValue("CODE") = "ABC";
    mix.FieldValue("COUNT") = static_cast<RFC_INT>(-12);
    mix.FieldValue("AMOUNT") = "-0.5";
    CRfcTableParam* pLines = f.Tables("LINES");
    // Clearing first leaves exactly the one appended row, so both functions send identical input
    // whatever their tables held before.
    pLines->Clear();
    pLines->AppendInitialRow();
    pLines->FieldValue("LINE") = "row one";
    char* exception = nullptr;
    // A failed call yields a one-element vector, which can never equal the result of a good call
    // and so fails the final comparison.
    if (f.CallReceive(&exception) != 0) return {"call failed"};
    std::vector<std::string> out;
    CRfcStructParam& mixOut = Struct(f, "MIXOUT", false);
    // Copies the whole buffer by its length, so padding and blanks after the values are compared
    // too, not just the text up to a terminator.
    out.emplace_back(mixOut.GetBuffer(), static_cast<size_t>(mixOut.GetLength()));
    CRfcSimpleParam& echo = Simple(f, "ECHOTEXT", false);
    out.emplace_back(echo.GetBuffer(), static_cast<size_t>(echo.GetLength()));
    out.push_back(std::to_string(static_cast<RFC_INT>(*Simple(f, "ROWS", false).GetDataPtr())));
    // The table now holds the rows returned by the call; each is copied at the table's row length.
    for (int i = 0; i < pLines->GetRowCount(); ++i)
        out.emplace_back(static_cast<const char*>(pLines->GetRow(i)), static_cast<size_t>(pLines->GetLength()));
    return out;
}

}  // namespace

TEST(RfcDescriptionFile, DescribesAFunctionWithoutSapAsSapDoes) {
    velktest::TempDir dir;
    const std::string path = (dir / "echo.txt").string();
    Sapsim sap;
    CRfcConnection connection;
    sap.Configure(connection);
    connection.Open();
    // The third argument true describes the function through the open connection; the two-argument
    // form below gets its description only from Read.
    CRfcClientFunc fromSap(&connection, "Z_SAPSIM_ECHO", true);
    {
        CRfcMetaFile out(path.c_str(), DIR_OUTPUT);
        out.open(path, std::ios::out);
        // MIXOUT has the type MIXIN wrote already: its Write reports 0, the file is complete.
        EXPECT_EQ(fromSap.Write(out), 0);
        // The block scope destroys the meta file before ReadFile reads the text back.
        EXPECT_EQ(out.Flush(), 1);
    }
    const std::string text = velktest::ReadFile(path);
    // rfind with start 0 only matches at the beginning, so this checks that the file opens with
    // the name and release header.
    EXPECT_EQ(text.rfind("Function name         =Z_SAPSIM_ECHO\nFunction release      =46C\n", 0), 0u) << text;
    EXPECT_NE(text.find("    Struct import param name =MIXIN\n    Struct param type        =ZSAPSIM_MIX\n"),
              std::string::npos);

    // SAP is gone while the function is described.
    sap.Stop();
    CRfcClientFunc fromFile(&connection, "Z_SAPSIM_ECHO");
    {
        CRfcMetaFile in(path.c_str(), DIR_INPUT);
        // ASSERT stops the test here, because every later check needs a described function.
        ASSERT_EQ(fromFile.Read(in), 1);
    }
    EXPECT_STREQ(fromFile.GetInterfaceRelease(), "46C");
    EXPECT_EQ(fromFile.GetImportCount(), 2);
    EXPECT_EQ(fromFile.GetExportCount(), 3);
    ASSERT_EQ(fromFile.GetTableCount(), 1);
    // Equal offsets for AMOUNT show that the field layout survived the trip through the file, not
    // just the names.
    EXPECT_EQ(Struct(fromFile, "MIXIN", true).GetFieldInfo("AMOUNT")->nOffset,
              Struct(fromSap, "MIXIN", true).GetFieldInfo("AMOUNT")->nOffset);

    sap.Restart();
    // The restart leaves the connection without a handle, so it must be opened again before either
    // call.
    EXPECT_EQ(connection.GetSafeHandle(), RFC_HANDLE_NULL);
    connection.Open();
    const std::vector<std::string> bySap = CallEcho(fromSap);
    // Three fixed entries, for the structure, the text and ROWS, plus one per returned row, so
    // five means two rows came back.
    ASSERT_EQ(bySap.size(), 5u);
    EXPECT_EQ(bySap[2], "1");
    EXPECT_EQ(CallEcho(fromFile), bySap);
}

// Counts and lengths that do not fit the lines are refused; nothing is read past the file.
TEST(RfcDescriptionFile, RefusesFilesWhoseCountsOrLengthsDoNotFit) {
    using namespace descfile;
    // Every case below edits one piece of this sound file, so each one fails for a single reason.
    const std::string good = Function("Z_DESC") + Simple("import", "TEXT", 0, 10) + Struct("import", "MIX", "ZMIX") +
                             StructType("ZMIX", 8, {kCode, kCount}) + LinesTable();
    // Turns every LF into CR LF, to show that line ends do not change what is read.
    auto crlf = [](const std::string& text) {
        std::string out;
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    // Only the first occurrence is replaced; a search text absent from good makes find return npos
    // and replace throw, so each one must occur in the file.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        const char* what;
        std::string file;
        int expected;
    };
    // An expected 1 means Read accepts the file, 0 means it refuses it.
    const Case cases[] = {
        {"a sound file", good, 1},
        {"more fields than the block holds", replaced("field count =2", "field count =3"), 0},
        {"a field count beyond the file", replaced("field count =1", "field count =2147483647"), 0},
        {"a record shorter than its fields", replaced("type length  =8", "type length  =4"), 0},
        {"an integer of 7 bytes", replaced("type        =0\n    Simple param length      =10",
                                           "type        =8\n    Simple param length      =7"), 0},
        {"a negative length", replaced("length      =10", "length      =-10"), 0},
        {"a table of a type the file lacks", replaced("Table param type =ZLINE", "Table param type =ZNONE"), 0},
        {"cut in the last field", good.substr(0, good.rfind("        Field type")), 0},
        {"a line of 120 characters", good + std::string(120, 'x') + "\n", 0},
        {"packed decimals beyond its digits", replaced("type        =0\n    Simple param length      =10\n    Simple param Decimals    =0",
                                                       "type        =2\n    Simple param length      =3\n    Simple param Decimals    =9"), 0},
        {"a structure of no type", replaced("Struct param type        =ZMIX", "Struct param type        ="), 0},
        {"a name given twice", replaced("Struct import param name =MIX", "Struct import param name =TEXT"), 0},
        {"a structure field of no name", replaced("Field name     =COUNT", "Field name     ="), 0},
        {"a structure field name given twice", replaced("Field name     =COUNT", "Field name     =CODE"), 0},
        {"a structure field name given twice in another case", replaced("Field name     =COUNT", "Field name     =code"), 0},
        {"a table field of no name", replaced("Field name     =LINE", "Field name     ="), 0},
        {"CR LF line ends", crlf(good), 1},
    };
    velktest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same file name is rewritten for each case, and a fresh meta file and function are
        // built from it.
        dir.write("desc.txt", c.file);
        const std::string path = (dir / "desc.txt").string();
        CRfcMetaFile in(path.c_str(), DIR_INPUT);
        // No connection is given; reading a description needs none.
        CRfcClientFunc f(nullptr, "Z_DESC");
        // Outside data is refused by result and trace, never by an assertion on the console.
        testing::internal::CaptureStderr();
        const int result = f.Read(in);
        const std::string console = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(console.find("Assertion failed"), std::string::npos) << console;
        // An accepted file must yield the TEXT and MIX imports and the one ten-byte table with a
        // created handle.
        if (c.expected) {
            EXPECT_EQ(f.GetImportCount(), 2);
            ASSERT_EQ(f.GetTableCount(), 1);
            EXPECT_EQ(f.GetTable(0)->GetLength(), 10);
            EXPECT_NE(f.GetTable(0)->GetHandle(), ITAB_NULL);
        }
    }
}
