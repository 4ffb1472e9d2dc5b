/*
 * Builds and maintains an IDoc's segment access table, a tree of CSegAccessEntry nodes under TOP
 * that groups the data records by segment. SegmentTableBuilder walks the data rows in order and
 * finds each record's definition in the metadata tree from its SEGNAM field. It compares the
 * record's level with the previous record's level to decide how many open group entries to pop
 * from a stack, then appends the new entry below the current one. Consecutive records of the same
 * plain segment share one entry whose count rises. Renumber walks a built tree to rewrite each
 * record's SEGNUM and PSGNUM from row positions.
 */
#include "idocsacc.h"

#include <cctype>
#include <cstring>

#include "crfctabl.h"
#include "idocdoc.h"
#include "idocdseg.h"
#include "idocglob.h"
#include "idocmeta.h"

CSegAccessEntry::CSegAccessEntry(const std::string& strName, const std::string& strType, bool bGroup, int nFirstRow,
                                 int nLevel, CSegAccessEntry* pParent)
    : m_bGroup(bGroup),
      m_strName(strName),
      m_strType(strType),
      m_nFirstRow(nFirstRow),
      m_nLevel(nLevel),
      m_pParent(pParent) {}

// Returns false and keeps the existing list when one is already there, so a second call never
// drops children.
bool CSegAccessEntry::CreateChildList() {
    if (m_pChildren) return false;
    m_pChildren = std::make_unique<List>();
    return true;
}

int CSegAccessEntry::IndexOfChild(const CSegAccessEntry* pChild) const {
    for (int i = 0; i < GetChildCount(); ++i)
        if (GetChild(i) == pChild) return i;
    return -1;
}

// Each child is owned by this entry's list. The returned pointer stays valid while the child stays
// in the list, because the entry itself lives on the heap.
CSegAccessEntry* CSegAccessEntry::AppendChild(const std::string& strName, const std::string& strType, bool bGroup,
                                              int nFirstRow, int nLevel) {
    CreateChildList();
    m_pChildren->push_back(std::make_unique<CSegAccessEntry>(strName, strType, bGroup, nFirstRow, nLevel, this));
    return m_pChildren->back().get();
}

// ---- Building from the data records ----

namespace {

class SegmentTableBuilder {
public:
    SegmentTableBuilder(CIDoc& idoc, const RFC_FIELD_INFO& segnam) : m_idoc(idoc), m_segnam(segnam) {}

    // Any earlier table is discarded first. The rows are then handled strictly in order, because
    // each record's placement depends on the record before it.
    void Build() {
        CSegAccessEntry* pTop = m_idoc.GetTop();
        pTop->DeleteChildren();
        pTop->CreateChildList();
        m_stack.assign(1, pTop);
        const int nRows = m_idoc.GetDataTable()->GetRowCount();
        for (int row = 0; row < nRows; ++row) Record(row);
    }

private:
    [[noreturn]] void Raise(const std::string& message, const std::string& key) const {
        IDOC_ERROR_INFO e = MakeIDocError(message);
        e.m_strIDocType = m_idoc.GetIDocType();
        e.m_strRelease = m_idoc.GetRelease();
        e.m_strSegmentType = key;
        e.m_strIDocNumber = m_idoc.GetIDocNumber();
        RaiseIDocError(e);
    }

    // The definition of a record's segment, from its SEGNAM: a definition version of three
    // digits is dropped and "E2"/"Z2" becomes "E1"/"Z1".
    const CIDocDataSegment& Definition(const std::string& name, std::string& key) const {
        key = name;
        const std::size_t p = key.find_last_not_of(' ');
        // A blank or one-character name names no segment (and has no type to derive).
        if (p == std::string::npos || p < 1) Raise("Metadata does not exist for segment", PaddedTo30(key));
        // Example: "E2ABC005" ends in three digits, which become blanks. The second character is
        // then set to '1', giving "E1ABC" padded to 30. That second character is set for every
        // name, not only E2 and Z2.
        if (p >= 2 && std::isdigit(static_cast<unsigned char>(key[p - 2])) &&
            std::isdigit(static_cast<unsigned char>(key[p - 1])) && std::isdigit(static_cast<unsigned char>(key[p])))
            key.replace(p - 2, 3, "   ");
        key[1] = '1';
        PadTo30(key);
        const CIDocDataSegment wanted(key);
        // The returned reference points into the metadata tree and is kept as m_pPrev, so that
        // tree must not change during a build.
        for (const CIDocDataSegment& seg : m_idoc.GetMetaData()->GetTree().Segments())
            if (seg == wanted) return seg;
        Raise("Metadata does not exist for segment", key);
    }

    CSegAccessEntry* Current() const { return m_stack.back(); }

    void Pop(int n, const std::string& key) {
        for (; n > 0; --n) {
            // TOP stays: data that closes more groups than are open is no valid hierarchy.
            if (m_stack.size() <= 1) Raise("Invalid segment hierarchy", key);
            m_stack.pop_back();
        }
    }

    void Append(const CIDocDataSegment& d, int row, const std::string& name, const std::string& key) {
        // A record belongs below the group that is open, or below TOP; one whose group is
        // not open would be filed under the wrong parent.
        if (Current()->m_strType != d.GetParentType()) Raise("Invalid segment hierarchy", key);
        // A group entry gets a child list and becomes the current parent; a plain segment entry
        // starts with a count of one.
        m_pLast = Current()->AppendChild(name, d.GetType(), d.IsParent() != 0, row, d.GetLevel());
        if (d.IsParent()) {
            m_pLast->CreateChildList();
            m_stack.push_back(m_pLast);
        } else {
            m_pLast->m_nCount = 1;
        }
    }

    void Record(int row) {
        const char* pRow = static_cast<const char*>(m_idoc.GetDataTable()->GetRow(row));
        const std::string segnam(pRow + m_segnam.nOffset, static_cast<std::size_t>(m_segnam.nLength));
        std::string key;
        const CIDocDataSegment& d = Definition(segnam, key);
        const bool bUnderTop = d.GetParentType() == TopText();
        const int L = d.GetLevel();
        // The first record has no predecessor to compare with, so it is appended at once. Only
        // this entry takes the padded SEGNAM as its name; later entries take the definition's
        // name.
        if (m_pPrev == nullptr) {
            Append(d, row, PaddedTo30(segnam), key);
            // A top-level group at level 2 is open from the first record on, as for later ones.
            if (bUnderTop) m_bTopLevelTwo = L == 2;
            m_pPrev = &d;
            return;
        }
        const CIDocDataSegment& prev = *m_pPrev;
        const int Lp = prev.GetLevel();
        // At the same level, an open previous group is closed first so the new record becomes its
        // sibling. A repeat of the previous plain segment only raises that entry's count, so three
        // such records in a row make one entry with m_nCount 3.
        if (L == Lp) {
            // A level-2 record under TOP that follows a record with another parent closes one more
            // entry first.
            if (bUnderTop && L == 2 && prev.GetParentType() != TopText()) Pop(1, key);
            if (prev.IsParent()) {
                Pop(1, key);
                Append(d, row, d.GetName(), key);
            } else if (d.IsParent()) {
                Append(d, row, d.GetName(), key);
            } else if (d.GetName() == prev.GetName()) {
                ++m_pLast->m_nCount;
            } else {
                Append(d, row, d.GetName(), key);
            }
            if (d.IsParent() && bUnderTop) m_bTopLevelTwo = L == 2;
        } else if (L > Lp) {
            if (L == 2 && bUnderTop) {
                Pop(Current()->m_nLevel, key);
                m_bTopLevelTwo = true;
            }
            Append(d, row, d.GetName(), key);
        } else {
            // Going shallower pops one entry per level dropped, plus one when the previous record
            // was a group, which is still open. Example: a level-3 group followed by a level-1
            // segment gives 3, before the adjustments below.
            int n = Lp - L + (prev.IsParent() ? 1 : 0);
            if (L == 2 && bUnderTop) {
                if (!m_bTopLevelTwo) ++n;
                m_bTopLevelTwo = d.IsParent() != 0;
            }
            // Nothing is popped while TOP is current. One pop fewer is made when the level-2 flag
            // is set and the record is at level 1.
            if (Current() == m_idoc.GetTop()) n = 0;
            if (m_bTopLevelTwo && L == 1) --n;
            Pop(n, key);
            if (Current() == m_idoc.GetTop() && L == 1) m_bTopLevelTwo = false;
            Append(d, row, d.GetName(), key);
        }
        m_pPrev = &d;
    }

    CIDoc& m_idoc;
    const RFC_FIELD_INFO& m_segnam;
    std::vector<CSegAccessEntry*> m_stack;
    const CIDocDataSegment* m_pPrev = nullptr;
    CSegAccessEntry* m_pLast = nullptr;
    // Set for records under TOP at level 2 in the cases handled in Record, and read when the level
    // drops, where it changes how many entries are popped.
    bool m_bTopLevelTwo = false;
};

}  // namespace

// Raises when the IDoc has no metadata. Other failures are raised from the builder, so a call that
// returns always returns true.
bool CIDoc::BuildSegmentAccessTable() {
    if (m_pMetaData == nullptr) RaiseWithTexts("Metadata does not exist for segment");
    SegmentTableBuilder(*this, DataField("SEGNAM")).Build();
    return true;
}

void CIDoc::Renumber(const CSegAccessEntry& parent) {
    const RFC_FIELD_INFO& segnum = DataField("SEGNUM");
    const RFC_FIELD_INFO& psgnum = DataField("PSGNUM");
    // Writes nValue in decimal, left-padded with zeros to the field's full width and with no
    // terminator. For example, 42 in a 6-character field becomes "000042"; a value with more
    // digits than the field raises.
    auto put = [&](char* pRow, const RFC_FIELD_INFO& field, int nValue) {
        std::string text = std::to_string(nValue);
        if (text.size() > static_cast<std::size_t>(field.nLength))
            RaiseWithTexts("CIDoc::Renumber: segment number too large for field " + std::string(field.szName));
        text.insert(0, static_cast<std::size_t>(field.nLength) - text.size(), '0');
        std::memcpy(pRow + field.nOffset, text.data(), text.size());
    };
    // Each record in a child's row range gets SEGNUM equal to its row index plus one, and PSGNUM
    // equal to the parent's first row plus one, so numbers follow the order of the data table.
    const int nParentNumber = parent.m_nFirstRow + 1;
    for (int i = 0; i < parent.GetChildCount(); ++i) {
        const CSegAccessEntry& e = *parent.GetChild(i);
        for (int r = e.m_nFirstRow; r <= e.GetLastRow(); ++r) {
            char* pRow = static_cast<char*>(m_pDataTable->GetRowForUpdate(r));
            if (pRow == nullptr) RaiseWithTexts("CIDoc::Renumber: segment access table names a missing data record");
            put(pRow, segnum, r + 1);
            put(pRow, psgnum, nParentNumber);
        }
        // Recursion runs after the group's own row range, so for any row the group's range covers
        // again, the group's parent number is the one kept.
        if (e.m_bGroup && e.GetChildCount() > 0) Renumber(e);
    }
}

void CIDoc::DeleteSegmentTree() {
    // GetTop is only called when m_Root has a child, so an IDoc without a table is left as it is.
    if (m_Root.GetChildCount() > 0) GetTop()->DeleteChildren();
}
