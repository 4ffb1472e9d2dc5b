// The conversion of one received IDoc into rows of the target tables named by the rules of
// ordvik_segment. Values from SAP reach the database only as bound parameters or through the
// safe placeholder expansion; table and column names are the administrator's.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "colvalue.h"
#include "converter.h"
#include "idocdata.h"
#include "idocdoc.h"
#include "idocglob.h"
#include "protocol.h"
#include "settings.h"
#include "velk/rfc/codepage.h"

const char* const CONVERTER_SELECT_REFUSED = "ERROR   SELECT";
const char* const CONVERTER_INSERT_REFUSED = "ProcessSegment: the INSERT was refused";
const char* const CONVERTER_SQL_REFUSED = "ExecuteExpandedSql: the statement was refused";
const char* const CONVERTER_ROW_TOO_LONG = "InsertRow: the column or value list exceeds 10000 characters";

namespace {

constexpr std::size_t kListLimit = 10000;  // the column list and the value list, as SQL text

void Protocol(const std::string& text, const char* level) { WriteProtocol(text.c_str(), level); }

// Whether a line of the level is written at all: the text of one that is not is not made.
bool Written(char level) {
    const ProtocolRoute route = RouteProtocolLevel(g_Settings.m_szDebugLevel[0], level);
    return route.toFile || route.consoleOnly;
}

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

// A value as it leaves the IDoc: from SAP's code page into the database's UTF-8. Bytes that
// are no text of SAP's code page fail the IDoc; they would be wrong text in every row.
std::string FromSap(const std::string& bytes, const std::string& what) {
    thread_local std::unique_ptr<velk::rfc::CodePageText> text;
    const std::string& codePage = CurrentIDocCodePage();
    if (!text || text->CodePage() != codePage) text = std::make_unique<velk::rfc::CodePageText>(codePage);
    std::string out, bad;
    if (text->ToUtf8(bytes, out, bad) != velk::rfc::CodePageText::Result::Ok)
        throw std::invalid_argument(what + " holds " + velk::rfc::DescribeCharacter(bad) +
                                    ", which is no text of SAP code page " + codePage);
    return out;
}

}  // namespace

void RefuseExpansion(const char* what, const ExpansionOverflow& overflow) {
    throw std::invalid_argument(std::string(what) + ": " + EXPANDED_TOO_LONG + ", " + std::to_string(overflow.chars) +
                                " characters, more than " + std::to_string(overflow.limit));
}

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
    texts.idocType = FromSap(texts.idocType, "the control field IDOCTYP");
    texts.number = FromSap(texts.number, "the control field DOCNUM");
    texts.partnerType = FromSap(texts.partnerType, "the control field SNDPRT");
    texts.partner = FromSap(texts.partner, "the control field SNDPRN");
    texts.messageType = FromSap(texts.messageType, "the control field MESTYP");
    return texts;
}

void ExecuteExpandedSql(const std::string& strSql, const IDocControlTexts& texts, const std::string& strValue,
                        int n, const char* what) {
    if (strSql.empty()) return;
    ExpansionOverflow overflow{velk::rfc::Utf8Length(strSql), kExpandTextChars};
    if (strSql.size() >= kExpandTextSize) RefuseExpansion(what, overflow);
    char sql[kExpandTextSize] = {};
    std::memcpy(sql, strSql.data(), strSql.size());
    try {
        ExpandSqlPlaceholders(sql, &texts, strValue.c_str(), n, &overflow);
    } catch (const char* text) {
        if (text == EXPANDED_TOO_LONG) RefuseExpansion(what, overflow);
        throw;
    }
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
    // "INSERT INTO t () VALUES ()": one database stores a row of NULLs, the other fails.
    if (row.columns.empty()) throw std::invalid_argument("the INSERT into " + strTable + " has no column");
    const std::string sql = "INSERT INTO " + strTable + " (" + columns + ") VALUES (" + marks + ")";
    CDbConnection statement;
    statement.OpenStatement();
    if (!statement.ExecuteParams(sql.c_str(), row.values)) return 1;
    WriteProtocol("OK", "N");
    statement.CloseStatement();
    return 0;
}

const std::vector<SegmentRule>& IDocTypeRules::For(const std::string& strSegment, const std::string& strTable) const {
    static const std::vector<SegmentRule> none;
    const auto it = rules.find({strSegment, strTable});
    return it == rules.end() ? none : it->second;
}

namespace {

// Whether the warning `key` about the rules is new: each is written once, when the rules are
// read, not for every IDoc that reads them.
bool FirstWarning(const std::string& key) {
    static std::set<std::string> warned;
    if (warned.size() >= 10000) warned.clear();  // rules without end are no reason to grow
    return warned.insert(key).second;
}

std::string RuleName(const std::string& idocType, const std::string& segment, const std::string& table,
                     const SegmentRule& rule) {
    return "IDoc type " + idocType + ", segment " + segment + ", table " + table + ", rule lfdnr " + rule.lfdnr;
}

// A rule whose statement puts #VALUE into a plain '...' literal fails every IDoc whose value has
// a backslash before the closing quote (C:\temp\): said once per rule and text, when the
// rules are read, so the administrator learns it before such an IDoc comes.
void WarnValueInPlainLiteral(const std::string& idocType, const std::string& segment, const std::string& table,
                             const SegmentRule& rule) {
    const std::pair<const char*, const std::string*> texts[] = {
        {"presql", &rule.presql}, {"postsql", &rule.postsql}, {"firstsql", &rule.firstsql}};
    for (const auto& [name, sql] : texts) {
        if (!Written('W') || !ValueInPlainLiteral(*sql)) continue;
        const std::string what = RuleName(idocType, segment, table, rule) + ": " + name;
        if (!FirstWarning(what + "\n" + *sql)) continue;
        Protocol(what + " puts #VALUE into a plain '...' literal: a value with a backslash before the closing "
                        "quote (C:\\temp\\) fails its IDoc there. Bind the field to a column instead, or write "
                        "E'...' on PostgreSQL.",
                 "W");
    }
}

// An insert rule whose row can have no column: none of its segment's rules up to it names a
// dest_field, nor any rule of another segment of its table. It fails the IDocs whose segments
// run it (InsertRow refuses the row) and no other: a rule for a segment that an IDoc does not
// hold, or that its type does not have, never runs for it. Said once, when the rules are read.
void WarnInsertsWithoutColumns(const std::string& idocType, const IDocTypeRules& typeRules) {
    if (!Written('W')) return;
    auto namesColumn = [](const std::vector<SegmentRule>& rules) {
        return std::any_of(rules.begin(), rules.end(), [](const SegmentRule& r) { return !r.destField.empty(); });
    };
    for (const auto& [key, rules] : typeRules.rules) {
        // A parent or an earlier segment of the table may hand columns down.
        bool handed = false;
        for (const auto& [other, otherRules] : typeRules.rules)
            handed = handed || (other.second == key.second && other.first != key.first && namesColumn(otherRules));
        if (handed) continue;
        bool column = false;
        for (const SegmentRule& rule : rules) {
            column = column || !rule.destField.empty();
            if (!IsAction(rule.action, 'X') || column) continue;
            const std::string what = RuleName(idocType, key.first, key.second, rule) +
                                     ": the rule inserts a row without a column (no dest_field before it)";
            if (FirstWarning(what))
                Protocol(what + "; an IDoc with segment " + key.first + " fails there", "W");
        }
    }
}

}  // namespace

IDocTypeRules ReadIDocTypeRules(const IDocControlTexts& texts) {
    CDbConnection statement;
    statement.OpenStatement();
    // Every rule of the type, so that the target tables are all those its rules name, as the
    // rules of each segment and table are those of the message type or '*'. The segment
    // name and the table are compared here as the database compares its text columns.
    if (!statement.ExecuteParams("SELECT dest_tab, seg_name, CASE WHEN MessTyp = ? OR MessTyp = '*' THEN 1 ELSE 0 END, "
                                 "field, dest_field, action, format, presql, postsql, firstsql, lfdnr FROM "
                                 "ordvik_segment WHERE idoc_typ = ? ORDER BY dest_tab, lfdnr",
                                 {texts.messageType, texts.idocType})) {
        WriteProtocol(CONVERTER_SELECT_REFUSED, "E");
        throw CONVERTER_SELECT_REFUSED;
    }
    IDocTypeRules result;
    char value[CDbConnection::kBufferSize];
    while (statement.FetchColumn(1, value, false)) {
        const bool bTableNull = statement.m_nIndicator == SQL_NULL_DATA;
        const std::string table = bTableNull ? std::string() : value;
        statement.GetColumn(2, value, false);
        const bool bSegmentNull = statement.m_nIndicator == SQL_NULL_DATA;
        const std::string segment = value;
        std::strcpy(value, table.c_str());
        TrimBlanks(value);
        if (value[0] != '\0') result.tables.emplace_back(value);
        statement.GetColumn(3, value);
        if (bTableNull || bSegmentNull || std::strcmp(value, "1") != 0) continue;
        SegmentRule rule;
        std::string* columns[] = {&rule.field,  &rule.destField, &rule.action,   &rule.format,
                                  &rule.presql, &rule.postsql,   &rule.firstsql, &rule.lfdnr};
        // Read whole up to the 255 characters a rule's text may have, whatever their bytes:
        // a statement cut short would run as another one.
        bool bCut = false;
        for (int c = 0; c < 8; ++c) {
            statement.GetColumnText(c + 4, *columns[c], kColumnValueSize);
            bCut = bCut || statement.m_nIndicator == SQL_NO_TOTAL ||
                   statement.m_nIndicator >= static_cast<SQLLEN>(kColumnValueSize);
            std::string& text = *columns[c];
            const std::size_t first = text.find_first_not_of(' ');
            text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
        }
        if (bCut)
            throw std::invalid_argument("IDoc type " + texts.idocType + ", segment " + segment + ", table " + table +
                                        ", rule lfdnr " + rule.lfdnr + ": a text of the rule is longer than " +
                                        std::to_string(kColumnValueChars) + " characters");
        WarnValueInPlainLiteral(texts.idocType, segment, table, rule);
        result.rules[{segment, table}].push_back(std::move(rule));
    }
    statement.CloseStatement();
    WarnInsertsWithoutColumns(texts.idocType, result);
    // The same order on every database, and each table once however its name was padded.
    std::sort(result.tables.begin(), result.tables.end());
    result.tables.erase(std::unique(result.tables.begin(), result.tables.end()), result.tables.end());
    return result;
}

namespace {

// The rules read for the call being received, by IDoc type and message type: a change of
// the rules takes effect at the next call. Outside a call they are read for every IDoc.
struct CallRules {
    unsigned long nCall = 0;
    std::vector<std::pair<std::pair<std::string, std::string>, std::shared_ptr<const IDocTypeRules>>> types;
};
CallRules g_callRules;

std::shared_ptr<const IDocTypeRules> RulesOf(const IDocControlTexts& texts) {
    const unsigned long nCall = CurrentIDocCall();
    if (nCall == 0) return std::make_shared<const IDocTypeRules>(ReadIDocTypeRules(texts));
    if (g_callRules.nCall != nCall) {
        g_callRules.nCall = nCall;
        g_callRules.types.clear();
    }
    for (const auto& [key, pRules] : g_callRules.types)
        if (key.first == texts.idocType && key.second == texts.messageType) return pRules;
    auto pRules = std::make_shared<const IDocTypeRules>(ReadIDocTypeRules(texts));
    g_callRules.types.push_back({{texts.idocType, texts.messageType}, pRules});
    return pRules;
}

}  // namespace

void ProcessSegment(CIDoc* pIDoc, CIDocIterator iterator, ConverterRow& row, int& nCounter,
                    const std::string& strTable, const IDocControlTexts& texts, const IDocTypeRules& typeRules) {
    const int nChildren = iterator.CountChildOccurrences();
    int nColumnsAdded = 0;
    // The segment works on the lists it was handed: it and its children only ever append,
    // and what is not to be handed back is cut off again at the end.
    const std::size_t nMark = row.columns.size();
    ConverterRow& local = row;
    bool bWriteBack = true;
    const std::string name = iterator.GetSegmentName();
    Protocol("Segment: " + name, "D");

    const std::vector<SegmentRule>& rules = typeRules.For(name, strTable);
    bool bFiltered = false;
    for (const SegmentRule& rule : rules) {
        try {
            std::string value = "NULL";
            if (!rule.field.empty()) {
                value = iterator.Field(rule.field)->GetValueText();
                RefuseNul(value, "field " + rule.field);
                value = FromSap(value, "field " + rule.field);
            }
            if (rule.action == "=" && rule.format != value) {
                if (Written('I')) Protocol("Filter Field " + rule.field + "  Data " + value + " <> " + rule.format, "I");
                bWriteBack = false;
                bFiltered = true;  // the rest of this rule still runs
            }
            ExecuteExpandedSql(rule.presql, texts, value, nCounter, "presql");
            if (nCounter == 0) ExecuteExpandedSql(rule.firstsql, texts, value, nCounter, "firstsql");
            if (velk::rfc::Utf8Length(value) > kColumnValueChars || value.size() >= kColumnValueSize)
                throw std::invalid_argument("field " + (rule.field.empty() ? std::string("(none)") : rule.field) +
                                            ": " + COLVALUE_TOO_LONG + ", more than " +
                                            std::to_string(kColumnValueChars) + " characters");
            char converted[kColumnValueSize] = {};
            std::memcpy(converted, value.data(), value.size());
            ExpansionOverflow overflow;
            try {
                ConvertColumnValue(converted, rule.format.c_str(), &texts, nCounter, &overflow);
            } catch (const char* text) {
                if (text == EXPANDED_TOO_LONG) RefuseExpansion("format", overflow);
                throw;
            }
            if (Written('I')) Protocol(std::to_string(nColumnsAdded) + " Field " + rule.field + " = " + converted, "I");
            if (!rule.destField.empty()) {
                ++nColumnsAdded;
                local.columns.push_back(rule.destField);
                local.values.emplace_back(std::string(converted));
            }
            if (IsAction(rule.action, 'X')) {
                if (InsertRow(local, strTable) != 0) throw CONVERTER_INSERT_REFUSED;
                bWriteBack = false;
            }
            ExecuteExpandedSql(rule.postsql, texts, converted, nCounter, "postsql");
            if (IsAction(rule.action, 'N')) bWriteBack = false;
        } catch (...) {
            RethrowAt(Where(name, strTable) + ", rule lfdnr " + rule.lfdnr);
        }
        if (bFiltered) break;
    }
    if (!bFiltered) ++nCounter;
    if (nColumnsAdded == 0 && Written('I')) Protocol("No Rules for this Segment (table " + strTable + ")!", "I");

    for (int i = 0; i < nChildren; ++i) {
        CIDocIterator child = iterator.Field(i);
        ++nCounter;
        Protocol("Child " + std::to_string(i + 1) + " of " + std::to_string(nChildren) + " (" + name + ")", "D");
        ProcessSegment(pIDoc, child, local, nCounter, strTable, texts, typeRules);
    }
    if (!bWriteBack) {
        row.columns.resize(nMark);
        row.values.resize(nMark);
    }
}

int ProcessIDoc(CIDoc* pIDoc) {
    IDocControlTexts texts;
    try {
        texts = ControlTextsOf(pIDoc);
    } catch (...) {
        RethrowAt("the control record");
    }
    Protocol("IDoc type:    " + texts.idocType, "D");
    if (Written('I')) {
        Protocol("IDoc number:  " + texts.number, "I");
        Protocol("Release:      " + TrimmedTrailingBlanks(pIDoc->GetRelease()), "I");
        Protocol("Port:         " + texts.partnerType, "I");
        Protocol("Partner:      " + texts.partner, "I");
        Protocol("Message Type: " + texts.messageType, "I");
    }

    std::shared_ptr<const IDocTypeRules> pRules;
    try {
        pRules = RulesOf(texts);
    } catch (...) {
        RethrowAt("the rules of IDoc type " + texts.idocType);
    }

    int nResult = 0;
    CIDocIterator iterator(pIDoc);
    for (const std::string& table : pRules->tables) {
        if (table.empty()) continue;
        int nCounter = 0;
        ConverterRow row;
        try {
            iterator.Reset();
            CIDocIterator segment = iterator.Field(0);
            do {
                ProcessSegment(pIDoc, segment, row, nCounter, table, texts, *pRules);
            } while (++segment);
        } catch (...) {
            RethrowAt("table " + table);
        }
        // Any table that took a segment commits the IDoc, whichever the database named last.
        nResult = std::max(nResult, nCounter);
    }
    return nResult;
}
