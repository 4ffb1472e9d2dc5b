/*
 * Tests the segment name and type classes, the name/type pair, segment definitions and the
 * metadata tree. Each test builds values from literal strings and compares them with the
 * PaddedTo30 form through the accessors. Each refusal is checked by the exact message of the
 * IDOC_ERROR_INFO that Raised catches. Some refusals also print an assertion text. The tests start
 * capturing stderr before the throwing call and search the captured text afterwards.
 */
#include "idocdseg.h"

#include <gtest/gtest.h>

#include "crfcstrc.h"
#include "idocfixture.h"
#include "idoctree.h"

namespace {

using idoctest::Raised;

// Shorthand so that expectations use the same padding the classes apply to accepted input.
std::string P(const std::string& s) { return PaddedTo30(s); }

TEST(SegmentNames, TypesAndNamesAreValidatedAndPadded) {
    EXPECT_EQ(CSegType("E1EDK01").Get(), P("E1EDK01"));
    EXPECT_EQ(CSegType("Z1ABC").Get(), P("Z1ABC"));
    // A default-constructed type or name returns only its two-character prefix, unpadded, unlike
    // constructed values.
    EXPECT_EQ(CSegType().Get(), "E1");
    EXPECT_EQ(CSegName("E2EDK01005").Get(), P("E2EDK01005"));
    EXPECT_EQ(CSegName().Get(), "E2");

    // Refused as types: an overlong value, a lowercase value, and a value with the name prefix E2.
    struct Bad { const char* value; const char* message; } bad[] = {
        {"E1XXXXXXXXXXXXXXXXXXXXXXXXXXXXX", "CSegType constructor: E1XXXXXXXXXXXXXXXXXXXXXXXXXXXXX does not form type of a segment"},
        {"e1edk01", "CSegType constructor: e1edk01 does not form type of a segment"},
        {"E2EDK01", "CSegType constructor: E2EDK01 does not form type of a segment"},
    };
    for (const Bad& b : bad) EXPECT_EQ(Raised([&] { CSegType t(b.value); }).m_strMessage, b.message);
    EXPECT_EQ(Raised([] { CSegName n("E1EDK01"); }).m_strMessage,
              "CSegName constructor: E1EDK01 does not form name of a segment");

    CSegType type("E1A");
    EXPECT_EQ(Raised([&] { type = std::string("X1B"); }).m_strMessage,
              "CSegType operator=: X1B does not form type of a segment");
    EXPECT_EQ(type.Get(), P("E1A")) << "a refused assignment keeps the old value";
    CSegName name("E2A");
    // Unlike the CSegType message, the CSegName operator= message quotes the refused value.
    EXPECT_EQ(Raised([&] { name = std::string("X2ABC"); }).m_strMessage,
              "CSegName operator=: 'X2ABC' does not form name of a segment");
    EXPECT_EQ(name.Get(), P("E2A"));
}

TEST(SegmentNames, NameTypePairs) {
    // The constructor accepts name and type in either order: b passes the type first, yet both
    // pairs report the same name and type.
    const CSegNameType a("E2EDK01", "E1EDK01"), b("E1EDK01", "E2EDK01");
    EXPECT_EQ(a.GetName(), P("E2EDK01"));
    EXPECT_EQ(a.GetType(), P("E1EDK01"));
    EXPECT_EQ(b.GetName(), a.GetName());
    EXPECT_EQ(b.GetType(), a.GetType());
    EXPECT_EQ(CSegNameType().GetName(), P("E2"));
    EXPECT_EQ(CSegNameType().GetType(), P("E1"));
    EXPECT_EQ(Raised([] { CSegNameType p("E1EDK01", "Z2EDK01"); }).m_strMessage,
              "CSegNameType constructor: E1EDK01 and Z2EDK01 do not form name and type of a segment");
    // Both long values are 31 characters (2 + 29). The Z value is refused by the pair
    // constructor's own check, while the E value passes that check and fails later when the type
    // is assigned, so its message names CSegType operator=.
    const std::string longZ = "Z1" + std::string(29, 'A');
    EXPECT_EQ(Raised([&] { CSegNameType p(longZ, "Z2A"); }).m_strMessage,
              "CSegNameType constructor: " + longZ + " and Z2A do not form name and type of a segment");
    const std::string longE = "E1" + std::string(29, 'A');
    EXPECT_EQ(Raised([&] { CSegNameType p(longE, "E2A"); }).m_strMessage,
              "CSegType operator=: " + longE + " does not form type of a segment");

    // Search keys find by type or by name; a key of neither kind is refused.
    EXPECT_TRUE(a == CSegNameType("E1EDK01"));
    // A one-argument key matches the pair when it equals either the name or the type.
    EXPECT_TRUE(a == CSegNameType("E2EDK01"));
    EXPECT_FALSE(a == CSegNameType("E1EDK02"));
    // Capture must begin before the call because the assertion text is written during the refusal.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Raised([] { CSegNameType k("X1A"); }).m_strMessage,
              "CSegNameType constructor: X1A does not form name or type of a segment");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Assertion failed: valid"), std::string::npos);
}

CIDocDataSegment Definition(const std::string& name, const std::string& type) {
    // Both parent arguments are the padded " TOP" text, so the definition has no real parent
    // segment.
    return CIDocDataSegment(P(name), P(type), 10, P(" TOP"), P(" TOP"), -1, 0, 1, 0, 5, 1, 0, 0, 0);
}

TEST(SegmentDefinition, SearchKeysCompareByTypeOrName) {
    const CIDocDataSegment d = Definition("E2EDK01005", "E1EDK01");
    // A single-string definition acts as a search key, and equality holds when it matches the
    // definition's type or its name.
    EXPECT_TRUE(d == CIDocDataSegment(P("E1EDK01")));
    EXPECT_TRUE(d == CIDocDataSegment(P("E2EDK01005")));
    EXPECT_FALSE(d == CIDocDataSegment(P("E1EDK02")));
    // E2EDK01 differs from E2EDK01005 because comparison uses the whole padded name, not a prefix.
    EXPECT_FALSE(d == CIDocDataSegment(P("E2EDK01")));
    EXPECT_EQ(Raised([] { CIDocDataSegment k("e1edk01"); }).m_strMessage,
              "CIDocDataSegment constructor(string): e1edk01 does not form name or type of a segment");

    EXPECT_EQ(d.GetNumber(), 0);
    EXPECT_EQ(d.GetQualifier(), 0);
    EXPECT_EQ(d.GetRefSegType(), "");
}

TEST(SegmentDefinition, CopiesKeepFieldsAndChildren) {
    CIDocDataSegment d = Definition("E2G", "E1G");
    d.AddField(CIDocFieldDef(P("F1"), 0, 3, "CHAR", 0));
    d.AddField(CIDocFieldDef(P("F2"), 3, 4, "NUMC", -1));
    d.AddChild("E1C", "E2C");
    d.AddChild("E2D", "E1D");
    const CIDocDataSegment copy(d);
    CIDocDataSegment assigned;
    assigned = d;
    // Both the copy-constructed and the assigned definition go through the same checks. The cast
    // gives the initializer list a single element type.
    for (const CIDocDataSegment* c : {&copy, static_cast<const CIDocDataSegment*>(&assigned)}) {
        ASSERT_EQ(c->GetFieldCount(), 2);
        EXPECT_EQ(c->GetFields()[1].GetName(), P("F2"));
        EXPECT_EQ(c->GetFields()[1].GetKind(), -1);
        ASSERT_EQ(c->GetChildCount(), 2);
        // AddChild was called with the name first ("E2D", "E1D"), yet the child reports type E1D.
        EXPECT_EQ(c->GetChild(1).GetType(), P("E1D"));
        EXPECT_TRUE(c->HasChild("E2C"));
        EXPECT_FALSE(c->HasChild("E1X"));
    }
    // Out of range is refused, never another definition's child.
    testing::internal::CaptureStderr();
    // Index 2 equals the child count of 2, which makes it the first index out of range.
    EXPECT_EQ(Raised([&] { (void)d.GetChild(2); }).m_strMessage, "CIDocDataSegment::GetChild: index exceeds number of children");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("nIndex < m_ChildSegments.size()"), std::string::npos);
}

TEST(MetadataTree, FindSegmentAndField) {
    CIDocMetaDataTree tree;
    // Fill derives each name from its type, so E1ITEM becomes E2ITEM000, as the next check
    // expects.
    idoctest::Fill(tree, {{"E1HEAD", 1, "", false, 1, {{"BELNR", 10}}}, {"E1ITEM", 1, "", true, 9, {{"POSNR", 6}}},
                          {"E1TEXT", 2, "E1ITEM", false, 3, {{"TDLINE", 70}}}});
    EXPECT_EQ(tree.FindSegment("E1ITEM").GetName(), P("E2ITEM000"));
    EXPECT_EQ(tree.FindSegment("E2TEXT000").GetType(), P("E1TEXT"));
    EXPECT_EQ(Raised([&] { (void)tree.FindSegment("E1NONE"); }).m_strMessage,
              "CIDocMetaDataTree::FindSegment(): No metadata available for the segment 'E1NONE'");
    // " TOP" fails in the key constructor, so the search itself never runs.
    EXPECT_EQ(Raised([&] { (void)tree.FindSegment(" TOP"); }).m_strMessage,
              "CIDocDataSegment constructor(string): " + P(" TOP") + " does not form name or type of a segment");
    EXPECT_EQ(tree.FindField("E1HEAD", "BELNR").GetLength(), 10);
    EXPECT_EQ(Raised([&] { (void)tree.FindField("E1HEAD", "NOPE"); }).m_strMessage,
              "CIDocMetaDataTree::FindField(): No metadata available for the fieldNOPE'");
    EXPECT_EQ(tree.GetChildSegment(tree.FindSegment("E1ITEM"), 0).GetType(), P("E1TEXT"));

    // A tree built from the segment list alone carries only the segments. DESCRP survives the copy
    // constructor but not this path, as the checks below show.
    const CIDocMetaDataTree fromList(tree.Segments());
    EXPECT_EQ(fromList.GetSegmentCount(), 3);
    tree.SetDESCRP("described");
    EXPECT_EQ(CIDocMetaDataTree(tree).GetDESCRP(), "described");
    EXPECT_EQ(CIDocMetaDataTree(tree.Segments()).GetDESCRP(), "");
}

TEST(MetadataTree, SetHeaderFromTheStructure) {
    const char* names[] = {"IDOCTYP", "CIMTYP", "STRUCTTYPE", "DESCRP", "PRETYP", "RELEASED", "PRESP", "PWORK", "PLAST"};
    std::vector<rfctest::F> fields;
    // Every field is 12 long, so the longest value set below, "vSTRUCTTYPE" at 11 characters,
    // fits.
    for (const char* n : names) fields.push_back({n, 0, 12});
    CRfcStructParam header("PE_HEADER", 0);
    std::vector<RFC_FIELD_INFO> infos = rfctest::Fields(fields);
    header.AddFieldInfo(infos.data(), static_cast<int>(infos.size()));
    // The record length is set to the sum of the field lengths before the buffer is cleared and
    // filled.
    header.SetLength(header.GetTotalLength());
    header.ClearValue();
    for (const char* n : names) header.FieldValue(n) = (std::string("v") + n).c_str();
    CIDocMetaDataTree tree;
    EXPECT_TRUE(tree.SetHeader(header));
    EXPECT_EQ(tree.GetIDOCTYP(), "vIDOCTYP");
    EXPECT_EQ(tree.GetPLAST(), "vPLAST");

    // Only IDOCTYP, CIMTYP and STRUCTTYPE are present. SetHeader reports false on the first
    // missing name but keeps what it has already copied.
    std::vector<rfctest::F> partial(fields.begin(), fields.begin() + 3);
    CRfcStructParam shortHeader("PE_HEADER", 0);
    infos = rfctest::Fields(partial);
    shortHeader.AddFieldInfo(infos.data(), static_cast<int>(infos.size()));
    shortHeader.SetLength(shortHeader.GetTotalLength());
    shortHeader.ClearValue();
    shortHeader.FieldValue("STRUCTTYPE") = "B";
    CIDocMetaDataTree other;
    EXPECT_FALSE(other.SetHeader(shortHeader));
    EXPECT_EQ(other.GetSTRUCTTYPE(), "B") << "the texts set before the missing field keep their values";
}

}  // namespace
