#pragma once
// The server application of a program that receives calls by transactional RFC: the RFC
// library's four transaction callbacks, each forwarded with its TID to a hook of the one
// application of the process.

#include "crfcsapp.h"

class CRfcTransServerApp : public CRfcServerApp {
public:
    explicit CRfcTransServerApp(CRfcConnection* pConnection);
    ~CRfcTransServerApp() override;

    // 0 executes the transaction, above 0 reports it done, below 0 refuses it.
    virtual int OnCheckID(char* strTid) = 0;
    virtual void OnCommit(char* strTid) = 0;
    virtual void OnRollBack(char* strTid) = 0;
    virtual void OnConfirmID(char* strTid) = 0;

    // The callbacks the RFC library calls; they stay installed after the application goes,
    // and then the check answers -1 and the others do nothing.
    static int CheckCallback(RFC_TID strTid);
    static void CommitCallback(RFC_TID strTid);
    static void RollbackCallback(RFC_TID strTid);
    static void ConfirmCallback(RFC_TID strTid);
};
