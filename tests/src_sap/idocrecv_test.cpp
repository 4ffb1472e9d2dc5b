// Receiving IDocs against sapsim in-process: a registered receive link per call, as the
// converter runs it, with a hook of the test that writes one row per IDoc into the test
// database (SQLite and PostgreSQL) on the process-wide connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crfcconn.h"
#include "idoccach.h"
#include "dbconnection.h"
#include "foreign_lock.h"
#include "idocfixture.h"
#include "idocglob.h"
#include "idoclink.h"
#include "idocmeta.h"
#include "idocrecv.h"
#include "idoctid.h"
#include "idoctree.h"
#include "sap_fixture.h"
#include "sapsim/flatfile.h"
#include "sapsim/sender.h"
#include "service_shell.h"
#include "settings.h"
#include "velk/clock.h"
#include "velktest/idocrecords.h"
#include "velktest/odbc.h"

namespace {

constexpr const char* kProgram = "ZIDOCRECV";

std::function<int(CIDoc*)> g_hook;
int Hook(CIDoc* pIDoc) { return g_hook(pIDoc); }

sapsim::FlatIdoc Flat(const velktest::DemoOrder& order) {
    sapsim::FlatIdoc idoc;
    idoc.type = "ZVKORD01";
    idoc.release = "46C";
    idoc.control = order.Control();
    idoc.data = order.Data();
    return idoc;
}

// Inserts a row for the IDoc with the statement object of the process-wide connection.
void Store(CIDoc* pIDoc) {
    CDbConnection statement;
    ASSERT_TRUE(statement.OpenStatement());
    const std::string records = std::to_string(pIDoc->GetDataTable()->GetRowCount());
    statement.ExecuteParams("insert into received (docnum, idoctyp, records) values (?, ?, ?)",
                            {pIDoc->GetIDocNumber(), pIDoc->GetIDocType(), records});
    statement.CloseStatement();
}

class Receive : public velktest::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped()) return;
        m_clock = std::make_unique<velk::ScopedClock>(m_fakeClock);  // the database layer's pauses
        Exec("create table received (docnum varchar(16), idoctyp varchar(30), records numeric(5))");
        CopySetting(g_Settings.m_szDsn, Db().Dsn().c_str());
        CopySetting(g_Settings.m_szDbUser, Db().User().c_str());
        CopySetting(g_Settings.m_szDbPassword, Db().Password().c_str());
        CopySetting(g_Settings.m_szDebugLevel, "1");
        g_Settings.m_bManualCommit = true;
        g_Settings.m_nWait = 10;
        CDbConnection::SetFailureMode(DbFailureMode::Throw);
        m_db = std::make_unique<CDbConnection>();
        ASSERT_TRUE(m_db->Connect());
        g_pDbConnection = m_db.get();
        SetProcessIDocHook(&Hook);
        g_hook = [](CIDoc* p) {
            Store(p);
            return 1;
        };
    }

    void TearDown() override {
        StopServing();
        SetIDocReceipts(nullptr);
        SetProcessIDocHook(nullptr);
        g_pDbConnection = nullptr;
        m_db.reset();
        m_clock.reset();
        DbTest::TearDown();
    }

    // Registers on a thread of its own and receives until stopped, one call per link or, with
    // keepLink, call after call on one link as the converter does; an error that ends a pass
    // there reconnects the database here (and makes a new link).
    void StartServing(bool keepLink = false) {
        m_serving = std::thread([this, keepLink] {
            CRfcConnection connection;
            try {
                connection.Accept(("-a " + std::string(kProgram) + " -g 127.0.0.1 -x " + std::to_string(m_sap.Port()))
                                      .c_str());
            } catch (...) {
                Note("accept failed");
                return;
            }
            for (;;) {
                try {
                    CIDocLink link(CIDocLink::RECEIVE, &connection, &m_store, IDOC_RECORD_VERSION_3);
                    do {
                        link.GetIDocsFromR3();
                        link.EndCall();
                    } while (keepLink);
                } catch (const char* text) {
                    if (std::strcmp(text, "Service Stop") == 0) return;
                    Note(std::string("text: ") + text);
                    m_db->Disconnect();
                    m_db->Connect();
                } catch (const IDOC_ERROR_INFO& e) {
                    Note("idoc: " + e.m_strMessage);
                    m_db->Disconnect();
                    m_db->Connect();
                } catch (const RFC_ERROR_INFO& e) {
                    Note(std::string("rfc: ") + e.key);
                    return;
                }
            }
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_sap.Server().RegistrationCount(kProgram) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the receive link did not register";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void StopServing() {
        if (!m_serving.joinable()) return;
        g_hStopEvent->Set();
        m_serving.join();
        g_hStopEvent->Reset();
    }

    sapsim::IdocSender::Outcome Send(const std::vector<velktest::DemoOrder>& orders, const std::string& tid = "") {
        std::vector<sapsim::FlatIdoc> idocs;
        for (const auto& o : orders) idocs.push_back(Flat(o));
        return m_sap.Server().SendIdocs(kProgram, idocs, sapsim::kRecords40, tid);
    }

    std::vector<std::string> Received() {
        std::vector<std::string> out;
        for (const auto& row : Query("select docnum, records from received order by docnum"))
            out.push_back(row[0].value_or("") + "/" + row[1].value_or(""));
        return out;
    }

    void Note(const std::string& what) {
        std::lock_guard lock(m_mutex);
        m_notes.push_back(what);
    }
    std::vector<std::string> Notes() {
        std::lock_guard lock(m_mutex);
        return m_notes;
    }

    idoctest::InTempDir m_dir;
    velk::FakeClock m_fakeClock;
    std::unique_ptr<velk::ScopedClock> m_clock;
    saptest::Sapsim m_sap;
    CTidManager m_store{"ordvik.tid", "ordvik.lck", "don"};
    std::unique_ptr<CDbConnection> m_db;
    std::thread m_serving;
    std::mutex m_mutex;
    std::vector<std::string> m_notes;
};

velktest::DemoOrder OrderWithRecords(long long number, int records) {
    velktest::DemoOrder o = velktest::SimpleOrder(number, records - 1);
    return o;
}

// Release 45B of the type, known from its cache file: the header has the customer first.
void WriteRelease45BCache() {
    CIDocMetaDataTree older;
    idoctest::Fill(older, {{"Z1VKHDR", 2, "", false, 1, {{"CUSTOMER", 10}, {"ORDERNO", 10}}},
                           {"Z1VKITM", 2, "", true, 99, {{"ITEMNO", 6}}},
                           {"Z1VKSUB", 3, "Z1VKITM", false, 9, {{"TEXTID", 4}, {"TEXTLINE", 70}}}});
    ASSERT_TRUE(WriteMetaFile45B01(older, "ZVKORD01", "", "45B"));
}

// The order with two records as release 45B sends it, its header laid out as that release's.
sapsim::FlatIdoc Release45BOrder(long long number) {
    velktest::DemoOrder older45B = OrderWithRecords(number, 2);
    older45B.control.docrel = "45B";
    sapsim::FlatIdoc previous = Flat(older45B);
    previous.release = "45B";
    previous.data[0] = velktest::DataRecord40("Z2VKHDR000", older45B.control.docnum, 1, 0, 2,
                                              velktest::Fixed("C-" + std::to_string(number), 10) +
                                                  velktest::Fixed(older45B.orderno, 10));
    return previous;
}

// The order with two records and the extension ZVKORDX1: a delivery record (plant PL01) after
// the item.
sapsim::FlatIdoc ExtendedOrder(long long number) {
    velktest::DemoOrder extended = OrderWithRecords(number, 2);
    extended.control.cimtyp = "ZVKORDX1";
    sapsim::FlatIdoc withExtension = Flat(extended);
    withExtension.data.insert(withExtension.data.begin() + 2,
                              velktest::DataRecord40("Z2VKDLV000", extended.control.docnum, 3, 2, 3,
                                                     velktest::Fixed("20260401", 8) + velktest::Fixed("PL01", 4)));
    return withExtension;
}

TEST_P(Receive, EachIDocEndsInItsOwnTransactionByTheHooksResult) {
    int calls = 0;
    std::vector<std::string> seen;
    const CIDocMeta* pShared[2] = {};
    g_hook = [&](CIDoc* p) {
        Store(p);
        auto* pLink = dynamic_cast<CIDocLink*>(p->GetHost());
        seen.push_back(p->GetIDocNumber() + " " + p->GetIDocType() + " " + p->GetRelease() + " " +
                       std::to_string(p->GetControlTable()->GetRowCount()) + " " +
                       std::to_string(pLink ? pLink->GetMetaDataCount() : -1));
        pShared[calls] = p->GetMetaData();
        return calls++ == 0 ? 1 : 0;
    };
    StartServing();
    const auto out = Send({OrderWithRecords(101, 3), OrderWithRecords(102, 2)});
    EXPECT_TRUE(out.sent) << out.error;
    EXPECT_EQ(seen, (std::vector<std::string>{"0000000000000101 ZVKORD01 46C 1 1", "0000000000000102 ZVKORD01 46C 1 1"}));
    // Both IDocs share the one metadata object of their type.
    EXPECT_EQ(pShared[0], pShared[1]);
    EXPECT_EQ(Received(), (std::vector<std::string>{"0000000000000101/3"}));
    StopServing();
    // The TID is done and SAP confirmed it.
    const std::string tids = m_dir.Dir().read("ordvik.tid");
    EXPECT_NE(tids.find(out.tid + "  CONFIRMED\n"), std::string::npos) << tids;
}

TEST_P(Receive, TidSentAgainIsAnsweredWithoutWritingAgain) {
    m_sap.Server().FaultSwitches().Arm(sapsim::Fault::SendTidTwice, 1);
    int calls = 0;
    g_hook = [&](CIDoc* p) {
        ++calls;
        Store(p);
        return 1;
    };
    StartServing();
    const auto out = Send({OrderWithRecords(201, 2)});
    EXPECT_TRUE(out.sent) << out.error;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Received(), (std::vector<std::string>{"0000000000000201/2"}));
}

// A program with a TID store whose lock another process holds cannot tell whether the TID
// ran already: the check answers with a failure (SAP sends the TID again later), the call runs
// nothing and the store stays untouched. Answering "execute" would let two processes run one TID.
TEST_P(Receive, AStoreLockedByAnotherProcessFailsTheCheckAndRunsNothing) {
    int calls = 0;
    g_hook = [&](CIDoc* p) {
        ++calls;
        Store(p);
        return 1;
    };
    g_IDocTrace.SetTrace(true);
    StartServing();
    sapsim::IdocSender::Outcome out;
    {
        idoctest::ForeignLock holder("ordvik.lck");
        ASSERT_TRUE(holder.Locked());
        out = Send({OrderWithRecords(251, 2)});
        EXPECT_FALSE(out.sent);
        EXPECT_NE(out.error.find("SYSTEM_FAILURE"), std::string::npos) << out.error;
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(Received().empty());
        EXPECT_FALSE(std::filesystem::exists(m_dir.Dir() / "ordvik.tid")) << m_dir.Dir().read("ordvik.tid");
    }
    // The lock is free again: the TID sent once more runs once.
    const auto again = Send({OrderWithRecords(251, 2)}, out.tid);
    EXPECT_TRUE(again.sent) << again.error;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Received(), (std::vector<std::string>{"0000000000000251/2"}));
    StopServing();
    g_IDocTrace.SetTrace(false);
    const std::string trace = m_dir.Dir().read(g_IDocTrace.GetFileName());
    EXPECT_NE(trace.find(TID_CHECK_UPDATE_FAILED), std::string::npos) << trace;
    const std::string tids = m_dir.Dir().read("ordvik.tid");
    EXPECT_NE(tids.find(out.tid + "  CONFIRMED\n"), std::string::npos) << tids;
}

TEST_P(Receive, AFailingIDocRollsBackAndFailsTheCall) {
    g_hook = [&](CIDoc* p) {
        Store(p);
        if (p->GetIDocNumber() == "0000000000000302") throw "ODBC Error!";
        return 1;
    };
    StartServing();
    const auto out = Send({OrderWithRecords(301, 2), OrderWithRecords(302, 2), OrderWithRecords(303, 2)});
    EXPECT_FALSE(out.sent);
    EXPECT_NE(out.error.find("SYSTEM_FAILURE"), std::string::npos) << out.error;
    // IDoc 1 was committed before the failure (without a record of stored IDocs each attempt
    // writes it again); IDoc 2 is rolled back every time, IDoc 3 never reached.
    EXPECT_EQ(Received(), std::vector<std::string>(3, "0000000000000301/2"));
    StopServing();
    const std::string tids = m_dir.Dir().read("ordvik.tid");
    EXPECT_NE(tids.find(out.tid + "  ROLLBACK\n"), std::string::npos) << tids;
}

TEST_P(Receive, AFailedCommitFailsTheCall) {
    // The database layer refuses everything once it has counted 100 errors, the commit too.
    bool first = true;
    g_hook = [&](CIDoc* p) {
        Store(p);
        if (first) g_pDbConnection->m_nErrors = CDbConnection::kMaxErrors;
        first = false;
        return 1;
    };
    StartServing();
    const auto out = Send({OrderWithRecords(401, 2)});
    // The first attempt fails and ends the pass (the rollback was refused too); the retry stores it once.
    EXPECT_TRUE(out.sent) << out.error;
    EXPECT_EQ(out.attempts, 2);
    EXPECT_EQ(Received(), (std::vector<std::string>{"0000000000000401/2"}));
    EXPECT_EQ(Notes(), (std::vector<std::string>{"text: " + std::string(IDOC_ROLLBACK_FAILED)}));
}

TEST_P(Receive, ACommitRefusedByTheDatabaseFailsTheCall) {
    if (GetParam() != velktest::DbBackend::PostgreSQL) GTEST_SKIP() << "deferred constraints are PostgreSQL's";
    Exec("alter table received add constraint once unique (docnum) deferrable initially deferred");
    g_hook = [&](CIDoc* p) {
        Store(p);
        Store(p);  // the second row breaks the constraint at the commit
        return 1;
    };
    StartServing();
    const auto out = Send({OrderWithRecords(451, 2)});
    EXPECT_FALSE(out.sent);
    EXPECT_NE(out.error.find(IDOC_COMMIT_FAILED), std::string::npos) << out.error;
    EXPECT_TRUE(Received().empty());
    // A refused commit fails its call only: the link serves on.
    EXPECT_TRUE(Notes().empty());
}

TEST_P(Receive, MalformedTablesAreRefusedBeforeAnyIDocAndTheLinkServesOn) {
    int calls = 0;
    g_hook = [&](CIDoc*) { return ++calls; };
    StartServing();
    struct Case {
        const char* name;
        std::vector<sapsim::FlatIdoc> idocs;
        std::string reason;
        sapsim::RecordWidths widths = sapsim::kRecords40;
    };
    auto a = Flat(OrderWithRecords(501, 2));
    auto b = Flat(OrderWithRecords(502, 2));
    std::vector<Case> cases;
    {  // the data of B sent before the data of A
        auto ca = a, cb = b;
        std::swap(ca.data, cb.data);
        cases.push_back({"swapped", {ca, cb}, "data record 1 has DOCNUM 0000000000000502, but control record 1 has 0000000000000501"});
    }
    {  // A's records followed by records of an IDoc without a control record
        auto ca = a;
        for (const auto& row : b.data) ca.data.push_back(row);
        cases.push_back({"more groups", {ca}, "more groups of data records than control records"});
    }
    cases.push_back({"twice", {a, b, a}, "DOCNUM 0000000000000501 comes twice in one call"});
    // side by side, the data records of both read as one group
    cases.push_back({"twice adjacent", {a, a}, "DOCNUM 0000000000000501 comes twice in one call"});
    {  // a control record without data records, last or alone
        auto nb = b;
        nb.data.clear();
        cases.push_back({"no data last", {a, nb}, "control record 2 (DOCNUM 0000000000000502) has no data records"});
        cases.push_back({"no data alone", {nb}, "control record 1 (DOCNUM 0000000000000502) has no data records"});
    }
    {  // a blank DOCNUM in the control record and in its data records
        velktest::DemoOrder blank = OrderWithRecords(503, 2);
        blank.control.docnum = "";
        cases.push_back({"blank", {Flat(blank)}, "control record 1 has a blank DOCNUM"});
    }
    {  // a NUL inside the DOCNUM
        velktest::DemoOrder nul = OrderWithRecords(504, 2);
        nul.control.docnum = std::string("9000\0", 5) + "00000000016";
        cases.push_back({"NUL", {Flat(nul)}, "the DOCNUM of control record 1 holds a NUL byte"});
    }
    // data records narrower than a data record; control records wider than a control record
    // (sapsim calls the 3.x function for any control width but 524)
    cases.push_back({"narrow data", {a}, "the records of IDOC_DATA_REC_40 came 100 characters wide; a record is 1063",
                     {sapsim::kRecords40.control, 100}});
    cases.push_back({"wide control", {b}, "the records of IDOC_CONTROL came 531 characters wide; a record is 464",
                     {531, sapsim::kRecords30.data}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = m_sap.Server().SendIdocs(kProgram, c.idocs, c.widths);
        EXPECT_FALSE(out.sent);
        EXPECT_NE(out.error.find("SYSTEM_FAILURE: IDocs of the call of TID " + out.tid + " refused: "), std::string::npos)
            << out.error;
        EXPECT_NE(out.error.find(c.reason), std::string::npos) << out.error;
    }
    EXPECT_EQ(calls, 0);
    // Each refusal failed its call only: the same link takes the next good one.
    EXPECT_TRUE(Send({OrderWithRecords(505, 2)}).sent);
    EXPECT_EQ(calls, 1);
    StopServing();
    EXPECT_TRUE(Notes().empty());
}

TEST_P(Receive, RecordsOfRelease3AreBuiltFromTheDocumentType) {
    std::vector<std::string> seen;
    g_hook = [&](CIDoc* p) {
        seen.push_back(p->GetIDocType() + "|" + p->GetIDocType2() + "|" + p->GetIDocNumber() + "|" +
                       std::to_string(p->GetDataTable()->GetLength()));
        return 0;
    };
    StartServing();
    velktest::ControlFields c;
    c.docnum = "0000000000000701";
    c.idoctyp = "";
    sapsim::FlatIdoc idoc;
    idoc.type = "ZVKORD01";
    idoc.release = "46C";
    idoc.control = velktest::ControlRecord30(c, "ZVKORD01");
    idoc.data = {velktest::DataRecord30("Z2VKHDR000", c.docnum, 1, 0, 2,
                                        velktest::HeaderData("4500000701", "20260101", "C-1", "EUR", "three"))};
    const auto out = m_sap.Server().SendIdocs(kProgram, {idoc}, sapsim::kRecords30);
    EXPECT_TRUE(out.sent) << out.error;
    EXPECT_EQ(seen, (std::vector<std::string>{"ZVKORD01||0000000000000701|1055"}));
}

TEST_P(Receive, ATypeUnfitForAFileNameIsRefused) {
    int calls = 0;
    g_hook = [&](CIDoc*) { return ++calls; };
    StartServing();
    velktest::DemoOrder order = OrderWithRecords(901, 2);
    order.control.idoctyp = "../ZVKORD01";
    const auto out = Send({order});
    EXPECT_FALSE(out.sent);
    EXPECT_NE(out.error.find("unfit for a file name"), std::string::npos) << out.error;
    EXPECT_EQ(calls, 0);
    StopServing();
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Dir().path().parent_path()))
        EXPECT_EQ(entry.path().filename().string().find("ZVKORD01"), std::string::npos) << entry.path();
}

TEST_P(Receive, RecordOfStoredIDocsSkipsWhatIsStored) {
    struct Receipts : CIDocReceipts {
        std::set<std::string> stored{"0000000000000802"};
        bool all = false;
        bool fail = false;
        std::vector<std::string> forgotten;
        bool AllStored(const std::string&) override {
            if (fail) throw "ODBC Error!";
            return all;
        }
        bool Begin(const std::string&, const std::string& number, int count) override {
            EXPECT_EQ(count, 2);
            return stored.insert(number).second;
        }
        void Forget(const std::string& tid) override { forgotten.push_back(tid); }
    } receipts;
    SetIDocReceipts(&receipts);
    StartServing();
    auto out = Send({OrderWithRecords(801, 2), OrderWithRecords(802, 2)});
    EXPECT_TRUE(out.sent) << out.error;
    EXPECT_EQ(Received(), (std::vector<std::string>{"0000000000000801/2"}));

    // Every IDoc stored (by another process, say): answered without a call of the hook.
    receipts.all = true;
    out = Send({OrderWithRecords(803, 2), OrderWithRecords(804, 2)});
    EXPECT_TRUE(out.sent) << out.error;
    EXPECT_EQ(Received().size(), 1u);

    // The record cannot be read: SAP hears a failure and keeps the IDocs.
    receipts.fail = true;
    out = Send({OrderWithRecords(805, 2), OrderWithRecords(806, 2)});
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(Received().size(), 1u);
    StopServing();
    EXPECT_EQ(receipts.forgotten.size(), 2u);
}

TEST_P(Receive, CancelledRegistrationEndsTheLinkWithTheRfcError) {
    StartServing();
    ASSERT_TRUE(m_sap.Server().CancelRegistration(kProgram));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Notes().empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the link kept listening on a cancelled registration";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Notes(), (std::vector<std::string>{"rfc: RFC_ERROR_CANCELLED"}));
}

TEST_P(Receive, StopWhileIdleEndsListening) {
    StartServing();
    const auto start = std::chrono::steady_clock::now();
    StopServing();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(Notes().empty());
}

// The text of a field of the IDoc's record `row`, by the IDoc's own metadata.
std::string FieldOf(CIDoc* pIDoc, int row, const char* segmentType, const char* field) {
    const CIDocFieldDef& f = pIDoc->GetMetaData()->GetTree().FindField(segmentType, field);
    const std::string sdata = idoctest::Get(*pIDoc->GetDataTable(), row, "SDATA");
    return TrimmedTrailingBlanks(sdata.substr(static_cast<std::size_t>(f.GetOffset()), static_cast<std::size_t>(f.GetLength())));
}

// One registration, one call: the same type in two releases, and with an extension. Each IDoc
// is read with the layout of its own release and extension.
TEST_P(Receive, EachIDocIsReadWithTheLayoutOfItsReleaseAndExtension) {
    ASSERT_NO_FATAL_FAILURE(WriteRelease45BCache());

    std::vector<std::string> seen;
    std::set<const CIDocMeta*> metadata;
    g_hook = [&](CIDoc* p) {
        std::string line = p->GetIDocNumber().substr(13) + " " + p->GetRelease() + " " + p->GetExtension() + " " +
                           FieldOf(p, 0, "Z1VKHDR", "ORDERNO");
        if (!p->GetExtension().empty()) line += " " + FieldOf(p, 2, "Z1VKDLV", "PLANT");
        seen.push_back(line);
        metadata.insert(p->GetMetaData());
        return 1;
    };
    StartServing();
    sapsim::FlatIdoc current = Flat(OrderWithRecords(101, 2));
    const sapsim::FlatIdoc previous = Release45BOrder(102);
    const sapsim::FlatIdoc withExtension = ExtendedOrder(103);
    const auto out = m_sap.Server().SendIdocs(kProgram, {current, previous, withExtension}, sapsim::kRecords40);
    EXPECT_TRUE(out.sent) << out.error;
    EXPECT_EQ(seen, (std::vector<std::string>{"101 46C  4500000101", "102 45B  4500000102",
                                              "103 46C ZVKORDX1 4500000103 PL01"}));
    EXPECT_EQ(metadata.size(), 3u) << "one metadata object per release and extension";
}

// A synchronous call after a transactional one on the same registration carries no TID: its
// IDocs are not recorded under the TID of the call before.
TEST_P(Receive, ASynchronousCallIsRecordedUnderNoTid) {
    struct Receipts : CIDocReceipts {
        std::vector<std::string> begun;
        bool AllStored(const std::string&) override { return false; }
        bool Begin(const std::string& tid, const std::string& number, int) override {
            begun.push_back(tid + " " + number);
            return true;
        }
        void Forget(const std::string&) override {}
    } receipts;
    SetIDocReceipts(&receipts);
    StartServing();
    const auto first = Send({OrderWithRecords(1001, 2)});
    ASSERT_TRUE(first.sent) << first.error;
    // The same TID again is answered as done; the link goes on listening on this pass.
    const auto again = Send({OrderWithRecords(1002, 2)}, first.tid);
    ASSERT_TRUE(again.sent) << again.error;
    sapsim::model::Call call = sapsim::IdocSender::BuildCall({Flat(OrderWithRecords(1003, 2))}, sapsim::kRecords40);
    ASSERT_FALSE(call.tid.has_value());
    const sapsim::OutboundChannel::Result r = m_sap.Server().Outbound().Send(kProgram, call);
    ASSERT_TRUE(r.delivered) << r.error;
    EXPECT_EQ(r.reply.kind, sapsim::model::Reply::Kind::Ok);
    StopServing();
    EXPECT_EQ(Received(), (std::vector<std::string>{"0000000000001001/2", "0000000000001003/2"}));
    EXPECT_EQ(receipts.begun, (std::vector<std::string>{first.tid + " 0000000000001001"}));
}

// One link takes call after call: IDocs of two releases and an extension, a synchronous call
// and a refused one among them. Each call starts with its own IDocs and TID only; the metadata
// and the function's field descriptions stay, and are taken afresh after the refused call.
TEST_P(Receive, OneLinkServesCallAfterCallEachStartingClean) {
    ASSERT_NO_FATAL_FAILURE(WriteRelease45BCache());
    struct Receipts : CIDocReceipts {
        std::vector<std::string> begun;
        bool AllStored(const std::string&) override { return false; }
        bool Begin(const std::string& tid, const std::string& number, int count) override {
            begun.push_back(tid + " " + number.substr(13) + " " + std::to_string(count));
            return true;
        }
        void Forget(const std::string&) override {}
    } receipts;
    SetIDocReceipts(&receipts);
    std::vector<std::string> seen;
    std::vector<const CIDocMeta*> metadata;
    std::set<const CIDocLink*> links;
    g_hook = [&](CIDoc* p) {
        auto* pLink = dynamic_cast<CIDocLink*>(p->GetHost());
        links.insert(pLink);
        seen.push_back(p->GetIDocNumber().substr(13) + " " + p->GetRelease() + " " + p->GetExtension() + " " +
                       FieldOf(p, 0, "Z1VKHDR", "ORDERNO") + " " + std::to_string(pLink->GetNumberOfIDocs()) + "/" +
                       std::to_string(pLink->GetMetaDataCount()));
        metadata.push_back(p->GetMetaData());
        Store(p);
        return 1;
    };
    auto interfaceCalls = [&] { return m_sap.LogLines("VALUE FUNCNAME \"IDOC_INBOUND_ASYNCHRONOUS").size(); };
    StartServing(true);

    const sapsim::FlatIdoc previous = Release45BOrder(102);
    const auto first = m_sap.Server().SendIdocs(kProgram, {Flat(OrderWithRecords(101, 2)), previous}, sapsim::kRecords40);
    ASSERT_TRUE(first.sent) << first.error;
    const sapsim::FlatIdoc withExtension = ExtendedOrder(103);
    const auto second = m_sap.Server().SendIdocs(kProgram, {withExtension}, sapsim::kRecords40);
    ASSERT_TRUE(second.sent) << second.error;
    const auto third = Send({OrderWithRecords(104, 2)});
    ASSERT_TRUE(third.sent) << third.error;
    const sapsim::model::Call synchronous =
        sapsim::IdocSender::BuildCall({Flat(OrderWithRecords(105, 2))}, sapsim::kRecords40);
    ASSERT_TRUE(m_sap.Server().Outbound().Send(kProgram, synchronous).delivered);
    EXPECT_EQ(interfaceCalls(), 1u) << "the field descriptions stay with the link";

    auto swappedA = Flat(OrderWithRecords(106, 2)), swappedB = Flat(OrderWithRecords(107, 2));
    std::swap(swappedA.data, swappedB.data);
    EXPECT_FALSE(m_sap.Server().SendIdocs(kProgram, {swappedA, swappedB}, sapsim::kRecords40).sent);
    const auto after = Send({OrderWithRecords(108, 2)});
    ASSERT_TRUE(after.sent) << after.error;
    // SAP tries the refused call three times: the second and third attempt and the next call
    // each ask again.
    EXPECT_EQ(interfaceCalls(), 4u) << "taken afresh after the refused call";
    StopServing();

    EXPECT_EQ(seen, (std::vector<std::string>{"101 46C  4500000101 2/2", "102 45B  4500000102 2/2",
                                              "103 46C ZVKORDX1 4500000103 1/3", "104 46C  4500000104 1/3",
                                              "105 46C  4500000105 1/3", "108 46C  4500000108 1/1"}));
    EXPECT_EQ(links.size(), 1u);
    ASSERT_EQ(metadata.size(), 6u);
    EXPECT_EQ(metadata[3], metadata[0]) << "the release's metadata of the first call serves the third";
    EXPECT_EQ(metadata[4], metadata[0]);
    EXPECT_EQ(receipts.begun, (std::vector<std::string>{first.tid + " 101 2", first.tid + " 102 2",
                                                        second.tid + " 103 1", third.tid + " 104 1",
                                                        after.tid + " 108 1"}));
    EXPECT_EQ(Received(), (std::vector<std::string>{"0000000000000101/2", "0000000000000102/2", "0000000000000103/3",
                                                    "0000000000000104/2", "0000000000000105/2", "0000000000000108/2"}));
    EXPECT_TRUE(Notes().empty());
}

// Lines of a protocol or trace text that contain every one of `parts` (protocol lines of
// `level` only, when one is given).
std::vector<std::string> LinesWith(const std::string& text, const std::vector<std::string>& parts, char level = 0) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        bool all = level == 0 || (!line.empty() && line[0] == level);
        for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) out.push_back(line);
    }
    return out;
}

// The protocol lines of `level` that end in `end`.
std::size_t LinesEndingIn(const std::string& text, char level, const std::string& end) {
    std::size_t n = 0;
    for (const std::string& line : LinesWith(text, {end}, level))
        if (line.compare(line.size() - end.size(), end.size(), end) == 0) ++n;
    return n;
}

// The protocol into a file of the test's folder at `debugLevel`, and the IDoc trace on.
std::filesystem::path ProtocolAndTraceOn(const char* debugLevel) {
    CopySetting(g_Settings.m_szDebugLevel, debugLevel);
    const std::filesystem::path prot = std::filesystem::current_path() / "prot.txt";
    CopySetting(g_Settings.m_szProtFile, prot.string().c_str());
    g_IDocTrace.SetTrace(true);
    return prot;
}

// A call of a TID that failed before and now goes through writes its lines as any call does,
// and one I line that its IDocs are stored after the failed calls, also when another process
// stored them meanwhile; the attempts between, which repeat the failure, stay quiet.
TEST_P(Receive, ACallOfAFailedTidThatGoesThroughSaysItsIDocsAreStored) {
    struct Receipts : CIDocReceipts {
        bool all = false;
        bool AllStored(const std::string&) override { return all; }
        bool Begin(const std::string&, const std::string&, int) override { return true; }
        void Forget(const std::string&) override {}
    } receipts;
    SetIDocReceipts(&receipts);
    const std::filesystem::path prot = ProtocolAndTraceOn("4");
    int attempt = 0;
    int failures = 0;
    g_hook = [&](CIDoc* p) {
        ++attempt;
        const std::string line = "Converting IDoc " + p->GetIDocNumber() + ", attempt " + std::to_string(attempt);
        WriteProtocol(line.c_str(), "I");
        if (attempt <= failures) throw std::runtime_error("the remark is poison");
        Store(p);
        return 1;
    };
    StartServing();
    struct Case {
        const char* name;
        long long number;
        int failures;
        bool storedElsewhere;  // after the failures, another process stores the IDocs
        const char* stored;    // the I line's end; null: none
        std::vector<int> written;  // the attempts whose lines are written
    };
    const Case cases[] = {
        {"goes through", 1101, 2, false, " are stored after 2 failed calls", {1, 3}},
        {"stored by another process", 1102, 3, true, " are stored already after 3 failed calls", {1}},
        {"goes through after one failure", 1103, 1, false, " are stored after 1 failed call", {1, 2}},
        {"goes through at once", 1104, 0, false, nullptr, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attempt = 0;
        failures = c.failures;
        const std::string number = velktest::Zeros(c.number, 16);
        auto out = Send({OrderWithRecords(c.number, 2)});
        if (c.storedElsewhere) {
            ASSERT_FALSE(out.sent);
            receipts.all = true;
            out = Send({OrderWithRecords(c.number, 2)}, out.tid);
            receipts.all = false;
        }
        ASSERT_TRUE(out.sent) << out.error;
        const std::string log = velktest::ReadFile(prot);
        const std::string storedLine = " IDocs of the call of TID " + out.tid + (c.stored ? c.stored : "");
        EXPECT_EQ(LinesWith(log, {out.tid, " are stored"}).size(), c.stored ? 1u : 0u) << log;
        if (c.stored != nullptr) {
            EXPECT_EQ(LinesEndingIn(log, 'I', storedLine), 1u) << log;
        }
        std::vector<int> written;
        for (int a = 1; a <= attempt; ++a)
            if (!LinesWith(log, {"Converting IDoc " + number + ", attempt " + std::to_string(a)}).empty())
                written.push_back(a);
        EXPECT_EQ(written, c.written) << log;
        // The last attempt's lines come before the line that says it is stored.
        if (c.stored != nullptr && !c.storedElsewhere) {
            EXPECT_LT(log.find("Converting IDoc " + number + ", attempt " + std::to_string(attempt)),
                      log.find(storedLine))
                << log;
        }
        EXPECT_EQ(LinesEndingIn(log, 'E', " IDoc " + number + " of the call of TID " + out.tid +
                                              " failed: the remark is poison"),
                  c.failures > 0 ? 1u : 0u)
            << log;
        // The trace of the first attempt and of the one that went through; not of those between.
        const std::string trace = m_dir.Dir().read(g_IDocTrace.GetFileName());
        EXPECT_EQ(LinesWith(trace, {"Start Function 'OnCheckID'      TID = " + out.tid}).size(),
                  c.failures > 0 ? 2u : 1u)
            << trace;
        EXPECT_EQ(LinesWith(trace, {"IDocs of the call of TID " + out.tid + " are stored"}).size(), c.stored ? 1u : 0u)
            << trace;
    }
    EXPECT_EQ(Received(), (std::vector<std::string>{"0000000000001101/2", "0000000000001103/2", "0000000000001104/2"}));
}

// A poison IDoc that SAP sends again and again writes its failure once, and then, while it
// repeats, only a count an hour; the IDoc trace stays quiet in its file as on the console. A
// changed reason is written at once, with the trace of its call.
TEST_P(Receive, AFailureThatRepeatsIsCountedHourlyAndAChangedReasonIsWrittenAgain) {
    const std::filesystem::path prot = ProtocolAndTraceOn("4");
    std::string reason = "reason A";
    g_hook = [&](CIDoc*) -> int { throw std::runtime_error(reason); };
    StartServing();
    testing::internal::CaptureStdout();
    const velktest::DemoOrder poison = OrderWithRecords(1201, 2);
    const auto first = Send({poison});  // SAP tries each Send three times
    EXPECT_FALSE(first.sent);
    EXPECT_FALSE(Send({poison}, first.tid).sent);
    m_fakeClock.Advance(std::chrono::hours(1));
    EXPECT_FALSE(Send({poison}, first.tid).sent);
    reason = "reason B";
    const auto last = Send({poison}, first.tid);
    StopServing();
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(last.sent);
    EXPECT_EQ(last.attempts, 3);
    const std::string log = velktest::ReadFile(prot);
    const std::string failed = " IDoc 0000000000001201 of the call of TID " + first.tid + " failed: ";
    EXPECT_EQ(LinesEndingIn(log, 'E', failed + "reason A"), 1u) << log;
    // Attempts 2 to 7 repeat it; the seventh comes an hour after the first.
    EXPECT_EQ(LinesWith(log, {failed + "reason A (6 times more since "}, 'E').size(), 1u) << log;
    EXPECT_EQ(LinesWith(log, {"reason A"}, 'E').size(), 2u) << log;
    EXPECT_EQ(LinesEndingIn(log, 'E', failed + "reason B"), 1u) << log;
    EXPECT_EQ(LinesWith(log, {"reason B"}, 'E').size(), 1u) << log;
    EXPECT_EQ(LinesWith(log, {" Rollback"}).size(), 2u) << log;
    // The trace of the first attempt and of the first with reason B, in the file and on the console.
    const std::string checked = "Start Function 'OnCheckID'      TID = " + first.tid;
    const std::string trace = m_dir.Dir().read(g_IDocTrace.GetFileName());
    EXPECT_EQ(LinesWith(trace, {checked}).size(), 2u) << trace;
    EXPECT_EQ(LinesWith(console, {checked}).size(), 2u) << console;
    EXPECT_EQ(LinesWith(trace, {"reason A"}).size(), 1u) << trace;
}

// A call refused whole (its records malformed) that SAP sends again and again is a poison call
// as well: an attempt that repeats the refusal writes nothing of its own, while one refused for
// another reason is news and comes with its IDoc trace, as the first refusal did.
TEST_P(Receive, ACallRefusedWholeForANewReasonWritesItsTrace) {
    const std::filesystem::path prot = ProtocolAndTraceOn("4");
    int calls = 0;
    g_hook = [&](CIDoc*) { return ++calls; };
    StartServing();
    const sapsim::FlatIdoc a = Flat(OrderWithRecords(1301, 2)), b = Flat(OrderWithRecords(1302, 2));
    sapsim::FlatIdoc swappedA = a, swappedB = b;
    std::swap(swappedA.data, swappedB.data);
    const std::string twice = "DOCNUM 0000000000001301 comes twice in one call";
    const std::string swapped = "data record 1 has DOCNUM 0000000000001302, but control record 1 has 0000000000001301";
    // SAP tries each Send three times.
    const auto first = m_sap.Server().SendIdocs(kProgram, {a, b, a}, sapsim::kRecords40);
    ASSERT_FALSE(first.sent);
    const std::string traceBefore = m_dir.Dir().read(g_IDocTrace.GetFileName());
    const auto second = m_sap.Server().SendIdocs(kProgram, {swappedA, swappedB}, sapsim::kRecords40, first.tid);
    StopServing();
    EXPECT_FALSE(second.sent);
    EXPECT_EQ(second.attempts, 3);
    EXPECT_EQ(calls, 0);
    const std::string log = velktest::ReadFile(prot);
    const std::string refused = " IDocs of the call of TID " + first.tid + " refused: CIDocOutboundFunc: ";
    EXPECT_EQ(LinesWith(log, {refused + twice}, 'E').size(), 1u) << log;
    EXPECT_EQ(LinesWith(log, {refused + swapped}, 'E').size(), 1u) << log;
    // The trace of the first attempt of each reason, and of no other.
    const std::string trace = m_dir.Dir().read(g_IDocTrace.GetFileName());
    const std::string added = trace.substr(traceBefore.size());
    const std::string checked = "Start Function 'OnCheckID'      TID = " + first.tid;
    EXPECT_EQ(LinesWith(traceBefore, {checked}).size(), 1u) << traceBefore;
    EXPECT_EQ(LinesWith(added, {checked}).size(), 1u) << added;
    EXPECT_FALSE(LinesWith(added, {swapped}).empty()) << added;
    EXPECT_TRUE(LinesWith(added, {twice}).empty()) << added;
}

VELK_INSTANTIATE_DB_TEST(Receive);

}  // namespace
