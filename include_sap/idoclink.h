#pragma once
// The connection of a set of IDocs to one SAP system, named from SAP's side: type 2
// receives IDocs as a registered server program (SAP's outbound), type 1 sends them by
// transactional RFC (SAP's inbound). The link owns its IDocs and the metadata objects they
// share: every IDoc of one type, extension and release uses the same one.

#include <memory>
#include <string>
#include <vector>

#include "idocdoc.h"

class CIDocMeta;
class CIDocMetaDataTree;
class CIDocOutboundFunc;
class CIDocServerApp;
class CInboundFunc;
class CRfcConnection;
class CRfcTableParam;
class CTidManager;

// Record versions: 36867 (3.x records, "INBOUND_IDOC_PROCESS") and 36868 (4.x records,
// "IDOC_INBOUND_ASYNCHRONOUS").
inline constexpr int IDOC_RECORD_VERSION_3 = 0x9003;
inline constexpr int IDOC_RECORD_VERSION_4 = 0x9004;

class CIDocLink : public CIDocHost {
public:
    enum { SEND = 1, RECEIVE = 2 };

    // pConnection and pTidManager are not owned and must outlive the link. Type 2 creates
    // the server application and its two server functions; type 1 the client functions.
    CIDocLink(int nType, CRfcConnection* pConnection, CTidManager* pTidManager, int nRecordVersion);
    // A receive link on a server application that already exists (not owned); its two IDoc
    // functions are attached to this link.
    CIDocLink(CRfcConnection* pConnection, CIDocServerApp* pApplication, CTidManager* pTidManager);
    virtual ~CIDocLink();
    CIDocLink(const CIDocLink&) = delete;
    CIDocLink& operator=(const CIDocLink&) = delete;

    // Receive mode: listens and dispatches until one call has delivered IDocs. Returns the
    // result of the last dispatch, 0 when the idle hook asked to stop listening. A closed or
    // cancelled registration throws the RFC library's error record. A link may serve call
    // after call for the life of its registration: each starts with no IDocs, no TID and the
    // call not done; the server functions with their field descriptions and the metadata stay
    // (renewed after a call that failed).
    int GetIDocsFromR3();
    // The IDocs of the call just received are done: they are deleted, with the trace lines of
    // a link that goes, and the link waits for the next call.
    void EndCall();
    // The next call asks SAP for the functions' field descriptions and loads the metadata
    // again: what the link holds may no longer be what SAP sends.
    void RenewLayoutsAtNextCall();
    // Send mode (idocsend.cpp). Moves the IDocs' records into the send function's tables,
    // numbered, and runs one transaction: under a new TID, or under strTid (24 of [0-9A-F]).
    // The result is CInboundFunc::Transaction's; RFC errors are thrown on.
    int SendIDocsToR3(const char* strTid = nullptr);
    // Sends the failed-transmission file of the TID again under that TID and renames it to
    // "<TID>.sent"; -1 when there is no valid file.
    int ResendFailedIDocs(const char* strTid);
    // A new TID, recorded as CREATED, for a caller that records it before the call.
    std::string CreateTransID();
    // Send mode, for a link kept for many transactions. Whether it can run the next one: the
    // connection still holds the handle that the client functions were made on, and nothing
    // is left of a transaction that did not end (IDocs in the list, rows in the send tables).
    // No round trip: a connection that SAP closed meanwhile is found by the transaction's own
    // check before the call (CInboundFunc::Transaction), which LostConnectionBeforeCall then
    // reports. False: build the link anew (the connection was lost or opened again, and SAP's
    // interfaces and metadata may have changed with it).
    bool IsSendLinkReusable() const;
    // Whether the last SendIDocsToR3 was refused by that check because the connection was
    // gone: nothing was sent, the records are still in the send tables, and the connection no
    // longer holds the link's handle.
    bool LostConnectionBeforeCall() const;

    // New IDocs, appended to the list and owned by the link.
    CIDoc* AddIDoc(const std::string& strFileName);
    CIDoc* AddIDoc(const std::string& strIDocType, const std::string& strRelease);
    CIDoc* AddIDoc(const std::string& strIDocType, const std::string& strExtension, const std::string& strRelease);
    CIDoc* AddIDoc(const std::string& strDocType, const std::string& strIDocType, const std::string& strExtension,
                   const std::string& strRelease);
    // Takes over an IDoc built elsewhere for this link (the receiving function's).
    CIDoc* AppendIDoc(std::unique_ptr<CIDoc> pIDoc);

    CIDoc* GetIDoc(unsigned nIndex) const;
    int GetNumberOfIDocs() const { return static_cast<int>(m_IDocs.size()); }
    // Deletes the IDocs of the list (with a trace line when there were any).
    void DeleteIDocs();

    // The shared metadata object, made on first use (the three-text form compares no second type).
    CIDocMeta* GetMetaData(const std::string& strIDocType, const std::string& strExtension,
                           const std::string& strRelease) override;
    CIDocMeta* GetMetaData(const std::string& strIDocType, const std::string& strIDocType2,
                           const std::string& strExtension, const std::string& strRelease) override;
    // A copy of the tree of metadata the link already holds (owned by the caller), or null.
    CIDocMetaDataTree* GetMetaDataTree(const std::string& strIDocType, const std::string& strRelease);
    CIDocMetaDataTree* GetMetaDataTree(const std::string& strIDocType, const std::string& strExtension,
                                       const std::string& strRelease);
    CIDocMetaDataTree* GetMetaDataTree(const std::string& strIDocType, const std::string& strIDocType2,
                                       const std::string& strExtension, const std::string& strRelease);
    int GetMetaDataCount() const { return static_cast<int>(m_MetaData.size()); }

    // CIDocHost: a receiving IDoc copies the layouts of the function that received it.
    int GetLinkType() const override { return m_nType; }
    const CRfcTableParam& GetControlTemplate() const override;
    const CRfcTableParam& GetDataTemplate() const override;

    // The receive path.
    bool IsCallDone() const { return m_bCallDone; }
    void SetCallDone(bool bDone) { m_bCallDone = bDone; }
    bool IsStopped() const { return m_bStop; }
    CIDocServerApp* GetServerApp() const { return m_pServerApp; }
    CIDocOutboundFunc* GetServerFunction(const std::string& strName) const;
    // The function whose tables the IDocs being built copy; not owned.
    void SetReceivingFunction(CIDocOutboundFunc* pFunction) { m_pReceivingFunc = pFunction; }
    CRfcConnection* GetConnection() const { return m_pConnection; }
    CTidManager* GetTidManager() const { return m_pTidManager; }
    int GetRecordVersion() const { return m_nRecordVersion; }
    bool OwnsReceiveObjects() const { return m_bOwnsReceiveObjects; }

    // Send mode: the client functions ("INBOUND_IDOC_PROCESS", "IDOC_INBOUND_ASYNCHRONOUS")
    // and the one of them that SendIDocsToR3 uses.
    CInboundFunc* GetInboundProcessFunction() const { return m_pInboundProcess; }
    CInboundFunc* GetInboundAsyncFunction() const { return m_pInboundAsync; }
    CInboundFunc* GetSendFunction() const { return m_pSendFunction; }

private:
    void CreateServerApplication();
    void DeleteServerApplication();
    void RenewLayouts();
    // The receiving function whose tables a receiving IDoc copies.
    const CIDocOutboundFunc& TemplateFunction() const;
    // Send mode (client functions, tables, numbering).
    void CreateClientFunctions();
    void DeleteClientFunctions();
    CInboundFunc& SendFunction() const;
    void FillSendTables();
    const CRfcTableParam& SendControlTemplate() const;
    const CRfcTableParam& SendDataTemplate() const;
    CIDocMeta* FindMetaData(const std::string& strIDocType, const std::string* pIDocType2,
                            const std::string* pExtension, const std::string& strRelease) const;
    CIDoc* Adopt(std::unique_ptr<CIDoc> pIDoc);

    CIDocServerApp* m_pServerApp = nullptr;          // owned when m_bOwnsReceiveObjects
    CInboundFunc* m_pInboundProcess = nullptr;       // owned; send mode
    CInboundFunc* m_pInboundAsync = nullptr;         // owned; send mode, release 40A and later
    CIDocOutboundFunc* m_pOutboundProcess = nullptr; // owned when m_bOwnsReceiveObjects
    CIDocOutboundFunc* m_pOutboundAsync = nullptr;   // owned when m_bOwnsReceiveObjects
    CInboundFunc* m_pSendFunction = nullptr;         // one of the two client functions
    unsigned m_hSendHandle = 0;                      // the RFC handle the client functions were made on
    std::vector<std::unique_ptr<CIDoc>> m_IDocs;
    std::vector<std::unique_ptr<CIDocMeta>> m_MetaData;
    int m_nType = 0;
    CRfcConnection* m_pConnection = nullptr;  // not owned
    bool m_bCallDone = false;
    bool m_bStop = false;
    int m_nRecordVersion = IDOC_RECORD_VERSION_3;
    bool m_bOwnsReceiveObjects = false;
    CTidManager* m_pTidManager = nullptr;            // not owned
    CIDocOutboundFunc* m_pReceivingFunc = nullptr;   // not owned; set while a call builds IDocs
    bool m_bCallEnded = false;                       // EndCall since the last GetIDocsFromR3
    bool m_bRenewLayouts = false;
};
