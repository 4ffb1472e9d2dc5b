// The IDoc link in send mode against sapsim in-process: the function by record version and
// partner release, the numbering of the records sapsim receives, failed and resent
// transmissions.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "crfcconn.h"
#include "idocfixture.h"
#include "idocinbf.h"
#include "idociter.h"
#include "idoclink.h"
#include "idoctid.h"
#include "sap_fixture.h"

namespace {

using idoctest::Get;
using idoctest::InTempDir;
using idoctest::Put;
using idoctest::Raised;

// Each test sends through a connection to an in-process sapsim. The TID store keeps its records in
// multiinbound.tid and saves IDocs that failed to send under the extension mms.
class SendLink : public testing::Test {
protected:
    // Members start in declaration order, so m_dir exists before the store whose relative file
    // names the tests read back through it.
    explicit SendLink(const char* release = "46C")
        : m_sap(saptest::DemoWith(release, "46D")), m_store("multiinbound.tid", "multiinbound.lck", "mms") {
        m_sap.Configure(m_connection);
    }
    // Record version 4 unless a test asks for another.
    std::unique_ptr<CIDocLink> Link(int version = IDOC_RECORD_VERSION_4) {
        return std::make_unique<CIDocLink>(CIDocLink::SEND, &m_connection, &m_store, version);
    }
    // A demo order: a header and `items` items, each with one text.
    static void AddOrder(CIDocLink& link, const std::string& orderNo, int items) {
        // The IDoc gets the release of the connection's partner.
        CIDoc* idoc = link.AddIDoc("ZVKORD01", static_cast<CSTR>(link.GetConnection()->GetConnectData().m_rstrRelease));
        CIDocIterator head = idoc->AppendSegment("Z1VKHDR");
        *head.Field("ORDERNO") = orderNo;
        for (int i = 1; i <= items; ++i) {
            CIDocIterator item = idoc->AppendSegment("Z1VKITM");
            *item.Field("ITEMNO") = std::to_string(i);
            *idoc->AppendSegment("Z1VKSUB").Field("TEXTLINE") = "text of item " + std::to_string(i);
        }
        // MANDT from the control record is copied into every data record, at offset 30.
        idoc->SetControlField("MANDT", "100");
        idoc->SetControlField("MESTYP", "ZVKORD");
    }
    std::vector<sapsim::Inbound::Received> Received() { return m_sap.Server().Received().ReceivedIdocs(); }
    std::size_t Stored(const std::string& tid) {
        std::size_t n = 0;
        // Counts the IDocs sapsim stored under one TID, so a transaction sent twice shows as 2.
        for (const auto& r : Received()) n += r.tid == tid ? 1 : 0;
        return n;
    }
    std::string LastState(const std::string& tid) {
        std::string state;
        const std::string file = m_dir.Dir().read("multiinbound.tid");
        for (std::size_t at = 0; (at = file.find(tid, at)) != std::string::npos; at += tid.size())
            state = file.substr(at + 26, file.find('\n', at) - at - 26);
        return state;
    }

    InTempDir m_dir;
    saptest::Sapsim m_sap;
    CRfcConnection m_connection;
    CTidManager m_store;
};

TEST_F(SendLink, RecordsAreNumberedAcrossTheIDocsOfOneTransaction) {
    auto link = Link();
    // One header, one item and its text: 3 records; each later order has only a header.
    AddOrder(*link, "4711", 1);  // 3 records
    AddOrder(*link, "4712", 0);  // 1 record
    AddOrder(*link, "4713", 0);
    ASSERT_EQ(link->SendIDocsToR3(), CInboundFunc::SENT);
    EXPECT_EQ(link->GetNumberOfIDocs(), 0) << "the records now live in the function's tables";
    EXPECT_EQ(link->GetSendFunction()->GetDataTable()->GetRowCount(), 0);
    EXPECT_EQ(link->GetSendFunction()->GetControlTable()->GetRowCount(), 0);
    // rfcTID holds the TID of the last transaction the link created.
    const std::string tid = rfcTID;
    EXPECT_EQ(LastState(tid), "CONFIRMED");

    const auto received = Received();
    ASSERT_EQ(received.size(), 3u);
    const char* docnums[] = {"0000000000000001", "0000000000000002", "0000000000000003"};
    const std::size_t sizes[] = {3, 1, 1};
    for (std::size_t k = 0; k < 3; ++k) {
        const sapsim::FlatIdoc& idoc = received[k].idoc;
        EXPECT_EQ(received[k].tid, tid);
        // DOCNUM counts the IDocs of one transaction from 1, in the order they were added.
        EXPECT_EQ(idoc.control.substr(13, 16), docnums[k]) << "control DOCNUM";
        ASSERT_EQ(idoc.data.size(), sizes[k]);
        for (std::size_t i = 0; i < idoc.data.size(); ++i) {
            const std::string& row = idoc.data[i];
            EXPECT_EQ(row.substr(30, 3), "100") << "MANDT from the control record";
            EXPECT_EQ(row.substr(33, 16), docnums[k]);
            // SEGNUM starts again at 1 in each IDoc; the built text holds only for up to 9
            // records.
            EXPECT_EQ(row.substr(49, 6), "00000" + std::to_string(i + 1)) << "SEGNUM";
        }
    }
    EXPECT_EQ(received[0].idoc.data[0].substr(63, 4), "4711");
    EXPECT_EQ(received[0].idoc.data[2].substr(0, 10), "Z2VKSUB000");
}

TEST_F(SendLink, AFailedCallLeavesTheFileAndTheTidCreated) {
    auto link = Link();
    AddOrder(*link, "4711", 1);
    // The first IDOC_INBOUND_ASYNCHRONOUS call fails before sapsim stores anything.
    m_sap.Server().FaultSwitches().Arm(sapsim::Fault::FailBeforeExecute, 1, "IDOC_INBOUND_ASYNCHRONOUS");
    EXPECT_THROW(link->SendIDocsToR3(), RFC_ERROR_INFO);
    const std::string tid = rfcTID;
    // The TID stays CREATED and the IDocs move from the link into <tid>.mms, which holds them for
    // a later resend.
    EXPECT_EQ(LastState(tid), "CREATED");
    EXPECT_EQ(link->GetSendFunction()->GetDataTable()->GetRowCount(), 0);
    EXPECT_EQ(link->GetNumberOfIDocs(), 0);
    const std::string saved = m_dir.Dir().read(tid + ".mms");
    EXPECT_NE(saved.find("Number of IDocs:                 1"), std::string::npos);
    EXPECT_EQ(Stored(tid), 0u);
}

TEST_F(SendLink, AFailedConfirmationCountsAsSent) {
    auto link = Link();
    AddOrder(*link, "4711", 0);
    // sapsim stores the IDoc, but confirming the TID fails: the send counts as done and the TID
    // stays EXECUTED.
    m_sap.Server().FaultSwitches().Arm(sapsim::Fault::FailConfirm);
    EXPECT_EQ(link->SendIDocsToR3(), CInboundFunc::SENT_NOT_CONFIRMED);
    EXPECT_EQ(LastState(rfcTID), "EXECUTED");
    EXPECT_EQ(Stored(rfcTID), 1u);
}

TEST_F(SendLink, AResendGoesOutUnderTheSameTidAndOnlyOnce) {
    std::string tid;
    {
        auto link = Link();
        AddOrder(*link, "4711", 2);
        // sapsim stores the IDoc but its reply is lost. The block ends the link, whose connection
        // the lost reply closed.
        m_sap.Server().FaultSwitches().Arm(sapsim::Fault::DropReply, 1, "IDOC_INBOUND_ASYNCHRONOUS");
        EXPECT_THROW(link->SendIDocsToR3(), RFC_ERROR_INFO);
        tid = rfcTID;
    }
    ASSERT_EQ(Stored(tid), 1u) << "SAP has it, the answer was lost";
    auto link = Link();  // logs on again: the lost answer closed the connection
    // Clears rfcTID so the resend can take its TID only from the argument and the saved file.
    std::memset(rfcTID, 0, sizeof rfcTID);
    EXPECT_EQ(link->ResendFailedIDocs(tid.c_str()), CInboundFunc::SENT);
    EXPECT_EQ(Stored(tid), 1u);
    EXPECT_EQ(LastState(tid), "CONFIRMED");
    EXPECT_FALSE(std::filesystem::exists(m_dir.Dir() / (tid + ".mms")));
    EXPECT_TRUE(std::filesystem::exists(m_dir.Dir() / (tid + ".sent")));
    // A successful resend renames the .mms file to .sent, so the same TID cannot go out again.
    EXPECT_EQ(link->ResendFailedIDocs(tid.c_str()), -1) << "a sent file is not sent again";
    // A TID that is not 24 hexadecimal digits is refused, so no path such as "../multiinbound"
    // ever names a file.
    EXPECT_EQ(Raised([&] { link->ResendFailedIDocs("../multiinbound"); }).m_strMessage,
              "CIDocLink::ResendFailedIDocs(): the transaction ID is not 24 hexadecimal digits");
}

TEST_F(SendLink, GivenTidIsUsedAndChecked) {
    auto link = Link();
    AddOrder(*link, "4711", 0);
    // CreateTransID writes the CREATED record before anything is sent.
    const std::string tid = link->CreateTransID();
    EXPECT_EQ(LastState(tid), "CREATED");
    EXPECT_EQ(Raised([&] { link->SendIDocsToR3("not a tid"); }).m_strMessage,
              "CIDocLink::SendIDocsToR3: the transaction ID is not 24 hexadecimal digits");
    // The invalid TID is refused before the IDoc leaves the link.
    EXPECT_EQ(link->GetNumberOfIDocs(), 1) << "refused before anything moved";
    EXPECT_EQ(link->SendIDocsToR3(tid.c_str()), CInboundFunc::SENT);
    EXPECT_EQ(Stored(tid), 1u);
    EXPECT_EQ(LastState(tid), "CONFIRMED");
}

// A link kept for many transactions: reusable while nothing is left of the last one and the
// connection keeps its handle; a connection SAP closed meanwhile shows at the check before
// the next call, which sends nothing. A call that fails is no such loss.
TEST_F(SendLink, AKeptLinkTellsWhetherItCanSendAgain) {
    auto link = Link();
    EXPECT_TRUE(link->IsSendLinkReusable());
    AddOrder(*link, "4711", 0);
    EXPECT_FALSE(link->IsSendLinkReusable()) << "an IDoc not sent";
    ASSERT_EQ(link->SendIDocsToR3(), CInboundFunc::SENT);
    EXPECT_TRUE(link->IsSendLinkReusable());

    // The restart drops the server's connections; the link learns of it only at the next call.
    m_sap.Restart();
    EXPECT_TRUE(link->IsSendLinkReusable()) << "no round trip of its own";
    AddOrder(*link, "4712", 0);
    // The connection check before the call fails, so no IDOC_INBOUND_ASYNCHRONOUS call reaches
    // sapsim's log.
    EXPECT_EQ(Raised([&] { link->SendIDocsToR3(); }).m_strMessage, "CInboundFunc: Connection invalid for inbound call");
    EXPECT_TRUE(link->LostConnectionBeforeCall());
    EXPECT_FALSE(link->IsSendLinkReusable());
    EXPECT_EQ(m_sap.LogLines("CALL IN IDOC_INBOUND_ASYNCHRONOUS").size(), 0u);

    auto again = Link();
    EXPECT_TRUE(again->IsSendLinkReusable());
    AddOrder(*again, "4713", 0);
    // A new link on a new connection meets a failing call: a failed call is no lost connection.
    m_sap.Server().FaultSwitches().Arm(sapsim::Fault::FailBeforeExecute, 1, "IDOC_INBOUND_ASYNCHRONOUS");
    EXPECT_THROW(again->SendIDocsToR3(), RFC_ERROR_INFO);
    EXPECT_FALSE(again->LostConnectionBeforeCall());
}

// ---- The function by record version and partner release ----

struct Choice {
    const char* release;
    int version;
    const char* sendFunction;  // null: refused
    // Whether the link makes an IDOC_INBOUND_ASYNCHRONOUS function object, whichever function it
    // sends with.
    bool asyncMade;
};

class FunctionChoice : public testing::TestWithParam<Choice> {};

TEST_P(FunctionChoice, ByRecordVersionAndPartnerRelease) {
    const Choice& c = GetParam();
    InTempDir dir;
    saptest::Sapsim sap(saptest::DemoWith(c.release, "46D"));
    CRfcConnection connection;
    sap.Configure(connection);
    CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
    // A version 4 link for a partner without IDOC_INBOUND_ASYNCHRONOUS throws already in its
    // constructor, and the message points to IDOCVERSION.
    if (c.sendFunction == nullptr) {
        const IDOC_ERROR_INFO e = Raised([&] { CIDocLink link(CIDocLink::SEND, &connection, &store, c.version); });
        EXPECT_EQ(e.m_strMessage, std::string("CIDocLink: 4.x records need IDOC_INBOUND_ASYNCHRONOUS, which partner "
                                              "release ") +
                                      c.release + " does not offer; set IDOCVERSION to 3");
        return;
    }
    CIDocLink link(CIDocLink::SEND, &connection, &store, c.version);
    EXPECT_STREQ(link.GetSendFunction()->GetFunctionName(), c.sendFunction);
    EXPECT_NE(link.GetInboundProcessFunction(), nullptr);
    EXPECT_EQ(link.GetInboundAsyncFunction() != nullptr, c.asyncMade);
    // The records of an IDoc follow the function's layout.
    CIDoc* idoc = link.AddIDoc("ZVKORD01", c.release);
    // A data record is 1055 characters in the version 3 layout and 1063 in version 4.
    EXPECT_EQ(idoc->GetDataTable()->GetLength(), c.version == IDOC_RECORD_VERSION_3 ? 1055 : 1063);
}

INSTANTIATE_TEST_SUITE_P(
    SendLink, FunctionChoice,
    testing::Values(Choice{"46C", IDOC_RECORD_VERSION_3, "INBOUND_IDOC_PROCESS", true},
                    Choice{"46C", IDOC_RECORD_VERSION_4, "IDOC_INBOUND_ASYNCHRONOUS", true},
                    Choice{"40A", IDOC_RECORD_VERSION_4, "IDOC_INBOUND_ASYNCHRONOUS", true},
                    Choice{"31I", IDOC_RECORD_VERSION_3, "INBOUND_IDOC_PROCESS", false},
                    Choice{"31I", IDOC_RECORD_VERSION_4, nullptr, false}),
    [](const testing::TestParamInfo<Choice>& info) {
        // Test names are built from the partner release and the record version number.
        return std::string("R") + info.param.release + "_V" + std::to_string(info.param.version);
    });

}  // namespace
