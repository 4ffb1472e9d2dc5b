#pragma once
// Import or export parameter whose value is one flat record of fields. Field access goes
// through the parameter's one CRfcData, rebound on every access: a reference from
// FieldValue stays valid only until the next field access on the same parameter.

#include "crfccomp.h"
#include "crfcimex.h"

class CRfcStructParam : public CRfcImpExpParam, public CRfcComplexParam {
public:
    CRfcStructParam(CSTR strParamName, int nLength, int bAutoCreate = 0, CRfcConnection* pConnection = nullptr,
                    CSTR strStructName = nullptr);
    CRfcStructParam(const CRfcStructParam& sourceParam);
    CRfcStructParam& operator=(const CRfcStructParam&) = delete;
    ~CRfcStructParam() override;

    int IsSimple() const override { return 0; }
    void ClearValue() override;
    int IsAutoCreated() const override { return m_bAutoCreated; }
    int Write(CRfcMetaFile& metaFile, CSTR strDirection) override;
    void SetLength(int nLength) override;
    void GetRfcParam(RFC_PARAMETER& rfcParam) override;
    void ConvertReceived() override {}
    CSTR GetParamName() const override { return CRfcImpExpParam::GetParamName(); }

    CRfcData& FieldValue(const RFC_FIELD_INFO* pFieldInfo);
    CRfcData& FieldValue(int nIndex) { return FieldValue(GetFieldInfo(nIndex)); }
    CRfcData& FieldValue(CSTR strFieldName) { return FieldValue(GetFieldInfo(strFieldName)); }
    CRfcData& Field(int nIndex) { return FieldValue(nIndex); }
    CRfcData& Field(CSTR strFieldName) { return FieldValue(strFieldName); }

    int Read(CRfcMetaFile& metaFile, CSTR strFunction, CSTR strDirection, int nIndex);
    void CopyValueTo(void* pDestination) const;
    void CopyValueFrom(const void* pSource);

protected:
    // A value described after construction would otherwise go to SAP uninitialised.
    void OnLayoutSet() override { ClearValue(); }

private:
    int m_bAutoCreated;
};
