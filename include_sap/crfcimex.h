#pragma once
// Import or export parameter of an RFC function: its name, its value buffer (owned) and the
// entry through which the RFC library reads or writes the value.

#include "crfcdata.h"
#include "crfcglob.h"
#include "crfcstrn.h"

class CRfcFunction;
class CRfcMetaFile;

class CRfcImpExpParam {
public:
    CRfcImpExpParam(CSTR strParamName, int nLength);
    CRfcImpExpParam(const CRfcImpExpParam& sourceParam);
    CRfcImpExpParam& operator=(const CRfcImpExpParam& sourceParam);

    virtual int IsSimple() const = 0;
    virtual void ClearValue();
    virtual int IsAutoCreated() const = 0;
    virtual int Write(CRfcMetaFile& metaFile, CSTR strDirection) = 0;
    virtual ~CRfcImpExpParam();
    // Sets the value length once; the same length again changes nothing.
    virtual void SetLength(int nLength);
    virtual void GetRfcParam(RFC_PARAMETER& rfcParam);
    virtual void ConvertReceived() = 0;

    CSTR GetParamName() const { return m_rstrParamName; }
    void SetFunction(CRfcFunction* pFunction) { m_pFunction = pFunction; }
    CRfcFunction* GetFunction() const { return m_pFunction; }
    int GetLength() const { return m_nLength; }
    char* GetBuffer() const { return m_pBuffer; }
    int IsValueSet() const { return m_bValueSet; }
    void ResetValueSet();

protected:
    void FreeValue();

    CRfcFunction* m_pFunction;  // not owned
    CRfcString m_rstrParamName;
    int m_nLength;
    CRfcData m_Value;  // bound into m_pBuffer by the derived classes
    char* m_pBuffer;
    int m_bValueSet;
};

inline CSTR RfcListItemName(const CRfcImpExpParam& param) { return param.GetParamName(); }
