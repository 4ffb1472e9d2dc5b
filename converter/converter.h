#pragma once
// The converter ordvik: its worker (registration at SAP, the receive loop, the error and
// restart policy) and the conversion of each received IDoc into database rows by the rules
// of ordvik_segment.
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dbconnection.h"
#include "idociter.h"
#include "idocrecv.h"

class CIDoc;
class CRfcConnection;
struct ExpansionOverflow;
struct IDocControlTexts;

// ---- Worker ----

// Results: 0 no database or SYSTEM missing; 31 RFC error, 32 IDoc error or failed
// registration (also a stop during the registration back-off), 33 text error ("Service
// Stop", a lost database among them) when the worker ends. An end on an error writes one E
// line with the reason and the exit code.
int RunConverter(int argc, char** argv);
// Reads the keys of the converter's settings table; false only when SYSTEM is missing. An SQL
// error is thrown as the database layer's text.
bool ReadConfiguration(const char* table);
// Copies the SAP logon settings into the connection as the sender does, but without SAPLOGIN
// and with the IDoc trace on above DEBUGLEVEL 2; true in every case. Nothing calls it.
bool PrepareSapLogonData(CRfcConnection& connection);
// The process exit code of the program ordvik: RunConverter's 0 (no database, no settings)
// is an error end too.
int OrdvikWorker(int argc, char** argv);

// ---- Conversion ----

// The columns and values that accumulate down the segment tree for one target table.
struct ConverterRow {
    std::vector<std::string> columns;
    std::vector<DbParam> values;
};

// One rule of ordvik_segment, every column trimmed (NULL reads as empty).
struct SegmentRule {
    std::string field, destField, action, format, presql, postsql, firstsql, lfdnr;
};

// The rules of one IDoc type for one message type.
struct IDocTypeRules {
    // Every target table the type's rules name (whatever their message type), trimmed, sorted,
    // each once.
    std::vector<std::string> tables;
    // The rules of the message type and of '*', by segment name and table as stored, each list
    // in the order of lfdnr.
    std::map<std::pair<std::string, std::string>, std::vector<SegmentRule>> rules;
    const std::vector<SegmentRule>& For(const std::string& strSegment, const std::string& strTable) const;
};

// An IDoc that its rules could not convert: the reason, with the segment, the target table
// and the rule's lfdnr where it failed.
class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The per-IDoc hook: > 0 when any target table got a segment through its rules (commit),
// else 0 (roll back). A failed or refused statement, a refused placeholder value, a value too
// long for its buffer or holding a NUL byte, and a field the segment lacks throw a
// ConversionError, and the IDoc fails.
int ProcessIDoc(CIDoc* pIDoc);
// Applies the rules of the segment under the iterator for one target table and recurses into
// its children; `row` and `nCounter` are the caller's and change as the rules say.
void ProcessSegment(CIDoc* pIDoc, CIDocIterator iterator, ConverterRow& row, int& nCounter,
                    const std::string& strTable, const IDocControlTexts& texts, const IDocTypeRules& rules);
// INSERT INTO table (columns) VALUES (?, ...), the values bound. 0 executed, 1 refused.
int InsertRow(const ConverterRow& row, const std::string& strTable);
// Expands the placeholders of an administrator's statement (the substituted values never
// change what it does) and runs it; an empty text runs nothing. A text that does not fit after
// its expansion is refused with its name `what` (presql, ...), its length and the limit.
void ExecuteExpandedSql(const std::string& strSql, const IDocControlTexts& texts, const std::string& strValue,
                        int n, const char* what = "the statement");
// Throws std::invalid_argument: "<what>: Expanded text does not fit its buffer, N characters,
// more than 254".
[[noreturn]] void RefuseExpansion(const char* what, const ExpansionOverflow& overflow);
// The rules of the IDoc's type and message type, with one query. ProcessIDoc reads them once
// per call it is handed IDocs of (per type and message type), and for every IDoc outside a call.
IDocTypeRules ReadIDocTypeRules(const IDocControlTexts& texts);
// The IDoc's texts for the placeholders, without trailing blanks.
IDocControlTexts ControlTextsOf(CIDoc* pIDoc);  // std::invalid_argument: a text holds a NUL byte

// ---- Exactly once ----

// The record of stored IDocs in the table ordvik_idoc_tid, written in each IDoc's own
// transaction, so a resent TID writes nothing twice, also with several converters on one
// database.
class COrdvikReceipts : public CIDocReceipts {
public:
    bool AllStored(const std::string& strTid) override;
    bool Begin(const std::string& strTid, const std::string& strIDocNumber, int nIDocCount) override;
    void Forget(const std::string& strTid) override;

private:
    // The TID whose check, the last one made, found none of its IDocs stored.
    std::string m_strUnstoredTid;
};

// Refusals of the conversion, thrown as texts.
extern const char* const CONVERTER_SELECT_REFUSED;
extern const char* const CONVERTER_INSERT_REFUSED;
extern const char* const CONVERTER_SQL_REFUSED;
extern const char* const CONVERTER_ROW_TOO_LONG;
