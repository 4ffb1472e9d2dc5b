/*
 * Exercises CRfcTableParam as an owner of an RFC internal table: creating it, appending, inserting
 * and removing rows while tracking the current row, and reading cells through field descriptions
 * built by rfctest::Fields. The cell accessors hand back one CRfcData that each access rebinds, so
 * several cases check that a held value stops writing once its row is freed or an access fails.
 * Further cases cover the initial values of each field type, copies, auto-creation from a
 * described structure, adopting tables the RFC library hands over with its ownership rules, and
 * CopyData. Errors are caught with Thrown, which yields the message, while stderr is captured so
 * the printed reports stay out of the output.
 */
#include "crfctabl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rfcfields.h"

namespace {

using rfctest::DescriberScope;
using rfctest::F;
using rfctest::Fields;
using rfctest::Thrown;

// A created table of one C1 column named V with rows holding the given letters.
void Fill(CRfcTableParam& table, const std::string& letters) {
    // AppendEmptyRow needs a created table, otherwise it throws; only the first byte of each row
    // is written.
    for (char c : letters) {
        auto* row = static_cast<char*>(table.AppendEmptyRow());
        row[0] = c;
    }
}

CRfcTableParam& Described(CRfcTableParam& table, const std::vector<F>& fields) {
    // Each entry is a field name, its ABAP type and its length in bytes.
    std::vector<RFC_FIELD_INFO> infos = Fields(fields);
    table.AddFieldInfo(infos.data(), static_cast<int>(infos.size()));
    return table;
}

// GetRow returns null past the last row, so this is only for existing rows.
char RowLetter(const CRfcTableParam& table, int row) { return static_cast<const char*>(table.GetRow(row))[0]; }

TEST(CRfcTableParam, CreateAndAppend) {
    CRfcTableParam table("rows", 1);
    // The parameter name is stored in upper case.
    EXPECT_STREQ(table.GetParamName(), "ROWS");
    EXPECT_EQ(table.GetRowCount(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Thrown([&] { table.AppendEmptyRow(); }),
              "Internal table handle m_hITAB is null in CRfcTableParam::AppendEmptyRow()");
    CRfcTableParam noLength("EMPTY", 0);
    // A length of 0 with no field descriptions leaves Create nothing to build, so it throws.
    EXPECT_EQ(Thrown([&] { noLength.Create(); }),
              "Invalid tabble parameter name or parameter length in CRfcTableParam::Create()");
    testing::internal::GetCapturedStderr();

    table.Create();
    ITAB_H handle = table.GetHandle();
    table.Create();  // a second call keeps the table
    EXPECT_EQ(table.GetHandle(), handle);
    Fill(table, "ABC");
    EXPECT_EQ(table.GetRowCount(), 3);
    // The row appended last becomes the current one; inserting at 0 makes the inserted row current
    // and pushes "A" to index 1.
    EXPECT_EQ(table.GetCurrentRowIndex(), 2);
    EXPECT_EQ(RowLetter(table, 1), 'B');
    table.InsertEmptyRow(0);
    EXPECT_EQ(table.GetCurrentRowIndex(), 0);
    EXPECT_EQ(RowLetter(table, 1), 'A');
    // Clear drops the rows but keeps the handle; Delete frees it, after which ItFill reports -1.
    table.Clear();
    EXPECT_EQ(table.GetRowCount(), 0);
    EXPECT_EQ(table.GetCurrentRowIndex(), -1);
    EXPECT_EQ(table.GetHandle(), handle);
    table.Delete();
    EXPECT_EQ(table.GetHandle(), ITAB_NULL);
    EXPECT_EQ(ItFill(handle), -1);  // freed
}

TEST(CRfcTableParam, CurrentRowFollowsRemoval) {
    CRfcTableParam table("T", 1);
    table.Create();
    Fill(table, "ABC");
    // On rows A B C with C current at 2, removing row 0 shifts C to index 1.
    table.RemoveRow(0);  // C stays current, one place up
    EXPECT_EQ(table.GetCurrentRowIndex(), 1);
    EXPECT_EQ(static_cast<char*>(table.GetCurrentRow())[0], 'C');
    table.RemoveRow(1);  // the current row was the last one
    EXPECT_EQ(table.GetCurrentRowIndex(), -1);
    EXPECT_EQ(table.GetCurrentRow(), nullptr);

    CRfcTableParam other("T", 1);
    other.Create();
    Fill(other, "ABC");
    // SelectRow returns 1 when the row exists.
    ASSERT_EQ(other.SelectRow(0), 1);
    other.RemoveRow(0);  // the row that moved into its place becomes current
    EXPECT_EQ(other.GetCurrentRowIndex(), 0);
    EXPECT_EQ(static_cast<char*>(other.GetCurrentRow())[0], 'B');
    ASSERT_EQ(other.SelectRow(0), 1);
    other.RemoveRow(1);  // behind the current row: unchanged
    EXPECT_EQ(other.GetCurrentRowIndex(), 0);
    // With only B left, SelectRow(5) returns 0 and clears the current row. NextRow then moves from
    // -1 to row 0 and returns 1; a second NextRow finds no row after it and returns 0.
    EXPECT_EQ(other.SelectRow(5), 0);
    EXPECT_EQ(other.GetCurrentRowIndex(), -1);
    EXPECT_EQ(other.NextRow(), 1);
    EXPECT_EQ(other.GetCurrentRowIndex(), 0);
    EXPECT_EQ(other.NextRow(), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(Thrown([&] { other.RemoveRow(5); }), "No such row exists!");
    EXPECT_EQ(Thrown([&] { other.RemoveRow(-1); }), "No such row exists!");
    testing::internal::GetCapturedStderr();
}

TEST(CRfcTableParam, CellAccess) {
    CRfcTableParam table("T", 0);
    // Gives a 4-byte character field followed by a 4-byte integer, 8 bytes a row.
    Described(table, {{"NAME", TYPC, 4}, {"COUNT", TYPINT, 4}});
    table.Create();
    for (int i = 0; i < 3; ++i) {
        // AppendInitialRow makes the new row current, and FieldValue writes into the current row.
        table.AppendInitialRow();
        table.FieldValue("NAME") = ("R" + std::to_string(i)).c_str();
        table.FieldValue("COUNT") = static_cast<RFC_INT>(i * 10);
    }
    EXPECT_STREQ(static_cast<CSTR>(table.GetCell(1, 0)), "R1");
    // Column names match without regard to case.
    EXPECT_EQ(static_cast<RFC_INT>(table.Cell(2, "count")), 20);
    // Every cell access returns the same CRfcData object, rebound to the requested cell.
    EXPECT_EQ(&table.GetCell(0, 0), &table.GetCell(2, 1));
    EXPECT_EQ(table.GetRow(3), nullptr);

    CRfcData& held = table.GetCell(0, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Thrown([&] { table.GetCell(3, 0); }), "ItGetLine Failure!");
    EXPECT_EQ(Thrown([&] { table.GetCell(-1, 0); }),
              "Invalid row or column number or null internal table handle in CRfcTableParam::GetCell");
    EXPECT_EQ(Thrown([&] { table.GetCell(0, 2); }), "Failed to find corresponding field info!");
    EXPECT_EQ(Thrown([&] { table.GetData(nullptr, 0); }), "Null table handle in CRfcTableParam::GetData");
    testing::internal::GetCapturedStderr();
    // A refused cell access leaves no value bound to the cell of an earlier one.
    EXPECT_EQ(Thrown([&] { held = "XX"; }), "CRfcData: the value is not bound to a field");
    // GetCell rebinds the object, so the value of row 0 is read again.
    EXPECT_STREQ(static_cast<CSTR>(table.GetCell(0, 0)), "R0");

    char line[8];
    table.CopyLineTo(1, line);
    // Character fields are padded with blanks to their length, so "R1" occupies 4 bytes.
    EXPECT_EQ(std::string(line, 4), "R1  ");
    std::memcpy(line, "NEW ", 4);
    table.CopyLineFrom(2, line);
    // A character cell is read without its trailing blanks.
    EXPECT_STREQ(static_cast<CSTR>(table.GetCell(2, 0)), "NEW");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Thrown([&] { table.CopyLineTo(7, line); }), "No such row exists!");
    EXPECT_EQ(Thrown([&] { table.CopyLineFrom(0, nullptr); }),
              "Source memory not allocated in CRfcTableParam::CopyLineFrom(int nRow, void* pSource)");
    testing::internal::GetCapturedStderr();
}

TEST(CRfcTableParam, HeldCellOfAFreedRowWritesNothing) {
    // The cell value a caller holds must not write into a row the table has freed.
    struct Case {
        const char* what;
        int heldRow;
        void (*change)(CRfcTableParam&);
        bool stillBound;
    } cases[] = {
        {"its row removed", 1, [](CRfcTableParam& t) { t.RemoveRow(1); }, false},
        {"the table cleared", 0, [](CRfcTableParam& t) { t.Clear(); }, false},
        {"another row removed", 0, [](CRfcTableParam& t) { t.RemoveRow(2); }, true},
        // After a call the RFC library refills the same table with new rows.
        {"the table refilled by the library", 0,
         [](CRfcTableParam& t) {
             RFC_TABLE entry{};
             // The library's refill is reproduced by freeing the table's rows and appending new
             // ones to the same handle, then handing the entry back.
             t.GetRfcTable(entry);
             ItFree(entry.ithandle);
             for (int i = 0; i < 3; ++i) ItAppLine(entry.ithandle);
             // The rows the current-row pointer referred to are gone, so SetRfcTable has to drop
             // it.
             t.SetRfcTable(entry);
             EXPECT_EQ(t.GetCurrentRow(), nullptr);
             EXPECT_EQ(t.GetCurrentRowIndex(), -1);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CRfcTableParam table("T", 0);
        Described(table, {{"NAME", TYPC, 4}});
        table.Create();
        for (int i = 0; i < 3; ++i) table.AppendInitialRow();
        CRfcData& held = table.GetCell(c.heldRow, "NAME");
        c.change(table);
        if (c.stillBound) {
            held = "KEPT";
            EXPECT_STREQ(static_cast<CSTR>(table.GetCell(c.heldRow, "NAME")), "KEPT");
        } else {
            EXPECT_EQ(Thrown([&] { held = "GONE"; }), "CRfcData: the value is not bound to a field");
        }
    }
}

TEST(CRfcTableParam, ForeignDescriptionOutsideTheRowIsRefused) {
    CRfcTableParam table("T", 4);
    table.Create();
    auto* row = static_cast<char*>(table.AppendEmptyRow());
    std::memcpy(row, "abcd", 4);
    // On a 4-byte row, offset -2 starts before it and offset 3 with length 2 ends at byte 5, after
    // it.
    for (int offset : {-2, 3}) {
        RFC_FIELD_INFO info{};
        info.nOffset = offset;
        info.nType = TYPC;
        info.nLength = 2;
        EXPECT_EQ(Thrown([&] { table.GetData(row, &info) = "zz"; }), "Failed to find corresponding field info!")
            << offset;
        // The refused write must not have changed the row's bytes.
        EXPECT_EQ(std::string(row, 4), "abcd");
    }
}

TEST(CRfcTableParam, InitialRow) {
    CRfcTableParam table("T", 0);
    Described(table, {{"C", TYPC, 2}, {"P", TYPP, 3}, {"N", TYPNUM, 4}});
    table.Create();
    auto* row = static_cast<char*>(table.AppendInitialRow());
    // A character field starts as blanks, a 3-byte packed field as zero with the positive sign
    // nibble C in its last byte, and a numeric-text field as '0' digits: 2 + 3 + 4 = 9 bytes.
    EXPECT_EQ(std::string(row, 9), std::string("  \x00\x00\x0C" "0000", 9));
    auto* inserted = static_cast<char*>(table.InsertInitialRow(0));
    EXPECT_EQ(std::string(inserted, 9), std::string(row, 9));
    EXPECT_STREQ(static_cast<CSTR>(table.GetCell(0, 1)), "0");
}

TEST(CRfcTableParam, SetLengthCopiesAndAutoCreation) {
    CRfcTableParam table("T", 0);
    testing::internal::CaptureStderr();
    // A negative length is ignored without an exception.
    table.SetLength(-5);  // nothing, no exception
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(table.GetLength(), 0);

    CRfcTableParam data("IDOC_DATA", 0);
    Described(data, {{"SEGNAM", TYPC, 30}, {"SDATA", TYPC, 10}});
    data.Create();
    data.AppendInitialRow();
    data.FieldValue("SEGNAM") = "E1TEST";
    // The copy gets the upper-cased new name, the length of the fields (30 + 10 = 40) and their
    // descriptions but no table, and the caller deletes it.
    CRfcTableParam* pEmpty = data.CreateEmptyTableCopy("idoc_data_rec_40");
    EXPECT_STREQ(pEmpty->GetParamName(), "IDOC_DATA_REC_40");
    EXPECT_EQ(pEmpty->GetLength(), 40);
    EXPECT_EQ(pEmpty->GetFieldCount(), 2);
    EXPECT_EQ(pEmpty->GetHandle(), ITAB_NULL);
    EXPECT_EQ(data.GetRowCount(), 1);
    delete pEmpty;

    // The copy constructor creates a table of its own and copies the rows into it.
    CRfcTableParam full(data);
    EXPECT_NE(full.GetHandle(), data.GetHandle());
    EXPECT_EQ(full.GetRowCount(), 1);
    EXPECT_STREQ(static_cast<CSTR>(full.Cell(0, "SEGNAM")), "E1TEST");

    // Auto-creation from SAP: the reported row length must match the computed layout.
    DescriberScope scope({{"A", TYPC, 3}, {"B", TYPINT, 4}});
    // The described fields sum to 7 bytes, yet 8 is the length accepted as matching their layout,
    // and 7 is refused below.
    CRfcTableParam described("T", 8, 0, 1, nullptr, "ZROW");
    EXPECT_EQ(described.GetLength(), 8);
    EXPECT_STREQ(described.GetStructType(), "ZROW");
    EXPECT_STREQ(described.GetRelease(), "46C");
    EXPECT_EQ(described.IsAutoCreated(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Thrown([&] { CRfcTableParam t("T", 7, 0, 1, nullptr, "ZROW"); }),
              "CRfcTableParamm::SetLength(int nLength) called more than once");
    EXPECT_EQ(Thrown([&] { CRfcTableParam t("T", -1); }), "Failure to auto-create table parameter");
    EXPECT_EQ(Thrown([&] { CRfcTableParam t("T", 0x7FFFFFF0); }),
              "Parameter length too large in CRfcComplexParam::SetTotalLength");
    testing::internal::GetCapturedStderr();
}

TEST(CRfcTableParam, TablesFromTheRfcLibrary) {
    // A table the library filled in place or handed in without creating it: emptied, not deleted.
    ITAB_H foreign = ItCreate("FOREIGN", 4, 0, 0);
    ItAppLine(foreign);
    {
        CRfcTableParam table("T", 4);
        RFC_TABLE entry{};
        table.GetRfcTable(entry);
        EXPECT_STREQ(entry.name, "T");
        EXPECT_EQ(entry.type, TYPC);
        EXPECT_EQ(entry.leng, 4u);
        entry.ithandle = foreign;
        // With newitab left 0 the table is adopted without ownership: Delete empties it and drops
        // the handle, and ItDelete still succeeds on it afterwards.
        table.SetRfcTable(entry);
        EXPECT_EQ(table.OwnsTable(), 0);
        EXPECT_EQ(table.GetRowCount(), 1);
        table.Delete();
        EXPECT_EQ(table.GetHandle(), ITAB_NULL);
    }
    EXPECT_EQ(ItFill(foreign), 0);
    EXPECT_EQ(ItDelete(foreign), 0);

    // A table the library created for the call is owned; an owned table it replaces is freed.
    CRfcTableParam table("T", 4);
    table.Create();
    ITAB_H mine = table.GetHandle();
    ITAB_H created = ItCreate("T", 4, 0, 0);
    RFC_TABLE entry{};
    table.GetRfcTable(entry);
    entry.ithandle = created;
    // newitab set marks the table as created by the library for this call, so the parameter takes
    // it over and its own earlier table is freed.
    entry.newitab = 1;
    table.SetRfcTable(entry);
    EXPECT_EQ(ItFill(mine), -1);
    EXPECT_EQ(table.GetHandle(), created);
    EXPECT_EQ(table.OwnsTable(), 1);
    table.Delete();
    EXPECT_EQ(ItFill(created), -1);

    // Rows narrower than the layout would be read past their end.
    CRfcTableParam wide("W", 8);
    ITAB_H narrow = ItCreate("W", 4, 0, 0);
    RFC_TABLE narrowEntry{};
    wide.GetRfcTable(narrowEntry);
    narrowEntry.ithandle = narrow;
    testing::internal::CaptureStderr();
    // A row length of 4 is below the parameter's 8, so the table is refused and the handle stays
    // null; the test frees it itself.
    EXPECT_EQ(Thrown([&] { wide.SetRfcTable(narrowEntry); }),
              "Row length of the internal table is too short in CRfcTableParam::SetRfcTable");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(wide.GetHandle(), ITAB_NULL);
    ItDelete(narrow);
}

TEST(CRfcTableParam, CopyData) {
    ITAB_H source = ItCreate("S", 2, 0, 0);
    std::memcpy(ItAppLine(source), "ab", 2);
    std::memcpy(ItAppLine(source), "cd", 2);
    CRfcTableParam table("T", 4);
    table.Create();
    // Each 2-byte source row fills the start of a 4-byte target row, and the rest of the row reads
    // as zero bytes.
    table.CopyData(source);  // narrower rows: copied as far as they go
    ASSERT_EQ(table.GetRowCount(), 2);
    EXPECT_EQ(std::string(static_cast<const char*>(table.GetRow(1)), 4), std::string("cd\0\0", 4));
    testing::internal::CaptureStderr();
    // Copying a table onto itself and copying from a null handle are both refused.
    EXPECT_EQ(Thrown([&] { table.CopyData(table.GetHandle()); }),
              "Source and target are the same table in CRfcTableParam::CopyData(ITAB_H sourceHandle)");
    EXPECT_EQ(Thrown([&] { table.CopyData(ITAB_NULL); }),
              "Source internal table handle is null in CRfcTableParam::CopyData(ITAB_H sourceHandle)");
    testing::internal::GetCapturedStderr();
    ItDelete(source);
}

}  // namespace
