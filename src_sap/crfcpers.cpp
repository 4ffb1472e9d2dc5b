/*
 * Reads and writes a text file of lines shaped label=value, each label below ending in '=', that
 * describe functions, their parameters and structure types. Writing only queues lines through
 * AddLine, and Flush streams them out in order. Reading loads every line and records, for each
 * function, parameter and structure type, the index of its name line. The read methods then take
 * values at fixed distances after that line. The order of lines in each write method therefore
 * fixes what the matching read method expects. The file owns every object in its lists and frees
 * them on destruction.
 */
#include "crfcpers.h"

#include <charconv>
#include <cstring>
#include <string>

#include "velk/assert.h"

namespace {

// Labels are compared whole, padding included, so a change to one must keep writing and reading in
// step.
constexpr CSTR kFunctionName = "Function name         =";
constexpr CSTR kFunctionRelease = "Function release      =";
constexpr CSTR kSimpleImport = "    Simple import param name =";
constexpr CSTR kSimpleExport = "    Simple export param name =";
constexpr CSTR kSimpleType = "    Simple param type        =";
constexpr CSTR kSimpleLength = "    Simple param length      =";
constexpr CSTR kSimpleDecimals = "    Simple param Decimals    =";
constexpr CSTR kStructImport = "    Struct import param name =";
constexpr CSTR kStructExport = "    Struct export param name =";
constexpr CSTR kStructParamType = "    Struct param type        =";
constexpr CSTR kTableName = "    Table param name =";
constexpr CSTR kTableType = "    Table param type =";
constexpr CSTR kStructType = "    Struct type         =";
constexpr CSTR kStructRelease = "    Struct type release =";
constexpr CSTR kStructLength = "    Struct type length  =";
constexpr CSTR kFieldCount = "    Struct field count =";
constexpr CSTR kFieldName = "        Field name     =";
constexpr CSTR kFieldColumn = "        Field column   =";
constexpr CSTR kFieldOffset = "        Field offset   =";
constexpr CSTR kFieldType = "        Field type     =";
constexpr CSTR kFieldLength = "        Field length   =";
constexpr CSTR kFieldDecimals = "        Field decimals =";

// A longer line makes Load reject the whole file.
constexpr size_t kMaxLine = 99;

// Deletes each element, then empties the list; the lists hold owned pointers.
template <class T>
void DeleteAll(CRfcList<T>& list) {
    for (int i = 0; i < list.GetSize(); ++i) delete list.GetAt(i);
    list.RemoveAll();
}

// Compares with strcmp, so both texts must be non-null.
bool Is(CSTR a, CSTR b) { return std::strcmp(a, b) == 0; }

}  // namespace

CRfcMetaFunction::CRfcMetaFunction(CSTR strName, int nLine) {
    m_entry.m_rstrName = strName;
    m_entry.m_nLine = nLine;
}

CRfcMetaFunction::~CRfcMetaFunction() {
    // Holds one owned list per kind of entry.
    for (auto& list : m_lists) DeleteAll(list);
}

CRfcMetaFile::CRfcMetaFile() : m_Dir(DIR_NONE) {}

CRfcMetaFile::CRfcMetaFile(CSTR strFileName, int nDirection) : m_rstrFileName(strFileName), m_Dir(nDirection) {}

CRfcMetaFile::~CRfcMetaFile() {
    DeleteAll(m_lstLines);
    DeleteAll(m_lstFunctions);
    DeleteAll(m_lstStructTypes);
}

// Writes only for output files, in the order the lines were added; each line already ends in a
// newline.
int CRfcMetaFile::Flush() {
    if (m_Dir != DIR_OUTPUT) return 0;
    for (int i = 0; i < m_lstLines.GetSize(); ++i) *this << static_cast<CSTR>(*m_lstLines.GetAt(i));
    flush();
    return 1;
}

int CRfcMetaFile::AddLine(CSTR strLine) {
    // Lines are queued only on output files.
    if (!VELK_ASSERT(m_Dir == DIR_OUTPUT)) return 0;
    auto* pLine = new CRfcString(strLine);
    *pLine += "\n";
    m_lstLines.Add(pLine);
    return 1;
}

// The value follows the '=' with no space; a null value writes the label alone.
int CRfcMetaFile::AddLabelled(CSTR strLabel, CSTR strValue) {
    CRfcString line(strLabel);
    line += strValue ? strValue : "";
    return AddLine(line);
}

int CRfcMetaFile::AddLabelled(CSTR strLabel, int nValue) { return AddLabelled(strLabel, std::to_string(nValue).c_str()); }

// The release line comes right after the name line, where ReadFunction looks for it.
int CRfcMetaFile::WriteFunction(CSTR strName, CSTR strRelease) {
    if (m_Dir != DIR_OUTPUT) return 0;
    AddLabelled(kFunctionName, strName);
    AddLabelled(kFunctionRelease, strRelease);
    return 1;
}

// Any direction other than "IMPORT", null included, is written as export. Name, type, length and
// decimals go on four consecutive lines, the layout ReadSimpleParam reads back.
int CRfcMetaFile::WriteSimpleParam(CSTR strName, CSTR strDirection, int nType, int nLength, int nDecimals) {
    if (m_Dir != DIR_OUTPUT) return 0;
    const bool bImport = strDirection && Is(strDirection, "IMPORT");
    AddLabelled(bImport ? kSimpleImport : kSimpleExport, strName);
    AddLabelled(kSimpleType, nType);
    AddLabelled(kSimpleLength, nLength);
    AddLabelled(kSimpleDecimals, nDecimals);
    return 1;
}

int CRfcMetaFile::WriteStructParam(CSTR strName, CSTR strDirection, CSTR strStructType) {
    if (m_Dir != DIR_OUTPUT) return 0;
    const bool bImport = strDirection && Is(strDirection, "IMPORT");
    AddLabelled(bImport ? kStructImport : kStructExport, strName);
    AddLabelled(kStructParamType, strStructType);
    return 1;
}

int CRfcMetaFile::WriteTableParam(CSTR strName, CSTR strStructType) {
    if (m_Dir != DIR_OUTPUT) return 0;
    AddLabelled(kTableName, strName);
    AddLabelled(kTableType, strStructType);
    return 1;
}

// A type already written returns 0 and adds no lines, so each type appears once per file. Its
// name, release, length and field count lines are followed by the lines WriteField adds.
int CRfcMetaFile::WriteStructType(CSTR strType, CSTR strRelease, int nLength, int nFieldCount) {
    if (m_Dir != DIR_OUTPUT) return 0;
    const CSTR strName = strType ? strType : "";
    for (int i = 0; i < m_lstStructTypes.GetSize(); ++i)
        if (m_lstStructTypes.GetAt(i)->m_rstrName == strName) return 0;  // each type once
    auto* pEntry = new CRfcMetaEntry;
    pEntry->m_rstrName = strName;
    m_lstStructTypes.Add(pEntry);
    AddLabelled(kStructType, strName);
    AddLabelled(kStructRelease, strRelease);
    AddLabelled(kStructLength, nLength);
    AddLabelled(kFieldCount, nFieldCount);
    return 1;
}

// The name may fill all FIELDNAME_LEN bytes with no NUL; the extra zeroed byte ends it. Each field
// takes six lines, the stride ReadField expects.
int CRfcMetaFile::WriteField(const RFC_FIELD_INFO* pInfo) {
    if (m_Dir != DIR_OUTPUT || pInfo == nullptr) return 0;
    char szName[FIELDNAME_LEN + 1] = {};
    std::memcpy(szName, pInfo->szName, FIELDNAME_LEN);
    AddLabelled(kFieldName, szName);
    AddLabelled(kFieldColumn, pInfo->nColumn);
    AddLabelled(kFieldOffset, pInfo->nOffset);
    AddLabelled(kFieldType, pInfo->nType);
    AddLabelled(kFieldLength, pInfo->nLength);
    AddLabelled(kFieldDecimals, pInfo->nDecimals);
    return 1;
}

// The label keeps its '=' so it compares equal to the constants above: "Function name
// =ABC" splits into that label and "ABC". A line with no '=' gets an empty label and is all value.
void CRfcMetaFile::Split(CSTR strLine, CRfcString& rstrLabel, CRfcString& rstrValue) {
    const char* pEq = std::strchr(strLine, '=');
    if (pEq == nullptr) {
        rstrLabel = "";
        rstrValue = strLine;
        return;
    }
    rstrLabel = std::string(strLine, static_cast<size_t>(pEq - strLine) + 1).c_str();
    rstrValue = pEq + 1;
}

// Reads every line and drops a trailing CR. A function name line starts a new function. Simple,
// struct and table lines attach to the latest function and are ignored before the first one.
// Struct type lines go to a file-wide list. Within a list, an empty or repeated name is not
// indexed, so the first line with a name wins.
int CRfcMetaFile::Load() {
    if (m_rstrFileName.GetLength() <= 0) return 0;
    open(static_cast<CSTR>(m_rstrFileName), std::ios::in);
    if (!good()) return 0;
    std::string line;
    int nFunction = -1;
    while (std::getline(*this, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a file with CR LF line ends
        if (line.size() > kMaxLine) {  // outside the format: index nothing of it
            DeleteAll(m_lstLines);
            DeleteAll(m_lstFunctions);
            DeleteAll(m_lstStructTypes);
            return 0;
        }
        m_lstLines.Add(new CRfcString(line.c_str()));
        const int nIndex = m_lstLines.GetSize() - 1;
        CRfcString label, value;
        Split(line.c_str(), label, value);
        if (label == kFunctionName) {
            m_lstFunctions.Add(new CRfcMetaFunction(value, nIndex));
            ++nFunction;
            continue;
        }
        CRfcList<CRfcMetaEntry>* pList = nullptr;
        if (label == kStructType) {
            pList = &m_lstStructTypes;
        } else if (nFunction >= 0) {
            CRfcMetaFunction* pFunction = m_lstFunctions.GetAt(nFunction);
            if (label == kSimpleImport) pList = &pFunction->List(CRfcMetaFunction::SimpleImport);
            else if (label == kSimpleExport) pList = &pFunction->List(CRfcMetaFunction::SimpleExport);
            else if (label == kStructImport) pList = &pFunction->List(CRfcMetaFunction::StructImport);
            else if (label == kStructExport) pList = &pFunction->List(CRfcMetaFunction::StructExport);
            else if (label == kTableName) pList = &pFunction->List(CRfcMetaFunction::Table);
        }
        if (pList == nullptr || value.GetLength() <= 0) continue;
        bool bKnown = false;
        for (int i = 0; i < pList->GetSize() && !bKnown; ++i) bKnown = pList->GetAt(i)->m_rstrName == value;
        if (bKnown) continue;
        auto* pEntry = new CRfcMetaEntry;
        pEntry->m_rstrName = value;
        pEntry->m_nLine = nIndex;
        pList->Add(pEntry);
    }
    return 1;
}

// Gives the text after the '=' of that line, or false when no such line is held.
bool CRfcMetaFile::LineValue(int nLine, CRfcString& rstrValue) const {
    const CRfcString* pLine = m_lstLines.GetAt(nLine);
    if (nLine < 0 || pLine == nullptr) return false;
    CRfcString label;
    Split(*pLine, label, rstrValue);
    return true;
}

// Skips leading spaces and parses a decimal int, ignoring any trailing characters: "  42x" gives
// 42. An empty or non-numeric value, or one out of int range, fails.
bool CRfcMetaFile::LineNumber(int nLine, int* pValue) const {
    CRfcString value;
    if (!LineValue(nLine, value) || pValue == nullptr) return false;
    CSTR p = value;
    while (*p == ' ') ++p;
    const CSTR pEnd = p + std::strlen(p);
    const auto res = std::from_chars(p, pEnd, *pValue);
    return res.ec == std::errc() && res.ptr != p;
}

// Loads the file on the first read, while no lines are held. The release is the line after the
// function's name line.
int CRfcMetaFile::ReadFunction(CSTR strFunction, CRfcString& rstrRelease) {
    if (m_Dir != DIR_INPUT) return 0;
    if (m_lstLines.GetSize() == 0 && !Load()) return 0;
    CRfcMetaFunction* pFunction = GetFunction(strFunction);
    if (pFunction == nullptr) return 0;
    return LineValue(pFunction->m_entry.m_nLine + 1, rstrRelease) ? 1 : 0;
}

// Gives the line of the nIndex-th entry of that kind in the function, or -1 when the function or
// the entry is missing.
int CRfcMetaFile::EntryLine(CSTR strFunction, CRfcMetaFunction::Kind kind, int nIndex) const {
    CRfcMetaFunction* pFunction = GetFunction(strFunction);
    if (pFunction == nullptr || nIndex < 0) return -1;
    const CRfcMetaEntry* pEntry = pFunction->List(kind).GetAt(nIndex);
    return pEntry ? pEntry->m_nLine : -1;
}

int CRfcMetaFile::ReadSimpleParam(CSTR strFunction, CSTR strDirection, int nIndex, CRfcString& rstrName, int* pType,
                                  int* pLength, int* pDecimals) {
    if (strDirection == nullptr) return 0;
    CRfcMetaFunction::Kind kind;
    if (Is(strDirection, "IMPORT")) kind = CRfcMetaFunction::SimpleImport;
    else if (Is(strDirection, "EXPORT")) kind = CRfcMetaFunction::SimpleExport;
    else return 0;
    const int i = EntryLine(strFunction, kind, nIndex);
    if (i < 0) return 0;
    int nType = 0, nLength = 0, nDecimals = 0;
    // Type, length and decimals are the three lines after the name; all must parse before any
    // output is written.
    if (!LineNumber(i + 1, &nType) || !LineNumber(i + 2, &nLength) || !LineNumber(i + 3, &nDecimals)) return 0;
    if (!LineValue(i, rstrName)) return 0;
    if (pType) *pType = nType;
    if (pLength) *pLength = nLength;
    if (pDecimals) *pDecimals = nDecimals;
    return 1;
}

int CRfcMetaFile::ReadStructParam(CSTR strFunction, CSTR strDirection, int nIndex, CRfcString& rstrName,
                                  CRfcString& rstrStructType) {
    if (strDirection == nullptr) return 0;
    CRfcMetaFunction::Kind kind;
    if (Is(strDirection, "IMPORT")) kind = CRfcMetaFunction::StructImport;
    else if (Is(strDirection, "EXPORT")) kind = CRfcMetaFunction::StructExport;
    else return 0;
    const int i = EntryLine(strFunction, kind, nIndex);
    if (i < 0) return 0;
    // The structure type is the line right after the parameter's name.
    return LineValue(i, rstrName) && LineValue(i + 1, rstrStructType) ? 1 : 0;
}

int CRfcMetaFile::ReadTableParam(CSTR strFunction, int nIndex, CRfcString& rstrName, CRfcString& rstrStructType) {
    const int i = EntryLine(strFunction, CRfcMetaFunction::Table, nIndex);
    if (i < 0) return 0;
    return LineValue(i, rstrName) && LineValue(i + 1, rstrStructType) ? 1 : 0;
}

int CRfcMetaFile::ReadStructType(CSTR strType, CRfcString& rstrRelease, int* pLength, int* pFieldCount) {
    // The type name comes from the file; an empty one names nothing.
    if (strType == nullptr || *strType == '\0') return 0;
    // Looks the type up in the file-wide list that Load built.
    const CRfcMetaEntry* pEntry = m_lstStructTypes.Find(strType, nullptr);
    if (pEntry == nullptr) return 0;
    const int i = pEntry->m_nLine;
    return LineValue(i + 1, rstrRelease) && LineNumber(i + 2, pLength) && LineNumber(i + 3, pFieldCount) ? 1 : 0;
}

int CRfcMetaFile::ReadField(CSTR strType, int nField, RFC_FIELD_INFO* pInfo) {
    if (strType == nullptr || *strType == '\0' || pInfo == nullptr || nField < 0) return 0;
    const CRfcMetaEntry* pEntry = m_lstStructTypes.Find(strType, nullptr);
    if (pEntry == nullptr) return 0;
    const long long nFirst = pEntry->m_nLine + 4 + 6LL * nField;
    if (nFirst + 5 >= m_lstLines.GetSize()) return 0;
    const int i = static_cast<int>(nFirst);
    CRfcString name;
    RFC_FIELD_INFO info{};
    // A name longer than FIELDNAME_LEN is refused, so the copy below fits.
    if (!LineValue(i, name) || name.GetLength() > FIELDNAME_LEN) return 0;
    if (!LineNumber(i + 1, &info.nColumn) || !LineNumber(i + 2, &info.nOffset) || !LineNumber(i + 3, &info.nType) ||
        !LineNumber(i + 4, &info.nLength) || !LineNumber(i + 5, &info.nDecimals))
        return 0;
    // Bytes past a shorter name stay zero from the initialization of info.
    std::memcpy(info.szName, static_cast<CSTR>(name), static_cast<size_t>(name.GetLength()));
    *pInfo = info;
    return 1;
}
