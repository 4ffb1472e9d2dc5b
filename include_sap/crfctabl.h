#pragma once
// Table parameter of an RFC function: an internal table of the RFC library whose rows have
// the layout of the field descriptions. Rows are numbered from 0 here and from 1 in the RFC
// library. Cell access goes through the parameter's one CRfcData, rebound on every access:
// a reference from GetCell or FieldValue stays valid only until the next cell access.

#include "crfccomp.h"
#include "crfcdata.h"

class CRfcFunction;

class CRfcTableParam : public CRfcComplexParam {
public:
    CRfcTableParam(CSTR strParamName, int nLength, int bReserved = 0, int bAutoCreate = 0,
                   CRfcConnection* pConnection = nullptr, CSTR strStructName = nullptr);
    CRfcTableParam(const CRfcTableParam& sourceParam);
    CRfcTableParam& operator=(const CRfcTableParam&) = delete;
    ~CRfcTableParam() override;
    void SetLength(int nLength) override;
    CSTR GetParamName() const override { return m_rstrParamName; }
    virtual void Reserved(void*, int) {}

    CRfcTableParam* CreateEmptyTableCopy(CSTR strParamName) const;
    void Create();
    void Clear();
    void Delete();
    void CopyTable(const CRfcTableParam& sourceTable);
    void TakeOverTable(CRfcTableParam& sourceTable);
    void SetTypeHandle(int nType) { m_nType = nType; }
    void SetFunction(CRfcFunction* pFunction) { m_pFunction = pFunction; }
    CRfcFunction* GetFunction() const { return m_pFunction; }
    int IsAutoCreated() const { return m_bAutoCreated; }
    ITAB_H GetHandle() const { return m_hITAB; }
    int OwnsTable() const { return m_bOwnsTable; }
    int GetLength() const { return m_nLength; }

    int GetRowCount() const;
    void* GetRow(int nRow) const;
    void* GetRowForUpdate(int nRow) const;
    int SelectRow(int nRow);
    int NextRow();
    int GetCurrentRowIndex() const { return m_nCurrentRowIndex; }
    void* GetCurrentRow() const { return m_pCurrentRow; }
    void* AppendEmptyRow();
    void* AppendInitialRow();
    void* InsertEmptyRow(int nRow);
    void* InsertInitialRow(int nRow);
    void RemoveRow(int nRow);
    void CopyLineTo(int nRow, void* pDestination);
    void CopyLineFrom(int nRow, const void* pSource);
    void CopyData(ITAB_H sourceHandle);

    CRfcData& GetData(void* pLine, int nCol);
    CRfcData& GetData(void* pLine, CSTR strFieldName);
    CRfcData& GetData(void* pLine, const RFC_FIELD_INFO* pFieldInfo);
    CRfcData& GetCell(int nRow, int nCol);
    CRfcData& GetCell(int nRow, CSTR strFieldName);
    CRfcData& FieldValue(CSTR strFieldName) { return GetData(m_pCurrentRow, strFieldName); }
    CRfcData& Cell(int nRow, CSTR strFieldName) { return GetCell(nRow, strFieldName); }

    void GetRfcTable(RFC_TABLE& rfcTable);
    // Takes the table that the RFC library filled or created for this entry. An owned table
    // that is replaced is freed; a table the library created for the call becomes owned.
    void SetRfcTable(const RFC_TABLE& rfcTable);

    int Write(CRfcMetaFile& metaFile);
    int Read(CRfcMetaFile& metaFile, CSTR strFunction, int nIndex);

private:
    // The row a cell access reads; unbinds the value and throws when the row does not exist.
    void* CellLine(int nRow);
    CRfcTableParam(const CRfcTableParam& sourceParam, CSTR strParamName, bool bCopyRows);
    void InitializeRow(void* pLine);
    [[noreturn]] void Fail(CSTR strCalled, CSTR strText);
    void ForgetCurrentRow();
    // Unbinds the cell value when it lies in pRow, which is about to be freed.
    void UnbindFromRow(const void* pRow);

    CRfcFunction* m_pFunction;  // not owned
    CRfcString m_rstrParamName;
    ITAB_H m_hITAB;
    int m_nLength;
    CRfcData m_Value;
    void* m_pCurrentRow;  // inside the internal table, not owned
    int m_nCurrentRowIndex;
    int m_bOwnsTable;
    int m_bAutoCreated;
};

inline CSTR RfcListItemName(const CRfcTableParam& param) { return param.GetParamName(); }
