/*
 * Tests how sapsim's repository is read from JSON. `Repository::Parse` and `Load` build the system
 * data, users, structures, functions, tables, IDoc types and extensions, and throw
 * `RepositoryError` for a bad document. That error names the file and either a line and column or
 * the key path of the bad value. Most cases start from the valid `kMinimal` document, alter one
 * fragment with `Replace`, and compare what `ErrorOf` returns. The last test plays another code
 * page on a parsed repository: `PlayCodePage` lays out the table rows again, and when it refuses a
 * code page, `CodePage` keeps its old value.
 */
#include <gtest/gtest.h>

#include "demo_repo.h"
#include "sapsim/repository.h"
#include "velktest/tempdir.h"

using namespace sapsim;

namespace {

// Valid document that the tests edit. It has one user, a two-field structure, a function whose
// table uses that structure, and an IDoc type. The type's first segment is mandatory; its second
// has a max of 0 and one child segment.
const char* kMinimal = R"({
  "system": { "sysid": "T01", "release": "46C" },
  "users": [ { "client": "100", "user": "tester", "password": "pw-1", "language": "E" } ],
  "structures": {
    "ZROW": [ { "name": "KEY", "type": "C", "length": 3 }, { "name": "AMOUNT", "type": "I" } ]
  },
  "functions": {
    "Z_TEST": { "import": [ { "name": "P1", "type": "C", "length": 4 } ],
                "tables": [ { "name": "ROWS", "structure": "ZROW" } ],
                "exceptions": [ "NOTHING_FOUND" ] }
  },
  "idoc_types": {
    "ZTEST01": { "segments": [
      { "type": "Z1THDR", "definition": "Z2THDR000", "mandatory": true,
        "fields": [ { "name": "A", "length": 4 } ] },
      { "type": "Z1TITM", "definition": "Z2TITM000", "max": 0,
        "fields": [ { "name": "B", "length": 2 }, { "name": "C", "length": 5 } ],
        "children": [ { "type": "Z1TSUB", "definition": "Z2TSUB000", "fields": [ { "name": "D", "length": 1 } ] } ] }
    ] }
  }
})";

// Only the first occurrence of `from` is replaced. If `from` is not found, the test fails and the
// text comes back unchanged, so an edit that no longer matches the document shows up as a failure
// instead of testing the unedited document.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Returns the message of a `RepositoryError`; any other exception passes through. On a successful
// parse it returns "no error", which contains none of the expected messages, so the calling check
// fails.
std::string ErrorOf(const std::string& text) {
    try {
        Repository::Parse(text, "repo.json");
    } catch (const RepositoryError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(SapsimRepository, LoadsTheDemoRepository) {
    const Repository repo = Repository::Load(sapsimtest::DemoRepositoryPath());
    EXPECT_EQ(repo.System().release, "46C");
    ASSERT_FALSE(repo.Users().empty());
    struct Length {
        const char* structure;
        int length;
    };
    // Record lengths of the control and data structures, in both record widths, and of two other
    // structures.
    for (Length l : {Length{"EDI_DC40", 524}, {"EDI_DD40", 1063}, {"EDI_DC", 464}, {"EDI_DD", 1055},
                     {"RFC_FUNINT", 208}, {"RFC_FIELDS", 80}}) {
        const Structure* s = repo.FindStructure(l.structure);
        ASSERT_NE(s, nullptr) << l.structure;
        EXPECT_EQ(s->length, l.length) << l.structure;
    }
    // The `SDATA` field starts at a different offset in each of the two data record versions.
    EXPECT_EQ(repo.FindStructure("EDI_DD40")->FindField("SDATA")->offset, 63);
    EXPECT_EQ(repo.FindStructure("EDI_DD")->FindField("SDATA")->offset, 55);
    // Every module sapsim serves is described, so that callers can build their parameters.
    for (const char* name : {"RFCPING", "RFC_GET_FUNCTION_INTERFACE", "RFC_GET_STRUCTURE_DEFINITION",
                             "RFC_SYSTEM_INFO", "RFC_GET_SAP_SYSTEM_PARAMETERS", "STFC_CONNECTION", "RFC_READ_TABLE",
                             "IDOCTYPE_READ_COMPLETE", "EDI_FILL_SYIDOC01_FOR_RFC", "IDOC_INBOUND_ASYNCHRONOUS",
                             "INBOUND_IDOC_PROCESS", "Z_SAPSIM_RAISE", "Z_SAPSIM_ABORT", "Z_SAPSIM_ECHO"})
        EXPECT_NE(repo.FindFunction(name), nullptr) << name;
    // The demo IDoc type must hold exactly 3 segments.
    const IdocType* type = repo.FindIdocType("ZVKORD01");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->segments.size(), 3u);
}

TEST(SapsimRepository, BuildsSegmentHierarchyAndLengths) {
    const Repository repo = Repository::Parse(kMinimal, "min.json");
    // The type was declared as ZTEST01, so finding it under "ztest01" shows that lookup ignores
    // case.
    const IdocType& t = *repo.FindIdocType("ztest01");
    ASSERT_EQ(t.segments.size(), 3u);
    EXPECT_EQ(t.segments[0].number, 1);
    // Top-level segments get level 2 and their children level 3, as the later checks of the child
    // show.
    EXPECT_EQ(t.segments[0].level, 2);
    EXPECT_EQ(t.segments[0].min, 1);  // mandatory without min
    // A segment becomes a group head only when it has children: Z1THDR has none, Z1TITM has
    // Z1TSUB.
    EXPECT_FALSE(t.segments[0].groupHead);
    EXPECT_TRUE(t.segments[1].groupHead);
    EXPECT_EQ(t.segments[1].max, 0);
    // Length is the sum of the field lengths: B (2) + C (5) = 7, so C starts at offset 2.
    EXPECT_EQ(t.segments[1].length, 7);
    EXPECT_EQ(t.segments[1].fields[1].offset, 2);
    // Segments are numbered depth first, so the child Z1TSUB gets number 3 after Z1TITM's 2, and
    // its parent field holds 2.
    EXPECT_EQ(t.segments[2].parent, 2);
    EXPECT_EQ(t.segments[2].level, 3);
    EXPECT_EQ(repo.FindStructure("zrow")->length, 8);
    // The user name "tester" is found as "TESTER", but the client must match: the same user in
    // client 200 gives nullptr.
    EXPECT_EQ(repo.FindUser("100", "TESTER")->password, "pw-1");
    EXPECT_EQ(repo.FindUser("200", "TESTER"), nullptr);
}

// Segments of an extension hang below a segment of the type or of the extension, behind that
// segment's children; numbers and parent numbers follow the combined order.
TEST(SapsimRepository, ExtensionsAddSegmentsToTheirBasicType) {
    // Declares extension ZTESTX1 ahead of the basic segments. It hangs Z1XA (with child Z1XB)
    // below Z1THDR and Z1XC below Z1TITM.
    const std::string text = Replace(kMinimal, R"("ZTEST01": { "segments": [)",
                                     R"("ZTEST01": { "extensions": { "ZTESTX1": { "segments": [
      { "parent": "Z1THDR", "type": "Z1XA", "definition": "Z2XA000", "fields": [ { "name": "E", "length": 1 } ],
        "children": [ { "type": "Z1XB", "definition": "Z2XB000", "fields": [ { "name": "F", "length": 1 } ] } ] },
      { "parent": "Z1TITM", "type": "Z1XC", "definition": "Z2XC000", "fields": [ { "name": "G", "length": 1 } ] } ] } },
    "segments": [)");
    const Repository repo = Repository::Parse(text, "ext.json");
    // The basic type keeps its own 3 segments. The extension is reached only through
    // `FindIdocExtension`, not `FindIdocType`.
    ASSERT_EQ(repo.FindIdocType("ZTEST01")->segments.size(), 3u);
    EXPECT_EQ(repo.FindIdocType("ZTESTX1"), nullptr);
    const IdocType* ext = repo.FindIdocExtension("ztestx1");
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->name, "ZTEST01");
    EXPECT_EQ(ext->extension, "ZTESTX1");
    // In the combined order Z1THDR gains the child Z1XA and so becomes a group head. Z1XC comes
    // after Z1TITM's own child Z1TSUB. The numbers run 1 to 6 in this order, and each parent field
    // holds its parent's new number, e.g. Z1XC → 4.
    struct Expect { const char* type; int number, parent, level; bool group; } expect[] = {
        {"Z1THDR", 1, 0, 2, true}, {"Z1XA", 2, 1, 3, true},  {"Z1XB", 3, 2, 4, false},
        {"Z1TITM", 4, 0, 2, true}, {"Z1TSUB", 5, 4, 3, false}, {"Z1XC", 6, 4, 3, false},
    };
    ASSERT_EQ(ext->segments.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        const IdocSegment& s = ext->segments[i];
        EXPECT_EQ(s.type, expect[i].type) << i;
        EXPECT_EQ(s.number, expect[i].number) << i;
        EXPECT_EQ(s.parent, expect[i].parent) << i;
        EXPECT_EQ(s.level, expect[i].level) << i;
        EXPECT_EQ(s.groupHead, expect[i].group) << i;
    }
    const IdocType* demo = sapsimtest::Demo().FindIdocExtension("ZVKORDX1");
    ASSERT_NE(demo, nullptr);
    EXPECT_EQ(demo->segments.size(), 4u);

    // Three ways the extension can be wrong: its parent names an unknown segment, it reuses a
    // segment type of the basic type, or its parent key is missing. Each error names the key path
    // inside `extensions`.
    struct Bad { std::string from, to, expected; } bad[] = {
        {"\"parent\": \"Z1TITM\"", "\"parent\": \"Z1NONE\"", "extensions.ZTESTX1.segments[1].parent: no segment Z1NONE"},
        {"\"type\": \"Z1XC\", \"definition\": \"Z2XC000\"", "\"type\": \"Z1TSUB\", \"definition\": \"Z2TSUB000\"",
         "extensions.ZTESTX1.segments[1].type: segment type Z1TSUB appears twice"},
        {"{ \"parent\": \"Z1TITM\", ", "{ ", "extensions.ZTESTX1.segments[1].parent: missing"},
    };
    for (const Bad& b : bad) {
        const std::string error = ErrorOf(Replace(text, b.from, b.to));
        EXPECT_NE(error.find(b.expected), std::string::npos) << error;
    }
}

TEST(SapsimRepository, NamesFileAndLineOrKeyOfAnError) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::string m = kMinimal;
    // A JSON syntax error is reported as file:line:column. Every other error is reported as the
    // key path followed by the reason. The cases cover missing and unknown keys, bad clients,
    // duplicate users, fields and keys, bad types, over-long values, and badly formed segment type
    // and definition names.
    const std::vector<Case> cases{
        {"{\n  \"system\": {\n    \"sysid\": \"T01\",,\n", "repo.json:3:20: JSON syntax error"},
        {"[]", "repo.json: the document must be a JSON object"},
        {Replace(m, R"("users": [ { "client": "100", "user": "tester", "password": "pw-1", "language": "E" } ],)", ""),
         "repo.json: key users: missing"},
        {Replace(m, R"("password": "pw-1", )", ""), "key users[0].password: missing"},
        {Replace(m, R"("client": "100")", R"("client": "1x0")"), "key users[0].client: three digits are expected"},
        {Replace(m, R"("client": "100")", R"("client": "10")"), "key users[0].client: three digits are expected"},
        {Replace(m, R"("client": "100")", R"("client": "1")"), "key users[0].client: three digits are expected"},
        {Replace(m, R"("language": "E" } ],)",
                 R"("language": "E" }, { "client": "100", "user": "Tester", "password": "x", "language": "D" } ],)"),
         "key users[1].user: user TESTER appears twice in client 100"},
        {Replace(m, R"({ "name": "AMOUNT", "type": "I" })", R"({ "name": "KEY", "type": "I" })"),
         "key structures.ZROW[1].name: field KEY appears twice"},
        {Replace(Replace(m, R"("structures": {)", R"("structures": { "ZCHR": [ { "name": "K", "type": "C", "length": 3 } ],)"),
                 R"("idoc_types": {)", R"("tables": { "ZT": { "structure": "ZCHR", "rows": [ { "K": "abcd" } ] } }, "idoc_types": {)"),
         "key tables.ZT.rows[0].K: longer than the field's 3 characters"},
        {Replace(m, R"("type": "I")", R"("type": "Q")"), "key structures.ZROW[1].type: one of the type letters"},
        {Replace(m, R"("type": "C", "length": 3)", R"("type": "C")"), "key structures.ZROW[0].length: missing"},
        {Replace(m, R"("type": "C", "length": 3)", R"("type": "C", "lenght": 3)"),
         "key structures.ZROW[0].lenght: unknown key"},
        {Replace(m, R"("structure": "ZROW")", R"("structure": "ZNONE")"),
         "key functions.Z_TEST.tables[0].structure: no structure ZNONE"},
        {Replace(m, R"({ "name": "ROWS", "structure": "ZROW" })", R"({ "name": "ROWS", "type": "C", "length": 2 })"),
         "key functions.Z_TEST.tables[0].structure: missing"},
        {Replace(m, R"("release": "46C")", R"("release": "46C12")"), "key system.release: longer than 4"},
        {Replace(m, R"("name": "B", "length": 2)", R"("name": "B", "length": 999)"),
         "key idoc_types.ZTEST01.segments[1].fields: the fields need more than the 1000 characters"},
        {Replace(m, R"("type": "Z1TSUB")", R"("type": "Z1THDR")"),
         "segments[1].children[0].type: segment type Z1THDR appears twice"},
        {Replace(m, R"("name": "A", "length": 4)", R"("name": "A B", "length": 4)"),
         "segments[0].fields[0].name: 'A B' holds a character other than"},
        {Replace(m, R"("name": "A", "length": 4)", R"("name": "A", "length": 4, "domain": "")"),
         "segments[0].fields[0].domain: a name of 1 to 30 characters is expected"},
        {Replace(m, R"("name": "A", "length": 4)", R"("name": "A", "length": 4, "datatype": "CH R")"),
         "segments[0].fields[0].datatype: 'CH R' holds a character other than"},
        {Replace(m, R"("ZTEST01": {)", R"("ZTEST01": { "description": "two\nlines",)"),
         "key idoc_types.ZTEST01.description: holds a control character"},
        // A key given twice would otherwise replace the first silently.
        {Replace(m, R"("ZROW": [)", R"("ZROW": [ { "name": "X", "type": "C", "length": 1 } ], "ZROW": [)"),
         "repo.json: key structures.ZROW: appears twice"},
        {Replace(m, R"("password": "pw-1", )", R"("password": "pw-1", "password": "pw-2", )"),
         "key users[0].password: appears twice"},
        {Replace(m, R"("name": "D", "length": 1 })", R"("name": "D", "length": 1, "length": 2 })"),
         "key idoc_types.ZTEST01.segments[1].children[0].fields[0].length: appears twice"},
        // Segment names that an IDoc reader could not turn back into the segment type.
        {Replace(m, R"("type": "Z1THDR", "definition": "Z2THDR000")", R"("type": "Y1THDR", "definition": "Y2THDR000")"),
         "segments[0].type: 'Y1THDR' is no segment type"},
        {Replace(m, R"("type": "Z1THDR", "definition": "Z2THDR000")", R"("type": "Z1THDR001", "definition": "Z2THDR001000")"),
         "segments[0].type: 'Z1THDR001' ends in three digits"},
        {Replace(m, R"("definition": "Z2THDR000")", R"("definition": "Z2THDX000")"),
         "segments[0].definition: 'Z2THDX000' is no definition of segment type Z1THDR"},
        {Replace(m, R"("definition": "Z2THDR000")", R"("definition": "Z1THDR000")"),
         "segments[0].definition: 'Z1THDR000' is no definition"},
        {Replace(m, R"("definition": "Z2TSUB000")", R"("definition": "Z2TSUB")"),
         "segments[1].children[0].definition: 'Z2TSUB' is no definition"},
        {Replace(m, R"("definition": "Z2TSUB000")", R"("definition": "Z2TSUB00A")"),
         "segments[1].children[0].definition: 'Z2TSUB00A' is no definition"},
    };
    // Each expected text only has to occur somewhere in the message, so a case can give just the
    // tail after the key path.
    for (const Case& c : cases) {
        const std::string error = ErrorOf(c.text);
        EXPECT_NE(error.find(c.expected), std::string::npos) << "got: " << error << "\nexpected: " << c.expected;
    }
}

TEST(SapsimRepository, ReportsAFileThatCannotBeRead) {
    // The fresh temporary folder has no missing.json, so `Load` has to throw. `FAIL` is reached
    // only if `Load` returns.
    velktest::TempDir dir;
    try {
        Repository::Load(dir / "missing.json");
        FAIL() << "no error";
    } catch (const RepositoryError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.json: cannot be opened"), std::string::npos) << e.what();
    }
}

// Table rows are text of the file (UTF-8), at most the field's length in characters; sapsim
// sends them in the code page it plays, where a value must fit its field's bytes and hold only
// characters of that code page, else the code page is refused with the row's key.
TEST(SapsimRepository, TableRowsAreLaidOutInTheCodePagePlayed) {
    // Adds a structure ZCHR with a 4-character field K, and a table ZT with one row whose K holds
    // `value`.
    auto withRow = [](const std::string& value) {
        return Replace(Replace(kMinimal, R"("structures": {)",
                               R"("structures": { "ZCHR": [ { "name": "K", "type": "C", "length": 4 } ],)"),
                       R"("idoc_types": {)",
                       R"("tables": { "ZT": { "structure": "ZCHR", "rows": [ { "K": ")" + value +
                           R"(" } ] } }, "idoc_types": {)");
    };
    struct Case {
        std::string value;
        const char* codePage;
        std::string row;    // the record sent, or
        std::string error;  // why the code page is refused
    };
    // Each case plays a code page and expects either the record that is sent or the refusal
    // message. A shorter value is padded with blanks to 4 bytes, e.g. "ab" becomes "ab  ". In 4110
    // the value of the fourth case takes 3 bytes and gets one blank. In the last case the value
    // takes 7 bytes, which exceeds the field's 4.
    const Case cases[] = {
        {"ab", "1100", "ab  ", ""},
        {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", "1100", "\xE4\xF6\xFC\xDF", ""},  // four letters in four bytes
        {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "1401", "\xA3\xF3" "d\xBC", ""},
        {"\xC5\x81" "d", "4110", "\xC5\x81" "d ", ""},
        {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "1100", "",
         "repo.json: key tables.ZT.rows[0].K: holds the character '\xC5\x81' (U+0141), which SAP's code page 1100 "
         "cannot hold"},
        {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "4110", "",
         "repo.json: key tables.ZT.rows[0].K: takes 7 bytes in SAP's code page 4110, more than the field's 4 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codePage) + ": " + c.value);
        Repository repo = Repository::Parse(withRow(c.value), "repo.json");
        // Every parsed repository starts in code page 1100.
        EXPECT_EQ(repo.CodePage(), "1100");
        try {
            // If this throws, the catch block checks that the message matches exactly and that the
            // code page is still 1100. The refused code page changes nothing.
            repo.PlayCodePage(c.codePage);
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(repo.CodePage(), c.codePage);
            // `TableRows` lays out the row in the code page now being played.
            EXPECT_EQ(repo.TableRows(*repo.FindTable("ZT")), std::vector<std::string>{c.row});
        } catch (const RepositoryError& e) {
            EXPECT_EQ(e.what(), c.error);
            EXPECT_EQ(repo.CodePage(), "1100");
        }
    }
    // The limit is counted in characters of the file's text, not in UTF-8 bytes: five characters
    // in a 4-character field are refused at parse time.
    EXPECT_NE(ErrorOf(withRow("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F" "x")).find("longer than the field's 4 characters"),
              std::string::npos);
    // A value that code page 1100 cannot hold still parses. Laying out its row in 1100 then throws
    // `std::invalid_argument` rather than `RepositoryError`.
    Repository repo = Repository::Parse(withRow("\xC5\x81"), "repo.json");
    EXPECT_THROW(repo.TableRows(*repo.FindTable("ZT")), std::invalid_argument);  // 1100 cannot hold it
    // Code page 8000 is refused with a `RepositoryError`.
    EXPECT_THROW(repo.PlayCodePage("8000"), RepositoryError);
}
