#pragma once
// Scalar import or export parameter: one value of one SAP type, read and written through a
// CRfcData bound to the parameter's buffer.

#include "crfcimex.h"

class CRfcSimpleParam : public CRfcImpExpParam {
public:
    CRfcSimpleParam(CSTR strParamName, int nType, int nLength, int nDecimals = 0, int bAutoCreated = 0);
    CRfcSimpleParam(const CRfcSimpleParam& sourceParam);
    CRfcSimpleParam& operator=(const CRfcSimpleParam& sourceParam);
    ~CRfcSimpleParam() override;

    int IsSimple() const override { return 1; }
    void ClearValue() override;
    int IsAutoCreated() const override { return m_bAutoCreated; }
    int Write(CRfcMetaFile& metaFile, CSTR strDirection) override;
    void GetRfcParam(RFC_PARAMETER& rfcParam) override;
    void ConvertReceived() override;

    // Completes a parameter constructed as type C without a length.
    void SetType(int nType, int nLength, int nDecimals);
    // The parameter's one value, bound to its buffer; marks the value as given.
    CRfcData* GetDataPtr();
    int Read(CRfcMetaFile& metaFile, CSTR strFunction, CSTR strDirection, int nIndex);

    int GetType() const { return m_nType; }
    int GetDecimals() const { return m_nDecimals; }

private:
    // Binds the value to the buffer and gives it its initial value; false when the
    // decimals do not fit a packed field (the value stays unbound).
    bool BindValue(int nLength);

    int m_nType;
    int m_nDecimals;
    int m_bAutoCreated;
};
