/*
 * Checks CRfcMetaFile, a text file that records function interfaces. When writing, WriteFunction
 * opens a function block, parameters add their description lines, and Flush writes the collected
 * text to an open stream. When reading, the file is loaded, ReadFunction finds a function by name,
 * and each parameter's Read takes its description back by kind and position. Each line holds a
 * padded label, an equals sign and a value, and nested lines are indented by four or eight blanks.
 * Descriptions read from a file are checked, and a layout that would place a field outside its
 * record is refused.
 */
#include "crfcpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "crfcsimp.h"
#include "crfcstrc.h"
#include "crfctabl.h"
#include "rfcfields.h"
#include "velktest/tempdir.h"

namespace {

using rfctest::Fields;

// Writes what the writers collected to a file and returns its text.
std::string Flushed(CRfcMetaFile& file, const std::filesystem::path& path) {
    // Opens the path for writing and truncates it, then Flush writes the collected lines and
    // answers 1 on success.
    file.open(path.c_str(), std::ios::out | std::ios::trunc);
    EXPECT_EQ(file.Flush(), 1);
    file.close();
    return velktest::ReadFile(path);
}

TEST(CRfcMetaFile, SimpleImportLines) {
    velktest::TempDir dir;
    // No path is given, so the lines stay collected until Flushed opens a file.
    CRfcMetaFile file(nullptr, DIR_OUTPUT);
    // The function name and release open the block that the later parameter lines belong to.
    EXPECT_EQ(file.WriteFunction("Z_READ", "46C"), 1);
    CRfcSimpleParam param("key", TYPC, 10);
    EXPECT_EQ(param.Write(file, "IMPORT"), 1);
    CRfcSimpleParam out("flag", TYPC, 1);
    EXPECT_EQ(out.Write(file, "import"), 1);  // not exactly "IMPORT": export labels
    // The labels are padded so that every equals sign lines up, and the type is written as a
    // number, 0 for TYPC.
    EXPECT_EQ(Flushed(file, dir / "f.txt"),
              "Function name         =Z_READ\n"
              "Function release      =46C\n"
              "    Simple import param name =KEY\n"
              "    Simple param type        =0\n"
              "    Simple param length      =10\n"
              "    Simple param Decimals    =0\n"
              "    Simple export param name =FLAG\n"
              "    Simple param type        =0\n"
              "    Simple param length      =1\n"
              "    Simple param Decimals    =0\n");

    CRfcMetaFile reading(nullptr, DIR_INPUT);
    // A file opened for input refuses WriteFunction.
    EXPECT_EQ(reading.WriteFunction("X", "Y"), 0);
}

TEST(CRfcMetaFile, RoundTrip) {
    velktest::TempDir dir;
    CRfcMetaFile file(nullptr, DIR_OUTPUT);
    file.WriteFunction("Z_FUNC", "46C");
    // Packed, 8 bytes, 2 decimals.
    CRfcSimpleParam amount("AMOUNT", TYPP, 8, 2);
    EXPECT_EQ(amount.Write(file, "IMPORT"), 1);

    // NAME C10, QTY integer, PRICE packed 6 with 3 decimals.
    std::vector<RFC_FIELD_INFO> fields = Fields({{"NAME", TYPC, 10}, {"QTY", TYPINT, 4}, {"PRICE", TYPP, 6, 3}});
    CRfcStructParam head("HEAD", 0);
    head.SetStructType("ZHEAD");
    head.AddFieldInfo(fields.data(), 3);
    EXPECT_EQ(head.Write(file, "EXPORT"), 1);
    CRfcStructParam head2("HEAD2", 0);
    // The second structure has the same type ZHEAD: its parameter lines are recorded, as the
    // export count of 2 shows, but its type block is not written again.
    head2.SetStructType("ZHEAD");
    std::vector<RFC_FIELD_INFO> fields2 = Fields({{"NAME", TYPC, 10}, {"QTY", TYPINT, 4}, {"PRICE", TYPP, 6, 3}});
    head2.AddFieldInfo(fields2.data(), 3);
    EXPECT_EQ(head2.Write(file, "EXPORT"), 0);  // its type block is already written

    CRfcTableParam rows("ROWS", 0);
    rows.SetStructType("ZROW");
    std::vector<RFC_FIELD_INFO> rowFields = Fields({{"ID", TYPNUM, 6}, {"WHEN", TYPDATE, 8}});
    rows.AddFieldInfo(rowFields.data(), 2);
    // Table parameters are written without an import or export label.
    EXPECT_EQ(rows.Write(file), 1);
    const std::string text = Flushed(file, dir / "z.txt");
    // find and rfind agree only if the ZHEAD type line appears exactly once.
    EXPECT_EQ(text.find("    Struct type         =ZHEAD\n"), text.rfind("    Struct type         =ZHEAD\n"));

    CRfcMetaFile in((dir / "z.txt").c_str(), DIR_INPUT);
    CRfcString release;
    // Function names are matched in upper case, so z_func finds Z_FUNC.
    ASSERT_EQ(in.ReadFunction("z_func", release), 1);
    EXPECT_STREQ(release, "46C");
    CRfcMetaFunction* pFunction = in.GetFunction("Z_FUNC");
    ASSERT_NE(pFunction, nullptr);
    EXPECT_EQ(pFunction->GetSimpleImportCount(), 1);
    EXPECT_EQ(pFunction->GetStructExportCount(), 2);
    EXPECT_EQ(pFunction->GetTableCount(), 1);

    // An empty placeholder takes its name, type, length and decimals from the file.
    CRfcSimpleParam readAmount("", TYPC, 0);
    ASSERT_EQ(readAmount.Read(in, "Z_FUNC", "IMPORT", 0), 1);
    EXPECT_STREQ(readAmount.GetParamName(), "AMOUNT");
    EXPECT_EQ(readAmount.GetType(), TYPP);
    EXPECT_EQ(readAmount.GetLength(), 8);
    EXPECT_EQ(readAmount.GetDecimals(), 2);
    *readAmount.GetDataPtr() = "12.5";
    // With 2 decimals, 12.5 reads back as 12.50.
    EXPECT_STREQ(static_cast<CSTR>(*readAmount.GetDataPtr()), "12.50");
    CRfcSimpleParam lower("", TYPC, 0);
    // The kind label must be exactly IMPORT, so import finds nothing.
    EXPECT_EQ(lower.Read(in, "Z_FUNC", "import", 0), 0);

    CRfcStructParam readHead("", 0);
    ASSERT_EQ(readHead.Read(in, "Z_FUNC", "EXPORT", 0), 1);
    EXPECT_STREQ(readHead.GetParamName(), "HEAD");
    EXPECT_STREQ(readHead.GetStructType(), "ZHEAD");
    // The length is recomputed from the fields read and matches the written one.
    EXPECT_EQ(readHead.GetLength(), head.GetLength());
    ASSERT_EQ(readHead.GetFieldCount(), 3);
    for (int i = 0; i < 3; ++i) {
        const RFC_FIELD_INFO* a = head.GetFieldInfo(i);
        const RFC_FIELD_INFO* b = readHead.GetFieldInfo(i);
        EXPECT_STREQ(a->szName, b->szName);
        EXPECT_EQ(a->nColumn, b->nColumn);
        EXPECT_EQ(a->nOffset, b->nOffset);
        EXPECT_EQ(a->nType, b->nType);
        EXPECT_EQ(a->nLength, b->nLength);
        EXPECT_EQ(a->nDecimals, b->nDecimals);
    }
    readHead.FieldValue("PRICE") = "1.234";
    EXPECT_STREQ(static_cast<CSTR>(readHead.FieldValue("PRICE")), "1.234");

    CRfcTableParam readRows("", 0);
    ASSERT_EQ(readRows.Read(in, "Z_FUNC", 0), 1);
    EXPECT_STREQ(readRows.GetParamName(), "ROWS");
    // ID N6 plus WHEN D8 give a 6 + 8 = 14-byte row.
    EXPECT_EQ(readRows.GetLength(), 14);
    // Create makes the internal table, and AppendInitialRow adds a row holding each field's
    // initial value, so ID reads as 0.
    readRows.Create();
    readRows.AppendInitialRow();
    EXPECT_EQ(static_cast<RFC_INT>(readRows.FieldValue("ID")), 0);
}

// Names are looked up in upper case: lower-case names in a file must still be found.
TEST(CRfcMetaFile, LowerCaseNamesAreReadInUpperCase) {
    velktest::TempDir dir;
    CRfcMetaFile out(nullptr, DIR_OUTPUT);
    out.WriteFunction("Z_FUNC", "46C");
    std::vector<RFC_FIELD_INFO> fields = Fields({{"NAME", TYPC, 4}});
    CRfcStructParam written("HEAD", 0);
    written.SetStructType("ZHEAD");
    written.AddFieldInfo(fields.data(), 1);
    ASSERT_EQ(written.Write(out, "EXPORT"), 1);
    CRfcTableParam writtenRows("ROWS", 0);
    writtenRows.SetStructType("ZROW");
    // The same one-field description serves both the structure and the table.
    writtenRows.AddFieldInfo(fields.data(), 1);
    ASSERT_EQ(writtenRows.Write(out), 1);
    std::string text = Flushed(out, dir / "upper.txt");
    // Lowers the value on each parameter-name line and leaves the labels and other lines as
    // written.
    for (const char* name : {"=HEAD\n", "=ROWS\n"}) {
        const size_t at = text.find(name);
        ASSERT_NE(at, std::string::npos) << text;
        // Starts after the equals sign and stops at the end of the line.
        for (size_t i = at + 1; text[i] != '\n'; ++i) text[i] = static_cast<char>(std::tolower(text[i]));
    }
    dir.write("lower.txt", text);
    CRfcMetaFile in((dir / "lower.txt").c_str(), DIR_INPUT);
    CRfcString release;
    ASSERT_EQ(in.ReadFunction("Z_FUNC", release), 1);
    CRfcStructParam head("", 0);
    ASSERT_EQ(head.Read(in, "Z_FUNC", "EXPORT", 0), 1);
    EXPECT_STREQ(head.GetParamName(), "HEAD");
    CRfcTableParam rows("", 0);
    ASSERT_EQ(rows.Read(in, "Z_FUNC", 0), 1);
    EXPECT_STREQ(rows.GetParamName(), "ROWS");
    // The copy's name is upper-cased; the caller owns the returned table, held here in a
    // unique_ptr.
    std::unique_ptr<CRfcTableParam> copy(rows.CreateEmptyTableCopy("rows_copy"));
    EXPECT_STREQ(copy->GetParamName(), "ROWS_COPY");
    // The value read from a file starts with its fields' initial values.
    EXPECT_EQ(std::string(head.GetBuffer(), 4), "    ");
}

// A description file is outside data: a layout that does not make a sound record is refused.
TEST(CRfcMetaFile, CorruptLayoutsAreRefused) {
    // A sound function header and one structure export parameter; each case appends a different
    // broken type block.
    const std::string head =
        "Function name         =Z_F\n"
        "Function release      =46C\n"
        "    Struct export param name =S\n"
        "    Struct param type        =ZS\n"
        "    Struct type         =ZS\n"
        "    Struct type release =46C\n";
    // Builds the six indented lines that describe one field.
    auto field = [](const char* name, int column, int offset, int type, int length, int decimals) {
        return std::string("        Field name     =") + name + "\n        Field column   =" + std::to_string(column) +
               "\n        Field offset   =" + std::to_string(offset) + "\n        Field type     =" +
               std::to_string(type) + "\n        Field length   =" + std::to_string(length) +
               "\n        Field decimals =" + std::to_string(decimals) + "\n";
    };
    // The cases break one rule each: a field end past the record (4 + 10 > 8), a negative offset,
    // an unknown type code, a negative length, a negative record, a record too large to allocate,
    // a column that does not match the field's position, a count above the fields present, a
    // non-number, and a 31-character name.
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"field ends beyond the record", "    Struct type length  =8\n    Struct field count =1\n" + field("A", 0, 4, 0, 10, 0)},
        {"negative offset", "    Struct type length  =8\n    Struct field count =1\n" + field("A", 0, -4, 0, 4, 0)},
        {"unknown type", "    Struct type length  =8\n    Struct field count =1\n" + field("A", 0, 0, 42, 4, 0)},
        {"negative length", "    Struct type length  =8\n    Struct field count =1\n" + field("A", 0, 0, 0, -4, 0)},
        {"negative record", "    Struct type length  =-8\n    Struct field count =1\n" + field("A", 0, 0, 0, 4, 0)},
        {"huge record", "    Struct type length  =2000000000\n    Struct field count =1\n" + field("A", 0, 0, 0, 4, 0)},
        {"column out of order", "    Struct type length  =8\n    Struct field count =1\n" + field("A", 3, 0, 0, 4, 0)},
        {"more fields than lines", "    Struct type length  =8\n    Struct field count =9\n" + field("A", 0, 0, 0, 4, 0)},
        {"not a number", "    Struct type length  =eight\n    Struct field count =1\n" + field("A", 0, 0, 0, 4, 0)},
        {"long name", "    Struct type length  =8\n    Struct field count =1\n" + field("ABCDEFGHIJABCDEFGHIJABCDEFGHIJK", 0, 0, 0, 4, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velktest::TempDir dir;
        dir.write("f.txt", head + c.body);
        CRfcMetaFile in((dir / "f.txt").c_str(), DIR_INPUT);
        CRfcString release;
        // The header is sound, so ReadFunction succeeds and only the parameter's Read fails.
        ASSERT_EQ(in.ReadFunction("Z_F", release), 1);
        CRfcStructParam st("", 0);
        EXPECT_EQ(st.Read(in, "Z_F", "EXPORT", 0), 0);
        // Whatever was taken lies within the buffer.
        for (int i = 0; i < st.GetFieldCount(); ++i) {
            const RFC_FIELD_INFO* p = st.GetFieldInfo(i);
            EXPECT_LE(p->nOffset + CheckSAPTypeLength(p->nType, p->nLength), st.GetLength());
        }
    }

    velktest::TempDir dir;
    // A 100-character function name is refused when reading.
    dir.write("long.txt", "Function name         =" + std::string(100, 'F') + "\n");
    CRfcMetaFile tooLong((dir / "long.txt").c_str(), DIR_INPUT);
    CRfcString release;
    EXPECT_EQ(tooLong.ReadFunction(std::string(100, 'F').c_str(), release), 0);
    CRfcMetaFile missing((dir / "missing.txt").c_str(), DIR_INPUT);
    // Load fails both for a missing file and for no path at all.
    EXPECT_EQ(missing.Load(), 0);
    CRfcMetaFile unnamed(nullptr, DIR_INPUT);
    EXPECT_EQ(unnamed.Load(), 0);

    // The recorded type and length are refused together, and Read leaves no buffer behind.
    dir.write("bad_simple.txt",
              "Function name         =Z_F\nFunction release      =46C\n"
              "    Simple import param name =P\n    Simple param type        =8\n"
              "    Simple param length      =99999999\n    Simple param Decimals    =0\n");
    CRfcMetaFile badSimple((dir / "bad_simple.txt").c_str(), DIR_INPUT);
    ASSERT_EQ(badSimple.ReadFunction("Z_F", release), 1);
    CRfcSimpleParam p("", TYPC, 0);
    EXPECT_EQ(p.Read(badSimple, "Z_F", "IMPORT", 0), 0);
    EXPECT_EQ(p.GetBuffer(), nullptr);
}

TEST(CRfcMetaFile, ValueKeepsEverythingAfterTheFirstEquals) {
    velktest::TempDir dir;
    // The release value 4=6C contains a second equals sign.
    dir.write("f.txt", "Function name         =Z_F\nFunction release      =4=6C\n");
    CRfcMetaFile in((dir / "f.txt").c_str(), DIR_INPUT);
    CRfcString release;
    ASSERT_EQ(in.ReadFunction("Z_F", release), 1);
    // Only the first equals sign separates the label from the value.
    EXPECT_STREQ(release, "4=6C");
}

}  // namespace
