/*
 * Walks the segment tree of one IDoc and reads or writes field values inside its data rows. A
 * CIDocIterator holds the IDoc, a tree entry and a row index. A group entry is one position. A
 * non-group entry stands for a run of rows from m_nFirstRow to GetLastRow(), and the iterator
 * steps through it row by row. Row -1 marks the top. Moves use sibling lists and child lookups,
 * field layouts come from the IDoc's metadata, and field bytes come from the IDoc's data table.
 * CRepetition, CIDocFieldIterator and CIDocFieldValue build on that position.
 */
#include "idociter.h"

#include "crfctabl.h"
#include "idocdoc.h"
#include "idocglob.h"
#include "idocmeta.h"

// ---- CIDocIterator ----

CIDocIterator::CIDocIterator() = default;

// Starts on the IDoc's top entry with row -1, which SData rejects, so reading fields needs a move
// onto a data segment first. A null IDoc leaves the entry null, so ++, --, the same-name moves,
// FirstChild and Parent return false.
CIDocIterator::CIDocIterator(CIDoc* pIDoc) : m_pIDoc(pIDoc), m_nRow(-1), m_pEntry(pIDoc ? pIDoc->GetTop() : nullptr) {}

// Field(int) and FirstChildWithName use this to hand back a position without moving the iterator
// they were called on.
CIDocIterator::CIDocIterator(CIDoc* pIDoc, CSegAccessEntry* pEntry, int nRow)
    : m_pIDoc(pIDoc), m_nRow(nRow), m_pEntry(pEntry) {}

// Only the IDoc, entry and row are shared; m_FieldValues is not copied, so a copy starts with no
// field values of its own.
CIDocIterator::CIDocIterator(const CIDocIterator& other)
    : m_pIDoc(other.m_pIDoc), m_nRow(other.m_nRow), m_pEntry(other.m_pEntry) {}

CIDocIterator& CIDocIterator::operator=(const CIDocIterator& other) {
    m_pIDoc = other.m_pIDoc;
    m_nRow = other.m_nRow;
    m_pEntry = other.m_pEntry;
    return *this;
}

CIDocIterator::~CIDocIterator() = default;

// The IDoc type and release are added whenever an IDoc is known. The current entry's name and
// type, with trailing blanks trimmed, are added only when the flags ask for them and an entry is
// set. An empty field name adds no field.
void CIDocIterator::Raise(const std::string& message, bool bSegmentName, bool bSegmentType,
                          const std::string& strFieldName) const {
    IDOC_ERROR_INFO e = MakeIDocError(message);
    if (m_pIDoc) {
        e.m_strIDocType = m_pIDoc->GetIDocType();
        e.m_strRelease = m_pIDoc->GetRelease();
    }
    if (m_pEntry && bSegmentName) e.m_strSegmentName = TrimmedTrailingBlanks(m_pEntry->m_strName);
    if (m_pEntry && bSegmentType) e.m_strSegmentType = TrimmedTrailingBlanks(m_pEntry->m_strType);
    if (!strFieldName.empty()) e.m_strFieldName = strFieldName;
    RaiseIDocError(e);
}

std::vector<std::unique_ptr<CSegAccessEntry>>& CIDocIterator::Siblings() const {
    if (m_pEntry == nullptr) Raise("CIDocIterator: Iterator is not positioned", false, false);
    // Entries without a parent hang directly under the IDoc's root, so the root's child list is
    // their sibling list.
    const CSegAccessEntry& holder = m_pEntry->m_pParent ? *m_pEntry->m_pParent : m_pIDoc->GetRoot();
    return *holder.m_pChildren;
}

int CIDocIterator::Place() const {
    // Finds the current entry by pointer identity with a linear scan; an entry that is not in its
    // sibling list raises.
    const std::vector<std::unique_ptr<CSegAccessEntry>>& list = Siblings();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].get() == m_pEntry) return static_cast<int>(i);
    Raise("CIDocIterator: Iterator is not positioned", false, false);
}

void CIDocIterator::MoveTo(CSegAccessEntry* pEntry, int nRow) {
    m_pEntry = pEntry;
    m_nRow = nRow;
}

void CIDocIterator::Reset() {
    // Without an IDoc the position is left as it is.
    if (m_pIDoc) MoveTo(m_pIDoc->GetTop(), -1);
}

bool CIDocIterator::operator++() {
    if (m_pEntry == nullptr) return false;
    // A group is a single position, and the last row of a run ends that run. Both cases go on to
    // the first row of the next sibling entry. At the last sibling the iterator stays put and
    // returns false. Example: a run with rows 4 to 6 moves from row 5 to row 6, and from row 6 it
    // leaves for the next entry.
    if (m_pEntry->m_bGroup || m_nRow >= m_pEntry->GetLastRow()) {
        const auto& list = Siblings();
        const std::size_t next = static_cast<std::size_t>(Place()) + 1;
        if (next >= list.size()) return false;
        MoveTo(list[next].get(), list[next]->m_nFirstRow);
        return true;
    }
    ++m_nRow;
    return true;
}

bool CIDocIterator::operator--() {
    if (m_pEntry == nullptr) return false;
    // Stepping back into a previous run lands on its last row, so ++ and -- retrace the same rows.
    // A previous group is entered at its first row.
    if (m_pEntry->m_bGroup || m_nRow <= m_pEntry->m_nFirstRow) {
        const int place = Place();
        if (place == 0) return false;
        CSegAccessEntry* pPrev = Siblings()[static_cast<std::size_t>(place) - 1].get();
        MoveTo(pPrev, pPrev->m_bGroup ? pPrev->m_nFirstRow : pPrev->GetLastRow());
        return true;
    }
    --m_nRow;
    return true;
}

bool CIDocIterator::NextSameName() {
    // Inside a run, the next occurrence is the next row. For a group, it is the following sibling,
    // and only when that sibling has the same name. HasNextOccurrence checks this before the
    // sibling is read.
    if (!HasNextOccurrence()) return false;
    if (m_pEntry->m_bGroup) {
        CSegAccessEntry* pNext = Siblings()[static_cast<std::size_t>(Place()) + 1].get();
        MoveTo(pNext, pNext->m_nFirstRow);
    } else {
        ++m_nRow;
    }
    return true;
}

bool CIDocIterator::HasNextOccurrence() const {
    if (m_pEntry == nullptr) return false;
    // For a run, the same segment repeats until its last row.
    if (!m_pEntry->m_bGroup) return m_nRow < m_pEntry->GetLastRow();
    const auto& list = Siblings();
    const std::size_t next = static_cast<std::size_t>(Place()) + 1;
    return next < list.size() && list[next]->m_strName == m_pEntry->m_strName;
}

bool CIDocIterator::PreviousSameName() {
    if (m_pEntry == nullptr) return false;
    if (!m_pEntry->m_bGroup) {
        // Inside a run only earlier rows count; this step never leaves the run for a previous
        // entry.
        if (m_nRow <= m_pEntry->m_nFirstRow) return false;
        --m_nRow;
        return true;
    }
    const int place = Place();
    if (place == 0) return false;
    CSegAccessEntry* pPrev = Siblings()[static_cast<std::size_t>(place) - 1].get();
    if (pPrev->m_strName != m_pEntry->m_strName) return false;
    MoveTo(pPrev, pPrev->m_nFirstRow);
    return true;
}

bool CIDocIterator::FirstSibling() {
    // Needs a position: with no entry, Siblings raises instead of this method returning false.
    CSegAccessEntry* pFirst = Siblings().front().get();
    MoveTo(pFirst, pFirst->m_nFirstRow);
    return true;
}

bool CIDocIterator::FirstChild() {
    // Only a group with children can be entered; the move lands on the first child's first row.
    if (m_pEntry == nullptr || !m_pEntry->m_bGroup || m_pEntry->GetChildCount() == 0) return false;
    CSegAccessEntry* pChild = m_pEntry->GetChild(0);
    MoveTo(pChild, pChild->m_nFirstRow);
    return true;
}

bool CIDocIterator::Parent() {
    if (m_pEntry == nullptr || m_pEntry->m_pParent == nullptr) return false;
    CSegAccessEntry* pParent = m_pEntry->m_pParent;
    // Going up to the top entry restores row -1, the same state the one-argument constructor and
    // Reset give.
    MoveTo(pParent, pParent == m_pIDoc->GetTop() ? -1 : pParent->m_nFirstRow);
    return true;
}

CIDocIterator CIDocIterator::Field(int n) {
    if (m_pEntry == nullptr || !m_pEntry->m_bGroup)
        Raise("CIDocIterator::Field: Iterator is not positioned on a parent", false, false);
    if (m_pEntry->GetChildCount() == 0) Raise("CIDocIterator::Field: Current segment has no children", false, false);
    // Occurrences under the group are numbered from 0. Each group child counts as one and each run
    // child adds m_nCount rows. Example: children A (run of 3), B (group) and C (run of 2) with n
    // = 4 pass A with k = 3 and B with k = 4, then give C's first row plus 0. The result is a new
    // iterator and this one does not move. A negative n raises.
    if (n >= 0) {
        long long k = 0;
        for (int i = 0; i < m_pEntry->GetChildCount(); ++i) {
            CSegAccessEntry* pChild = m_pEntry->GetChild(i);
            if (pChild->m_bGroup) {
                if (n == k) return CIDocIterator(m_pIDoc, pChild, pChild->m_nFirstRow);
                ++k;
            } else {
                if (n < k + pChild->m_nCount)
                    return CIDocIterator(m_pIDoc, pChild, pChild->m_nFirstRow + static_cast<int>(n - k));
                k += pChild->m_nCount;
            }
        }
    }
    Raise("CIDocIterator::Field: Specified index exceeds total number of children", false, false);
}

int CIDocIterator::CountChildOccurrences() const {
    if (m_pEntry == nullptr || !m_pEntry->m_bGroup) return 0;
    int n = 0;
    for (int i = 0; i < m_pEntry->GetChildCount(); ++i) {
        const CSegAccessEntry* pChild = m_pEntry->GetChild(i);
        // Uses the same count as Field(int), so valid indexes there run from 0 to this value minus
        // one.
        n += pChild->m_bGroup ? 1 : pChild->m_nCount;
    }
    return n;
}

const std::vector<CIDocDataSegment>& CIDocIterator::Definitions() const {
    if (m_pIDoc == nullptr || m_pIDoc->GetMetaData() == nullptr)
        Raise("CIDocIterator: No metadata available for this IDoc", false, false);
    // Segment definitions come from the metadata tree attached to the IDoc; without one, every
    // metadata lookup raises.
    return m_pIDoc->GetMetaData()->GetTree().Segments();
}

const CIDocDataSegment* CIDocIterator::DefinitionOfEntry() const {
    if (m_pEntry == nullptr) return nullptr;
    // Definitions are matched by segment type, not by name. The first equal type wins, and null
    // means there is no metadata for this type.
    for (const CIDocDataSegment& seg : Definitions())
        if (seg.GetType() == m_pEntry->m_strType) return &seg;
    return nullptr;
}

char* CIDocIterator::SData(const char* called) const {
    CRfcTableParam* pTable = m_pIDoc ? m_pIDoc->GetDataTable() : nullptr;
    char* pRow = nullptr;
    // Only a row inside the data table gives a pointer. Row -1 at the top, or a row past the
    // table, raises an error that names the method passed in called.
    if (pTable && m_nRow >= 0 && m_nRow < pTable->GetRowCount()) pRow = static_cast<char*>(pTable->GetRowForUpdate(m_nRow));
    if (pRow == nullptr) Raise(std::string(called) + ": Iterator is not positioned on a data record", true, true);
    // Segment data starts at a fixed offset in every row, and field offsets are taken relative to
    // this pointer.
    return pRow + m_pIDoc->GetSDataOffset();
}

CIDocData* CIDocIterator::Field(const std::string& strFieldName) {
    const CIDocDataSegment* pSeg = DefinitionOfEntry();
    if (pSeg == nullptr)
        Raise("CIDocIterator::Field: No metadata available for this segment type", true, true, strFieldName);
    // Field names in the metadata are blank-padded to 30 characters, so the wanted name is padded
    // the same way before the exact comparison.
    const std::string name = PaddedTo30(strFieldName);
    const CIDocFieldDef* pField = nullptr;
    for (const CIDocFieldDef& f : pSeg->GetFields()) {
        if (f.GetName() == name) {
            pField = &f;
            break;
        }
    }
    if (pField == nullptr)
        Raise("CIDocIterator::Field: no metadata available for desired field", true, false, strFieldName);
    // The field must fit inside the segment-data length so that the value set up below stays
    // within the row. The sum is formed as long long so that offset plus length cannot overflow
    // int.
    if (pField->GetOffset() + static_cast<long long>(pField->GetLength()) > m_pIDoc->GetSDataLength())
        Raise("CIDocIterator::Field: Field lies outside the segment data", true, true, strFieldName);
    char* pSData = SData("CIDocIterator::Field");
    // The value is set up over the row's bytes at the field's offset. Each call adds a new object
    // that the iterator owns in m_FieldValues, so the returned pointer stays usable while this
    // iterator lives.
    auto value = std::make_unique<CIDocData>();
    value->SetField(pSData + pField->GetOffset(), pField->GetKind(), pField->GetLength(), pField->GetType(),
                    pField->GetName());
    m_FieldValues.push_back(std::move(value));
    return m_FieldValues.back().get();
}

int CIDocIterator::GetSegmentCount(const std::string& strName) const {
    if (m_pEntry == nullptr || !m_pEntry->m_bGroup)
        Raise("CIDocIterator::GetSegmentCount: Iterator no positioned on parent", true, false);
    const std::string name = PaddedTo30(strName);
    // The definition is found by comparing against a segment built from the padded name, using the
    // segment's own equality. An unknown name counts 0 instead of raising.
    const CIDocDataSegment wanted(name);
    const CIDocDataSegment* pSeg = nullptr;
    for (const CIDocDataSegment& seg : Definitions()) {
        if (seg == wanted) {
            pSeg = &seg;
            break;
        }
    }
    if (pSeg == nullptr) return 0;
    for (int i = 0; i < m_pEntry->GetChildCount(); ++i) {
        const CSegAccessEntry* pChild = m_pEntry->GetChild(i);
        if (pChild->m_strName != name) continue;
        // A non-parent segment is a single child whose run holds all its rows, so its m_nCount is
        // the answer. A parent segment appears as one child per occurrence, so the consecutive
        // children with that name from the first match onward are counted. Example: children X, P,
        // P, P, Y with P a parent give 3.
        if (!pSeg->IsParent()) return pChild->m_nCount;
        int n = 0;
        for (int j = i; j < m_pEntry->GetChildCount() && m_pEntry->GetChild(j)->m_strName == name; ++j) ++n;
        return n;
    }
    return 0;
}

CIDocIterator CIDocIterator::FirstChildWithName(const std::string& strSegmentType) const {
    if (m_pEntry == nullptr || !m_pEntry->m_bGroup)
        Raise("CIDocIterator::FirstChildWithName: Iterator no positioned on parent", true, false);
    const std::string type = PaddedTo30(strSegmentType);
    // Matches on segment type, padded to 30, not on name; the first match comes back as a new
    // iterator at that child's first row.
    for (int i = 0; i < m_pEntry->GetChildCount(); ++i) {
        CSegAccessEntry* pChild = m_pEntry->GetChild(i);
        if (pChild->m_strType == type) return CIDocIterator(m_pIDoc, pChild, pChild->m_nFirstRow);
    }
    // This error carries the type exactly as the caller passed it, neither padded nor trimmed, and
    // has no segment name.
    IDOC_ERROR_INFO e = MakeIDocError("CIDocIterator::FirstChildWithName: No segment with given name in group");
    e.m_strIDocType = m_pIDoc->GetIDocType();
    e.m_strRelease = m_pIDoc->GetRelease();
    e.m_strSegmentType = strSegmentType;
    RaiseIDocError(e);
}

CIDocFieldIterator CIDocIterator::CreateFieldIterator() const {
    // The top entry has no data row and no field layout, so it is refused before the metadata
    // lookup.
    if (m_pEntry == nullptr || m_pEntry->m_strType == TopText())
        Raise("CIDocIterator::CreateFieldIterator: Segment TOP has no field", true, true);
    const CIDocDataSegment* pSeg = DefinitionOfEntry();
    if (pSeg == nullptr)
        Raise("CIDocIterator::CreateFieldIterator: No metadata available for this segment type", true, true);
    return CIDocFieldIterator(pSeg, SData("CIDocIterator::CreateFieldIterator"), m_pIDoc);
}

// The CRepetition keeps a pointer to this iterator and later moves it, so this iterator must
// outlive the returned object.
CRepetition CIDocIterator::operator[](const std::string& strSegmentType) { return CRepetition(this, strSegmentType); }

std::string CIDocIterator::GetSegmentName() const {
    return m_pEntry ? TrimmedTrailingBlanks(m_pEntry->m_strName) : std::string();
}

// ---- CRepetition ----

CRepetition::CRepetition(CIDocIterator* pIterator, const std::string& strType)
    : m_pIterator(pIterator), m_strName(PaddedTo30(strType)) {}

CIDocIterator& CRepetition::operator[](int n) {
    CIDocIterator& it = *m_pIterator;
    // Errors from here name the wanted segment with trailing blanks trimmed, or the current
    // entry's name when the iterator is not on a group.
    auto raise = [&](const std::string& message, const std::string& segment) {
        IDOC_ERROR_INFO e = MakeIDocError(message);
        if (it.m_pIDoc) {
            e.m_strIDocType = it.m_pIDoc->GetIDocType();
            e.m_strRelease = it.m_pIDoc->GetRelease();
        }
        e.m_strSegmentName = TrimmedTrailingBlanks(segment);
        RaiseIDocError(e);
    };
    CSegAccessEntry* pGroup = it.m_pEntry;
    if (pGroup == nullptr || !pGroup->m_bGroup)
        raise("CRepetition::operator[]: Iterator not positioned on a parent", pGroup ? pGroup->m_strName : "");
    const CIDocDataSegment wanted(m_strName);
    const CIDocDataSegment* pSeg = nullptr;
    for (const CIDocDataSegment& seg : it.Definitions()) {
        if (seg == wanted) {
            pSeg = &seg;
            break;
        }
    }
    if (pSeg == nullptr) raise("CRepetition::operator[]: Segment to be found does not exist in this IDoc type", m_strName);
    const char* kNoOccurrence = "CRepetition::operator[]: Nth occurrence of given segment does not exist";
    // Occurrences are counted from 1 here, unlike Field(int); n below 1 raises.
    if (n < 1) raise(kNoOccurrence, m_strName);
    int seen = 0;
    for (int i = 0; i < pGroup->GetChildCount(); ++i) {
        CSegAccessEntry* pChild = pGroup->GetChild(i);
        if (pChild->m_strType != pSeg->GetType()) continue;
        // A parent segment appears once per occurrence, so the nth child with a matching type is
        // taken. For a non-parent segment only the first matching child is used, and its run must
        // hold at least n rows. Example: a run starting at row 10 with count 3 and n = 2 lands on
        // row 11.
        if (pSeg->IsParent()) {
            if (++seen < n) continue;
            // The iterator that created this object is moved and returned by reference, so the
            // caller's own iterator changes position.
            it.MoveTo(pChild, pChild->m_nFirstRow);
            return it;
        }
        if (pChild->m_nCount < n) raise(kNoOccurrence, m_strName);
        it.MoveTo(pChild, pChild->m_nFirstRow + n - 1);
        return it;
    }
    raise(kNoOccurrence, m_strName);
    return it;
}

// ---- CIDocFieldValue ----

void CIDocFieldValue::Bind(CIDocData& data) const {
    // Every conversion binds a fresh CIDocData to the field's bytes at m_pSData plus the field
    // offset. A null data pointer is passed on as null rather than offset.
    if (m_pField == nullptr) RaiseIDocError("CIDocFieldValue: no field");
    data.SetField(m_pSData ? m_pSData + m_pField->GetOffset() : nullptr, m_pField->GetKind(), m_pField->GetLength(),
                  m_pField->GetType(), m_pField->GetName());
}

CIDocFieldValue& CIDocFieldValue::operator=(int nValue) {
    CIDocData data;
    Bind(data);
    data = nValue;
    return *this;
}

CIDocFieldValue& CIDocFieldValue::operator=(float fValue) {
    CIDocData data;
    Bind(data);
    data = static_cast<RFC_FLOAT>(fValue);
    return *this;
}

CIDocFieldValue& CIDocFieldValue::operator=(const std::string& strValue) {
    CIDocData data;
    Bind(data);
    data = strValue;
    return *this;
}

CIDocFieldValue& CIDocFieldValue::operator=(const char* strValue) {
    CIDocData data;
    Bind(data);
    data = strValue;
    return *this;
}

CIDocFieldValue::operator int() const {
    CIDocData data;
    Bind(data);
    return static_cast<int>(data);
}

CIDocFieldValue::operator double() const {
    CIDocData data;
    Bind(data);
    return static_cast<RFC_FLOAT>(data);
}

CIDocFieldValue::operator std::string() const {
    CIDocData data;
    Bind(data);
    return data.GetValue();
}

CIDocFieldValue::operator const char*() const {
    // The text is kept in m_strText, so the returned pointer stays valid only until the next
    // conversion on this object.
    m_strText = static_cast<std::string>(*this);
    return m_strText.c_str();
}

// ---- CIDocFieldIterator ----

CIDocFieldIterator::CIDocFieldIterator(const CIDocDataSegment* pSegment, char* pSData, CIDoc* pIDoc)
    : m_pSegment(pSegment), m_nField(0), m_pSData(pSData), m_pIDoc(pIDoc) {}

// Unlike CIDocIterator::Raise, the segment name and type are added whenever a segment is set, with
// no flags.
void CIDocFieldIterator::Raise(const std::string& message, const std::string& strFieldName) const {
    IDOC_ERROR_INFO e = MakeIDocError(message);
    if (m_pIDoc) {
        e.m_strIDocType = m_pIDoc->GetIDocType();
        e.m_strRelease = m_pIDoc->GetRelease();
    }
    if (m_pSegment) {
        e.m_strSegmentName = TrimmedTrailingBlanks(m_pSegment->GetName());
        e.m_strSegmentType = TrimmedTrailingBlanks(m_pSegment->GetType());
    }
    if (!strFieldName.empty()) e.m_strFieldName = strFieldName;
    RaiseIDocError(e);
}

int CIDocFieldIterator::Count() const { return m_pSegment ? m_pSegment->GetFieldCount() : 0; }

// The index runs from 0 to Count(). Count() itself is the end position, which Current() refuses.
bool CIDocFieldIterator::IsEnd() const { return m_nField >= Count(); }

const CIDocFieldDef& CIDocFieldIterator::Current() const {
    if (IsEnd()) Raise("CIDocFieldIterator: not pointing at a field");
    return m_pSegment->GetFields()[static_cast<std::size_t>(m_nField)];
}

int CIDocFieldIterator::GetKind() const { return Current().GetKind(); }
int CIDocFieldIterator::GetOffset() const { return Current().GetOffset(); }
int CIDocFieldIterator::GetLength() const { return Current().GetLength(); }
const std::string& CIDocFieldIterator::GetType() const { return Current().GetType(); }

CIDocFieldIterator& CIDocFieldIterator::operator++() {
    if (IsEnd()) Raise("CIDocFieldIterator::operator++: already pointing at the end");
    ++m_nField;
    return *this;
}

// The postfix form steps the same way and returns the iterator after the step, not a copy from
// before it.
CIDocFieldIterator& CIDocFieldIterator::operator++(int) { return ++*this; }

CIDocFieldIterator& CIDocFieldIterator::operator--() {
    if (m_nField == 0) Raise("CIDocFieldIterator::operator--: already pointing at first field");
    --m_nField;
    return *this;
}

CIDocFieldIterator& CIDocFieldIterator::operator--(int) { return --*this; }

// With no fields this sets 0, which is already the end position.
void CIDocFieldIterator::Last() { m_nField = Count() > 0 ? Count() - 1 : 0; }

CIDocFieldIterator& CIDocFieldIterator::operator[](const std::string& strName) {
    // The name is compared blank-padded to 30 characters. On a match the iterator points there;
    // otherwise it raises and its index is unchanged.
    const std::string name = PaddedTo30(strName);
    for (int i = 0; i < Count(); ++i) {
        if (m_pSegment->GetFields()[static_cast<std::size_t>(i)].GetName() == name) {
            m_nField = i;
            return *this;
        }
    }
    Raise("CIDocFieldIterator::operator[]: No field with such name: " + strName, strName);
}

CIDocFieldIterator& CIDocFieldIterator::operator[](int nIndex) {
    if (nIndex >= Count()) Raise("CIDocFieldIterator::operator[]: index greater than total number of fields");
    // Negative indexes are clamped to the first field; indexes from Count() upward raise.
    m_nField = nIndex < 0 ? 0 : nIndex;
    return *this;
}
