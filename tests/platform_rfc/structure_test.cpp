/*
 * Tests RfcInstallStructure, which turns a list of typed fields into a structure and gives back a
 * handle. Each layout is checked by its total length through RfcStructureLength. Installing the
 * same fields again under another name must return the same handle, while different layouts get
 * different handles. Malformed field lists, a zero count and a null list are refused.
 */
#include <vector>

#include <gtest/gtest.h>

#include "rfcapi.h"

namespace {

// Builds one field description, with its two trailing members left zero.
RFC_TYPE_ELEMENT E(const char* name, RFC_TYPEHANDLE type, unsigned length) { return {name, type, length, 0, 0}; }

TEST(InstallStructure, LaysOutFieldsAndReusesHandleOfIdenticalLayout) {
    // Expected totals include alignment padding. C3 then an 8-byte float gives 3, padded to 8,
    // plus 8 = 16. C1, INT2, C1 gives 1, padded to 2, plus 2 plus 1 = 5, padded to 6. A zero
    // length on a fixed type takes that type's size.
    struct Case {
        std::vector<RFC_TYPE_ELEMENT> elements;
        unsigned length;
    } cases[] = {
        {{E("A", TYPC, 10), E("B", TYPC, 10), E("P", TYPINT, 4), E("O", TYPINT, 4), E("L", TYPINT, 4),
          E("D", TYPINT, 4), E("X", TYPC, 1)}, 40},
        {{E("A", TYPC, 3), E("F", TYPFLOAT, 8)}, 16},
        {{E("A", TYPC, 1), E("S", TYPINT2, 0), E("B", TYPC, 1)}, 6},
        {{E("A", TYPC, 1), E("B", TYPINT1, 1), E("X", TYPX, 3)}, 5},
        {{E("D", TYPDATE, 0), E("T", TYPTIME, 6)}, 14},
    };
    for (auto& c : cases) {
        RFC_TYPEHANDLE h = -1;
        ASSERT_EQ(RfcInstallStructure("S", c.elements.data(), static_cast<unsigned>(c.elements.size()), &h), RFC_OK);
        EXPECT_GE(h, RFC_FIRST_STRUCTURE_HANDLE);
        EXPECT_EQ(RfcStructureLength(h), c.length);
        RFC_TYPEHANDLE again = -1;
        // The name plays no part in the match: the same fields must give back the same handle.
        ASSERT_EQ(RfcInstallStructure("OTHERNAME", c.elements.data(), static_cast<unsigned>(c.elements.size()), &again),
                  RFC_OK);
        EXPECT_EQ(again, h);
    }
}

TEST(InstallStructure, DifferentLayoutsGetDifferentHandles) {
    RFC_TYPE_ELEMENT a[] = {E("A", TYPC, 2)};
    RFC_TYPE_ELEMENT b[] = {E("A", TYPC, 3)};
    RFC_TYPEHANDLE ha = 0, hb = 0;
    ASSERT_EQ(RfcInstallStructure("A", a, 1, &ha), RFC_OK);
    ASSERT_EQ(RfcInstallStructure("B", b, 1, &hb), RFC_OK);
    EXPECT_NE(ha, hb);
}

TEST(InstallStructure, RefusesBadDescriptions) {
    RFC_TYPEHANDLE h = 0;
    RFC_TYPE_ELEMENT bad_type[] = {E("A", 5, 4)};
    RFC_TYPE_ELEMENT bad_fixed[] = {E("A", TYPINT, 3)};
    RFC_TYPE_ELEMENT zero_char[] = {E("A", TYPC, 0)};
    RFC_TYPE_ELEMENT unknown_handle[] = {E("A", 99999, 0)};
    for (RFC_TYPE_ELEMENT* e : {bad_type, bad_fixed, zero_char, unknown_handle})
        EXPECT_EQ(RfcInstallStructure("X", e, 1, &h), RFC_FAILURE);
    EXPECT_EQ(RfcInstallStructure("X", bad_type, 0, &h), RFC_FAILURE);
    EXPECT_EQ(RfcInstallStructure("X", nullptr, 1, &h), RFC_FAILURE);
    // A small number that no install returned is no structure, so its length reads as 0.
    EXPECT_EQ(RfcStructureLength(7), 0u);
}

}  // namespace
