#pragma once
// One IDoc in memory: its control record and data records, each held as rows of a table
// parameter with exactly the layout of the function that carries IDocs (fields are reached
// by name, never by fixed positions), its identifying texts, its metadata and its segment
// access table.

#include <memory>
#include <string>

#include "idocsacc.h"

class CIDocDataSegment;
class CIDocIterator;
class CIDocMeta;
class CRfcTableParam;
struct RFC_FIELD_INFO;

// What an IDoc takes from the link that creates it: the link's mode, the record layouts of
// the function whose tables carry its IDocs, and the metadata shared by all IDocs of a type.
// The IDoc link implements it; the objects it hands out must outlive the IDocs.
class CIDocHost {
public:
    // 1 sending, 2 receiving.
    virtual int GetLinkType() const = 0;
    // Tables whose layouts (and parameter names) the IDoc's own tables copy; rows are not copied.
    virtual const CRfcTableParam& GetControlTemplate() const = 0;
    virtual const CRfcTableParam& GetDataTemplate() const = 0;
    // The metadata object for these texts, made on first use; not owned by the IDoc.
    virtual CIDocMeta* GetMetaData(const std::string& strIDocType, const std::string& strExtension,
                                   const std::string& strRelease) = 0;
    virtual CIDocMeta* GetMetaData(const std::string& strIDocType, const std::string& strIDocType2,
                                   const std::string& strExtension, const std::string& strRelease) = 0;

protected:
    ~CIDocHost() = default;
};

class CIDoc {
public:
    // Only the texts and the root holder; no tables, no metadata.
    CIDoc();
    CIDoc(const std::string& strIDocType, const std::string& strExtension, const std::string& strRelease,
          CIDocHost& host);
    // For IDocs identified by a document type as well.
    CIDoc(const std::string& strDocType, const std::string& strIDocType, const std::string& strExtension,
          const std::string& strRelease, CIDocHost& host);
    // Reads an IDoc flat file; sending hosts only.
    CIDoc(const std::string& strFileName, CIDocHost& host);
    ~CIDoc();
    CIDoc(const CIDoc&) = delete;
    CIDoc& operator=(const CIDoc&) = delete;

    // The control field of row 0 at its full width (trailing blanks kept).
    std::string GetControlField(const std::string& strName) const;
    // Copies the value to the start of the field; the rest of the field keeps its content.
    void SetControlField(const std::string& strName, const std::string& strValue);
    std::string GetSenderPartnerType() const { return GetControlField("SNDPRT"); }
    std::string GetSenderPartnerNumber() const { return GetControlField("SNDPRN"); }
    std::string GetMessageType() const { return GetControlField("MESTYP"); }

    const std::string& GetIDocType() const { return m_strIDocType; }
    const std::string& GetIDocType2() const { return m_strIDocType2; }
    const std::string& GetExtension() const { return m_strExtension; }
    const std::string& GetRelease() const { return m_strRelease; }
    const std::string& GetIDocNumber() const { return m_strIDocNumber; }
    void SetIDocNumber(const std::string& strNumber) { m_strIDocNumber = strNumber; }

    // Builds TOP's child tree from the SEGNAM of every data record and the metadata.
    bool BuildSegmentAccessTable();
    // Writes SEGNUM and PSGNUM of every record covered by the children of `parent`, recursively.
    void Renumber(const CSegAccessEntry& parent);
    void DeleteSegmentTree();

    // 1 when written, 0 when the file could not be written (the old file is then unchanged).
    int WriteToFile(const std::string& strFileName);

    // Adding segments (idocadds.cpp). AppendSegment adds a record at the end, below the
    // innermost open group that may hold it, and returns an iterator on it; it raises
    // IDOC_ERROR_INFO and changes nothing when a check fails.
    CIDocIterator AppendSegment(const std::string& strSegmentType);
    // Inserts a record below the group `it` stands on, where the metadata order puts it;
    // 1 done, 0 refused (the reason goes to the RFC trace) with the IDoc unchanged.
    // Top-level segments are refused: AppendSegment adds them.
    int AddSegment(const std::string& strSegmentType, const CIDocIterator& it);

    // Where AddSegment puts a record; only plans, changes nothing. nRow -1: refused.
    struct CInsertPlan {
        int nRow = -1;
        CSegAccessEntry* pParent = nullptr;                // the group G
        int nPosition = 0;                                 // index in G's list: the new entry's place, or S
        const CIDocDataSegment* pDefinition = nullptr;     // in the metadata; not owned
        bool bNewEntry = false;                            // else S's count grows
    };
    CInsertPlan FindInsertPosition(const std::string& strSegmentType, const CIDocIterator& it) const;
    // Adds 1 to the first row of every entry after pEntry (in its list and, climbing, in its
    // ancestors' lists below TOP), subtrees included.
    void ShiftFollowingRows(const CSegAccessEntry* pEntry);

    CIDocHost* GetHost() const { return m_pHost; }
    CRfcTableParam* GetDataTable() const { return m_pDataTable.get(); }
    CRfcTableParam* GetControlTable() const { return m_pControlTable.get(); }
    CIDocMeta* GetMetaData() const { return m_pMetaData; }
    CSegAccessEntry& GetRoot() { return m_Root; }
    // The TOP entry, the one entry of the root holder's list (null in a default-built IDoc).
    CSegAccessEntry* GetTop() const { return m_Root.GetChildCount() > 0 ? m_Root.GetChild(0) : nullptr; }
    int IsNumbered() const { return m_bNumbered; }
    // Set for received IDocs: their segment numbers are SAP's and are not renumbered.
    void SetNumbered(int bNumbered) { m_bNumbered = bNumbered; }
    int GetSDataOffset() const { return m_nSDataOffset; }
    // Length of the data records' SDATA field.
    int GetSDataLength() const { return m_nSDataLength; }

    bool operator==(const CIDoc& rhs) const { return m_strIDocType == rhs.m_strIDocType; }
    bool operator<(const CIDoc& rhs) const { return m_strIDocType < rhs.m_strIDocType; }

private:
    void InitShared(const std::string& strIDocType, const std::string& strRelease, bool bWriteIDocType);
    void MakeTables();
    void MakeRoot();
    void ReadFile(const std::string& strFileName);
    // The description of a control or data record field; raises "field not found" without one.
    const RFC_FIELD_INFO& FieldOf(const CRfcTableParam* pTable, const std::string& strName) const;
    const RFC_FIELD_INFO& ControlField(const std::string& strName) const { return FieldOf(m_pControlTable.get(), strName); }
    const RFC_FIELD_INFO& DataField(const std::string& strName) const { return FieldOf(m_pDataTable.get(), strName); }
    [[noreturn]] void RaiseWithTexts(const std::string& message) const;

    CIDocHost* m_pHost = nullptr;  // not owned
    std::unique_ptr<CRfcTableParam> m_pDataTable;
    std::unique_ptr<CRfcTableParam> m_pControlTable;
    std::string m_strIDocType;
    std::string m_strIDocType2;
    std::string m_strExtension;
    std::string m_strRelease;
    std::string m_strIDocNumber;
    CIDocMeta* m_pMetaData = nullptr;  // not owned
    CSegAccessEntry m_Root;
    int m_bNumbered = 0;
    int m_nSDataOffset = 0;
    int m_nSDataLength = 0;
};
