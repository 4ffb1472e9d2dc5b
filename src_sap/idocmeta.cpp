/*
 * Builds the segment and field metadata of one IDoc type, extension and release into m_Tree, from
 * a cache file when one can be read and otherwise from SAP. Load picks the SAP source by the
 * partner's release: ReadReport for the oldest releases, EDI_FILL_SYIDOC01_FOR_RFC from 31G, and
 * IDOCTYPE_READ_COMPLETE from 45A. Each fetch reads rows into segments, numbers them where SAP
 * gives no numbers, links children to their groups and writes the cache file. All of that happens
 * before AddRootSegment puts the top segment first, so cache files hold no root. A malformed
 * answer ends in an IDoc error that carries the type and release.
 */
#include "idocmeta.h"

#include <climits>
#include <cstring>
#include <fstream>

#include "crfcclnt.h"
#include "crfcconn.h"
#include "crfcsimp.h"
#include "crfcstrc.h"
#include "crfctabl.h"
#include "idoccach.h"
#include "idocglob.h"
#include "idocrept.h"

namespace {

// True for the text the root segment and top-level segments carry as their parent.
bool IsTop(const std::string& s) { return s == TopText(); }

// An integer from exactly these characters: leading blanks skipped, digits up to the first
// other character (none gives 0). False when it does not fit an int.
bool FixedNumber(const char* p, std::size_t width, int& value) {
    std::size_t i = 0;
    while (i < width && p[i] == ' ') ++i;
    long long n = 0;
    for (; i < width && p[i] >= '0' && p[i] <= '9'; ++i) {
        n = n * 10 + (p[i] - '0');
        // Checked after each digit, so n never gets past INT_MAX*10+9 and the long long cannot
        // overflow.
        if (n > INT_MAX) return false;
    }
    value = static_cast<int>(n);
    return true;
}

}  // namespace

// Releases compare as plain strings, character by character: "46C" gives ReadComplete, "40B" gives
// Syidoc01 and "30F" gives Report.
IDocMetaSource MetaSourceForRelease(const std::string& strPartnerRelease) {
    if (strPartnerRelease.compare("45A") >= 0) return IDocMetaSource::ReadComplete;
    if (strPartnerRelease.compare("31G") >= 0) return IDocMetaSource::Syidoc01;
    return IDocMetaSource::Report;
}

// Same threshold as ReadComplete, the only source that writes the 45B01 layout, so a cache file is
// read in the layout its own fetch would have written.
bool ReadsCacheAs45B01(const std::string& strPartnerRelease) { return strPartnerRelease.compare("45A") >= 0; }

// Walks the segments in order with a stack of indices of open parent segments and adds each
// segment as a child of the innermost one. Example: G1 (group, level 1, under top), S1 (level 2,
// parent G1), G2 (group, level 1, under top). G1 is pushed and nTop becomes 1. S1 becomes G1's
// child. G2 has level 1 <= nTop, so pop(1-1+1) empties the stack and G2 is opened as a new top
// group.
void BuildHierarchy(std::vector<CIDocDataSegment>& segments) {
    std::vector<std::size_t> stack;
    int nTop = 0;                 // P: level of the innermost open group
    bool bTopLevelTwo = false;    // R
    auto pop = [&](int n, bool bCount) {
        for (; n > 0 && !stack.empty(); --n) {
            stack.pop_back();
            if (bCount) --nTop;
        }
    };
    for (std::size_t i = 0; i < segments.size(); ++i) {
        CIDocDataSegment& seg = segments[i];
        const int nLevel = seg.GetLevel();
        const bool bUnderTop = IsTop(seg.GetParentType());
        // A level at or above the innermost open group's level closes groups before this segment
        // is placed.
        if (nLevel <= nTop) {
            if (nLevel == 2 && bUnderTop) {
                // A level-2 segment directly under the top closes every open group but one when
                // the last top-level segment was at level 2, and all of them otherwise; nTop
                // restarts at 0.
                pop(bTopLevelTwo ? nTop - 1 : nTop, false);
                nTop = 0;
            } else {
                // Pops from the innermost group down to this segment's level. Returning to level 1
                // after a top-level segment of level 2 pops one fewer.
                pop(nTop - nLevel + 1 - (nLevel == 1 && bTopLevelTwo ? 1 : 0), true);
            }
        } else if (nLevel == 2 && bUnderTop) {
            pop(nTop, false);
            nTop = 0;
        }
        if (bUnderTop) bTopLevelTwo = nLevel == 2;
        if (!stack.empty()) segments[stack.back()].AddChild(seg.GetType(), seg.GetName());
        if (seg.IsParent()) {
            stack.push_back(i);
            nTop = nLevel;
        }
    }
}

// Numbers run 1, 2, 3… in list order and overwrite any number already set.
void NumberSegments(std::vector<CIDocDataSegment>& segments) {
    int n = 0;
    for (CIDocDataSegment& seg : segments) seg.SetNumber(++n);
}

// Same bounds as CheckFields, as a test instead of an error; offset+length is summed in long long
// so that two large ints cannot wrap round and pass.
bool FieldsWithinSegmentData(const CIDocDataSegment& segment) {
    for (const CIDocFieldDef& f : segment.GetFields())
        if (f.GetOffset() < 0 || f.GetLength() <= 0 ||
            f.GetOffset() + static_cast<long long>(f.GetLength()) > IDOC_SDATA_LENGTH)
            return false;
    return true;
}

// ---- CIDocMeta ----

CIDocMeta::CIDocMeta(const std::string& strIDocType, const std::string& strIDocType2, const std::string& strExtension,
                     const std::string& strRelease)
    : m_strIDocType(TrimmedTrailingBlanks(strIDocType)),
      m_strIDocType2(TrimmedTrailingBlanks(strIDocType2)),
      m_strRelease(TrimmedTrailingBlanks(strRelease)),
      m_strExtension(TrimmedTrailingBlanks(strExtension)) {
    m_Tree.Segments().reserve(32);
}

CIDocMeta::CIDocMeta(const std::string& strIDocType, const std::string& strIDocType2,
                     const std::string& strExtension, const std::string& strRelease, CRfcConnection* pConnection,
                     CIDocLink* pLink)
    : CIDocMeta(strIDocType, strIDocType2, strExtension, strRelease) {
    m_pLink = pLink;
    m_pConnection = pConnection;
    // Without a connection the partner release is RELEASE_UNKNOWN. m_pConnection must be set
    // before Load, which refuses the SAP sources when it is null or has handle 0.
    CSTR strPartner = pConnection ? static_cast<CSTR>(pConnection->GetConnectData().m_rstrRelease) : nullptr;
    Load(strPartner ? strPartner : RELEASE_UNKNOWN);
}

CIDocMeta::~CIDocMeta() = default;

// The extension is added only where it takes part in the request, as with IDOCTYPE_READ_COMPLETE
// and T_EDIDD errors.
void CIDocMeta::Raise(const std::string& message, bool bWithExtension) const {
    IDOC_ERROR_INFO e = MakeIDocError(message);
    e.m_strIDocType = m_strIDocType;
    e.m_strRelease = m_strRelease;
    if (bWithExtension) e.m_strExtension = m_strExtension;
    RaiseIDocError(e);
}

// Raises at the first field whose offset is negative, whose length is not positive, or whose end
// passes IDOC_SDATA_LENGTH, naming the segment and field without trailing blanks.
void CIDocMeta::CheckFields(const CIDocDataSegment& segment) const {
    for (const CIDocFieldDef& f : segment.GetFields()) {
        if (f.GetOffset() >= 0 && f.GetLength() > 0 &&
            f.GetOffset() + static_cast<long long>(f.GetLength()) <= IDOC_SDATA_LENGTH)
            continue;
        IDOC_ERROR_INFO e = MakeIDocError("CIDocMeta: Field lies outside the segment data");
        e.m_strIDocType = m_strIDocType;
        e.m_strRelease = m_strRelease;
        e.m_strSegmentName = TrimmedTrailingBlanks(segment.GetName());
        e.m_strSegmentType = TrimmedTrailingBlanks(segment.GetType());
        e.m_strFieldName = TrimmedTrailingBlanks(f.GetName());
        RaiseIDocError(e);
    }
}

void CIDocMeta::Load(const std::string& strPartnerRelease) {
    m_Tree.Clear();
    const std::string name = MetaCacheFileName(m_strIDocType, m_strExtension, m_strRelease);
    // The stream only tests whether the file opens; the reading itself is left to ReadCache.
    const bool bLoaded = std::ifstream(name).is_open() && ReadCache(strPartnerRelease);
    if (!bLoaded) {
        switch (MetaSourceForRelease(strPartnerRelease)) {
            case IDocMetaSource::Report:
                GetMetaDataFromReport();
                break;
            case IDocMetaSource::ReadComplete:
            case IDocMetaSource::Syidoc01:
                if (m_pConnection == nullptr || m_pConnection->GetHandle() == 0)
                    Raise("CIDocMeta constructor: unable to request SYIDOC01 due to invalid connection", false);
                // RaiseIDocError does not return (SetImport relies on the same), so only a usable
                // connection reaches the calls below.
                if (MetaSourceForRelease(strPartnerRelease) == IDocMetaSource::ReadComplete)
                    GetMetaDataFromR3Ex(m_pConnection);
                else
                    GetMetaDataFromR3(m_pConnection);
                break;
        }
    }
    // Runs for cached and fetched metadata alike, after any file was written, so the root stays
    // out of cache files and is added again on each load.
    AddRootSegment();
}

bool CIDocMeta::ReadCache(const std::string& strPartnerRelease) {
    // Whatever goes wrong with a cache file only means fetching anew: a damaged file must
    // never stop the IDoc type until someone deletes it.
    try {
        if (ReadsCacheAs45B01(strPartnerRelease) ? ReadMetaFile45B01() : ReadMetaFile45B00()) return true;
    } catch (...) {
        g_IDocTrace.WriteLine("The metadata file cannot be used, fetching the metadata again");
    }
    // Drops any segments that a failed read had already added, so the fetch that follows starts
    // from an empty tree.
    m_Tree.Clear();
    return false;
}

void CIDocMeta::AddRootSegment() {
    // Uses the argument order of the PT_SEGMENTS rows: number 0, name TopText(), level 0, a group
    // with minimum and maximum 1.
    m_Tree.Segments().insert(m_Tree.Segments().begin(),
                             CIDocDataSegment(0, TopText(), "", 0, "", "", 0, 1, 1, 1, 1, 0, 1, 1, 1, 0, ""));
}

// Report rows carry no numbers, so they are numbered here before the hierarchy is built and the
// 45B00 file is written.
void CIDocMeta::GetMetaDataFromReport() {
    ReadReport(m_Tree, m_strIDocType, m_strRelease);
    NumberSegments(m_Tree.Segments());
    BuildHierarchy();
    WriteMetaFile45B00();
}

namespace {

// Raises when the function has no import of that name or it is not a simple parameter; the
// assignment below relies on the raise not returning.
void SetImport(CRfcClientFunc& function, const char* name, const std::string& value) {
    auto* pParam = dynamic_cast<CRfcSimpleParam*>(function.Importing(name));
    if (pParam == nullptr) {
        IDOC_ERROR_INFO e = MakeIDocError(std::string("CIDocMeta: ") + function.GetFunctionName() + " has no import " + name);
        RaiseIDocError(e);
    }
    *pParam->GetDataPtr() = value.c_str();
}

}  // namespace

// Returns the name of an ABAP exception when the call ends in RFC_EXCEPTION and an empty string
// otherwise, so callers treat empty as success.
std::string CIDocMeta::CallAndTrace(CRfcClientFunc& function, const char* failure) {
    char* pException = nullptr;
    int rc = RFC_OK;
    try {
        rc = function.CallReceive(&pException);
    } catch (const CRFC_ERROR_INFO& error) {
        g_IDocTrace.WriteLine(failure);
        g_IDocTrace.TraceRfcError(error);
        // Copies only the RFC_ERROR_INFO part, so the caller sees a plain RFC error after it has
        // been traced once here.
        const RFC_ERROR_INFO plain = error;
        throw plain;
    }
    return rc == RFC_EXCEPTION ? std::string(pException ? pException : "") : std::string();
}

void CIDocMeta::GetMetaDataFromR3Ex(CRfcConnection* pConnection) {
    m_pConnection = pConnection;
    // The function object is kept in m_pReadComplete, not on the stack, so it lives as long as
    // this object.
    m_pReadComplete = std::make_unique<CRfcClientFunc>(pConnection, "IDOCTYPE_READ_COMPLETE", true);
    CRfcClientFunc& function = *m_pReadComplete;
    SetImport(function, "PI_IDOCTYP", m_strIDocType);
    SetImport(function, "PI_CIMTYP", m_strExtension);
    SetImport(function, "PI_RELEASE", m_strRelease);
    g_IDocTrace.WriteLine("Calling IDOCTYPE_READ_COMPLETE. IDOCTYP:|" + m_strIDocType + "|  CIMTYP:|" + m_strExtension +
                          "|  RELEASE:|" + m_strRelease + "|");
    const std::string exception = CallAndTrace(function, "Error when calling IDOCTYPE_READ_COMPLETE");
    if (!exception.empty()) Raise("Error when calling IDOCTYPE_READ_COMPLETE:" + exception, true);
    auto* pHeader = dynamic_cast<CRfcStructParam*>(function.Exporting("PE_HEADER"));
    if (pHeader == nullptr || !m_Tree.SetHeader(*pHeader))
        Raise("Error in CIDocMetaData::GetMetaDataFromR3Ex(), failed to get data from PE_HEADER", true);
    CRfcTableParam* pSegments = function.Tables("PT_SEGMENTS");
    CRfcTableParam* pFields = function.Tables("PT_FIELDS");
    if (pSegments == nullptr || pFields == nullptr)
        Raise("Error in CIDocMetaData::GetMetaDataFromR3Ex(), failed to get data from PT_SEGMENTS or PT_FIELDS", true);
    // NR comes with each PT_SEGMENTS row, so no NumberSegments step is needed before the hierarchy
    // is built.
    ReadSegmentsFromR3Ex(*pSegments, *pFields);
    BuildHierarchy();
    WriteMetaFile45B01();
}

void CIDocMeta::GetMetaDataFromR3(CRfcConnection* pConnection) {
    m_pConnection = pConnection;
    m_pSyidoc01 = std::make_unique<CRfcClientFunc>(pConnection, "EDI_FILL_SYIDOC01_FOR_RFC", true);
    CRfcClientFunc& function = *m_pSyidoc01;
    // The extension is requested instead of the type only when there is no second type and the
    // extension is not blank.
    SetImport(function, "OBJECT", !m_strIDocType2.empty() || m_strExtension.empty() ? m_strIDocType : m_strExtension);
    SetImport(function, "OBJECT_RELEASE", m_strRelease);
    g_IDocTrace.WriteLine("Calling EDI_FILL_SYIDOC01_FOR_RFC...");
    const std::string exception = CallAndTrace(function, "Error when calling EDI_FILL_SYIDOC01_FOR_RFC!!");
    // Unlike the other errors in this method, this one carries no IDoc type or release.
    if (!exception.empty()) RaiseIDocError("Error when calling EDI_FILL_SYIDOC01_FOR_RFC:" + exception);
    CRfcTableParam* pEdidd = function.Tables("T_EDIDD");
    if (pEdidd == nullptr) Raise("Error when calling EDI_FILL_SYIDOC01_FOR_RFC: no table T_EDIDD", true);
    ReadSegmentsFromSyidoc01(*pEdidd);
    NumberSegments(m_Tree.Segments());
    BuildHierarchy();
    WriteMetaFile45B00();
}

void CIDocMeta::ReadSegmentsFromR3Ex(CRfcTableParam& segments, CRfcTableParam& fields) {
    std::vector<CIDocDataSegment>& list = m_Tree.Segments();
    // Rows are appended after any segments already in the list; PARPNO counts only the rows of
    // this call.
    const std::size_t nBefore = list.size();
    auto text = [](CRfcTableParam& t, int row, const char* name) {
        const char* value = t.GetCell(row, name);
        return std::string(value ? value : "");
    };
    auto number = [](CRfcTableParam& t, int row, const char* name) { return static_cast<int>(t.GetCell(row, name)); };
    // SAP's 0 stands for no upper limit: 0 becomes INT_MAX and 5 stays 5.
    auto unbounded = [](int n) { return n == 0 ? INT_MAX : n; };
    const int nSegments = segments.GetRowCount();
    if (nSegments == 0)
        Raise("R/3 returns no segment metadata in PT_SEGMENTS when IDOCTYPE_READ_COMPLETE was called.", true);
    for (int row = 0; row < nSegments; ++row) {
        const std::string name = PaddedTo30(text(segments, row, "SEGMENTDEF"));
        const int nParentPos = number(segments, row, "PARPNO");
        std::string parentName = TopText();
        std::string parentType = TopText();
        // PARPNO 0 leaves both parent name and type as TopText().
        if (nParentPos != 0) {
            // The parent is always an earlier row of this list.
            if (nParentPos < 1 || static_cast<std::size_t>(nParentPos) > list.size() - nBefore) {
                IDOC_ERROR_INFO e = MakeIDocError("CIDocMeta::GetMetaDataFromR3Ex: Invalid parent position " +
                                                  std::to_string(nParentPos));
                e.m_strIDocType = m_strIDocType;
                e.m_strRelease = m_strRelease;
                e.m_strSegmentName = TrimmedTrailingBlanks(name);
                RaiseIDocError(e);
            }
            parentName = PaddedTo30(list[nBefore + static_cast<std::size_t>(nParentPos) - 1].GetName());
            parentType = PaddedTo30(text(segments, row, "PARSEG"));
        }
        // A group stores occurrence 1..1 and not mandatory in the segment slots, with its own
        // limits in the GRP_ slots; a plain segment stores 0 in all GRP_ slots.
        const bool bGroup = text(segments, row, "PARFLG") == "X";
        list.emplace_back(number(segments, row, "NR"), name, PaddedTo30(text(segments, row, "SEGMENTTYP")),
                          number(segments, row, "SEGLEN"), parentName, parentType, nParentPos, bGroup ? 1 : 0,
                          bGroup ? 0 : text(segments, row, "MUSTFL") == "X", bGroup ? 1 : number(segments, row, "OCCMIN"),
                          bGroup ? 1 : unbounded(number(segments, row, "OCCMAX")), number(segments, row, "HLEVEL"),
                          bGroup ? text(segments, row, "GRP_MUSTFL") == "X" : 0,
                          bGroup ? number(segments, row, "GRP_OCCMIN") : 0,
                          bGroup ? unbounded(number(segments, row, "GRP_OCCMAX")) : 0,
                          text(segments, row, "QUALIFIER") == "X", text(segments, row, "REFSEGTYP"));
    }
    const int nFields = fields.GetRowCount();
    if (nFields == 0) return;
    // Offsets are relative to the first field row: with BYTE_FIRST 64 there, a field at BYTE_FIRST
    // 74 gets offset 10.
    const int nBase = number(fields, 0, "BYTE_FIRST");
    std::size_t nCurrent = list.size();
    for (int row = 0; row < nFields; ++row) {
        const std::string type = PaddedTo30(text(fields, row, "SEGMENTTYP"));
        // Rows of one segment type usually come together, so the last match is reused until the
        // type changes; a search finds the first segment of that type, and so fields of a type
        // that occurs twice all go to its first segment.
        if (nCurrent == list.size() || list[nCurrent].GetType() != type) {
            nCurrent = list.size();
            for (std::size_t i = nBefore; i < list.size(); ++i) {
                if (list[i].GetType() == type) {
                    nCurrent = i;
                    break;
                }
            }
            // nCurrent stays at list.size() when no segment has the type, which the search leaves
            // as its not-found mark.
            if (nCurrent == list.size()) Raise("CIDocMeta::GetMetaDataFromR3Ex: Cannot find segment for field", false);
        }
        list[nCurrent].AddField(CIDocFieldDef(PaddedTo30(text(fields, row, "FIELDNAME")),
                                              number(fields, row, "BYTE_FIRST") - nBase, number(fields, row, "EXTLEN"),
                                              text(fields, row, "DOMNAME"), 0));
    }
    // Checked only after all fields are added, so an error names the segment whose final field
    // list is wrong.
    for (std::size_t i = nBefore; i < list.size(); ++i) CheckFields(list[i]);
}

void CIDocMeta::ReadSegmentsFromSyidoc01(CRfcTableParam& edidd) {
    const RFC_FIELD_INFO* pSegnam = edidd.GetFieldInfo("SEGNAM");
    const RFC_FIELD_INFO* pSData = edidd.GetFieldInfo("SDATA");
    if (pSegnam == nullptr || pSData == nullptr)
        Raise("Error when calling EDI_FILL_SYIDOC01_FOR_RFC: T_EDIDD lacks SEGNAM or SDATA", true);
    const int nLineLength = edidd.GetLength();
    // Where the records are read at fixed positions, they must reach that far.
    constexpr int kHeaderEnd = 203;
    constexpr int kFieldRowEnd = 170;
    std::vector<CIDocDataSegment>& list = m_Tree.Segments();
    std::vector<std::string> stack{TopText()};
    int nPrevLevel = 0;
    bool bTopLevelTwo = false;
    int nHeaders = 0;
    bool bNewSegment = false;
    int nPrevOffset = 0;
    int nPrevLength = 0;
    auto tooShort = [&] { Raise("Error when calling EDI_FILL_SYIDOC01_FOR_RFC: T_EDIDD record too short", true); };
    auto fixed = [&](const char* p, std::size_t width) {
        int n = 0;
        if (!FixedNumber(p, width, n)) Raise("Error when calling EDI_FILL_SYIDOC01_FOR_RFC: number out of range", true);
        return n;
    };
    for (int row = 0; row < edidd.GetRowCount(); ++row) {
        const char* pRow = static_cast<const char*>(edidd.GetRow(row));
        if (pRow == nullptr) continue;
        // At most 10 characters of SEGNAM are taken and padded with blanks to 10, so the
        // comparisons below see fixed-width names.
        std::string segnam(pRow + pSegnam->nOffset, static_cast<std::size_t>(std::min(pSegnam->nLength, 10)));
        PadToLength(segnam, 10);
        if (segnam == "E2SEGMH   ") {
            ++nHeaders;
            if (pSData->nLength < kHeaderEnd) tooShort();
            const char* d = pRow + pSData->nOffset;
            const std::string type = PaddedTo30(std::string(d, 30));
            const std::string name = PaddedTo30(std::string(d + 30, 30));
            const int nLength = fixed(d + 60, 4);
            std::string parentType = std::string(d + 64, 30);
            if (parentType.find_first_not_of(' ') == std::string::npos) parentType = TopText();
            const bool bGroup = d[98] != ' ';
            const bool bMandatory = d[99] != ' ';
            const int nMin = fixed(d + 100, 10);
            // A maximum whose first character is not '0' counts as unbounded (999999999); only a
            // zero-padded number is read.
            const int nMax = d[110] != '0' ? 999999999 : fixed(d + 110, 10);
            const int nLevel = fixed(d + 120, 2);
            const int nGroupMin = fixed(d + 183, 10);
            const int nGroupMax = d[193] != '0' ? 999999999 : fixed(d + 193, 10);
            // The stack holds the names of open groups above the top entry. A drop in level pops
            // nPrevLevel-nLevel of them, one fewer on returning to level 1 after a top-level
            // segment of level 2, and never the top entry itself.
            if (nLevel < nPrevLevel && !IsTop(stack.back())) {
                int n = nPrevLevel - nLevel - (bTopLevelTwo && nLevel == 1 ? 1 : 0);
                for (; n > 0 && stack.size() > 1; --n) stack.pop_back();
            }
            const std::string parentName = PaddedTo30(stack.back());
            if (IsTop(parentName)) bTopLevelTwo = nLevel == 2;
            if (bGroup) stack.push_back(name);
            nPrevLevel = nLevel;
            if (bGroup)
                list.emplace_back(name, type, nLength, parentName, parentType, -1, 1, 0, 0, 0, nLevel, bMandatory,
                                  nGroupMin, nGroupMax);
            else
                list.emplace_back(name, type, nLength, parentName, parentType, -1, 0, bMandatory, nMin, nMax, nLevel, 0,
                                  0, 0);
            bNewSegment = true;
        } else if (segnam == "E2SEGMF001" || segnam == "E2SEGMF   ") {
            // Field rows before the first header belong to no segment and are skipped.
            if (nHeaders == 0) continue;
            if (nLineLength < kFieldRowEnd) tooShort();
            if (bNewSegment) {
                nPrevOffset = 0;
                nPrevLength = 0;
                bNewSegment = false;
            }
            const int nLength = fixed(pRow + 82, 6);
            // Offsets are not in the record; each field starts where the one before it ended.
            // Lengths 10 and 4 give offsets 0 and 10, and the count restarts at 0 with each new
            // header.
            const int nOffset = nPrevOffset + nPrevLength;
            nPrevOffset = nOffset;
            nPrevLength = nLength;
            list.back().AddField(CIDocFieldDef(PaddedTo30(std::string(pRow + 46, 30)), nOffset, nLength,
                                               std::string(pRow + 166, 4), 0));
        }
    }
    if (nHeaders == 0)
        Raise("R/3 returns no segment metadata in SYIDOC01 when EDI_FILL_SYIDOC01_FOR_RFC was called.", true);
    // Checks the whole list, root excluded since it is added only later by Load.
    for (const CIDocDataSegment& seg : list) CheckFields(seg);
}

// These four wrappers pass the tree and the type, extension and release that name the cache file
// to the cache module's readers and writers.
void CIDocMeta::WriteMetaFile45B00() { ::WriteMetaFile45B00(m_Tree, m_strIDocType, m_strExtension, m_strRelease); }

void CIDocMeta::WriteMetaFile45B01() { ::WriteMetaFile45B01(m_Tree, m_strIDocType, m_strExtension, m_strRelease); }

bool CIDocMeta::ReadMetaFile45B00() {
    return ::ReadMetaFile45B00(m_Tree, m_strIDocType, m_strExtension, m_strRelease);
}

bool CIDocMeta::ReadMetaFile45B01() {
    return ::ReadMetaFile45B01(m_Tree, m_strIDocType, m_strExtension, m_strRelease);
}
