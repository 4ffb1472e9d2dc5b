#pragma once
// Navigation in an IDoc: a cursor over the segment access table standing on one entry and
// one data record of it (row -1 on TOP), field values of the record under the cursor, the
// n-th occurrence of a segment below a group, and a cursor over a segment's field
// definitions. Iterators point into their IDoc and must not outlive it.

#include <memory>
#include <string>
#include <vector>

#include "idocdata.h"
#include "idocdseg.h"

class CIDoc;
class CSegAccessEntry;
class CIDocFieldIterator;
class CRepetition;

class CIDocIterator {
public:
    CIDocIterator();
    // On TOP.
    explicit CIDocIterator(CIDoc* pIDoc);
    // On an entry and one of its rows.
    CIDocIterator(CIDoc* pIDoc, CSegAccessEntry* pEntry, int nRow);
    // The copy stands where the source stands and owns no field values.
    CIDocIterator(const CIDocIterator& other);
    // Takes the position; keeps its own field values.
    CIDocIterator& operator=(const CIDocIterator& other);
    ~CIDocIterator();

    void Reset();
    // Next record at the same level; false at the end of the list.
    bool operator++();
    bool operator--();
    bool NextSameName();
    bool PreviousSameName();
    bool NextOccurrence() { return NextSameName(); }
    bool HasNextOccurrence() const;
    bool FirstSibling();
    bool FirstChild();
    bool Parent();

    // A new iterator on the n-th child occurrence (from 0) below the current group.
    CIDocIterator Field(int n);
    int CountChildOccurrences() const;
    // The value of a field of the current record; owned by this iterator and valid while it
    // lives and the record stays in place.
    CIDocData* Field(const std::string& strFieldName);
    int GetSegmentCount(const std::string& strName) const;
    CIDocIterator FirstChildWithName(const std::string& strSegmentType) const;
    CIDocFieldIterator CreateFieldIterator() const;
    CRepetition operator[](const std::string& strSegmentType);
    // The current entry's name without trailing blanks.
    std::string GetSegmentName() const;

    CIDoc* GetIDoc() const { return m_pIDoc; }
    int GetRow() const { return m_nRow; }
    CSegAccessEntry* GetEntry() const { return m_pEntry; }

private:
    friend class CRepetition;
    [[noreturn]] void Raise(const std::string& message, bool bSegmentName, bool bSegmentType,
                            const std::string& strFieldName = std::string()) const;
    // The list that holds the current entry, and the entry's place in it.
    std::vector<std::unique_ptr<CSegAccessEntry>>& Siblings() const;
    int Place() const;
    // The IDoc's segment definitions; raises when it has no metadata.
    const std::vector<CIDocDataSegment>& Definitions() const;
    const CIDocDataSegment* DefinitionOfEntry() const;
    // Address of the current record's SDATA; raises when the row is no data record.
    char* SData(const char* called) const;
    void MoveTo(CSegAccessEntry* pEntry, int nRow);

    CIDoc* m_pIDoc = nullptr;  // not owned
    int m_nRow = -1;
    CSegAccessEntry* m_pEntry = nullptr;  // in the IDoc's table; not owned
    CIDocData m_Value;
    std::vector<std::unique_ptr<CIDocData>> m_FieldValues;
};

// The n-th occurrence (from 1) of a segment below the group the iterator stands on.
class CRepetition {
public:
    // The iterator is not owned and is moved by operator[].
    CRepetition(CIDocIterator* pIterator, const std::string& strType);
    CRepetition(const CRepetition&) = default;
    ~CRepetition() = default;
    CIDocIterator& operator[](int n);

private:
    CIDocIterator* m_pIterator;
    std::string m_strName;
};

// Reads and writes one field of one record with conversions, through a value bound for each
// operation. The field definition and the record are not owned.
class CIDocFieldValue {
public:
    CIDocFieldValue(const CIDocFieldDef* pField, char* pSData) : m_pField(pField), m_pSData(pSData) {}
    CIDocFieldValue(const CIDocFieldValue&) = default;
    CIDocFieldValue& operator=(const CIDocFieldValue&) = default;

    CIDocFieldValue& operator=(int nValue);
    CIDocFieldValue& operator=(float fValue);
    CIDocFieldValue& operator=(const std::string& strValue);
    CIDocFieldValue& operator=(const char* strValue);
    operator int() const;
    operator double() const;
    operator std::string() const;
    // Valid while this object lives, until its next conversion to text.
    operator const char*() const;

private:
    void Bind(CIDocData& data) const;

    const CIDocFieldDef* m_pField;
    char* m_pSData;
    mutable std::string m_strText;
};

class CIDocFieldIterator {
public:
    CIDocFieldIterator() = default;
    // On the first field. None of the three is owned.
    CIDocFieldIterator(const CIDocDataSegment* pSegment, char* pSData, CIDoc* pIDoc);
    CIDocFieldIterator(const CIDocFieldIterator&) = default;
    CIDocFieldIterator& operator=(const CIDocFieldIterator&) = default;

    CIDocFieldIterator& operator++();
    CIDocFieldIterator& operator++(int);
    CIDocFieldIterator& operator--();
    CIDocFieldIterator& operator--(int);
    void First() { m_nField = 0; }
    void Last();
    CIDocFieldIterator& operator[](const std::string& strName);
    CIDocFieldIterator& operator[](int nIndex);
    bool IsFirst() const { return m_nField == 0; }
    bool IsEnd() const;

    const std::string& GetName() const { return Current().GetName(); }
    int GetKind() const;
    int GetOffset() const;
    int GetLength() const;
    const std::string& GetType() const;
    const CIDocFieldDef& GetFieldDef() const { return Current(); }
    // The current field of the record.
    CIDocFieldValue GetValue() const { return CIDocFieldValue(&Current(), m_pSData); }

private:
    [[noreturn]] void Raise(const std::string& message, const std::string& strFieldName = std::string()) const;
    const CIDocFieldDef& Current() const;
    int Count() const;

    const CIDocDataSegment* m_pSegment = nullptr;
    int m_nField = 0;  // the field count stands for the end
    char* m_pSData = nullptr;
    CIDoc* m_pIDoc = nullptr;
};
