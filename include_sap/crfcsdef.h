#pragma once
// Describes a structure from SAP: RFC_GET_STRUCTURE_DEFINITION, and the field descriptions
// of a structure or table parameter made from its rows. All the work happens in the
// constructor; the creator deletes the object right after.

#include <memory>

#include "crfcclnt.h"
#include "crfccomp.h"
#include "crfcsimp.h"
#include "crfctabl.h"

class CRfcGetStructDef : public CRfcClientFunc {
public:
    // pTheParam receives the fields; strStructureName need only live during the constructor.
    CRfcGetStructDef(CRfcComplexParam* pTheParam, CSTR strStructureName, CRfcConnection* pConnection);
    ~CRfcGetStructDef() override;

private:
    void Query(bool bLayout4x);
    void CreateFieldInfos();

    CSTR m_strStructureName;  // not owned
    std::unique_ptr<CRfcTableParam> m_pFields;
    CRfcComplexParam* m_pTheParam;  // not owned
    std::unique_ptr<CRfcSimpleParam> m_pTabName;
    std::unique_ptr<CRfcSimpleParam> m_pTabLength;
    std::unique_ptr<CRfcSimpleParam> m_pUcLen;
};

// Lets auto-created structure and table parameters describe themselves through
// CRfcGetStructDef, unless another describer is installed. Every connection calls it.
void RfcInstallStructQuery();

// True when the release compares at or above "40A" (RELEASEUNKNOWN does): the queries then
// use the 4.x layouts of their result tables.
bool RfcUsesLayout4x(CRfcConnection* pConnection);
