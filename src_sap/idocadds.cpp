// Adding segments to an IDoc that is being built: appending at the end, inserting below a
// group, and keeping the segment access table in step with the data records.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crfcglob.h"
#include "crfctabl.h"
#include "idocdoc.h"
#include "idocdseg.h"
#include "idocglob.h"
#include "idociter.h"
#include "idocmeta.h"

namespace {

constexpr const char* kNoSuchType = "No such segment type found in metadata table";
constexpr const char* kNoActiveGroup = "Segment to be appended does not belong to any currently active segment group";
constexpr const char* kWrongPosition = "Segment to be appended is in wrong position";
constexpr const char* kTooMany = "Adding this segment exceeds maximum allowed number of repetition";

// The definition the key finds (a type, or a name), or null. A key that is neither throws in
// the search key's constructor.
const CIDocDataSegment* FindDefinition(const CIDocMeta* pMeta, const std::string& key) {
    if (pMeta == nullptr) return nullptr;
    const CIDocDataSegment wanted(key);
    for (const CIDocDataSegment& seg : pMeta->GetTree().Segments())
        if (seg == wanted) return &seg;
    return nullptr;
}

// The definition of an entry, by its type (the first entry of a built table carries the
// record's own SEGNAM as its name, which need not be a definition name).
const CIDocDataSegment* DefinitionOfEntry(const CIDocMeta* pMeta, const CSegAccessEntry& entry) {
    if (pMeta == nullptr) return nullptr;
    for (const CIDocDataSegment& seg : pMeta->GetTree().Segments())
        if (seg.GetType() == entry.m_strType) return &seg;
    return nullptr;
}

// Place of a definition in metadata order.
std::ptrdiff_t OrderOf(const CIDocMeta* pMeta, const CIDocDataSegment* pSeg) {
    return pSeg - pMeta->GetTree().Segments().data();
}

// The row after the last record that the entry and its subtree cover.
int SubtreeEnd(const CSegAccessEntry& e) {
    if (!e.m_bGroup) return e.m_nFirstRow + e.m_nCount;
    if (e.GetChildCount() == 0) return e.m_nFirstRow + 1;
    return SubtreeEnd(*e.GetChild(e.GetChildCount() - 1));
}

void ShiftSubtree(CSegAccessEntry& e) {
    ++e.m_nFirstRow;
    for (int i = 0; i < e.GetChildCount(); ++i) ShiftSubtree(*e.GetChild(i));
}

// Copies text into a field of a record, at most the field's length.
void PutText(char* pRow, const RFC_FIELD_INFO& field, const std::string& text) {
    std::memcpy(pRow + field.nOffset, text.data(), std::min(text.size(), static_cast<std::size_t>(field.nLength)));
}

// A number right-aligned and '0'-filled over the field.
void PutNumber(char* pRow, const RFC_FIELD_INFO& field, int nValue) {
    std::string text = std::to_string(nValue);
    const std::size_t width = static_cast<std::size_t>(field.nLength);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    std::memcpy(pRow + field.nOffset, text.data() + (text.size() - width), width);
}

// Fields a new record gets: found before anything changes.
struct RecordFields {
    const RFC_FIELD_INFO* pSegnam;
    const RFC_FIELD_INFO* pTabnam;  // optional
    const RFC_FIELD_INFO* pHlevel;
    const RFC_FIELD_INFO* pPsgnum;  // AppendSegment only
    const RFC_FIELD_INFO* pDtint2;  // optional
    const RFC_FIELD_INFO* pDocnum;  // AddSegment only
};

}  // namespace

// ---- Appending ----

CIDocIterator CIDoc::AppendSegment(const std::string& strSegmentType) {
    const std::string T = PaddedTo30(strSegmentType);
    auto fail = [&](const char* message) {
        IDOC_ERROR_INFO e = MakeIDocError(message);
        e.m_strIDocType = m_strIDocType;
        e.m_strRelease = m_strRelease;
        e.m_strSegmentType = T;
        e.m_strIDocNumber = m_strIDocNumber;
        RaiseIDocError(e);
    };
    const CIDocDataSegment* pD = FindDefinition(m_pMetaData, T);
    if (pD == nullptr) fail(kNoSuchType);
    const CIDocDataSegment& D = *pD;
    CSegAccessEntry* pTop = GetTop();
    if (pTop == nullptr) fail(kNoActiveGroup);

    // The open groups: TOP, then down the chain of last children that are groups.
    std::vector<CSegAccessEntry*> active{pTop};
    for (CSegAccessEntry* p = pTop; p->GetChildCount() > 0 && p->GetChild(p->GetChildCount() - 1)->m_bGroup;) {
        p = p->GetChild(p->GetChildCount() - 1);
        active.push_back(p);
    }
    CSegAccessEntry* P = nullptr;
    for (auto it = active.rbegin(); it != active.rend() && P == nullptr; ++it)
        if ((*it)->m_strType == D.GetParentType()) P = *it;
    if (P == nullptr) fail(kNoActiveGroup);

    // Checks, before anything changes.
    CSegAccessEntry* pRepeated = nullptr;  // the run that grows, when D repeats the last plain segment
    if (P->GetChildCount() > 0) {
        CSegAccessEntry* Z = P->GetChild(P->GetChildCount() - 1);
        const CIDocDataSegment* pDZ = DefinitionOfEntry(m_pMetaData, *Z);
        if (pDZ == nullptr) fail(kNoSuchType);
        if (OrderOf(m_pMetaData, &D) < OrderOf(m_pMetaData, pDZ)) fail(kWrongPosition);
        if (D.IsParent()) {
            int k = 0;
            for (int i = 0; i < P->GetChildCount(); ++i)
                if (P->GetChild(i)->m_strType == T) ++k;
            if (D.GetGroupMaxOccurs() < k + 1) fail(kTooMany);
        } else if (!Z->m_bGroup && Z->m_strType == D.GetType()) {
            if (D.GetMaxOccurs() < Z->m_nCount + 1) fail(kTooMany);
            pRepeated = Z;
        }
    }
    const RecordFields f{&DataField("SEGNAM"), m_pDataTable->GetFieldInfo("TABNAM"), &DataField("HLEVEL"),
                         &DataField("PSGNUM"), m_pDataTable->GetFieldInfo("DTINT2"), nullptr};

    // The record first: when the table refuses it, the tree has not changed.
    const int R = m_pDataTable->GetRowCount();
    char* pRow = static_cast<char*>(m_pDataTable->AppendEmptyRow());
    std::memset(pRow, ' ', static_cast<std::size_t>(m_pDataTable->GetLength()));
    PutText(pRow, *f.pSegnam, D.GetName());
    if (f.pTabnam) PutText(pRow, *f.pTabnam, D.GetName());
    PutNumber(pRow, *f.pHlevel, D.GetLevel());
    std::memset(pRow + f.pPsgnum->nOffset, '0', static_cast<std::size_t>(f.pPsgnum->nLength));

    // The new record has no numbers yet, and AddSegment moves those after it.
    m_bNumbered = 0;
    if (pRepeated) {
        ++pRepeated->m_nCount;
        return CIDocIterator(this, pRepeated, pRepeated->m_nFirstRow + pRepeated->m_nCount - 1);
    }
    CSegAccessEntry* pNew = P->AppendChild(D.GetName(), T, D.IsParent() != 0, R, D.GetLevel());
    if (pNew->m_bGroup)
        pNew->CreateChildList();
    else
        pNew->m_nCount = 1;
    return CIDocIterator(this, pNew, R);
}

// ---- Inserting ----

CIDoc::CInsertPlan CIDoc::FindInsertPosition(const std::string& strSegmentType, const CIDocIterator& it) const {
    CInsertPlan plan;
    auto refuse = [&plan](const char* text) {
        RfcTrace().Write(text);
        plan.nRow = -1;
        return plan;
    };
    const std::string T = PaddedTo30(strSegmentType);
    const CIDocDataSegment* pD = nullptr;
    try {
        pD = FindDefinition(m_pMetaData, T);
    } catch (const IDOC_ERROR_INFO&) {
        // a text that is neither a type nor a name: traced by the key's constructor
    }
    if (pD == nullptr) return refuse(kNoSuchType);
    if (it.GetIDoc() != this) return refuse("Iterator is not associated with intended CIDoc object");
    CSegAccessEntry* G = it.GetEntry();
    if (G == nullptr || !G->m_bGroup || G->m_strType != pD->GetParentType())
        return refuse("Iterator is not positioned on a parent segment");
    if (G == GetTop()) return refuse("Top-level segments are added by AppendSegment, not by AddSegment");
    if (DefinitionOfEntry(m_pMetaData, *G) == nullptr) return refuse(kNoSuchType);
    plan.pParent = G;
    plan.pDefinition = pD;

    const int n = G->GetChildCount();
    int first = -1, last = -1, k = 0;  // entries of type T in G's list
    for (int i = 0; i < n; ++i) {
        if (G->GetChild(i)->m_strType != T) continue;
        if (first < 0) first = i;
        last = i;
        ++k;
    }
    if (n == 0) {
        plan.nRow = G->m_nFirstRow + 1;
        plan.nPosition = 0;
        plan.bNewEntry = true;
    } else if (first < 0) {
        // Before the first child that the metadata orders after T, else at the end.
        plan.nPosition = n;
        plan.nRow = SubtreeEnd(*G->GetChild(n - 1));
        for (int i = 0; i < n; ++i) {
            const CIDocDataSegment* pC = DefinitionOfEntry(m_pMetaData, *G->GetChild(i));
            if (pC == nullptr) return refuse(kNoSuchType);
            if (OrderOf(m_pMetaData, pD) < OrderOf(m_pMetaData, pC)) {
                plan.nPosition = i;
                plan.nRow = G->GetChild(i)->m_nFirstRow;
                break;
            }
        }
        plan.bNewEntry = true;
    } else if (pD->IsParent()) {
        if (pD->GetGroupMaxOccurs() < k + 1) return refuse(kTooMany);
        plan.nPosition = last + 1;
        plan.nRow = SubtreeEnd(*G->GetChild(last));
        plan.bNewEntry = true;
    } else {
        const CSegAccessEntry& S = *G->GetChild(first);
        if (pD->GetMaxOccurs() < S.m_nCount + 1) return refuse(kTooMany);
        plan.nPosition = first;
        plan.nRow = S.m_nFirstRow + S.m_nCount;
        plan.bNewEntry = false;
    }
    return plan;
}

void CIDoc::ShiftFollowingRows(const CSegAccessEntry* pEntry) {
    for (const CSegAccessEntry* p = pEntry; p != nullptr && p != GetTop(); p = p->m_pParent) {
        CSegAccessEntry* pParent = p->m_pParent;
        if (pParent == nullptr) break;
        const int place = pParent->IndexOfChild(p);
        if (place < 0) {
            RfcTrace().Write("Invalid data found in Segment Access Table");
            return;
        }
        for (int i = place + 1; i < pParent->GetChildCount(); ++i) ShiftSubtree(*pParent->GetChild(i));
        if (pParent == GetTop()) break;
    }
}

int CIDoc::AddSegment(const std::string& strSegmentType, const CIDocIterator& it) {
    const CInsertPlan plan = FindInsertPosition(strSegmentType, it);
    if (plan.nRow < 0) return 0;
    const CIDocDataSegment& D = *plan.pDefinition;
    RecordFields f{};
    try {
        f = {&DataField("SEGNAM"), m_pDataTable->GetFieldInfo("TABNAM"), &DataField("HLEVEL"), nullptr, nullptr,
             &DataField("DOCNUM")};
    } catch (const IDOC_ERROR_INFO& e) {
        RfcTrace().Write(e.m_strMessage.c_str());
        return 0;
    }

    // The record first; the tree only changes once the record is in.
    char* pRow = nullptr;
    try {
        pRow = static_cast<char*>(plan.nRow < m_pDataTable->GetRowCount() ? m_pDataTable->InsertEmptyRow(plan.nRow)
                                                                          : m_pDataTable->AppendEmptyRow());
    } catch (const char* text) {
        RfcTrace().Write(text);
        return 0;
    }
    std::memset(pRow, ' ', static_cast<std::size_t>(m_pDataTable->GetLength()));
    PutText(pRow, *f.pSegnam, D.GetName());
    if (f.pTabnam) PutText(pRow, *f.pTabnam, D.GetName());
    PutNumber(pRow, *f.pHlevel, D.GetLevel());
    PutText(pRow, *f.pDocnum, m_strIDocNumber);

    CSegAccessEntry* G = plan.pParent;
    CSegAccessEntry* pAt;
    if (plan.bNewEntry) {
        G->CreateChildList();
        auto entry = std::make_unique<CSegAccessEntry>(D.GetName(), PaddedTo30(strSegmentType), D.IsParent() != 0,
                                                       plan.nRow, D.GetLevel(), G);
        if (entry->m_bGroup)
            entry->CreateChildList();
        else
            entry->m_nCount = 1;
        pAt = entry.get();
        G->m_pChildren->insert(G->m_pChildren->begin() + plan.nPosition, std::move(entry));
    } else {
        pAt = G->GetChild(plan.nPosition);
        ++pAt->m_nCount;
    }
    ShiftFollowingRows(pAt);
    m_bNumbered = 0;

    if (g_IDocTrace.IsOn()) {
        const RFC_FIELD_INFO& segnam = *f.pSegnam;
        const RFC_FIELD_INFO& hlevel = *f.pHlevel;
        for (int r = 0; r < m_pDataTable->GetRowCount(); ++r) {
            const char* pRec = static_cast<const char*>(m_pDataTable->GetRow(r));
            const std::string name(pRec + segnam.nOffset, static_cast<std::size_t>(segnam.nLength));
            const std::string level(pRec + hlevel.nOffset, static_cast<std::size_t>(hlevel.nLength));
            const int nLevel = std::atoi(level.c_str());
            std::string line(static_cast<std::size_t>(std::max(0, std::min(nLevel, 99)) * 4), ' ');
            line += name.substr(0, name.find(' ')) + level;
            g_IDocTrace.WriteLine(line);
        }
        g_IDocTrace.WriteLine("\n\n\n");
    }
    return 1;
}
