#pragma once
// The segment access table of an IDoc: a tree of entries, each one occurrence of a segment
// group or one run of consecutive repetitions of a plain segment, with the index of its
// first data record. A depth-first walk visits the data records in table order.
//
// Entries are allocated one by one and never move while the tree lives, so parent pointers
// and the entries that iterators stand on stay valid when lists grow.

#include <memory>
#include <string>
#include <vector>

class CSegAccessEntry {
public:
    using List = std::vector<std::unique_ptr<CSegAccessEntry>>;

    CSegAccessEntry() = default;
    CSegAccessEntry(const std::string& strName, const std::string& strType, bool bGroup, int nFirstRow, int nLevel,
                    CSegAccessEntry* pParent);
    CSegAccessEntry(const CSegAccessEntry&) = delete;
    CSegAccessEntry& operator=(const CSegAccessEntry&) = delete;

    bool IsGroup() const { return m_bGroup; }
    int GetLevel() const { return m_nLevel; }
    // Gives the entry an empty child list when it has none; true when it made one.
    bool CreateChildList();
    // Number of entries in the child list (0 without one).
    int GetChildCount() const { return m_pChildren ? static_cast<int>(m_pChildren->size()) : 0; }
    CSegAccessEntry* GetChild(int index) const { return (*m_pChildren)[static_cast<std::size_t>(index)].get(); }
    // Position of pChild in the child list; -1 when it is not there.
    int IndexOfChild(const CSegAccessEntry* pChild) const;
    // Appends a new entry to the child list (made when missing); its parent is this entry.
    CSegAccessEntry* AppendChild(const std::string& strName, const std::string& strType, bool bGroup, int nFirstRow,
                                 int nLevel);
    // Row index of the last record the entry covers (its own for a group).
    int GetLastRow() const { return m_bGroup ? m_nFirstRow : m_nFirstRow + m_nCount - 1; }
    // Frees the child lists below this entry and its own.
    void DeleteChildren() { m_pChildren.reset(); }

    // Equal and ordered by type.
    bool operator==(const CSegAccessEntry& rhs) const { return m_strType == rhs.m_strType; }
    bool operator<(const CSegAccessEntry& rhs) const { return m_strType < rhs.m_strType; }

    bool m_bGroup = false;
    std::string m_strName;  // blank-padded to 30
    std::string m_strType;  // blank-padded to 30
    int m_nFirstRow = 0;
    int m_nLevel = 0;
    int m_nCount = 0;                      // records covered by a plain entry; 0 for a group
    CSegAccessEntry* m_pParent = nullptr;  // the entry whose list holds this one; not owned
    std::unique_ptr<List> m_pChildren;     // null until made
};
