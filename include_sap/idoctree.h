#pragma once
// The metadata of one IDoc type as the library reads it: the ordered segment definitions
// (the root " TOP" first once the metadata object is complete, a parent always before its
// children) and the nine header texts SAP delivers with IDOCTYPE_READ_COMPLETE.

#include <string>
#include <vector>

#include "idocdseg.h"

class CRfcStructParam;

class CIDocMetaDataTree {
public:
    CIDocMetaDataTree() = default;
    explicit CIDocMetaDataTree(const std::vector<CIDocDataSegment>& segments);
    CIDocMetaDataTree(const CIDocMetaDataTree&) = default;
    CIDocMetaDataTree& operator=(const CIDocMetaDataTree&) = default;
    ~CIDocMetaDataTree() = default;

    const std::string& GetIDOCTYP() const { return m_strIDOCTYP; }
    void SetIDOCTYP(const std::string& value) { m_strIDOCTYP = value; }
    const std::string& GetCIMTYP() const { return m_strCIMTYP; }
    void SetCIMTYP(const std::string& value) { m_strCIMTYP = value; }
    const std::string& GetSTRUCTTYPE() const { return m_strSTRUCTTYPE; }
    void SetSTRUCTTYPE(const std::string& value) { m_strSTRUCTTYPE = value; }
    const std::string& GetDESCRP() const { return m_strDESCRP; }
    void SetDESCRP(const std::string& value) { m_strDESCRP = value; }
    const std::string& GetPRETYP() const { return m_strPRETYP; }
    void SetPRETYP(const std::string& value) { m_strPRETYP = value; }
    const std::string& GetRELEASED() const { return m_strRELEASED; }
    void SetRELEASED(const std::string& value) { m_strRELEASED = value; }
    const std::string& GetPRESP() const { return m_strPRESP; }
    void SetPRESP(const std::string& value) { m_strPRESP = value; }
    const std::string& GetPWORK() const { return m_strPWORK; }
    void SetPWORK(const std::string& value) { m_strPWORK = value; }
    const std::string& GetPLAST() const { return m_strPLAST; }
    void SetPLAST(const std::string& value) { m_strPLAST = value; }

    // Sets the nine texts from the fields of the same names; false when the structure lacks
    // one (the texts set before it keep their new values).
    bool SetHeader(CRfcStructParam& header);

    int GetSegmentCount() const { return static_cast<int>(m_Segments.size()); }
    // The caller keeps the index in range.
    CIDocDataSegment& GetSegment(int index) { return m_Segments[static_cast<std::size_t>(index)]; }
    const CIDocDataSegment& GetSegment(int index) const { return m_Segments[static_cast<std::size_t>(index)]; }
    std::vector<CIDocDataSegment>& Segments() { return m_Segments; }
    const std::vector<CIDocDataSegment>& Segments() const { return m_Segments; }

    // First definition matching a type ("E1"/"Z1") or a name ("E2"/"Z2"); throws when none does.
    const CIDocDataSegment& FindSegment(const std::string& key) const;
    const CIDocFieldDef& FindField(const std::string& segment, const std::string& field) const;
    const CIDocDataSegment& GetChildSegment(const CIDocDataSegment& parent, int index) const;

    // Empties the list and the nine texts.
    void Clear();

private:
    std::vector<CIDocDataSegment> m_Segments;
    std::string m_strIDOCTYP;
    std::string m_strCIMTYP;
    std::string m_strSTRUCTTYPE;
    std::string m_strDESCRP;
    std::string m_strPRETYP;
    std::string m_strRELEASED;
    std::string m_strPRESP;
    std::string m_strPWORK;
    std::string m_strPLAST;
};
