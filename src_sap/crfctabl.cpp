/*
 * Implements a table parameter around an internal-table handle (m_hITAB) managed through the
 * library's It* calls. Rows are 0-based in this class and 1-based in the It* calls. m_bOwnsTable
 * decides whether Delete frees the handle with ItDelete; Create sets it, SetRfcTable sets it for a
 * new library table, and TakeOverTable moves it. A current-row cursor serves SelectRow, NextRow,
 * append and insert. GetData binds the single shared cell value m_Value to one field of one row,
 * and the code unbinds it wherever that row may be freed.
 */
#include "crfctabl.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crfcpers.h"
#include "velk/assert.h"

namespace {
constexpr CSTR kAutoCreateFailed = "Failure to auto-create table parameter";
constexpr CSTR kNoRow = "No such row exists!";
constexpr CSTR kNoField = "Failed to find corresponding field info!";
}  // namespace

CRfcTableParam::CRfcTableParam(CSTR strParamName, int nLength, int /*bReserved*/, int bAutoCreate,
                               CRfcConnection* pConnection, CSTR strStructName)
    : CRfcComplexParam(),
      m_pFunction(nullptr),
      m_rstrParamName(strParamName, 30),
      m_hITAB(ITAB_NULL),
      m_nLength(nLength),
      m_Value(1),
      m_pCurrentRow(nullptr),
      m_nCurrentRowIndex(-1),
      m_bOwnsTable(0),
      m_bAutoCreated(bAutoCreate) {
    m_rstrParamName.SetUpperCase(1);
    if (nLength < 0) {
        VELK_ASSERT(nLength>=0);
        throw kAutoCreateFailed;
    }
    if (bAutoCreate) {
        RfcStructDescriber describer = GetRfcStructDescriber();
        if (describer == nullptr) throw kAutoCreateFailed;
        // Describing the row sets its length through SetLength: a length that SAP reported
        // for the table and that differs from the row's layout is refused there.
        const CRfcString rstrRelease = describer(this, strStructName, pConnection);
        m_nLength = m_nTotalLength;
        m_rstrRelease = rstrRelease;
        m_rstrStructType = strStructName;
    } else {
        // Without auto-creation there are no field infos; the total length simply follows nLength.
        SetTotalLength(nLength);
    }
}

// A copy gets its own table, created here and owned, holding copies of the source rows.
CRfcTableParam::CRfcTableParam(const CRfcTableParam& sourceParam) : CRfcTableParam(sourceParam, nullptr, true) {}

CRfcTableParam::CRfcTableParam(const CRfcTableParam& sourceParam, CSTR strParamName, bool bCopyRows)
    : CRfcComplexParam(sourceParam),
      m_pFunction(nullptr),
      m_rstrParamName(sourceParam.m_rstrParamName),
      m_hITAB(ITAB_NULL),
      m_nLength(sourceParam.m_nLength),
      m_Value(1),
      m_pCurrentRow(nullptr),
      m_nCurrentRowIndex(-1),
      m_bOwnsTable(0),
      m_bAutoCreated(sourceParam.m_bAutoCreated) {
    m_rstrParamName.SetUpperCase(1);
    // The new name replaces the copied one and is uppercased, because the mode is already on.
    if (strParamName != nullptr) m_rstrParamName = strParamName;
    // A source without a table gives a copy without a table; CreateEmptyTableCopy passes false
    // here to skip the rows.
    if (bCopyRows && sourceParam.m_hITAB != ITAB_NULL) {
        try {
            Create();
            CopyData(sourceParam.m_hITAB);
        } catch (...) {
            try {
                Delete();
            } catch (...) {
            }
            throw;
        }
    }
}

CRfcTableParam::~CRfcTableParam() {
    try {
        Delete();
    } catch (...) {
        // reported to the trace; a destructor cannot pass it on
    }
}

// Always throws the text after tracing it.
void CRfcTableParam::Fail(CSTR strCalled, CSTR strText) {
    CRfcTrace& trace = RfcTrace();
    trace.WriteHeader();
    trace.Write(strCalled);
    trace.Write(strText);
    throw strText;
}

void CRfcTableParam::ForgetCurrentRow() {
    m_pCurrentRow = nullptr;
    m_nCurrentRowIndex = -1;
}

void CRfcTableParam::UnbindFromRow(const void* pRow) {
    // The cell value is unbound only when it points within the row's m_nLength bytes.
    if (m_Value.IsBoundWithin(pRow, m_nLength)) m_Value.Unbind();
}

void CRfcTableParam::SetLength(int nLength) {
    if (m_nLength != 0 && m_nLength != nLength) {
        VELK_ASSERT(m_nLength==0 || m_nLength==nLength);
        throw "CRfcTableParamm::SetLength(int nLength) called more than once";
    }
    if (nLength < 0) {
        VELK_ASSERT(nLength>=0);
        // Unlike the structure parameter, a negative length only asserts and returns.
        return;
    }
    SetTotalLength(nLength);
    m_nLength = nLength;
}

CRfcTableParam* CRfcTableParam::CreateEmptyTableCopy(CSTR strParamName) const {
    // A null name becomes the empty text, which replaces the source's name; no rows are copied.
    auto* pCopy = new (std::nothrow) CRfcTableParam(*this, strParamName ? strParamName : "", false);
    if (pCopy == nullptr) {
        RfcTrace().WriteHeader();
        RfcTrace().Write("CRfcTableParam::CreateEmptyTableCopy (CSTR strParamName) const called");
        RfcTrace().Write("Failure allocate memory");
        throw "Failed to allocate memory!";
    }
    return pCopy;
}

void CRfcTableParam::Create() {
    // Does nothing when a table already exists, whether that table is owned or borrowed.
    if (m_hITAB != ITAB_NULL) return;
    const bool bName = VELK_ASSERT(m_rstrParamName!=(CSTR)NULL);
    const bool bLength = VELK_ASSERT(m_nLength > 0);
    if (!bName || !bLength) throw "Invalid tabble parameter name or parameter length in CRfcTableParam::Create()";
    m_hITAB = ItCreate(m_rstrParamName, static_cast<unsigned>(m_nLength), 0, 0);
    if (m_hITAB == ITAB_NULL) Fail("CRfcTableParam::Create() called", "ItCreate Failure!");
    ForgetCurrentRow();
    // A table made here is always owned, so Delete will free it.
    m_bOwnsTable = 1;
}

void CRfcTableParam::Clear() {
    if (m_hITAB == ITAB_NULL) return;
    ForgetCurrentRow();
    // A cell value the caller still holds must not write into a freed row.
    for (int i = 1; m_Value.IsBound() && i <= ItFill(m_hITAB); ++i)
        UnbindFromRow(ItGetLine(m_hITAB, static_cast<unsigned>(i)));
    // ItFree empties the table, but the handle stays valid for reuse.
    if (ItFree(m_hITAB) != 0) Fail("CRfcTableParam::Clear() called", "ItFree Failure!");
}

void CRfcTableParam::Delete() {
    m_Value.Unbind();
    try {
        Clear();
    } catch (...) {
        // The handle is forgotten even when clearing fails, so the destructor does not try again.
        m_hITAB = ITAB_NULL;
        m_bOwnsTable = 0;
        throw;
    }
    // A borrowed table is only forgotten, never deleted.
    if (m_bOwnsTable) {
        m_bOwnsTable = 0;
        const int rc = ItDelete(m_hITAB);
        if (rc != 0) {
            m_hITAB = ITAB_NULL;
            Fail("CRfcTableParam::Delete() called", "ItDelete Failure!");
        }
    }
    m_hITAB = ITAB_NULL;
}

void CRfcTableParam::CopyTable(const CRfcTableParam& sourceTable) {
    if (!VELK_ASSERT(sourceTable.m_hITAB != ITAB_NULL)) return;
    if (!VELK_ASSERT(m_nLength == sourceTable.m_nLength)) return;
    if (&sourceTable == this) return;
    // Create does nothing when a table exists, so the old rows are freed and the source rows
    // appended to the same handle.
    Clear();
    Create();
    CopyData(sourceTable.m_hITAB);
}

void CRfcTableParam::TakeOverTable(CRfcTableParam& sourceTable) {
    if (!VELK_ASSERT(sourceTable.m_hITAB != ITAB_NULL)) return;
    if (!VELK_ASSERT(m_nLength == sourceTable.m_nLength)) return;
    if (&sourceTable == this) return;
    // The old table is released first; then the handle and its ownership move over, leaving the
    // source without a table.
    Delete();
    m_hITAB = sourceTable.m_hITAB;
    m_bOwnsTable = sourceTable.m_bOwnsTable;
    m_bAutoCreated = sourceTable.m_bAutoCreated;
    sourceTable.m_hITAB = ITAB_NULL;
    sourceTable.m_bOwnsTable = 0;
    sourceTable.ForgetCurrentRow();
    sourceTable.m_Value.Unbind();
}

// ---- Rows ----

int CRfcTableParam::GetRowCount() const {
    if (m_hITAB == ITAB_NULL) return 0;
    // A negative fill count is reported as zero rows.
    return std::max(ItFill(m_hITAB), 0);
}

void* CRfcTableParam::GetRow(int nRow) const {
    if (!VELK_ASSERT(nRow>=0) || m_hITAB == ITAB_NULL) return nullptr;
    return ItGetLine(m_hITAB, static_cast<unsigned>(nRow) + 1);
}

void* CRfcTableParam::GetRowForUpdate(int nRow) const {
    if (!VELK_ASSERT(nRow>=0) || m_hITAB == ITAB_NULL) return nullptr;
    return ItGupLine(m_hITAB, static_cast<unsigned>(nRow) + 1);
}

int CRfcTableParam::SelectRow(int nRow) {
    // A negative or missing row resets the cursor and returns 0.
    m_pCurrentRow = nRow >= 0 ? GetRowForUpdate(nRow) : nullptr;
    if (m_pCurrentRow == nullptr) {
        ForgetCurrentRow();
        return 0;
    }
    m_nCurrentRowIndex = nRow;
    return 1;
}

// Without a cursor this starts at row 0; past the last row it returns 0 and resets, so the next
// call starts again from row 0.
int CRfcTableParam::NextRow() { return SelectRow(m_nCurrentRowIndex < 0 ? 0 : m_nCurrentRowIndex + 1); }

void* CRfcTableParam::AppendEmptyRow() {
    if (!VELK_ASSERT(m_hITAB != ITAB_NULL)) throw "Internal table handle m_hITAB is null in CRfcTableParam::AppendEmptyRow()";
    void* pRow = ItAppLine(m_hITAB);
    if (pRow == nullptr) Fail("CRfcTableParam::AppendEmptyRow() called", "ItAppLine Failure!");
    m_pCurrentRow = pRow;
    // The appended row is the last one; for example, after appending to 3 rows the fill is 4 and
    // the index is 3.
    m_nCurrentRowIndex = ItFill(m_hITAB) - 1;
    if (!VELK_ASSERT(m_nCurrentRowIndex >= 0)) {
        ForgetCurrentRow();
        throw "ItFill Failure!";
    }
    return pRow;
}

void* CRfcTableParam::AppendInitialRow() {
    void* pRow = AppendEmptyRow();
    InitializeRow(pRow);
    return pRow;
}

void* CRfcTableParam::InsertEmptyRow(int nRow) {
    if (!VELK_ASSERT(nRow >= 0)) throw kNoRow;
    if (!VELK_ASSERT(m_hITAB != ITAB_NULL)) throw "Internal table handle m_hITAB is null in CRfcTableParam::InsertEmptyRow()";
    // The new row is inserted at 1-based line nRow+1 and becomes the current row.
    void* pRow = ItInsLine(m_hITAB, static_cast<unsigned>(nRow) + 1);
    if (pRow == nullptr) Fail("CRfcTableParam::InsertEmptyRow(int nRow) called", "ItInsLine Failure!");
    m_pCurrentRow = pRow;
    m_nCurrentRowIndex = nRow;
    return pRow;
}

void* CRfcTableParam::InsertInitialRow(int nRow) {
    void* pRow = InsertEmptyRow(nRow);
    InitializeRow(pRow);
    return pRow;
}

void CRfcTableParam::RemoveRow(int nRow) {
    if (!VELK_ASSERT(nRow>=0)) throw kNoRow;
    if (!VELK_ASSERT(m_hITAB != ITAB_NULL)) throw "Internal table handle m_hITAB is null in CRfcTableParam::RemoveRow(int nRow)";
    // The row's address is taken before deletion, and only while a value is bound, so a binding
    // into it can be dropped afterwards.
    const void* pRemoved = m_Value.IsBound() ? ItGetLine(m_hITAB, static_cast<unsigned>(nRow) + 1) : nullptr;
    const int rc = ItDelLine(m_hITAB, static_cast<unsigned>(nRow) + 1);
    if (rc == 0) UnbindFromRow(pRemoved);
    // A positive result means no such row and a negative one means failure; both throw.
    if (rc > 0) {
        RfcTrace().Write(kNoRow);
        throw kNoRow;
    }
    if (rc < 0) Fail("CRfcTableParam::RemoveRow(int nRow) called", "ItDelLine Failure!");
    if (m_nCurrentRowIndex < 0) return;
    // Removing a row before the cursor shifts the cursor down by one so it stays on the same row.
    // Removing the cursor row moves the cursor to the row that takes its place, or resets it when
    // that was the last row.
    if (nRow < m_nCurrentRowIndex) {
        if (!SelectRow(m_nCurrentRowIndex - 1)) RfcAssertFailed("FALSE");
    } else if (nRow == m_nCurrentRowIndex) {
        SelectRow(m_nCurrentRowIndex);
    }
}

void CRfcTableParam::CopyLineTo(int nRow, void* pDestination) {
    if (!VELK_ASSERT(nRow >= 0)) throw kNoRow;
    if (!VELK_ASSERT(pDestination != NULL))
        throw "Destination memory not allocated in CRfcTableParam::CopyLineTo(int nRow, void* pDestination)";
    if (!VELK_ASSERT(m_hITAB != ITAB_NULL))
        throw "Internal table handle m_hITAB is null in CRfcTableParam::CopyLineTo(int nRow, void* pDestination)";
    // Any non-zero result from the library is reported as a missing row.
    if (ItCpyLine(m_hITAB, static_cast<unsigned>(nRow) + 1, pDestination) != 0)
        Fail("CRfcTableParam::CopyLineTo(int nRow, void* pDestination) called", kNoRow);
}

void CRfcTableParam::CopyLineFrom(int nRow, const void* pSource) {
    if (!VELK_ASSERT(nRow >= 0)) throw kNoRow;
    if (!VELK_ASSERT(pSource != NULL))
        throw "Source memory not allocated in CRfcTableParam::CopyLineFrom(int nRow, void* pSource)";
    if (!VELK_ASSERT(m_hITAB != ITAB_NULL))
        throw "Internal table handle m_hITAB is null in CRfcTableParam::CopyLineFrom(int nRow, void* pSource)";
    if (ItPutLine(m_hITAB, static_cast<unsigned>(nRow) + 1, pSource) != 0)
        Fail("CRfcTableParam::CopyLineFrom( int nRow, void* pSource) called", kNoRow);
}

void CRfcTableParam::CopyData(ITAB_H sourceHandle) {
    if (!VELK_ASSERT(sourceHandle != ITAB_NULL))
        throw "Source internal table handle is null in CRfcTableParam::CopyData(ITAB_H sourceHandle)";
    if (!VELK_ASSERT(m_hITAB != ITAB_NULL))
        throw "Internal table handle is null in CRfcTableParam::CopyData(ITAB_H sourceHandle)";
    // Appending to the table being read would never end.
    if (!VELK_ASSERT(sourceHandle != m_hITAB))
        throw "Source and target are the same table in CRfcTableParam::CopyData(ITAB_H sourceHandle)";
    // Rows of a narrower source are copied as far as they go; the rest stays zero.
    const int nSourceLength = ItLeng(sourceHandle);
    // For example, with m_nLength 20 and a source row length of 12, 12 bytes are copied per row.
    const size_t nCopy = static_cast<size_t>(std::max(0, std::min(m_nLength, nSourceLength)));
    // ItFill is read on every pass; copying a table into itself was refused above.
    for (int i = 1; i <= ItFill(sourceHandle); ++i) {
        const void* pRow = ItGetLine(sourceHandle, static_cast<unsigned>(i));
        if (pRow == nullptr) Fail("CRfcTableParam::CopyData(ITAB_H sourceHandle) called", "ItGetLine Failure!");
        void* pNew = ItAppLine(m_hITAB);
        if (pNew == nullptr) Fail("CRfcTableParam::CopyData(ITAB_H sourceHandle) called", "ItAppLine Failure!");
        std::memcpy(pNew, pRow, nCopy);
    }
}

void CRfcTableParam::InitializeRow(void* pLine) {
    auto* pRow = static_cast<char*>(pLine);
    for (int i = 0; i < GetFieldCount(); ++i) {
        const RFC_FIELD_INFO* p = GetFieldInfo(i);
        if (p == nullptr) continue;
        const int nLen = CheckSAPTypeLength(p->nType, p->nLength);
        // Fields with a bad length, or fields lying outside the row, are left untouched.
        if (nLen <= 0 || p->nOffset < 0 || p->nOffset + nLen > m_nLength) continue;
        char* pField = pRow + p->nOffset;
        switch (p->nType) {
            // Character fields are set to blanks, date, time and numeric fields to '0' digits,
            // packed fields to zero bytes with 0x0C in the last byte, and integer fields to zero;
            // other types are left unchanged.
            case TYPC: std::memset(pField, ' ', static_cast<size_t>(nLen)); break;
            case TYPDATE: case TYPTIME: case TYPNUM: std::memset(pField, '0', static_cast<size_t>(nLen)); break;
            case TYPP:
                std::memset(pField, 0, static_cast<size_t>(nLen));
                pField[nLen - 1] = 0x0C;
                break;
            case TYPINT: case TYPINT2: case TYPINT1: std::memset(pField, 0, static_cast<size_t>(nLen)); break;
            default: break;
        }
    }
}

// ---- Cells ----

CRfcData& CRfcTableParam::GetData(void* pLine, const RFC_FIELD_INFO* pFieldInfo) {
    if (pLine == nullptr) {
        m_Value.Unbind();
        throw "Null table handle in CRfcTableParam::GetData";
    }
    if (pFieldInfo == nullptr || pFieldInfo->nOffset < 0 ||
        pFieldInfo->nOffset + static_cast<long long>(CheckSAPTypeLength(pFieldInfo->nType, pFieldInfo->nLength)) > m_nLength) {
        m_Value.Unbind();
        RfcTrace().WriteHeader();
        RfcTrace().Write("CRfcTableParam::GetData(void* pLine, int nCol) const called");
        RfcTrace().Write("Field info not found");
        throw kNoField;
    }
    m_Value.SetData(static_cast<char*>(pLine) + pFieldInfo->nOffset, pFieldInfo->nType, pFieldInfo->nLength,
                    pFieldInfo->nDecimals);
    // Unlike the structure's value, a cell value is flagged with SetMachineOrder(1) on every
    // binding.
    m_Value.SetMachineOrder(1);
    return m_Value;
}

CRfcData& CRfcTableParam::GetData(void* pLine, int nCol) { return GetData(pLine, GetFieldInfo(nCol)); }

CRfcData& CRfcTableParam::GetData(void* pLine, CSTR strFieldName) {
    // A null field name counts as a missing field and throws kNoField.
    return GetData(pLine, strFieldName ? GetFieldInfo(strFieldName) : nullptr);
}

void* CRfcTableParam::CellLine(int nRow) {
    // No handle check is made here; both GetCell overloads check the handle before calling.
    void* pLine = ItGetLine(m_hITAB, static_cast<unsigned>(nRow) + 1);
    if (pLine == nullptr) {
        m_Value.Unbind();
        throw "ItGetLine Failure!";
    }
    return pLine;
}

CRfcData& CRfcTableParam::GetCell(int nRow, int nCol) {
    const bool bIndex = VELK_ASSERT(nRow>=0 && nCol>=0);
    const bool bTable = VELK_ASSERT(m_hITAB!=ITAB_NULL);
    if (!bIndex || !bTable) {
        m_Value.Unbind();
        throw "Invalid row or column number or null internal table handle in CRfcTableParam::GetCell";
    }
    // Each call rebinds the shared value, so a reference kept from an earlier cell now refers to
    // this one.
    return GetData(CellLine(nRow), nCol);
}

CRfcData& CRfcTableParam::GetCell(int nRow, CSTR strFieldName) {
    const bool bIndex = VELK_ASSERT(nRow>=0 && strFieldName!=NULL);
    const bool bTable = VELK_ASSERT(m_hITAB!=ITAB_NULL);
    if (!bIndex || !bTable) {
        m_Value.Unbind();
        throw "Invalid row or column number or null internal table handle in CRfcTableParam::GetCell";
    }
    return GetData(CellLine(nRow), strFieldName);
}

// ---- Entries for the RFC library ----

void CRfcTableParam::GetRfcTable(RFC_TABLE& rfcTable) {
    rfcTable.name = m_rstrParamName;
    // A negative name length is passed on as 0.
    rfcTable.nlen = m_rstrParamName.GetLength() > 0 ? static_cast<unsigned>(m_rstrParamName.GetLength()) : 0;
    rfcTable.type = m_nType == UNINITIALIZED ? TYPC : m_nType;
    rfcTable.leng = static_cast<unsigned>(m_nLength);
    // The current handle, possibly ITAB_NULL, goes to the library together with the row length and
    // a type of TYPC when the type is uninitialized.
    rfcTable.ithandle = m_hITAB;
    rfcTable.itmode = 0;
    rfcTable.newitab = 0;
}

void CRfcTableParam::SetRfcTable(const RFC_TABLE& rfcTable) {
    // A table whose rows are shorter than m_nLength is refused; a new table that the library made
    // is deleted first unless it is already ours.
    if (rfcTable.ithandle != ITAB_NULL && m_nLength > 0 && ItLeng(rfcTable.ithandle) < m_nLength) {
        // Cells would be read past the end of its rows.
        if (rfcTable.newitab && rfcTable.ithandle != m_hITAB) ItDelete(rfcTable.ithandle);
        RfcTrace().WriteHeader();
        RfcTrace().Write("CRfcTableParam::SetRfcTable(RFC_TABLE& rfcTable) called");
        RfcTrace().Write("Row length of the internal table is too short");
        throw "Row length of the internal table is too short in CRfcTableParam::SetRfcTable";
    }
    // The library may have refilled even the same table: its rows are new, the old ones freed.
    m_Value.Unbind();
    ForgetCurrentRow();
    // A different handle replaces the old one, which is deleted only when it was owned.
    if (rfcTable.ithandle != m_hITAB) {
        if (m_bOwnsTable && m_hITAB != ITAB_NULL) ItDelete(m_hITAB);
        m_hITAB = rfcTable.ithandle;
        m_bOwnsTable = 0;
    }
    // A table the library marked as new becomes ours to delete.
    if (rfcTable.newitab && m_hITAB != ITAB_NULL) m_bOwnsTable = 1;
}

// ---- Interface description file ----

int CRfcTableParam::Write(CRfcMetaFile& metaFile) {
    if (!metaFile.WriteTableParam(m_rstrParamName, m_rstrStructType)) return 0;
    // A table parameter has no direction, so null is passed.
    return CRfcComplexParam::Write(metaFile, nullptr);
}

int CRfcTableParam::Read(CRfcMetaFile& metaFile, CSTR strFunction, int nIndex) {
    CRfcString rstrName, rstrStructType;
    const int bParam = metaFile.ReadTableParam(strFunction, nIndex, rstrName, rstrStructType);
    if (bParam) {
        m_rstrParamName = rstrName;
        m_rstrParamName.SetUpperCase(1);  // the assignment took the file's text and its mode
        m_rstrStructType = rstrStructType;
    }
    // The field list is read even when the table line failed, and m_nLength follows m_nTotalLength
    // either way.
    const int bStruct = CRfcComplexParam::Read(metaFile);
    m_nLength = m_nTotalLength;
    // Reports success only when both the table line and the field list were read.
    return bParam && bStruct ? 1 : 0;
}
