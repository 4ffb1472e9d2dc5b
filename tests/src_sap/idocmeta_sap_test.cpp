// IDoc metadata from SAP (sapsim in-process): the source by partner release, the cache, and
// the demo IDoc read with that metadata.
#include <gtest/gtest.h>

#include "crfcconn.h"
#include "idocfixture.h"
#include "idociter.h"
#include "idocmeta.h"
#include "sap_fixture.h"
#include "settings.h"

namespace {

using idoctest::InTempDir;
using idoctest::Raised;

std::string P(const std::string& s) { return PaddedTo30(s); }

class SapMetadata : public testing::Test {
protected:
    SapMetadata() {
        m_sap.Configure(m_connection);
        m_connection.Open();
    }
    void SetPartnerRelease(const char* release) { m_connection.GetConnectData().m_rstrRelease = release; }
    int Calls(const std::string& module) {
        return static_cast<int>(m_sap.LogLines("CALL IN " + module + " ").size());
    }
    std::string CacheFormat(const std::string& name) { return m_dir.Dir().read(name).substr(0, 5); }

    InTempDir m_dir;
    saptest::Sapsim m_sap;
    CRfcConnection m_connection;
};

// The demo type: a header, an item group with an item text below it.
void ExpectDemoType(const CIDocMeta& meta) {
    // Segment 0 is the top entry, then header, item group and item text. Field 4 of the header,
    // REMARK, sits at offset 33 with length 40.
    const auto& s = meta.GetTree().Segments();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].GetName(), TopText());
    EXPECT_EQ(s[1].GetType(), P("Z1VKHDR"));
    EXPECT_EQ(s[1].GetName(), P("Z2VKHDR000"));
    EXPECT_EQ(s[1].GetParentType(), TopText());
    EXPECT_EQ(s[1].GetLevel(), 2);
    EXPECT_EQ(s[2].IsParent(), 1);
    EXPECT_EQ(s[3].GetParentName(), P("Z2VKITM000"));
    EXPECT_EQ(s[3].GetLevel(), 3);
    ASSERT_EQ(s[2].GetChildCount(), 1);
    EXPECT_EQ(s[2].GetChild(0).GetType(), P("Z1VKSUB"));
    ASSERT_EQ(s[1].GetFieldCount(), 5);
    EXPECT_EQ(s[1].GetFields()[4].GetName(), P("REMARK"));
    EXPECT_EQ(s[1].GetFields()[4].GetOffset(), 33);
    EXPECT_EQ(s[1].GetFields()[4].GetLength(), 40);
}

// The release passed to CIDocMeta is always 46C, and the cache file is named by it. Only the
// partner release varies: from 45A up, and for an unknown text, IDOCTYPE_READ_COMPLETE is called
// and a 45B01 cache written; from 31G to 40B, EDI_FILL_SYIDOC01_FOR_RFC is called and a 45B00
// cache written.
TEST_F(SapMetadata, SourceByPartnerReleaseThenTheCache) {
    struct Case { const char* release; int readComplete; int syidoc01; const char* format; } cases[] = {
        {"46C", 1, 0, "45B01"}, {"45A", 1, 0, "45B01"}, {"RELEASEUNKNOWN", 1, 0, "45B01"},
        {"40B", 0, 1, "45B00"}, {"31I", 0, 1, "45B00"}, {"31G", 0, 1, "45B00"},
    };
    for (const Case& c : cases) {
        // Without this removal the file of the case before would be read and no module would be
        // called.
        std::filesystem::remove(m_dir.Dir() / "ZVKORD01__46C.ido");
        SetPartnerRelease(c.release);
        const int rc = Calls("IDOCTYPE_READ_COMPLETE"), sy = Calls("EDI_FILL_SYIDOC01_FOR_RFC");
        CIDocMeta meta("ZVKORD01", "", "", "46C", &m_connection);
        ExpectDemoType(meta);
        EXPECT_EQ(Calls("IDOCTYPE_READ_COMPLETE") - rc, c.readComplete) << c.release;
        EXPECT_EQ(Calls("EDI_FILL_SYIDOC01_FOR_RFC") - sy, c.syidoc01) << c.release;
        EXPECT_EQ(CacheFormat("ZVKORD01__46C.ido"), c.format) << c.release;
        // With the cache present SAP is not asked again.
        CIDocMeta cached("ZVKORD01", "", "", "46C", &m_connection);
        ExpectDemoType(cached);
        // The sum of both deltas is still 1 after the second construction, so the cached object
        // made no call.
        EXPECT_EQ(Calls("IDOCTYPE_READ_COMPLETE") - rc + Calls("EDI_FILL_SYIDOC01_FOR_RFC") - sy, 1) << c.release;
    }
    // Below 31G the report is read, and SAP is not called.
    SetPartnerRelease("31F");
    // At 31F the source is the report file, named with a single underscore and the .mtd ending.
    // The missing report is an error, raised without any RFC call.
    const int before = Calls("IDOCTYPE_READ_COMPLETE") + Calls("EDI_FILL_SYIDOC01_FOR_RFC");
    std::filesystem::remove(m_dir.Dir() / "ZVKORD01__46C.ido");
    EXPECT_EQ(Raised([&] { CIDocMeta meta("ZVKORD01", "", "", "46C", &m_connection); }).m_strMessage,
              "Unable to open RSEIDOC5 report: ZVKORD01_46C.mtd");
    EXPECT_EQ(Calls("IDOCTYPE_READ_COMPLETE") + Calls("EDI_FILL_SYIDOC01_FOR_RFC"), before);
}

// A 45B01 cache written at partner release 46C is not taken at 40B. SYIDOC01 is called once and
// the file is replaced in the 45B00 format.
TEST_F(SapMetadata, ACacheOfTheOtherFormatIsFetchedAgainAndRewritten) {
    SetPartnerRelease("46C");
    { CIDocMeta meta("ZVKORD01", "", "", "46C", &m_connection); }
    ASSERT_EQ(CacheFormat("ZVKORD01__46C.ido"), "45B01");
    SetPartnerRelease("40B");
    CIDocMeta meta("ZVKORD01", "", "", "46C", &m_connection);
    ExpectDemoType(meta);
    EXPECT_EQ(Calls("EDI_FILL_SYIDOC01_FOR_RFC"), 1);
    EXPECT_EQ(CacheFormat("ZVKORD01__46C.ido"), "45B00");
}

// A cache file that cannot be used is a cache miss: SAP is asked again and the file rewritten.
TEST_F(SapMetadata, ADamagedCacheIsFetchedAgainAndRewritten) {
    SetPartnerRelease("46C");
    { CIDocMeta meta("ZVKORD01", "", "", "46C", &m_connection); }
    // The file written by a clean fetch is the reference: after each damaged copy is replaced, the
    // file must match it byte for byte.
    const std::string good = m_dir.Dir().read("ZVKORD01__46C.ido");
    auto changed = [&](const std::string& from, const std::string& to) { return idoctest::Changed(good, from, to); };
    // A single trailing line end counts as damage, just like visible text after the end marker.
    struct Case { const char* what; std::string file; } cases[] = {
        {"a child's name flipped", changed("Z2VKSUB000", "Z8VKSUB000")},
        {"a line end after the end marker", good + "\n"},
        {"text after the end marker", good + "\nZ2VKSUB000"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(m_dir.Dir() / "ZVKORD01__46C.ido");
        m_dir.Dir().write("ZVKORD01__46C.ido", c.file);
        const int before = Calls("IDOCTYPE_READ_COMPLETE");
        CIDocMeta meta("ZVKORD01", "", "", "46C", &m_connection);
        ExpectDemoType(meta);
        EXPECT_EQ(Calls("IDOCTYPE_READ_COMPLETE"), before + 1) << c.what;
        EXPECT_EQ(m_dir.Dir().read("ZVKORD01__46C.ido"), good) << c.what;
    }
}

// Without a connection in the constructor nothing is fetched. Each object is then filled
// explicitly, the Ex call through IDOCTYPE_READ_COMPLETE and the other through
// EDI_FILL_SYIDOC01_FOR_RFC, so the two results can be compared segment by segment.
TEST_F(SapMetadata, BothModulesDescribeTheSameType) {
    CIDocMeta readComplete("ZVKORD01", "", "", "46C");
    readComplete.GetMetaDataFromR3Ex(&m_connection);
    CIDocMeta syidoc01("ZVKORD01", "", "", "46C");
    syidoc01.GetMetaDataFromR3(&m_connection);
    const auto& a = readComplete.GetTree().Segments();
    const auto& b = syidoc01.GetTree().Segments();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].GetNumber(), b[i].GetNumber());
        EXPECT_EQ(a[i].GetName(), b[i].GetName());
        EXPECT_EQ(a[i].GetType(), b[i].GetType());
        EXPECT_EQ(a[i].GetParentName(), b[i].GetParentName());
        EXPECT_EQ(a[i].GetParentType(), b[i].GetParentType());
        EXPECT_EQ(a[i].GetLevel(), b[i].GetLevel());
        EXPECT_EQ(a[i].IsParent(), b[i].IsParent());
        EXPECT_EQ(a[i].GetLength(), b[i].GetLength());
        ASSERT_EQ(a[i].GetFieldCount(), b[i].GetFieldCount());
        for (int f = 0; f < a[i].GetFieldCount(); ++f) {
            EXPECT_EQ(a[i].GetFields()[f].GetName(), b[i].GetFields()[f].GetName());
            EXPECT_EQ(a[i].GetFields()[f].GetOffset(), b[i].GetFields()[f].GetOffset());
            EXPECT_EQ(a[i].GetFields()[f].GetLength(), b[i].GetFields()[f].GetLength());
        }
    }
    EXPECT_EQ(readComplete.GetTree().GetIDOCTYP(), "ZVKORD01");
    EXPECT_EQ(readComplete.GetTree().GetSTRUCTTYPE(), "B");
    // The unbounded item group: OCCMAX 0 from IDOCTYPE_READ_COMPLETE, nines from SYIDOC01.
    EXPECT_EQ(a[1].GetGroupMaxOccurs(), 99);
    EXPECT_EQ(a[0].GetFields()[1].GetType(), "DATS");
}

TEST_F(SapMetadata, ErrorsOfTheModulesAndOfTheConnection) {
    CIDocMeta unknown("ZNOSUCH", "", "ZEXT", "46C");
    // The READ_COMPLETE error record carries the type, extension and release of the object.
    IDOC_ERROR_INFO e = Raised([&] { unknown.GetMetaDataFromR3Ex(&m_connection); });
    EXPECT_EQ(e.m_strMessage, "Error when calling IDOCTYPE_READ_COMPLETE:OBJECT_UNKNOWN");
    EXPECT_EQ(e.m_strIDocType, "ZNOSUCH");
    EXPECT_EQ(e.m_strExtension, "ZEXT");
    EXPECT_EQ(e.m_strRelease, "46C");
    // The SYIDOC01 error record carries "Not Applicable" instead of the IDoc type.
    e = Raised([&] { unknown.GetMetaDataFromR3(&m_connection); });
    EXPECT_EQ(e.m_strMessage, "Error when calling EDI_FILL_SYIDOC01_FOR_RFC:OBJECT_UNKNOWN");
    EXPECT_EQ(e.m_strIDocType, "Not Applicable");
    EXPECT_TRUE(m_dir.Dir().read("ZNOSUCH_ZEXT_46C.ido").empty()) << "nothing cached";

    // A failed call is traced and passed on as the RFC library's plain record.
    m_sap.Server().FaultSwitches().Arm(sapsim::Fault::FailBeforeExecute, 1, "IDOCTYPE_READ_COMPLETE");
    CopySetting(g_Settings.m_szDebugLevel, "2");
    testing::internal::CaptureStdout();
    bool plain = false;
    // The class library's record is caught first, so a thrown CRFC_ERROR_INFO leaves plain false.
    try {
        CIDocMeta demo("ZVKORD01", "", "", "46C");
        demo.GetMetaDataFromR3Ex(&m_connection);
    } catch (const CRFC_ERROR_INFO&) {
    } catch (const RFC_ERROR_INFO& r) {
        plain = std::string(r.message).size() > 0;
    }
    const std::string traced = testing::internal::GetCapturedStdout();
    // The debug level is reset so that later tests run without the trace.
    CopySetting(g_Settings.m_szDebugLevel, "");
    EXPECT_TRUE(plain) << "an RFC_ERROR_INFO with a message, not the class library's record";
    const std::size_t call = traced.find("Calling IDOCTYPE_READ_COMPLETE. IDOCTYP:|ZVKORD01|  CIMTYP:||  RELEASE:|46C|");
    const std::size_t failed = traced.find("Error when calling IDOCTYPE_READ_COMPLETE\n");
    EXPECT_NE(call, std::string::npos) << traced;
    EXPECT_NE(failed, std::string::npos) << traced;
    // The module's own error line must come before the RFC API error line.
    EXPECT_LT(failed, traced.find("Error from using RFC API:")) << traced;

    // From 31G on SAP must be reachable.
    CRfcConnection closed;
    closed.GetConnectData().m_rstrRelease = "31G";
    e = Raised([&] { CIDocMeta meta("ZVKORD01", "", "", "46C", &closed); });
    EXPECT_EQ(e.m_strMessage, "CIDocMeta constructor: unable to request SYIDOC01 due to invalid connection");
    EXPECT_EQ(e.m_strIDocType, "ZVKORD01");
    EXPECT_EQ(e.m_strRelease, "46C");
}

// With an extension, CIMTYP holds the extension name only on the READ_COMPLETE path; the SYIDOC01
// path leaves it empty. The cache name carries the extension between the underscores.
TEST_F(SapMetadata, AnExtensionFromEitherModule) {
    struct Case { const char* release; const char* format; const char* cimtyp; } cases[] = {
        {"46C", "45B01", "ZVKORDX1"}, {"40B", "45B00", ""}};
    for (const Case& c : cases) {
        std::filesystem::remove(m_dir.Dir() / "ZVKORD01_ZVKORDX1_46C.ido");
        SetPartnerRelease(c.release);
        CIDocMeta meta("ZVKORD01", "", "ZVKORDX1", "46C", &m_connection);
        const auto& s = meta.GetTree().Segments();
        ASSERT_EQ(s.size(), 5u) << c.release;
        EXPECT_EQ(s[4].GetType(), P("Z1VKDLV")) << c.release;
        EXPECT_EQ(s[4].GetParentName(), P("Z2VKITM000")) << c.release;
        ASSERT_EQ(s[2].GetChildCount(), 2) << c.release;
        EXPECT_EQ(s[2].GetChild(1).GetType(), P("Z1VKDLV")) << c.release;
        EXPECT_EQ(meta.GetTree().GetCIMTYP(), c.cimtyp) << c.release;
        EXPECT_EQ(CacheFormat("ZVKORD01_ZVKORDX1_46C.ido"), c.format) << c.release;
    }

    // An IDoc of the extended type: the delivery stands below its item.
    idoctest::TestHost host(1, [this](const std::string& t, const std::string& t2, const std::string& e,
                                      const std::string& r) {
        // The host builds metadata on demand for each type, extension and release, through the
        // open connection.
        return std::make_unique<CIDocMeta>(t, t2, e, r, &m_connection);
    });
    CIDoc idoc("ZVKORD01", "ZVKORDX1", "46C", host);
    for (const char* segnam : {"Z2VKHDR000", "Z2VKITM000", "Z2VKSUB000", "Z2VKDLV000", "Z2VKITM000", "Z2VKDLV000"})
        idoctest::AddRecord(idoc, segnam);
    // The access table has to be built before an iterator can walk the records.
    idoc.BuildSegmentAccessTable();
    CIDocIterator it(&idoc);
    it.FirstChild();
    ++it;
    // The first item group has two children, the item text and the delivery; Field(1) is the
    // delivery.
    EXPECT_EQ(it.CountChildOccurrences(), 2);
    EXPECT_EQ(it.Field(1).GetSegmentName(), "Z2VKDLV000");
    ++it;
    // The delivery of the second item is the sixth record, row 5 counted from zero.
    EXPECT_EQ(it.Field(0).GetRow(), 5);
}

TEST_F(SapMetadata, TheDemoIDocReadWithMetadataFromSap) {
    idoctest::TestHost host(1, [this](const std::string& t, const std::string& t2, const std::string& e,
                                      const std::string& r) {
        return std::make_unique<CIDocMeta>(t, t2, e, r, &m_connection);
    });
    // The demo IDoc file is read with metadata fetched through the host, then walked: header, an
    // item with one text, an item without children, then the end.
    CIDoc idoc((velktest::SourceDir() / "demo" / "idoc" / "zvkord01-4711.idoc").string(), host);
    EXPECT_EQ(idoc.GetIDocNumber(), "0000000000004711");
    CIDocIterator it(&idoc);
    ASSERT_TRUE(it.FirstChild());
    EXPECT_EQ(it.GetSegmentName(), "Z2VKHDR000");
    EXPECT_STREQ(it.Field("ORDERNO")->GetValue(), "4500004711");
    EXPECT_STREQ(it.Field("CURRENCY")->GetValue(), "EUR");
    ASSERT_TRUE(++it);
    EXPECT_EQ(it.CountChildOccurrences(), 1);
    EXPECT_STREQ(it.Field(0).Field("TEXTLINE")->GetValue(), "Zinc plated, packed in boxes of 50");
    ASSERT_TRUE(++it);
    EXPECT_STREQ(it.Field("MATERIAL")->GetValue(), "VK-NUT-M8");
    EXPECT_EQ(it.CountChildOccurrences(), 0);
    EXPECT_FALSE(++it);
}

}  // namespace
