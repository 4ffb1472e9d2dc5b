#pragma once
// A function module that the program serves: SAP calls it by name, the server application
// finds the object and lets it receive the imports and tables, Process them and send the
// exports and tables back. Process is the derived class's work.

#include "crfcfunc.h"

class CRfcServerApp;

class CRfcServerFunc : public CRfcFunction {
public:
    // With bAutoCreate, a repository connection and an interface name, the parameters are
    // created from that function module's interface in SAP and deleted with the function.
    // pRepository is not owned.
    explicit CRfcServerFunc(CSTR strName, bool bAutoCreate = false, CRfcConnection* pRepository = nullptr,
                            CSTR strInterfaceName = nullptr);
    ~CRfcServerFunc() override;
    // A copy for one call of the thread server (see clone): every parameter is copied in its
    // own kind and the copies belong to the new function.
    CRfcServerFunc(const CRfcServerFunc& source);
    CRfcServerFunc& operator=(const CRfcServerFunc&) = delete;

    // A new copy for one call of the thread server, made with the derived class's copy
    // constructor; the default throws.
    virtual CRfcServerFunc* clone();
    virtual void Process() = 0;
    // The description given to RfcInstallFunction; none by default.
    virtual CSTR GetDescription();
    virtual int ReceiveData();
    virtual int ReturnCall();

    void SetServerApp(CRfcServerApp* pServerApp) { m_pServerApp = pServerApp; }
    CRfcServerApp* GetServerApp() const { return m_pServerApp; }
    CSTR GetInterfaceName() const { return m_rstrInterfaceName; }
    CRfcConnection* GetRepository() const { return m_pRepository; }
    int OwnsParams() const { return m_bOwnsParams; }

    int Raise(CSTR strException);
    int RaiseTables(CSTR strException);
    // Serves one call on a clone and deletes the clone.
    void MultipleThreadDataProcess();
    // Calls the function module of the interface name through the repository connection.
    int CallReceive(char** ppException, bool bAllImports = false);

protected:
    int m_bOwnsParams;
    CRfcString m_rstrInterfaceName;
    CRfcConnection* m_pRepository;  // not owned
    CRfcServerApp* m_pServerApp;    // not owned
};

inline CSTR RfcListItemName(const CRfcServerFunc& function) { return function.GetFunctionName(); }
