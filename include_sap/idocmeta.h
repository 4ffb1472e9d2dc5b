#pragma once
// The metadata of one IDoc type, extension and release: its segment definitions with their
// fields and hierarchy. Loaded once, from the cache file when it fits, else from SAP or from
// a report file by the partner's release, and shared by every IDoc of that type.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "idoctree.h"

class CIDocLink;
class CRfcClientFunc;
class CRfcConnection;
class CRfcTableParam;

// Longest segment data of a data record (SDATA): no field may end beyond it.
inline constexpr int IDOC_SDATA_LENGTH = 1000;

// Which source the metadata comes from when no cache file fits, by the partner's release
// (compared as plain byte strings).
enum class IDocMetaSource { ReadComplete, Syidoc01, Report };
IDocMetaSource MetaSourceForRelease(const std::string& strPartnerRelease);
// From "45A" on the cache is read as "45B01", below it as "45B00".
bool ReadsCacheAs45B01(const std::string& strPartnerRelease);

// Gives each group head the list of its direct children, for top level 1 and 2 alike.
void BuildHierarchy(std::vector<CIDocDataSegment>& segments);
// Numbers the definitions 1, 2, 3 ... in list order.
void NumberSegments(std::vector<CIDocDataSegment>& segments);
// True when every field of the definition lies within the segment data.
bool FieldsWithinSegmentData(const CIDocDataSegment& segment);

class CIDocMeta {
public:
    // Names the metadata without loading anything (Load does that). The texts are kept
    // without trailing blanks.
    CIDocMeta(const std::string& strIDocType, const std::string& strIDocType2, const std::string& strExtension,
              const std::string& strRelease);
    // The complete metadata: Load with the partner release of the connection, which is
    // used for requests to SAP. The connection and the link are not owned.
    CIDocMeta(const std::string& strIDocType, const std::string& strIDocType2, const std::string& strExtension,
              const std::string& strRelease, CRfcConnection* pConnection, CIDocLink* pLink = nullptr);
    ~CIDocMeta();
    CIDocMeta(const CIDocMeta&) = delete;
    CIDocMeta& operator=(const CIDocMeta&) = delete;

    // Loads the metadata: the cache file when it fits, else the source that the partner's
    // release selects (SAP through the connection given at construction); then the root
    // " TOP" goes in front. Throws IDOC_ERROR_INFO, and RFC_ERROR_INFO when a call fails.
    void Load(const std::string& strPartnerRelease);
    // IDOCTYPE_READ_COMPLETE, then hierarchy and cache "45B01".
    void GetMetaDataFromR3Ex(CRfcConnection* pConnection);
    // EDI_FILL_SYIDOC01_FOR_RFC, then numbering, hierarchy and cache "45B00".
    void GetMetaDataFromR3(CRfcConnection* pConnection);

    int AddRef() { return ++m_nRefCount; }
    int Release() { return --m_nRefCount; }
    int GetRefCount() const { return m_nRefCount; }

    // Reads the tables of IDOCTYPE_READ_COMPLETE into the tree (no hierarchy, no cache).
    void ReadSegmentsFromR3Ex(CRfcTableParam& segments, CRfcTableParam& fields);
    // Reads the table T_EDIDD of EDI_FILL_SYIDOC01_FOR_RFC into the tree (no numbering).
    void ReadSegmentsFromSyidoc01(CRfcTableParam& edidd);
    void GetMetaDataFromReport();
    void BuildHierarchy() { ::BuildHierarchy(m_Tree.Segments()); }
    // The cache file by the reader the partner's release selects; false, with the tree empty,
    // for any failure, so the caller fetches anew and rewrites the file.
    bool ReadCache(const std::string& strPartnerRelease);
    // Puts the root " TOP" in front of the list.
    void AddRootSegment();

    void WriteMetaFile45B00();
    void WriteMetaFile45B01();
    bool ReadMetaFile45B00();
    bool ReadMetaFile45B01();

    const std::string& GetIDocType() const { return m_strIDocType; }
    const std::string& GetIDocType2() const { return m_strIDocType2; }
    const std::string& GetExtension() const { return m_strExtension; }
    const std::string& GetRelease() const { return m_strRelease; }
    CIDocLink* GetLink() const { return m_pLink; }
    CRfcConnection* GetConnection() const { return m_pConnection; }
    CIDocMetaDataTree& GetTree() { return m_Tree; }
    const CIDocMetaDataTree& GetTree() const { return m_Tree; }

    bool operator==(const CIDocMeta& rhs) const {
        return m_strIDocType == rhs.m_strIDocType && m_strRelease == rhs.m_strRelease;
    }
    bool operator<(const CIDocMeta& rhs) const {
        return m_strIDocType != rhs.m_strIDocType ? m_strIDocType < rhs.m_strIDocType : m_strRelease < rhs.m_strRelease;
    }

    // Read directly by the IDoc and its iterators.
    CIDocMetaDataTree m_Tree;

private:
    [[noreturn]] void Raise(const std::string& message, bool bWithExtension) const;
    // Calls the function; an RFC failure is traced after `failure` and thrown on as a plain
    // RFC_ERROR_INFO. Returns the ABAP exception's name, empty when there was none.
    std::string CallAndTrace(CRfcClientFunc& function, const char* failure);
    // Raises when a definition's field leaves the segment data.
    void CheckFields(const CIDocDataSegment& segment) const;

    std::string m_strIDocType;
    std::string m_strIDocType2;
    std::string m_strRelease;
    std::string m_strExtension;
    std::unique_ptr<CRfcClientFunc> m_pSyidoc01;
    std::unique_ptr<CRfcClientFunc> m_pReadComplete;
    CIDocLink* m_pLink = nullptr;             // not owned
    CRfcConnection* m_pConnection = nullptr;  // not owned
    std::atomic<int> m_nRefCount{1};
};
