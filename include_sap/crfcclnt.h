#pragma once
// A function module that the program calls in SAP, synchronously or by transactional RFC.
// Its parameters are added by hand or created from SAP's description of the interface.

#include "crfcfunc.h"

class CRfcMetaFile;

// The process-wide transaction ID: CreateTransID writes it, IndirectCall sends it. One
// transaction at a time may use it between the two.
extern RFC_TID rfcTID;

class CRfcClientFunc : public CRfcFunction {
public:
    // bAutoCreate asks SAP for the interface and creates the parameters, which the function
    // then deletes with itself. pConnection is not owned.
    CRfcClientFunc(CRfcConnection* pConnection, CSTR strName, bool bAutoCreate = false);
    ~CRfcClientFunc() override;
    CRfcClientFunc(const CRfcClientFunc&) = delete;
    CRfcClientFunc& operator=(const CRfcClientFunc&) = delete;

    int Call();
    // 2: an ABAP exception, named in *ppException; the exports are not taken over.
    int Receive(char** ppException);
    int CallReceive(char** ppException, bool bAllImports = false);
    int CreateTransID();
    // The call under rfcTID and, with bConfirm, its confirmation; ConfirmTransID confirms on
    // its own, so a caller can tell a failed call from a failed confirmation.
    int IndirectCall(bool bConfirm = true);
    int ConfirmTransID();

    // The interface description file: the whole interface out, or the parameters in.
    int Write(CRfcMetaFile& metaFile);
    int Read(CRfcMetaFile& metaFile);
    CSTR GetInterfaceRelease() const { return m_rstrInterfaceRelease; }
    int OwnsParams() const { return m_bOwnsParams; }

private:
    // The set imports and the tables of a call that sends without receiving.
    void PrepareSend();

    int m_bOwnsParams;
    CRfcString m_rstrInterfaceRelease;
};
