#pragma once
// Describes a function module from SAP: RFC_GET_FUNCTION_INTERFACE, and the import, export
// and table parameters of the target function created from its rows. All the work happens
// in the constructor; the creator deletes the object right after.

#include <memory>

#include "crfcclnt.h"
#include "crfcsimp.h"
#include "crfctabl.h"

class CRfcGetFuncInterface : public CRfcClientFunc {
public:
    // pTarget receives the parameters; strFunctionName need only live during the constructor.
    CRfcGetFuncInterface(CRfcFunction* pTarget, CSTR strFunctionName, CRfcConnection* pConnection);
    ~CRfcGetFuncInterface() override;

private:
    void Query(bool bLayout4x);
    void CreateParams();

    CSTR m_strFunctionName;  // not owned
    std::unique_ptr<CRfcTableParam> m_pParams;
    CRfcFunction* m_pTarget;  // not owned
    std::unique_ptr<CRfcSimpleParam> m_pFuncName;
    std::unique_ptr<CRfcSimpleParam> m_pLanguage;
    std::unique_ptr<CRfcSimpleParam> m_pNoneUnicodeLength;
};
