#pragma once
// Base of every RFC function object: the name, the connection whose handle the calls use,
// the import, export and table parameters, and the arrays the RFC library takes, rebuilt
// from the lists before each call.
//
// The lists do not own their parameters: whoever created a parameter deletes it. The derived
// functions delete the parameters they created from SAP's interface, a function copied for
// one call deletes its copies, and the remove and replace operations delete what they drop
// when it was created automatically.

#include <vector>

#include "crfcglob.h"
#include "crfcimex.h"
#include "crfclist.h"
#include "crfcstrn.h"
#include "crfctabl.h"

class CRfcConnection;

class CRfcFunction {
public:
    // pConnection is not owned and must outlive every call of the function.
    CRfcFunction(CRfcConnection* pConnection, CSTR strName);
    virtual ~CRfcFunction() = 0;
    CRfcFunction& operator=(const CRfcFunction&) = delete;

    CSTR GetFunctionName() const { return m_rstrFuncName; }
    void SetFunctionName(CSTR strName);
    RFC_HANDLE GetHandle() const;
    CRfcConnection* GetConnection() const { return m_pConnection; }
    void SetConnection(CRfcConnection* pConnection) { m_pConnection = pConnection; }

    CRfcImpExpParam* Importing(CSTR strName) const { return m_Imports[strName]; }
    CRfcImpExpParam* Exporting(CSTR strName) const { return m_Exports[strName]; }
    CRfcTableParam* Tables(CSTR strName) const { return m_Tables[strName]; }
    int GetImportCount() const { return m_Imports.GetSize(); }
    int GetExportCount() const { return m_Exports.GetSize(); }
    int GetTableCount() const { return m_Tables.GetSize(); }
    CRfcImpExpParam* GetImport(int nIndex) const { return m_Imports.GetAt(nIndex); }
    CRfcImpExpParam* GetExport(int nIndex) const { return m_Exports.GetAt(nIndex); }
    CRfcTableParam* GetTable(int nIndex) const { return m_Tables.GetAt(nIndex); }

    // False when the name is already in the list: the parameter is not added and stays
    // the caller's.
    bool AddImport(CRfcImpExpParam& param);
    bool AddExport(CRfcImpExpParam& param);
    bool AddTable(CRfcTableParam& table);
    int RemoveImport(CSTR strName);
    int RemoveImport(int nIndex);
    int RemoveExport(CSTR strName);
    int RemoveExport(int nIndex);
    int RemoveTable(CSTR strName);
    int RemoveTable(int nIndex);
    int ReplaceImport(CRfcImpExpParam* pParam);
    int ReplaceExport(CRfcImpExpParam* pParam);
    int ReplaceTable(CRfcTableParam* pTable);

    // Prepares the arrays for a call; bAll 0 passes only the imports whose value was set.
    void SetUpImports(int bAll);
    void SetUpExports();
    void SetUpTables();
    void TakeTableHandles();
    void ConvertReceivedExports();
    void CheckTables();
    int Listen();

    void AddAllowedProgram(CSTR strProgram);
    void AllowStartProgram(CSTR strPrograms = nullptr);
    CSTR GetAllowedPrograms() const { return m_rstrAllowedPrograms; }

    RFC_PARAMETER* GetImportArray() const { return m_pImpStructs; }
    RFC_PARAMETER* GetExportArray() const { return m_pExpStructs; }
    RFC_TABLE* GetTableArray() const { return m_pTabStructs; }

protected:
    // A copy for one call: every parameter is copied in its own kind (a structure stays a
    // structure) and the copies belong to the new function.
    CRfcFunction(const CRfcFunction& source);

    // The call of a function module with every step of the client side: arrays, table check,
    // RfcCall and RfcReceive. Results 0, 2 (ABAP exception, *ppException names it) and 4 come
    // back; failures throw CRFC_ERROR_INFO after the trace lines.
    int CallAndReceive(RFC_HANDLE hRfc, CSTR strName, char** ppException, bool bAllImports, CSTR strEntryLine,
                       CSTR strFailedLine);
    // The second half of a client call: RfcReceive with its results.
    int ReceiveResult(RFC_HANDLE hRfc, CSTR strName, char** ppException, CSTR strFailedLine);

    // Deletes the parameters created from SAP's interface and takes them out of the lists.
    void DeleteAutoCreatedParams();
    // The function deletes these with itself.
    void Adopt(CRfcImpExpParam* pParam) { m_OwnedParams.push_back(pParam); }
    void Adopt(CRfcTableParam* pTable) { m_OwnedTables.push_back(pTable); }
    bool IsAdopted(const void* pParam) const;

    CRfcList<CRfcImpExpParam> m_Exports;
    CRfcList<CRfcImpExpParam> m_Imports;
    CRfcList<CRfcTableParam> m_Tables;
    CRfcString m_rstrFuncName;
    CRfcConnection* m_pConnection;  // not owned
    CRfcString m_rstrAllowedPrograms;
    RFC_PARAMETER* m_pImpStructs;
    RFC_PARAMETER* m_pExpStructs;
    RFC_TABLE* m_pTabStructs;
    int m_bImportsChanged;
    int m_bExportsChanged;
    int m_bTablesChanged;

private:
    void Dispose(CRfcImpExpParam* pParam);
    void Dispose(CRfcTableParam* pTable);

    std::vector<CRfcImpExpParam*> m_OwnedParams;
    std::vector<CRfcTableParam*> m_OwnedTables;
};
