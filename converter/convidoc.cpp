// The conversion of one received IDoc into rows of the target tables named by the rules of
// ordvik_segment. Values from SAP reach the database only as bound parameters or through the
// safe placeholder expansion; table and column names are the administrator's.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "colvalue.h"
#include "converter.h"
#include "idocdata.h"
#include "idocdoc.h"
#include "idocglob.h"
#include "protocol.h"

const char* const CONVERTER_SELECT_REFUSED = "ERROR   SELECT";
const char* const CONVERTER_RULES_REFUSED = "ERROR   INSERT";
const char* const CONVERTER_INSERT_REFUSED = "ProcessSegment: the INSERT was refused";
const char* const CONVERTER_SQL_REFUSED = "ExecuteExpandedSql: the statement was refused";
const char* const CONVERTER_ROW_TOO_LONG = "InsertRow: the column or value list exceeds 10000 characters";

namespace {

constexpr std::size_t kListLimit = 10000;  // the column list and the value list, as SQL text

void Protocol(const std::string& text, const char* level) { WriteProtocol(text.c_str(), level); }

bool IsAction(const std::string& action, char letter) {
    return action.size() == 1 && (action[0] == letter || action[0] == letter + ('a' - 'A'));
}

// What the exception being handled says, on one line; a ConversionError is passed on as it is.
std::string Reason() {
    std::string reason;
    try {
        throw;
    } catch (const ConversionError&) {
        throw;
    } catch (const IDOC_ERROR_INFO& e) {
        reason = DescribeIDocError(e);
    } catch (const char* text) {
        reason = DescribeDatabaseError(text);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    for (char& c : reason)
        if (c == '\n' || c == '\r') c = ' ';
    return reason;
}

// Throws the exception being handled as a ConversionError that says where it happened.
[[noreturn]] void RethrowAt(const std::string& where) { throw ConversionError(where + ": " + Reason()); }

std::string Where(const std::string& segment, const std::string& table) {
    return "segment " + segment + ", table " + table;
}

void RefuseNul(const std::string& value, const std::string& what) {
    if (value.find('\0') != std::string::npos) throw std::invalid_argument(what + " holds a NUL byte");
}

}  // namespace

IDocControlTexts ControlTextsOf(CIDoc* pIDoc) {
    IDocControlTexts texts;
    texts.idocType = TrimmedTrailingBlanks(pIDoc->GetIDocType());
    texts.number = TrimmedTrailingBlanks(pIDoc->GetIDocNumber());
    texts.partnerType = TrimmedTrailingBlanks(pIDoc->GetSenderPartnerType());
    texts.partner = TrimmedTrailingBlanks(pIDoc->GetSenderPartnerNumber());
    texts.messageType = TrimmedTrailingBlanks(pIDoc->GetMessageType());
    // A NUL would end the text early wherever it is read as one.
    RefuseNul(texts.idocType, "the control field IDOCTYP");
    RefuseNul(texts.number, "the control field DOCNUM");
    RefuseNul(texts.partnerType, "the control field SNDPRT");
    RefuseNul(texts.partner, "the control field SNDPRN");
    RefuseNul(texts.messageType, "the control field MESTYP");
    return texts;
}

void ExecuteExpandedSql(const std::string& strSql, const IDocControlTexts& texts, const std::string& strValue,
                        int n) {
    if (strSql.empty()) return;
    if (strSql.size() >= kExpandTextSize) throw EXPANDED_TOO_LONG;
    char sql[kExpandTextSize] = {};
    std::memcpy(sql, strSql.data(), strSql.size());
    ExpandSqlPlaceholders(sql, &texts, strValue.c_str(), n);
    if (ExecuteSql(sql) == 2) throw CONVERTER_SQL_REFUSED;
}

int InsertRow(const ConverterRow& row, const std::string& strTable) {
    std::string columns, marks;
    std::size_t valueText = 0;
    for (std::size_t i = 0; i < row.columns.size(); ++i) {
        if (i > 0) {
            columns += ", ";
            marks += ", ";
            valueText += 2;
        }
        columns += row.columns[i];
        marks += "?";
        valueText += (row.values[i] ? row.values[i]->size() : 0) + 2;  // as the quoted value list
    }
    if (columns.size() >= kListLimit || valueText >= kListLimit) throw CONVERTER_ROW_TOO_LONG;
    const std::string sql = "INSERT INTO " + strTable + " (" + columns + ") VALUES (" + marks + ")";
    CDbConnection statement;
    statement.OpenStatement();
    if (!statement.ExecuteParams(sql.c_str(), row.values)) return 1;
    WriteProtocol("OK", "N");
    statement.CloseStatement();
    return 0;
}

std::vector<SegmentRule> ReadRules(const IDocControlTexts& texts, const std::string& strSegment,
                                   const std::string& strTable) {
    CDbConnection statement;
    statement.OpenStatement();
    if (!statement.ExecuteParams("SELECT field, dest_field, action, format, presql, postsql, firstsql, lfdnr from "
                                 "ordvik_segment where idoc_typ = ? and seg_name = ? and dest_tab = ? and "
                                 "(MessTyp = ? or MessTyp = '*') order by dest_tab, lfdnr",
                                 {texts.idocType, strSegment, strTable, texts.messageType})) {
        WriteProtocol(CONVERTER_RULES_REFUSED, "E");
        throw CONVERTER_RULES_REFUSED;
    }
    std::vector<SegmentRule> rules;
    char value[CDbConnection::kBufferSize];
    while (statement.FetchColumn(1, value)) {
        SegmentRule rule;
        rule.field = value;
        std::string* columns[] = {&rule.destField, &rule.action,   &rule.format, &rule.presql,
                                  &rule.postsql,   &rule.firstsql, &rule.lfdnr};
        for (int c = 0; c < 7; ++c) {
            statement.GetColumn(c + 2, value);
            *columns[c] = value;
        }
        rules.push_back(std::move(rule));
    }
    statement.CloseStatement();
    return rules;
}

void ProcessSegment(CIDoc* pIDoc, CIDocIterator iterator, ConverterRow& row, int& nCounter,
                    const std::string& strTable, const IDocControlTexts& texts) {
    const int nChildren = iterator.CountChildOccurrences();
    int nColumnsAdded = 0;
    ConverterRow local = row;
    bool bWriteBack = true;
    const std::string name = iterator.GetSegmentName();
    Protocol("Segment: " + name, "D");

    std::vector<SegmentRule> rules;
    try {
        rules = ReadRules(texts, name, strTable);
    } catch (...) {
        RethrowAt(Where(name, strTable) + ", reading the rules");
    }
    bool bFiltered = false;
    for (const SegmentRule& rule : rules) {
        try {
            std::string value = "NULL";
            if (!rule.field.empty()) {
                value = iterator.Field(rule.field)->GetValueText();
                RefuseNul(value, "field " + rule.field);
            }
            if (rule.action == "=" && rule.format != value) {
                Protocol("Filter Field " + rule.field + "  Data " + value + " <> " + rule.format, "I");
                bWriteBack = false;
                bFiltered = true;  // the rest of this rule still runs
            }
            ExecuteExpandedSql(rule.presql, texts, value, nCounter);
            if (nCounter == 0) ExecuteExpandedSql(rule.firstsql, texts, value, nCounter);
            if (value.size() >= kColumnValueSize) throw COLVALUE_TOO_LONG;
            char converted[kColumnValueSize] = {};
            std::memcpy(converted, value.data(), value.size());
            ConvertColumnValue(converted, rule.format.c_str(), &texts, nCounter);
            Protocol(std::to_string(nColumnsAdded) + " Field " + rule.field + " = " + converted, "I");
            if (!rule.destField.empty()) {
                ++nColumnsAdded;
                local.columns.push_back(rule.destField);
                local.values.emplace_back(std::string(converted));
            }
            if (IsAction(rule.action, 'X')) {
                if (InsertRow(local, strTable) != 0) throw CONVERTER_INSERT_REFUSED;
                bWriteBack = false;
            }
            ExecuteExpandedSql(rule.postsql, texts, converted, nCounter);
            if (IsAction(rule.action, 'N')) bWriteBack = false;
        } catch (...) {
            RethrowAt(Where(name, strTable) + ", rule lfdnr " + rule.lfdnr);
        }
        if (bFiltered) break;
    }
    if (!bFiltered) ++nCounter;
    if (nColumnsAdded == 0) Protocol("No Rules for this Segment (table " + strTable + ")!", "I");

    for (int i = 0; i < nChildren; ++i) {
        CIDocIterator child = iterator.Field(i);
        ++nCounter;
        Protocol("Child " + std::to_string(i + 1) + " of " + std::to_string(nChildren) + " (" + name + ")", "D");
        ProcessSegment(pIDoc, child, local, nCounter, strTable, texts);
    }
    if (bWriteBack) row = std::move(local);
}

int ProcessIDoc(CIDoc* pIDoc) {
    IDocControlTexts texts;
    try {
        texts = ControlTextsOf(pIDoc);
    } catch (...) {
        RethrowAt("the control record");
    }
    Protocol("IDoc type:    " + texts.idocType, "D");
    Protocol("IDoc number:  " + texts.number, "I");
    Protocol("Release:      " + TrimmedTrailingBlanks(pIDoc->GetRelease()), "I");
    Protocol("Port:         " + texts.partnerType, "I");
    Protocol("Partner:      " + texts.partner, "I");
    Protocol("Message Type: " + texts.messageType, "I");

    std::vector<std::string> tables;
    try {
        CDbConnection statement;
        statement.OpenStatement();
        if (!statement.ExecuteParams("SELECT DISTINCT dest_tab FROM ordvik_segment where idoc_typ = ?",
                                     {texts.idocType})) {
            WriteProtocol(CONVERTER_SELECT_REFUSED, "E");
            throw CONVERTER_SELECT_REFUSED;
        }
        char value[CDbConnection::kBufferSize];
        while (statement.FetchColumn(1, value)) tables.emplace_back(value);
        statement.CloseStatement();
    } catch (...) {
        RethrowAt("the target tables of IDoc type " + texts.idocType);
    }
    // The same order on every database, and each table once however its name was padded.
    std::sort(tables.begin(), tables.end());
    tables.erase(std::unique(tables.begin(), tables.end()), tables.end());

    int nResult = 0;
    CIDocIterator iterator(pIDoc);
    for (const std::string& table : tables) {
        if (table.empty()) continue;
        int nCounter = 0;
        ConverterRow row;
        try {
            iterator.Reset();
            CIDocIterator segment = iterator.Field(0);
            do {
                ProcessSegment(pIDoc, segment, row, nCounter, table, texts);
            } while (++segment);
        } catch (...) {
            RethrowAt("table " + table);
        }
        // Any table that took a segment commits the IDoc, whichever the database named last.
        nResult = std::max(nResult, nCounter);
    }
    return nResult;
}
