/*
 * Holds an interface description as numbered "label=value" lines in m_lstLines, along with indexes
 * that map names to line numbers: functions, each with five lists of parameter entries sorted by
 * kind, and structure types. The Write calls append labelled lines, and Flush writes them out.
 * Load reads and indexes the whole file before any Read call, and the Read calls then locate
 * entries through those indexes. Each lookup goes through CRfcList::Find, which upper-cases only
 * the key, so names must be stored in upper case.
 */
#pragma once
// Interface description file: the interface of an RFC function (parameters, structure types
// and their fields) as lines of "label=value". Collected in memory while writing; read
// whole and indexed before any read request is answered.

#include <fstream>

#include "crfccomp.h"
#include "crfclist.h"
#include "crfcstrn.h"

// Direction codes for the constructor and SetDirection.
inline constexpr int DIR_INPUT = 41008;
inline constexpr int DIR_OUTPUT = 41009;
inline constexpr int DIR_NONE = 41010;

// Lets the collected lines live in a CRfcList; a line's lookup name is its whole text.
inline CSTR RfcListItemName(const CRfcString& line) { return line; }

// A named index entry together with the line number it refers to.
struct CRfcMetaEntry {
    CRfcString m_rstrName;
    int m_nLine = 0;
};
inline CSTR RfcListItemName(const CRfcMetaEntry& entry) { return entry.m_rstrName; }

class CRfcMetaFunction {
public:
    CRfcMetaFunction(CSTR strName, int nLine);
    ~CRfcMetaFunction();
    CRfcMetaFunction(const CRfcMetaFunction&) = delete;
    CRfcMetaFunction& operator=(const CRfcMetaFunction&) = delete;

    // KindCount sizes m_lists, so List must only be given a kind below it.
    enum Kind { SimpleImport, SimpleExport, StructImport, StructExport, Table, KindCount };
    CRfcList<CRfcMetaEntry>& List(Kind kind) { return m_lists[kind]; }
    int GetSimpleImportCount() const { return m_lists[SimpleImport].GetSize(); }
    int GetSimpleExportCount() const { return m_lists[SimpleExport].GetSize(); }
    int GetStructImportCount() const { return m_lists[StructImport].GetSize(); }
    int GetStructExportCount() const { return m_lists[StructExport].GetSize(); }
    int GetTableCount() const { return m_lists[Table].GetSize(); }

    CRfcMetaEntry m_entry;

private:
    // The lists only point to their entries; CRfcList deletes none of them.
    CRfcList<CRfcMetaEntry> m_lists[KindCount];
};
inline CSTR RfcListItemName(const CRfcMetaFunction& function) { return function.m_entry.m_rstrName; }

class CRfcMetaFile : public std::fstream {
public:
    CRfcMetaFile();
    CRfcMetaFile(CSTR strFileName, int nDirection);
    ~CRfcMetaFile() override;

    void SetFileName(CSTR strFileName) { m_rstrFileName = strFileName; }
    CSTR GetFileName() const { return m_rstrFileName; }
    void SetDirection(int nDirection) { m_Dir = nDirection; }
    int Flush();

    int AddLine(CSTR strLine);
    int WriteFunction(CSTR strName, CSTR strRelease);
    int WriteSimpleParam(CSTR strName, CSTR strDirection, int nType, int nLength, int nDecimals);
    int WriteStructParam(CSTR strName, CSTR strDirection, CSTR strStructType);
    int WriteTableParam(CSTR strName, CSTR strStructType);
    int WriteStructType(CSTR strType, CSTR strRelease, int nLength, int nFieldCount);
    int WriteField(const RFC_FIELD_INFO* pInfo);

    int Load();
    int ReadFunction(CSTR strFunction, CRfcString& rstrRelease);
    int ReadSimpleParam(CSTR strFunction, CSTR strDirection, int nIndex, CRfcString& rstrName, int* pType,
                        int* pLength, int* pDecimals);
    int ReadStructParam(CSTR strFunction, CSTR strDirection, int nIndex, CRfcString& rstrName,
                        CRfcString& rstrStructType);
    int ReadTableParam(CSTR strFunction, int nIndex, CRfcString& rstrName, CRfcString& rstrStructType);
    int ReadStructType(CSTR strType, CRfcString& rstrRelease, int* pLength, int* pFieldCount);
    int ReadField(CSTR strType, int nField, RFC_FIELD_INFO* pInfo);

    // Returns nullptr for an unknown name; a null or empty name also fails an assertion in Find.
    CRfcMetaFunction* GetFunction(CSTR strFunction) const { return m_lstFunctions.Find(strFunction, nullptr); }

private:
    // Splits a line into its label and its value.
    static void Split(CSTR strLine, CRfcString& rstrLabel, CRfcString& rstrValue);
    bool LineValue(int nLine, CRfcString& rstrValue) const;
    bool LineNumber(int nLine, int* pValue) const;
    // Finds the line of entry nIndex in the list of the given kind for strFunction.
    int EntryLine(CSTR strFunction, CRfcMetaFunction::Kind kind, int nIndex) const;
    int AddLabelled(CSTR strLabel, CSTR strValue);
    int AddLabelled(CSTR strLabel, int nValue);

    CRfcList<CRfcString> m_lstLines;
    CRfcList<CRfcMetaFunction> m_lstFunctions;
    CRfcList<CRfcMetaEntry> m_lstStructTypes;
    CRfcString m_rstrFileName;
    int m_Dir;
};
