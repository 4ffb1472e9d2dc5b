// Sending IDocs by transactional RFC through CInboundFunc, against sapsim in-process: the
// transaction and the TID store, the failed-transmission file and the switch file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "crfcconn.h"
#include "foreign_lock.h"
#include "idocfixture.h"
#include "idocinbf.h"
#include "idoctid.h"
#include "sap_fixture.h"

namespace {

using idoctest::ForeignLock;
using idoctest::Get;
using idoctest::InTempDir;
using idoctest::Put;
using idoctest::Raised;

// A well-formed TID of 24 upper-case hexadecimal digits, used to name the saved file in the
// SavedFile cases.
constexpr const char* kTid = "0123456789ABCDEF01234567";

// The records of `sizes.size()` IDocs with that many data records each, numbered as the link
// numbers them, SDATA telling IDoc and record apart.
void Fill(CInboundFunc& f, const std::vector<int>& sizes) {
    // Each IDoc gets one control row followed by its data rows; DOCNUM is 15 zeros plus the IDoc's
    // 1-based number (16 characters), and the shared DOCNUM ties the data rows to their control
    // row.
    CRfcTableParam& control = *f.GetControlTable();
    CRfcTableParam& data = *f.GetDataTable();
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        const std::string docnum = std::string(15, '0') + std::to_string(k + 1);
        control.AppendInitialRow();
        const int c = control.GetRowCount() - 1;
        Put(control, c, "DOCNUM", docnum);
        Put(control, c, "MANDT", "100");
        Put(control, c, "IDOCTYP", "ZVKORD01");
        Put(control, c, "DOCREL", "46C");
        Put(control, c, "MESTYP", "ZVKORD");
        for (int i = 0; i < sizes[k]; ++i) {
            data.AppendInitialRow();
            const int r = data.GetRowCount() - 1;
            Put(data, r, "DOCNUM", docnum);
            Put(data, r, "MANDT", "100");
            // SEGNUM is five zeros plus the record's 1-based number, which gives six characters
            // for up to nine records.
            Put(data, r, "SEGNUM", "00000" + std::to_string(i + 1));
            Put(data, r, "SEGNAM", "Z2VKHDR000");
            // SDATA differs for every record, so comparing rows shows both which IDoc and which
            // record came back.
            Put(data, r, "SDATA", "IDoc " + std::to_string(k + 1) + " record " + std::to_string(i + 1));
        }
    }
}

std::vector<std::string> Rows(const CRfcTableParam& t) {
    std::vector<std::string> rows;
    // Each row is taken as GetLength() raw bytes, padding included, so comparisons cover the whole
    // fixed-width record.
    for (int r = 0; r < t.GetRowCount(); ++r)
        rows.emplace_back(static_cast<const char*>(t.GetRow(r)), static_cast<std::size_t>(t.GetLength()));
    return rows;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Splits on '\n' without keeping it; a trailing newline adds no empty entry, and a last
    // unterminated line is still returned.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

class InboundFunc : public testing::Test {
protected:
    // The TID store keeps its lines in multiinbound.tid under the lock multiinbound.lck, and
    // failed-transmission files appear as the TID followed by ".mms".
    InboundFunc() : m_store("multiinbound.tid", "multiinbound.lck", "mms") {
        // Every case starts with the connection configured for the in-process sapsim and open.
        m_sap.Configure(m_connection);
        m_connection.Open();
    }
    std::unique_ptr<CInboundFunc> Make(const char* name = "IDOC_INBOUND_ASYNCHRONOUS") {
        return std::make_unique<CInboundFunc>(&m_connection, name, &m_store);
    }
    std::string TidFile() { return m_dir.Dir().read("multiinbound.tid"); }
    // The TID store's state words of this TID, in file order.
    std::vector<std::string> States(const std::string& tid) {
        std::vector<std::string> out;
        for (const std::string& line : Lines(TidFile()))
            if (line.size() > 52 && line.compare(26, 24, tid) == 0) out.push_back(line.substr(52));
        return out;
    }
    std::size_t Stored(const std::string& tid) {
        std::size_t n = 0;
        // Counts the IDocs sapsim received under this TID, whatever their content.
        for (const auto& r : m_sap.Server().Received().ReceivedIdocs()) n += r.tid == tid ? 1 : 0;
        return n;
    }
    // The RFCPING that checks the connection before each transaction is left alone.
    void Arm(sapsim::Fault fault) { m_sap.Server().FaultSwitches().Arm(fault, 1, "IDOC_INBOUND_ASYNCHRONOUS"); }

    InTempDir m_dir;
    saptest::Sapsim m_sap;
    CRfcConnection m_connection;
    CTidManager m_store;
};

TEST_F(InboundFunc, ATransactionIsCreatedCalledAndConfirmed) {
    auto f = Make();
    Fill(*f, {3, 2});
    // Transaction(true) makes a new TID and leaves it in the global rfcTID.
    ASSERT_EQ(f->Transaction(true), CInboundFunc::SENT);
    const std::string tid = rfcTID;
    EXPECT_TRUE(IsValidTid(tid.c_str()));
    // Only one store line exists for the TID, and it reads CONFIRMED once both the call and the
    // confirmation succeed.
    EXPECT_EQ(States(tid), std::vector<std::string>{"CONFIRMED"}) << TidFile();
    const auto received = m_sap.Server().Received().ReceivedIdocs();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].tid, tid);
    EXPECT_EQ(received[0].idoc.data.size(), 3u);
    EXPECT_EQ(received[1].idoc.data.size(), 2u);
    EXPECT_TRUE(m_sap.Server().Received().WasConfirmed(tid));
    // A successful send leaves no failed-transmission file.
    EXPECT_FALSE(std::filesystem::exists(m_dir.Dir() / (tid + ".mms")));
}

TEST_F(InboundFunc, AFailedCallSavesTheRecordsAndKeepsTheTidCreated) {
    auto f = Make();
    Fill(*f, {3, 2});
    // The rows are copied before sending because the failed call empties both tables into the
    // file.
    const std::vector<std::string> control = Rows(*f->GetControlTable()), data = Rows(*f->GetDataTable());
    // The fault is armed once, for the IDoc function only, so the connection check before the
    // transaction still succeeds.
    Arm(sapsim::Fault::FailBeforeExecute);
    bool thrown = false;
    try {
        f->Transaction(true);
    } catch (const RFC_ERROR_INFO&) {
        thrown = true;
    }
    ASSERT_TRUE(thrown);
    const std::string tid = rfcTID;
    // The TID stays CREATED in the store, which marks a transaction that was never executed.
    EXPECT_EQ(States(tid), std::vector<std::string>{"CREATED"});
    EXPECT_EQ(f->GetControlTable()->GetRowCount(), 0);
    EXPECT_EQ(f->GetDataTable()->GetRowCount(), 0);
    EXPECT_EQ(Stored(tid), 0u);

    // The file, byte for byte.
    const std::string name = tid + ".mms";
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::vector<std::string> lines = Lines(m_dir.Dir().read(name));
    // Nine banner lines, then one line per control row (2) and one per data row (5).
    ASSERT_EQ(lines.size(), 9u + 2u + 5u);
    // Each banner line is 72 characters: 8 blanks plus a 64-character frame.
    const std::string stars = "        " + std::string(64, '*');
    const std::string frame = "        *" + std::string(62, ' ') + "*";
    EXPECT_EQ(lines[0], stars);
    EXPECT_EQ(lines[1], frame);
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(        \*     File creation time:         )"
                                                      R"(\d{4}\.\d\d\.\d\d   \d\d:\d\d:\d\d        \*)")))
        << lines[2];
    EXPECT_EQ(lines[3], "        *     Transaction ID:             " + tid + "     *");
    EXPECT_EQ(lines[4], "        *     Number of IDocs:                 2                       *");
    // 1063 and 524 are the row lengths of the IDOC_INBOUND_ASYNCHRONOUS tables, written
    // right-aligned in a fixed column.
    EXPECT_EQ(lines[5], "        *     Length of data segments:      1063                       *");
    EXPECT_EQ(lines[6], "        *     Length of control segments:    524                       *");
    EXPECT_EQ(lines[7], frame);
    EXPECT_EQ(lines[8], stars);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)].size(), 72u) << i;
    // Each IDoc's control row comes first, followed by its own data rows; both tags are 10
    // characters, so the raw rows start in the same column.
    const std::vector<std::string> expected = {"Control:  " + control[0], "Data:     " + data[0], "Data:     " + data[1],
                                               "Data:     " + data[2],    "Control:  " + control[1],
                                               "Data:     " + data[3],    "Data:     " + data[4]};
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 9, lines.end()), expected);
}

TEST_F(InboundFunc, ALostAnswerIsResentFromTheFileUnderTheSameTid) {
    auto f = Make();
    Fill(*f, {2, 1});
    Arm(sapsim::Fault::DropReply);  // sapsim stores the IDocs, the answer never comes
    // The function throws although sapsim has already stored both IDocs.
    EXPECT_THROW(f->Transaction(true), RFC_ERROR_INFO);
    const std::string tid = rfcTID;
    ASSERT_EQ(Stored(tid), 2u);

    // sapsim closes the connection along with the lost reply, so it must be reopened before the
    // resend.
    ASSERT_EQ(m_connection.GetSafeHandle(), RFC_HANDLE_NULL) << "sapsim closed the connection";
    m_connection.Open();
    // Clearing rfcTID shows that reading the file does not depend on it; the TID is put back by
    // hand before the resend.
    std::memset(rfcTID, 0, sizeof rfcTID);
    auto again = Make();
    ASSERT_TRUE(again->ReadSavedIDocs(tid + ".mms"));
    std::strcpy(rfcTID, tid.c_str());
    // Transaction(false) reuses the TID already in rfcTID instead of making a new one.
    EXPECT_EQ(again->Transaction(false), CInboundFunc::SENT);
    EXPECT_EQ(Stored(tid), 2u) << "SAP drops a TID it has executed";
    EXPECT_EQ(States(tid), std::vector<std::string>{"CONFIRMED"}) << "the CREATED line becomes CONFIRMED, none is added";
}

TEST_F(InboundFunc, AFailedConfirmationCountsAsSent) {
    auto f = Make();
    Fill(*f, {1});
    m_sap.Server().FaultSwitches().Arm(sapsim::Fault::FailConfirm);
    // A failed confirmation still counts the IDocs as sent, under its own result code.
    EXPECT_EQ(f->Transaction(true), CInboundFunc::SENT_NOT_CONFIRMED);
    const std::string tid = rfcTID;
    EXPECT_EQ(Stored(tid), 1u);
    // The store stops at EXECUTED because the confirmation never succeeded.
    EXPECT_EQ(States(tid), std::vector<std::string>{"EXECUTED"});
    EXPECT_FALSE(std::filesystem::exists(m_dir.Dir() / (tid + ".mms"))) << "the IDocs are in SAP: nothing to resend";
}

// The store's failures do not stop a transaction (exactly once is the database's): each is
// traced, and the store is left as it was.
TEST_F(InboundFunc, AStoreLockedByAnotherProcessIsTracedAndLeftUntouched) {
    // Another process holds the store's lock for the whole first transaction.
    ForeignLock holder("multiinbound.lck");
    ASSERT_TRUE(holder.Locked());
    g_IDocTrace.SetTrace(true);
    auto f = Make();
    Fill(*f, {1});
    EXPECT_EQ(f->Transaction(true), CInboundFunc::SENT);
    g_IDocTrace.SetTrace(false);
    const std::string tid = rfcTID;
    EXPECT_EQ(Stored(tid), 1u);
    const std::string trace = m_dir.Dir().read(g_IDocTrace.GetFileName());
    std::size_t failures = 0;
    for (std::size_t at = 0; (at = trace.find("Executed_TID: Update the TID-Management failed", at)) != std::string::npos;
         ++at)
        ++failures;
    // Both store updates, to CREATED and to CONFIRMED, fail, and each failure is traced once.
    EXPECT_EQ(failures, 2u) << "CREATED and CONFIRMED\n" << trace;
    // With every update refused, the store file is never created.
    EXPECT_FALSE(std::filesystem::exists(m_dir.Dir() / "multiinbound.tid"));

    holder.Release();
    auto g = Make();
    Fill(*g, {1});
    // Once the lock is released, the store works again for a new transaction.
    EXPECT_EQ(g->Transaction(true), CInboundFunc::SENT);
    EXPECT_EQ(States(rfcTID), std::vector<std::string>{"CONFIRMED"});
}

TEST_F(InboundFunc, TheSwitchFileArmsOnlyWithItsExactFirstLine) {
    struct Case { const char* content; bool simulated; } cases[] = {
        {"PRZQQKLT MDZSWWC EJCHMUS\n", true},
        {"PRZQQKLT MDZSWWC EJCHMUS", true},
        {"PRZQQKLT MDZSWWC EJCHMUS\nmore\n", true},
        {"PRZQQKLT MDZSWWC EJCHMUSX\n", false},
        {"PRZQQKLT MDZSWWC EJCHMUS and a longer first line\n", false},
        {" PRZQQKLT MDZSWWC EJCHMUS\n", false},
        {"\nPRZQQKLT MDZSWWC EJCHMUS\n", false},
    };
    for (const Case& c : cases) {
        // The switch file is rewritten for each case; the cases show it arms only when its first
        // line, with or without a newline, is exactly the expected text.
        m_dir.Dir().write(kSimulateFailureFile, c.content);
        auto f = Make();
        Fill(*f, {1});
        const int result = f->Transaction(true);
        const std::string tid = rfcTID;
        // An armed switch skips the call and returns SIMULATED_FAILURE.
        EXPECT_EQ(result, c.simulated ? CInboundFunc::SIMULATED_FAILURE : CInboundFunc::SENT) << c.content;
        EXPECT_EQ(Stored(tid), c.simulated ? 0u : 1u) << c.content;
        // A simulated failure saves the records under the new TID, as a real failure does, and
        // leaves the TID CREATED.
        EXPECT_EQ(std::filesystem::exists(m_dir.Dir() / (tid + ".mms")), c.simulated) << c.content;
        EXPECT_EQ(States(tid), std::vector<std::string>{c.simulated ? "CREATED" : "CONFIRMED"}) << c.content;
        // Either way the control row stays in the table; unlike the failed call earlier, nothing
        // is cleared.
        EXPECT_EQ(f->GetControlTable()->GetRowCount(), 1) << "the tables stay for the caller";
    }
}

TEST_F(InboundFunc, TheTidMustBeOneBeforeAnyFileIsNamedAfterIt) {
    auto f = Make();
    Fill(*f, {1});
    // This value has the right length but contains directory separators and is not hexadecimal.
    std::strcpy(rfcTID, "../../etc/passwd12345678");
    // Transaction(false) checks the reused TID before any call, and SaveIDocsForFailedTransmission
    // checks it before building a file name from it.
    EXPECT_EQ(Raised([&] { f->Transaction(false); }).m_strMessage,
              "CInboundFunc: the transaction ID to use again is not 24 hexadecimal digits");
    EXPECT_EQ(Raised([&] { f->SaveIDocsForFailedTransmission(); }).m_strMessage,
              "CIDocLink::SaveIDocsForFailedTransmission: the transaction ID is not 24 hexadecimal digits");
    // Neither refusal sends anything or changes the tables.
    EXPECT_EQ(m_sap.Server().Received().ReceivedIdocs().size(), 0u);
    EXPECT_EQ(f->GetControlTable()->GetRowCount(), 1);
}

TEST_F(InboundFunc, ALostConnectionIsRefusedBeforeATidIsMade) {
    auto f = Make();
    Fill(*f, {1});
    m_connection.Close();
    std::memset(rfcTID, 0, sizeof rfcTID);
    // The connection is checked first, so no TID is made and rfcTID stays empty.
    EXPECT_EQ(Raised([&] { f->Transaction(true); }).m_strMessage, "CInboundFunc: Connection invalid for inbound call");
    EXPECT_STREQ(rfcTID, "");
    EXPECT_EQ(f->GetControlTable()->GetRowCount(), 1);
}

// ---- The failed-transmission file ----

class SavedFile : public InboundFunc {
protected:
    // Writes the file of two IDocs (3 and 2 records) under kTid and returns its text.
    std::string Saved(CInboundFunc& f) {
        // Fills two IDocs, sets rfcTID to kTid and saves; saving leaves the rows in the tables,
        // which the next test relies on when it copies them.
        Fill(f, {3, 2});
        std::strcpy(rfcTID, kTid);
        f.SaveIDocsForFailedTransmission();
        return m_dir.Dir().read(std::string(kTid) + ".mms");
    }
};

TEST_F(SavedFile, ReadingRestoresTheRowsInOrder) {
    // Both modules are covered because their tables have different row lengths: 1063/524 for one
    // and 1055/464 for the other.
    for (const char* module : {"IDOC_INBOUND_ASYNCHRONOUS", "INBOUND_IDOC_PROCESS"}) {
        auto f = Make(module);
        Saved(*f);
        const std::vector<std::string> control = Rows(*f->GetControlTable()), data = Rows(*f->GetDataTable());
        // The tables are emptied so the rows compared afterwards can only come from the file.
        f->GetControlTable()->Clear();
        f->GetDataTable()->Clear();
        ASSERT_TRUE(f->ReadSavedIDocs(std::string(kTid) + ".mms")) << module;
        EXPECT_EQ(Rows(*f->GetControlTable()), control) << module;
        EXPECT_EQ(Rows(*f->GetDataTable()), data) << module;
    }
}

TEST_F(SavedFile, ADamagedFileIsRefusedAndTheTablesStayAsTheyWere) {
    auto f = Make();
    const std::string good = Saved(*f);
    f->GetControlTable()->Clear();
    f->GetDataTable()->Clear();
    Fill(*f, {1});  // the rows a refused file must leave alone
    const std::vector<std::string> control = Rows(*f->GetControlTable()), data = Rows(*f->GetDataTable());
    const std::string tid = kTid;
    auto replaced = [&](std::size_t line, const std::string& text) {
        std::vector<std::string> lines = Lines(good);
        lines[line] = text;
        std::string out;
        for (const std::string& l : lines) out += l + "\n";
        return out;
    };
    // Another valid TID, used to name a file whose content still carries kTid.
    const std::string otherTid = "FEDCBA9876543210FEDCBA98";
    // A name whose TID is no TID, carried inside as well: only the name's check refuses it.
    auto namedAfter = [&](const std::string& badTid) {
        // Rewrites the banner's TID line so the inner TID matches the bad name, leaving only the
        // name check to refuse the file.
        return replaced(3, "        *     Transaction ID:             " + badTid + "     *");
    };
    // The banner alone, claiming no IDoc.
    std::string bannerOnly;
    for (std::size_t i = 0; i < 9; ++i)
        bannerOnly += (i == 4 ? "        *     Number of IDocs:                 0                       *" : Lines(good)[i]) + "\n";
    // The lengths 1055 and 464 are the INBOUND_IDOC_PROCESS layout, which this
    // IDOC_INBOUND_ASYNCHRONOUS function refuses. The stated count must equal the control rows
    // present and cannot be zero. The TID must be upper-case hexadecimal and match between the
    // name and the banner. Nothing may follow the last record, and every line must end with a
    // newline.
    struct Case { const char* what; std::string name; std::string content; } cases[] = {
        {"a data length of another layout", tid + ".mms",
         replaced(5, "        *     Length of data segments:      1055                       *")},
        {"a control length of another layout", tid + ".mms",
         replaced(6, "        *     Length of control segments:    464                       *")},
        {"more IDocs stated than there are", tid + ".mms",
         replaced(4, "        *     Number of IDocs:                 3                       *")},
        {"fewer IDocs stated than there are", tid + ".mms",
         replaced(4, "        *     Number of IDocs:                 1                       *")},
        {"no IDocs", tid + ".mms", replaced(4, "        *     Number of IDocs:                 0                       *")},
        {"no IDocs and no records", tid + ".mms", bannerOnly},
        {"a name with a lower-case TID", "0123456789abcdef01234567.mms", namedAfter("0123456789abcdef01234567")},
        {"a name with a letter beyond F", "0123456789ABCDEF0123456G.mms", namedAfter("0123456789ABCDEF0123456G")},
        {"a letter in a number", tid + ".mms",
         replaced(4, "        *     Number of IDocs:                 x                       *")},
        {"the last record cut", tid + ".mms", good.substr(0, good.size() - 20)},
        {"the last line end missing", tid + ".mms", good.substr(0, good.size() - 1)},
        {"another TID inside", otherTid + ".mms", good},
        {"a name that is no TID", "saved.mms", good},
        {"something behind the records", tid + ".mms", good + "Extra\n"},
        {"a record line without its tag", tid + ".mms", replaced(10, "Datum:    " + Lines(good)[10].substr(10))},
        {"a banner line cut short", tid + ".mms", replaced(0, "        ****")},
        {"an empty file", tid + ".mms", ""},
    };
    // After every refused file, the tables still hold the one IDoc filled above.
    for (const Case& c : cases) {
        m_dir.Dir().write(c.name, c.content);
        EXPECT_FALSE(f->ReadSavedIDocs(c.name)) << c.what;
        EXPECT_EQ(Rows(*f->GetControlTable()), control) << c.what;
        EXPECT_EQ(Rows(*f->GetDataTable()), data) << c.what;
    }
    // A file that does not exist is refused as well.
    EXPECT_FALSE(f->ReadSavedIDocs("AAAAAAAAAAAAAAAAAAAAAAAA.mms")) << "a missing file";
    m_dir.Dir().write(tid + ".mms", good);
    // The unedited file is accepted, so each refusal above came from its edit.
    EXPECT_TRUE(f->ReadSavedIDocs(tid + ".mms")) << "the intact file after all";
}

}  // namespace
