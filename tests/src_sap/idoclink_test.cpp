// The IDoc link without SAP: construction, the IDoc list, the server functions a receive link
// owns or attaches to. Receiving itself is tested against sapsim (idocrecv_test.cpp).
#include <gtest/gtest.h>

#include "crfcconn.h"
#include "crfctabl.h"
#include "idocfixture.h"
#include "idoclink.h"
#include "idocrecv.h"
#include "idoctid.h"

namespace {

using idoctest::InTempDir;
using idoctest::Raised;

TEST(IDocLink, NullConnectionIsRefusedBeforeAnythingIsCreated) {
    InTempDir dir;
    for (int type : {CIDocLink::SEND, CIDocLink::RECEIVE}) {
        SCOPED_TRACE(type);
        // For either link type, the missing connection is reported through the raised IDoc error.
        EXPECT_EQ(Raised([&] { CIDocLink link(type, nullptr, nullptr, IDOC_RECORD_VERSION_3); }).m_strMessage,
                  "CIDocLink::CIDocLink(): argument pConnection is NULL");
        // No server application is left behind: a new one can be made.
        CRfcConnection connection;
        // Constructing a server application succeeds, which it would not if the refused link had
        // left one registered.
        EXPECT_NO_THROW(CIDocServerApp app(nullptr, &connection));
    }
}

TEST(IDocLink, ReceiveLinkOwnsItsApplicationAndBothFunctions) {
    InTempDir dir;
    CRfcConnection connection;
    {
        CIDocLink link(CIDocLink::RECEIVE, &connection, nullptr, IDOC_RECORD_VERSION_3);
        ASSERT_NE(link.GetServerApp(), nullptr);
        EXPECT_TRUE(link.OwnsReceiveObjects());
        // A receive link registers both IDoc functions, and each points back at the link.
        EXPECT_EQ(link.GetServerApp()->GetServerFunctionCount(), 2);
        CIDocOutboundFunc* pProcess = link.GetServerFunction("INBOUND_IDOC_PROCESS");
        CIDocOutboundFunc* pAsync = link.GetServerFunction("IDOC_INBOUND_ASYNCHRONOUS");
        ASSERT_NE(pProcess, nullptr);
        ASSERT_NE(pAsync, nullptr);
        EXPECT_EQ(pProcess->GetLink(), &link);
        EXPECT_STREQ(pProcess->GetDataTable()->GetParamName(), "IDOC_DATA");
        // INBOUND_IDOC_PROCESS uses 1055- and 464-byte rows, while IDOC_INBOUND_ASYNCHRONOUS uses
        // 1063 and 524.
        EXPECT_EQ(pProcess->GetDataTable()->GetLength(), 1055);
        EXPECT_EQ(pProcess->GetControlTable()->GetLength(), 464);
        EXPECT_STREQ(pAsync->GetControlTable()->GetParamName(), "IDOC_CONTROL_REC_40");
        EXPECT_EQ(pAsync->GetDataTable()->GetLength(), 1063);
        EXPECT_EQ(pAsync->GetControlTable()->GetLength(), 524);
        // There is one server application per process.
        EXPECT_THROW(CIDocLink(CIDocLink::RECEIVE, &connection, nullptr, IDOC_RECORD_VERSION_3), const char*);
    }
    // The link took its application with it.
    EXPECT_EQ(CRfcServerApp::GetApplication(), nullptr);
}

TEST(IDocLink, AttachedLinkLeavesTheApplicationAndReleasesItsFunctions) {
    InTempDir dir;
    CRfcConnection connection;
    // The application and both functions here belong to the test; the link only attaches to them.
    CIDocServerApp app(nullptr, &connection);
    CIDocOutboundFunc async("IDOC_INBOUND_ASYNCHRONOUS");
    CIDocOutboundFunc process("INBOUND_IDOC_PROCESS");
    app.AddServerFunction(&async);
    app.AddServerFunction(&process);
    {
        CIDocLink link(&connection, &app, nullptr);
        EXPECT_EQ(link.GetLinkType(), CIDocLink::RECEIVE);
        // Attaching gives a receive link with record version 3.
        EXPECT_EQ(link.GetRecordVersion(), IDOC_RECORD_VERSION_3);
        EXPECT_FALSE(link.OwnsReceiveObjects());
        EXPECT_EQ(link.GetServerFunction("IDOC_INBOUND_ASYNCHRONOUS"), &async);
        EXPECT_EQ(link.GetServerFunction("INBOUND_IDOC_PROCESS"), &process);
        EXPECT_EQ(async.GetLink(), &link);
    }
    // Destroying the attached link leaves the application registered and unlinks both functions.
    EXPECT_EQ(CRfcServerApp::GetApplication(), &app);
    EXPECT_EQ(async.GetLink(), nullptr);
    EXPECT_EQ(process.GetLink(), nullptr);
}

TEST(IDocLink, IndexBeyondTheListIsRefused) {
    InTempDir dir;
    CRfcConnection connection;
    CIDocLink link(CIDocLink::RECEIVE, &connection, nullptr, IDOC_RECORD_VERSION_3);
    EXPECT_EQ(link.GetNumberOfIDocs(), 0);
    // GetIDoc refuses any index that is not below GetNumberOfIDocs, which is zero here.
    EXPECT_EQ(Raised([&] { link.GetIDoc(0); }).m_strMessage, "CIDocLink::GetIDoc: Index exceeds number of IDocs");
    EXPECT_EQ(link.GetMetaDataTree("ZVKORD01", "46C"), nullptr);  // never creates metadata
}

TEST(IDocLink, ReceivingNeedsARegisteredConnection) {
    InTempDir dir;
    CRfcConnection connection;  // no handle
    CIDocLink link(CIDocLink::RECEIVE, &connection, nullptr, IDOC_RECORD_VERSION_3);
    // Receiving is refused while the connection has no handle.
    EXPECT_EQ(Raised([&] { link.GetIDocsFromR3(); }).m_strMessage,
              "CIDocLink::GetIDocsFromR3(): RFC handle is RFC_HANDLE_NULL.");
}

TEST(IDocLink, SendingLogsOnFirst) {
    InTempDir dir;
    CRfcConnection connection;  // nothing to log on with
    // A send link logs on in its constructor, and the failed logon propagates as an RFC error.
    EXPECT_THROW(CIDocLink link(CIDocLink::SEND, &connection, nullptr, IDOC_RECORD_VERSION_4), RFC_ERROR_INFO);
    // Any other type makes neither functions nor an application.
    CIDocLink other(3, &connection, nullptr, IDOC_RECORD_VERSION_4);
    // A type that is neither SEND nor RECEIVE leaves both pointers null.
    EXPECT_EQ(other.GetServerApp(), nullptr);
    EXPECT_EQ(other.GetSendFunction(), nullptr);
}

}  // namespace
