/*
 * Holds IDoc metadata: header type strings filled from an RFC structure, and a list of segment
 * definitions searched by name. FindField and GetChildSegment both resolve their segment through
 * FindSegment. FindSegment compares against keys padded with PaddedTo30 and reports a miss through
 * RaiseIDocError.
 */
#include "idoctree.h"

#include "crfcstrc.h"
#include "idocglob.h"

CIDocMetaDataTree::CIDocMetaDataTree(const std::vector<CIDocDataSegment>& segments) {
    m_Segments.reserve(32);
    // The given segments are copied in order. FindSegment returns the first match, so with
    // duplicate names the earlier segment wins.
    m_Segments.insert(m_Segments.end(), segments.begin(), segments.end());
}

bool CIDocMetaDataTree::SetHeader(CRfcStructParam& header) {
    struct Text {
        const char* name;
        std::string CIDocMetaDataTree::*member;
    };
    static const Text texts[] = {
        {"IDOCTYP", &CIDocMetaDataTree::m_strIDOCTYP},   {"CIMTYP", &CIDocMetaDataTree::m_strCIMTYP},
        {"STRUCTTYPE", &CIDocMetaDataTree::m_strSTRUCTTYPE}, {"DESCRP", &CIDocMetaDataTree::m_strDESCRP},
        {"PRETYP", &CIDocMetaDataTree::m_strPRETYP},     {"RELEASED", &CIDocMetaDataTree::m_strRELEASED},
        {"PRESP", &CIDocMetaDataTree::m_strPRESP},       {"PWORK", &CIDocMetaDataTree::m_strPWORK},
        {"PLAST", &CIDocMetaDataTree::m_strPLAST},
    };
    // If FieldValue throws a const char*, the loop stops and false is returned. Members assigned
    // before the throw keep their new values, and a null field value becomes an empty string.
    try {
        for (const Text& t : texts) {
            const char* value = header.FieldValue(t.name);
            this->*t.member = value ? value : "";
        }
    } catch (const char*) {
        return false;
    }
    return true;
}

const CIDocDataSegment& CIDocMetaDataTree::FindSegment(const std::string& key) const {
    const CIDocDataSegment wanted(PaddedTo30(key));
    // This is a linear search using the segment's own equality, compared against a segment built
    // only from the padded key.
    for (const CIDocDataSegment& seg : m_Segments)
        if (seg == wanted) return seg;
    RaiseIDocError("CIDocMetaDataTree::FindSegment(): No metadata available for the segment '" + key + "'");
}

const CIDocFieldDef& CIDocMetaDataTree::FindField(const std::string& segment, const std::string& field) const {
    const CIDocDataSegment& seg = FindSegment(segment);
    const std::string name = PaddedTo30(field);
    for (const CIDocFieldDef& f : seg.GetFields())
        if (f.GetName() == name) return f;
    RaiseIDocError("CIDocMetaDataTree::FindField(): No metadata available for the field" + field + "'");
}

const CIDocDataSegment& CIDocMetaDataTree::GetChildSegment(const CIDocDataSegment& parent, int index) const {
    return FindSegment(parent.GetChild(static_cast<unsigned>(index)).GetType());
}

// Replaces every member with those of a default-constructed tree, emptying both the segment list
// and the header strings.
void CIDocMetaDataTree::Clear() { *this = CIDocMetaDataTree(); }
