#pragma once
// Layout of a flat record (a structure value or a table row): one field description per
// field, the record length and the structure type installed in the RFC library.

#include "crfcglob.h"
#include "crfclist.h"
#include "crfcstrn.h"

inline constexpr int FIELDNAME_LEN = 30;
inline constexpr int UNINITIALIZED = -1;

struct RFC_FIELD_INFO {
    char szName[FIELDNAME_LEN + 1];
    int nColumn;
    int nOffset;
    int nType;
    int nLength;
    int nDecimals;
};

class CRfcFieldInfo {
public:
    CRfcFieldInfo();
    // Takes the record; the length becomes the type's real length.
    explicit CRfcFieldInfo(RFC_FIELD_INFO fieldInfo);
    CRfcFieldInfo(CSTR name, int nColumn, int nOffset, int nType, int nLength, int nDecimals);
    // Takes the record as it stands, length included.
    explicit CRfcFieldInfo(const RFC_FIELD_INFO* pSourceInfo);
    explicit CRfcFieldInfo(const CRfcFieldInfo* pSource);
    CRfcFieldInfo(const CRfcFieldInfo&) = default;
    CRfcFieldInfo& operator=(const CRfcFieldInfo&) = default;

    RFC_FIELD_INFO* GetFieldInfo() { return &m_info; }
    const RFC_FIELD_INFO* GetFieldInfo() const { return &m_info; }
    // Stores the name upper case; a name longer than FIELDNAME_LEN is cut to it.
    void SetFieldName(CSTR name);

private:
    RFC_FIELD_INFO m_info;
};

inline CSTR RfcListItemName(const CRfcFieldInfo& field) { return field.GetFieldInfo()->szName; }

class CRfcConnection;
class CRfcMetaFile;
class CRfcComplexParam;

// Describes a complex parameter from SAP: calls AddFieldInfo on pParam with the fields of the
// structure strStructName and returns the partner release of pConnection. The structure
// query installs it; without one, auto-created parameters cannot be built.
using RfcStructDescriber = CRfcString (*)(CRfcComplexParam* pParam, CSTR strStructName,
                                          CRfcConnection* pConnection);
void SetRfcStructDescriber(RfcStructDescriber describer);
RfcStructDescriber GetRfcStructDescriber();

class CRfcComplexParam {
public:
    CRfcComplexParam();
    CRfcComplexParam(const CRfcComplexParam& sourceParam);
    CRfcComplexParam& operator=(const CRfcComplexParam&) = delete;
    virtual ~CRfcComplexParam() = 0;
    virtual void SetLength(int nLength) = 0;
    virtual CSTR GetParamName() const = 0;

    // Takes the whole field list of the record. Offsets are recomputed; descriptions that
    // do not make a valid record are refused before anything changes.
    void AddFieldInfo(RFC_FIELD_INFO* pFieldsInfo, int nFieldCount);
    // Lays the fields out (F on 8, I on 4, s on 2 bytes) and sets the record length.
    void ComputeOffsets(RFC_FIELD_INFO* pFieldsInfo, int nFieldCount);
    void SetTotalLength(int nLength);
    void CopyAllFieldInfo(const CRfcComplexParam& sourceParam);
    RFC_FIELD_INFO* GetFieldInfo(int nColumn) const;
    RFC_FIELD_INFO* GetFieldInfo(CSTR strName) const;
    int GetFieldCount() const { return m_lstFields.GetSize(); }
    int GetTotalLength() const { return m_nTotalLength; }
    int GetTypeHandle() const { return m_nType; }
    CSTR GetStructType() const { return m_rstrStructType; }
    CSTR GetRelease() const { return m_rstrRelease; }
    void SetStructType(CSTR strStructType) { m_rstrStructType = strStructType; }

    int Write(CRfcMetaFile& metaFile, CSTR strDirection);
    int Read(CRfcMetaFile& metaFile);
    int InstallStructure();
    // Deletes every field description without touching the list.
    void DeleteAllFieldInfo();

protected:
    // Called once AddFieldInfo has laid the fields out: a value can now be initialised.
    virtual void OnLayoutSet() {}
    // Refuses a field that is no elementary field or does not lie within a record of
    // nRecordLength bytes (when that is above 0).
    static bool IsValidField(const RFC_FIELD_INFO& info, int nRecordLength);
    void CheckNeighbours(const CRfcFieldInfo* pField);

    CRfcList<CRfcFieldInfo> m_lstFields;
    int m_nTotalLength;
    int m_nType;
    CRfcString m_rstrStructType;
    CRfcString m_rstrRelease;
};
