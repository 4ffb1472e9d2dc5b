/*
 * Exercises the internal-table functions of rfcapi.h: stable row addresses, rows numbered from one
 * and zero-filled when new, insert, delete, copy and free, and the refusal of handles that are
 * deleted, null or not tables. The Table wrapper owns one handle per test, and Row and Put read
 * and write whole rows of the table's width.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "rfcapi.h"

namespace {

struct Table {
    ITAB_H h;
    explicit Table(unsigned leng) : h(ItCreate("T", leng, 0, 0)) {}
    // Deletes only a handle that ItCreate actually gave, so a failed creation is never passed to
    // ItDelete.
    ~Table() { if (h) ItDelete(h); }
};

std::string Row(ITAB_H h, unsigned line) {
    const char* p = static_cast<const char*>(ItGetLine(h, line));
    return p ? std::string(p, static_cast<std::size_t>(ItLeng(h))) : std::string("<none>");
}

void Put(ITAB_H h, unsigned line, const char* text) {
    // Pads the text to the full width with blanks: in a table of width 3, "A" is stored as "A  ".
    std::string row(static_cast<std::size_t>(ItLeng(h)), ' ');
    row.replace(0, std::strlen(text), text);
    ASSERT_EQ(ItPutLine(h, line, row.data()), 0);
}

TEST(InternalTable, RowAddressSurvivesAppendsInsertsAndDeletesOfOtherRows) {
    Table t(8);
    char* first = static_cast<char*>(ItAppLine(t.h));
    ASSERT_NE(first, nullptr);
    std::memcpy(first, "FIRSTROW", 8);
    for (int i = 0; i < 100; ++i) ASSERT_NE(ItAppLine(t.h), nullptr);
    ASSERT_NE(ItInsLine(t.h, 1), nullptr);  // a new row before it
    // One appended row, 100 more and one inserted give 102.
    EXPECT_EQ(ItFill(t.h), 102);
    EXPECT_EQ(ItGetLine(t.h, 2), first);
    ASSERT_EQ(ItDelLine(t.h, 1), 0);
    ASSERT_EQ(ItDelLine(t.h, 50), 0);
    EXPECT_EQ(ItGetLine(t.h, 1), first);
    EXPECT_EQ(std::string(first, 8), "FIRSTROW");
}

TEST(InternalTable, NewRowsAreZeroFilledAndNumberedFromOne) {
    Table t(4);
    EXPECT_EQ(ItFill(t.h), 0);
    EXPECT_EQ(ItLeng(t.h), 4);
    EXPECT_EQ(ItGetLine(t.h, 1), nullptr);
    const char* row = static_cast<const char*>(ItAppLine(t.h));
    EXPECT_EQ(std::string(row, 4), std::string(4, '\0'));
    EXPECT_EQ(ItGetLine(t.h, 0), nullptr);
    EXPECT_EQ(ItGetLine(t.h, 1), row);
    EXPECT_EQ(ItGetLine(t.h, 2), nullptr);
}

TEST(InternalTable, InsertDeleteAndCopyKeepOrder) {
    Table t(3);
    ItAppLine(t.h); Put(t.h, 1, "A");
    ItAppLine(t.h); Put(t.h, 2, "C");
    ASSERT_NE(ItInsLine(t.h, 2), nullptr); Put(t.h, 2, "B");
    ASSERT_NE(ItInsLine(t.h, 4), nullptr); Put(t.h, 4, "D");   // fill+1 appends
    EXPECT_EQ(ItInsLine(t.h, 6), nullptr);                     // beyond fill+1
    EXPECT_EQ(ItInsLine(t.h, 0), nullptr);
    EXPECT_EQ(Row(t.h, 1) + Row(t.h, 2) + Row(t.h, 3) + Row(t.h, 4), "A  B  C  D  ");
    char buf[3];
    EXPECT_EQ(ItCpyLine(t.h, 3, buf), 0);
    EXPECT_EQ(std::string(buf, 3), "C  ");
    EXPECT_NE(ItCpyLine(t.h, 5, buf), 0);
    EXPECT_NE(ItPutLine(t.h, 5, buf), 0);
    EXPECT_EQ(ItFree(t.h), 0);
    EXPECT_EQ(ItFill(t.h), 0);
    EXPECT_EQ(ItLeng(t.h), 3);  // the table stays after ItFree
}

TEST(InternalTable, DelLineTellsMissingRowFromBadHandle) {
    Table t(2);
    ItAppLine(t.h);
    // A missing row (2 of one, or 0) gives a positive result and a bad handle a negative one,
    // which is how a caller tells the two apart.
    EXPECT_GT(ItDelLine(t.h, 2), 0);
    EXPECT_GT(ItDelLine(t.h, 0), 0);
    EXPECT_EQ(ItDelLine(t.h, 1), 0);
    EXPECT_GT(ItDelLine(t.h, 1), 0);
    EXPECT_LT(ItDelLine(ITAB_NULL, 1), 0);
}

TEST(InternalTable, DeletedOrForeignHandleIsRefusedEverywhere) {
    ITAB_H h = ItCreate("GONE", 5, 0, 0);
    ASSERT_NE(h, ITAB_NULL);
    ASSERT_EQ(ItDelete(h), 0);
    int not_a_table = 0;
    // A deleted handle, the null handle and the address of an int are each refused by every
    // function below.
    for (ITAB_H bad : {h, ITAB_NULL, reinterpret_cast<ITAB_H>(&not_a_table)}) {
        EXPECT_EQ(ItFill(bad), -1);
        EXPECT_EQ(ItLeng(bad), -1);
        EXPECT_EQ(ItFree(bad), -1);
        EXPECT_EQ(ItAppLine(bad), nullptr);
        EXPECT_EQ(ItInsLine(bad, 1), nullptr);
        EXPECT_EQ(ItGetLine(bad, 1), nullptr);
        EXPECT_LT(ItDelLine(bad, 1), 0);
        EXPECT_EQ(ItDelete(bad), -1);
    }
    RFC_ERROR_INFO_EX e{};
    // After these refusals the last error reports the program group.
    EXPECT_EQ(RfcLastErrorEx(&e), RFC_OK);
    EXPECT_EQ(e.group, RFC_ERROR_PROGRAM);
}

TEST(InternalTable, ZeroWidthIsRefused) {
    EXPECT_EQ(ItCreate("Z", 0, 0, 0), ITAB_NULL);
}

}  // namespace
