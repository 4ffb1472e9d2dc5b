// One IDoc per work unit: the structure rows cut the unit's data into field values, the
// IDoc is built segment by segment and sent through a send link, under the unit's TID.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "colvalue.h"
#include "crfcconn.h"
#include "crfcglob.h"
#include "dbconnection.h"
#include "idocglob.h"
#include "idocinbf.h"
#include "idociter.h"
#include "idoclink.h"
#include "idoctid.h"
#include "protocol.h"
#include "sender.h"
#include "service_shell.h"
#include "settings.h"
#include "svcrfc.h"
#include "unitlines.h"
#include "unittid.h"
#include "velk/rfc/codepage.h"

namespace {

// Room of a field record.
constexpr std::size_t kMaxRecords = 100;
constexpr std::size_t kMaxName = 31;
constexpr std::size_t kMaxValue = 255;

struct FieldRecord {
    std::string segment;
    std::string field;
    int length = 0;
    std::string value;
    std::string pos;  // as the structure row gives it, for the protocol
    bool fromUnit = true;  // cut from the unit's data or its placeholder, not a literal constant
};

// A structure row as read, with the key that orders it: numbers by value, then other
// texts, then the constants ("K").
struct StructureRow {
    std::string segment, field, length, pos, constant, idocType, format;
    bool lengthNull = false, posNull = false;
    int rank = 0;
    long long number = 0;
};

std::string Trimmed(const std::string& s) {
    const std::size_t a = s.find_first_not_of(' ');
    return a == std::string::npos ? std::string() : s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// A decimal number, or false.
bool Decimal(const std::string& text, long long& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9' || value > 100000000) return false;
        value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    return true;
}

// A text field of an error record, which need not end in a NUL.
template <std::size_t N>
std::string Text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

bool IsConstantPos(const std::string& pos) { return pos == "K" || pos == "k"; }

// Whether the debug level lets a line of this level out: lines that go nowhere are not
// made, two for every field of every unit.
bool ProtocolWritten(char level) {
    const ProtocolRoute route = RouteProtocolLevel(g_Settings.m_szDebugLevel[0], level);
    return route.toFile || route.consoleOnly;
}

std::string Format(const char* format, const std::string& a, const std::string& b = {}, const std::string& c = {},
                   const std::string& d = {}, const std::string& e = {}) {
    char text[1500];
    std::snprintf(text, sizeof text, format, a.c_str(), b.c_str(), c.c_str(), d.c_str(), e.c_str());
    return text;
}

// A text thrown to end the unit; its message goes to the protocol.
struct UnitRefused {
    std::string message;
};
// A unit whose own values can never be sent: it becomes 55.
struct UnitNotSendable {
    std::string reason;
};
std::string g_strUnitRefusal;

// Why the last unit failed, for the lines that end the unit and the pass.
std::string g_strUnitFailure;

// One line for an error record's key and message: the driver's and SAP's texts may hold
// line ends, and a level line must stay one line.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return text;
}

// The unit's failure, written unless it repeats the unit's last one (unitlines.h); 0.
int Refuse(const std::string& subject, const std::string& line) {
    g_strUnitFailure = line;
    g_UnitLines.Line(subject, "failure", line, "E");
    return UNIT_FAILED;
}

// Whether the type has a row in talvburtype; -1 when the table cannot be read.
int KnownType(const std::string& strType) {
    CDbConnection statement;
    statement.OpenStatement();
    char value[CDbConnection::kBufferSize];
    int known = -1;
    if (statement.ExecuteParams("SELECT count(*) FROM talvburtype WHERE stype = ?", {strType}) &&
        statement.FetchColumn(1, value, true))
        known = std::strcmp(value, "0") != 0;
    statement.CloseStatement();
    return known;
}

// Reads and orders the structure rows of the type and turns them into field records.
// 1 done, 0 failed (the reason is in the protocol), 4 no rows, 5 the type has no row in
// talvburtype.
int ReadFieldRecords(const std::string& subject, const std::string& strType, const std::string& strData,
                     const std::string& strStation, std::vector<FieldRecord>& records, std::string& idocType) {
    std::vector<StructureRow> rows;
    {
        CDbConnection a;
        a.OpenStatement();
        if (!a.ExecuteParams("SELECT s.idoc_seg, s.seg_field, s.length, s.pos, s.Const, t.idoctyp, s.sformat from "
                             "talvbustr s, talvburtype t where s.stype = t.stype AND s.stype = ? order by pos",
                             {strType})) {
            a.CloseStatement();
            return Refuse(subject, "Problem reading puffer table");
        }
        // A constant or a format of 255 characters of UTF-8 is read whole.
        while (a.FetchRow()) {
            StructureRow r;
            std::string* columns[] = {&r.segment, &r.field, &r.length, &r.pos, &r.constant, &r.idocType, &r.format};
            for (int c = 0; c < 7; ++c) {
                a.GetColumnText(c + 1, *columns[c], kValueReadBytes);
                *columns[c] = Trimmed(*columns[c]);
                if (c == 2) r.lengthNull = a.m_nIndicator == SQL_NULL_DATA;
                if (c == 3) r.posNull = a.m_nIndicator == SQL_NULL_DATA;
            }
            if (IsConstantPos(r.pos))
                r.rank = 2;
            else if (Decimal(r.pos, r.number))
                r.rank = 0;
            else
                r.rank = 1;
            rows.push_back(std::move(r));
        }
        a.CloseStatement();
    }
    if (rows.empty()) {
        const int known = KnownType(strType);
        if (known < 0) return Refuse(subject, "Problem reading puffer table");
        if (known == 0) return UNIT_REFUSED;
        // Said once for the type, not for each of its units on every poll.
        g_UnitLines.Line("type " + strType, "nometa", Format("No meta data for %s", strType), "I");
        return UNIT_NO_STRUCTURE;
    }
    if (rows.size() > kMaxRecords)
        return Refuse(subject, Format("Type %s has more than 100 structure rows: the unit is not sent", strType));
    // "order by pos" compares texts (1, 10, 2): the order is made here.
    std::stable_sort(rows.begin(), rows.end(), [](const StructureRow& x, const StructureRow& y) {
        if (x.rank != y.rank) return x.rank < y.rank;
        if (x.rank == 0) return x.number < y.number;
        return x.rank == 1 && x.pos < y.pos;
    });

    long long offset = 0;
    int count = 0;
    for (const StructureRow& r : rows) {
        ++count;
        // A row without pos has no place, and a field without length would be sent blank.
        if (r.posNull || r.pos.empty())
            return Refuse(subject, Format("Type %s, segment %s, field %s: the structure row has no pos; the unit is "
                                          "not sent",
                                          strType, r.segment, r.field));
        if (!IsConstantPos(r.pos) && (r.lengthNull || r.length.empty()))
            return Refuse(subject, Format("Type %s, segment %s, field %s (pos %s): the structure row has no length; "
                                          "the unit is not sent",
                                          strType, r.segment, r.field, r.pos));
        long long length = 0;
        if (!Decimal(r.length.empty() ? "0" : r.length, length) || length < 0)
            return Refuse(subject, Format("Type %s, field %s: the length '%s' is no number of characters", strType,
                                          r.field, r.length));
        if (r.segment.size() > kMaxName || r.field.size() > kMaxName)
            return Refuse(subject,
                          Format("Type %s: the segment or field name %s %s is too long", strType, r.segment, r.field));
        std::string value, posText;
        bool fromUnit = true;
        if (IsConstantPos(r.pos) || length == 0) {
            fromUnit = ResolveConstant(value, r.constant, strStation);
            posText = "K";
        } else {
            if (length > static_cast<long long>(kMaxValue))
                return Refuse(subject, Format("Type %s, field %s: a length of %s does not fit a value", strType,
                                              r.field, r.length));
            // Positions and lengths count SAP's characters; the data is the database's UTF-8.
            const std::size_t from = velk::rfc::Utf8Offset(strData, static_cast<std::size_t>(offset));
            value = strData.substr(from, velk::rfc::Utf8Offset(std::string_view(strData).substr(from),
                                                               static_cast<std::size_t>(length)));
            offset += length;
            posText = std::to_string(offset);
        }
        if (velk::rfc::Utf8Length(value) > kMaxValue)
            return Refuse(subject,
                          Format("Type %s, field %s: the value is longer than 255 characters", strType, r.field));
        if (value.size() >= kColumnValueSize)
            return Refuse(subject, Format("Type %s, field %s: %s", strType, r.field, COLVALUE_TOO_LONG));
        char buffer[kColumnValueSize];
        std::memcpy(buffer, value.c_str(), value.size() + 1);
        try {
            ConvertColumnValue(buffer, r.format.c_str(), nullptr, 0);
        } catch (const char* text) {
            return Refuse(subject, Format("Type %s, field %s: %s", strType, r.field, text));
        }
        TrimBlanks(buffer);
        if (ProtocolWritten('N')) {
            WriteProtocol(Format("Type %s, Segment %s", strType, r.segment).c_str(), "N");
            WriteProtocol(Format("%s %s Field %s, Value %s", std::to_string(count), posText, r.field, buffer).c_str(),
                          "N");
        }
        records.push_back({r.segment, r.field, static_cast<int>(length), buffer, r.pos, fromUnit});
        idocType = r.idocType;
    }
    return UNIT_SENT;
}

// The segments of the IDoc type, in their order: segment name, message type, partner.
struct SegmentRow {
    std::string segment, messageType, partner;
};

bool ReadSegments(const std::string& strType, std::vector<SegmentRow>& segments) {
    CDbConnection b;
    b.OpenStatement();
    if (!b.ExecuteParams("SELECT talvidocstr.idoctyp, talvidocstr.idoc_seg,  talvburtype.mestyp, talvburtype.sndprn "
                         "FROM talvburtype, talvidocstr WHERE talvburtype.idoctyp = talvidocstr.idoctyp and "
                         "talvburtype.stype = ? order by talvidocstr.pos",
                         {strType})) {
        b.CloseStatement();
        return false;
    }
    char value[CDbConnection::kBufferSize];
    while (b.FetchColumn(1, value, true)) {
        SegmentRow s;
        std::string* rest[] = {&s.segment, &s.messageType, &s.partner};
        for (int c = 0; c < 3; ++c) {
            b.GetColumn(c + 2, value, true);
            *rest[c] = b.m_nIndicator == SQL_NULL_DATA ? std::string() : std::string(value);
        }
        segments.push_back(std::move(s));
    }
    b.CloseStatement();
    return true;
}

// The link and TID store through which units are sent, built when first needed.
class SendLink {
public:
    ~SendLink() { Drop(); }
    // The link for the next unit: the one kept (`kept` true), while it can send again, else
    // a new one.
    CIDocLink& Acquire(bool& kept) {
        if (m_pLink && !m_pLink->IsSendLinkReusable()) Drop();
        kept = m_pLink != nullptr;
        if (!m_pLink) {
            m_pStore = std::make_unique<CTidManager>("multiinbound.tid", "multiinbound.lck", "mms");
            m_pLink = std::make_unique<CIDocLink>(CIDocLink::SEND, &g_RfcConnection, m_pStore.get(),
                                                  g_Settings.m_nIDocRecordVersion);
        }
        return *m_pLink;
    }
    void Drop() {
        m_pLink.reset();  // before the store it points to
        m_pStore.reset();
    }
    // SAP's answer to the metadata query of an IDoc type it does not know, kept for the rest
    // of the poll (a new link does not change it), so that the type's next unit is not asked for.
    void RememberUnknownType(const std::string& idocType, const std::string& release, const IDOC_ERROR_INFO& e) {
        m_unknownTypes.emplace(idocType + '\0' + release, e);
    }
    const IDOC_ERROR_INFO* UnknownType(const std::string& idocType, const std::string& release) const {
        const auto it = m_unknownTypes.find(idocType + '\0' + release);
        return it == m_unknownTypes.end() ? nullptr : &it->second;
    }

private:
    std::unique_ptr<CTidManager> m_pStore;
    std::unique_ptr<CIDocLink> m_pLink;
    std::map<std::string, IDOC_ERROR_INFO> m_unknownTypes;
};

// SAP answered the metadata query of the IDoc type with an exception (OBJECT_UNKNOWN): it
// does not know the type. Metadata that cannot be read gives a message with a blank there.
bool TypeUnknownToSap(const IDOC_ERROR_INFO& e) {
    for (const std::string prefix : {"Error when calling IDOCTYPE_READ_COMPLETE:",
                                     "Error when calling EDI_FILL_SYIDOC01_FOR_RFC:"})
        if (e.m_strMessage.size() > prefix.size() && e.m_strMessage.compare(0, prefix.size(), prefix) == 0 &&
            e.m_strMessage[prefix.size()] != ' ')
            return true;
    return false;
}

// A text as it enters the IDoc: from the database's UTF-8 into SAP's code page. A character
// that SAP's code page cannot hold is never replaced: the unit is refused with `what` named.
std::string ToSap(const velk::rfc::CodePageText& text, const std::string& value, const std::string& what) {
    std::string out, bad;
    switch (text.FromUtf8(value, out, bad)) {
    case velk::rfc::CodePageText::Result::Ok:
        return out;
    case velk::rfc::CodePageText::Result::NotInCodePage:
        throw UnitNotSendable{what + " holds the character " + velk::rfc::DescribeCharacter(bad) +
                              ", which SAP's code page " + text.CodePage() + " cannot hold"};
    case velk::rfc::CodePageText::Result::Invalid:
        break;
    }
    throw UnitNotSendable{what + " holds " + velk::rfc::DescribeCharacter(bad) + ", which is no UTF-8 text"};
}

// The link of the poll that runs, if any (CPassSendLink).
SendLink* g_pPassLink = nullptr;

// The last failed unit failed because SAP could not be reached, not for itself.
bool g_bFailureOutsideUnit = false;

// A gateway that is busy or short of resources when the link logs on (no handle came of it)
// turns every unit away alike.
bool GatewayBusyAtLogon(int group) {
    return (group == RFC_ERROR_BUSY || group == RFC_ERROR_RESOURCE) && g_RfcConnection.GetHandle() == RFC_HANDLE_NULL;
}

// SAP cannot be reached or refuses the logon: no unit can go until it is back. A call that
// SAP answered with a failure is that unit's.
bool SapUnreachable(int group) {
    return group == RFC_ERROR_COMMUNICATION || group == RFC_ERROR_LOGON_FAILURE || GatewayBusyAtLogon(group);
}

// Whether this process ever had a unit taken by SAP, and whether the last failure was a logon
// that SAP refused or a SAPLOGIN that cannot be read before it had: that is a setting to mend
// (a wrong password, which retries would only lock), not an outage to wait out.
bool g_bSapReached = false;
bool g_bLogonMisconfigured = false;

bool g_bSapLoginUnreadable = false;
// SAP was never reached: the connect string cannot be read, or the gateway turned the logon away.
bool g_bSapNotReached = false;

// The connect string cannot be read (no host, an item that is no KEY=VALUE): SAP was never asked.
bool ConnectStringUnreadable(const CRFC_ERROR_INFO& e) {
    const RFC_ERROR_INFO& info = e;
    return std::strcmp(info.key, "RFC_ERROR_INVALID_PARAMETER") == 0;
}

bool LogonRefused(const CRFC_ERROR_INFO& e) { return e.group == RFC_ERROR_LOGON_FAILURE || ConnectStringUnreadable(e); }

// The library counts the items of the whole connect string, logon data first; the operator
// wrote only SAPLOGIN, so an item of it is counted there.
std::string CountedInSapLogin(const std::string& message) {
    if (message.rfind("item ", 0) != 0 || message.find(" of the connect string is not KEY=VALUE") == std::string::npos)
        return message;
    std::istringstream words(g_Settings.m_szSapLogin);
    std::string word;
    for (int n = 1; words >> word; ++n) {
        const std::size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) return "item " + std::to_string(n) + " of SAPLOGIN is not KEY=VALUE";
    }
    return message;
}

// The pause after a failure keeps a SAP that is away from being asked again at once. A unit
// that failed for itself holds back no other, so the poll goes on without one. Where SAP was
// never reached, the worker pauses only if it goes on (a SAPLOGIN that cannot be read ends it).
void PauseIfOutsideUnit() {
    if (g_bFailureOutsideUnit && !g_bSapNotReached) WaitOrStop(kFailurePauseMs);
}

// A failed transmission or build: its line unless it repeats the unit's last failure.
int Failed(const std::string& subject, const std::string& line, const char* level) {
    g_strUnitFailure = line;
    g_UnitLines.Line(subject, "failure", line, level);
    PauseIfOutsideUnit();
    return UNIT_FAILED;
}

int RfcFailed(const std::string& subject, const RFC_ERROR_INFO& e, const std::string& message) {
    // SAP's reason (a wrong password, a host that refuses) is what the operator needs.
    g_strUnitFailure = "RFC Error! " + OneLine(Text(e.key) + ": " + message);
    if (g_UnitLines.Repeat(subject, "failure", g_strUnitFailure, "W")) {
        WriteProtocol(g_strUnitFailure.c_str(), "W");
        // The console's block says it as the line does (an item counted in SAPLOGIN).
        RFC_ERROR_INFO shown = e;
        std::snprintf(shown.message, sizeof shown.message, "%s", message.c_str());
        PrintRfcError(shown);
    }
    PauseIfOutsideUnit();
    return UNIT_FAILED;
}

int IDocFailed(const std::string& subject, const IDOC_ERROR_INFO& e) {
    // The link found no connection to call on: SAP went away before the call.
    g_bFailureOutsideUnit = e.m_strMessage.rfind("CInboundFunc: Connection invalid", 0) == 0;
    g_strUnitFailure = "IDOC Error! " + OneLine(DescribeIDocError(e));
    if (g_UnitLines.Repeat(subject, "failure", g_strUnitFailure, "E")) {
        WriteProtocol(g_strUnitFailure.c_str(), "E");
        PrintIDocError(e);
    }
    PauseIfOutsideUnit();
    return UNIT_FAILED;
}

}  // namespace

int BuildAndSendIDoc(const std::string& strType, const std::string& strData, const std::string& strNumber,
                     const std::string& strStation, CWorkUnit* pUnit) {
    const std::string subject = pUnit ? UnitSubject(pUnit->snummer, pUnit->sdatetime, pUnit->sstation)
                                      : UnitSubject(strNumber, strType, strStation);
    ForgetLastUnitFailure();
    std::vector<FieldRecord> records;
    std::string idocType;
    std::vector<SegmentRow> segments;
    bool bSegmentsRead = false;
    {
        // The unit's reads are statements of their own in autocommit where the connection
        // allows it: no transaction to begin and commit around them (two round trips on
        // PostgreSQL), and none left open while SAP is called.
        struct Reads {
            bool bAuto = g_pDbConnection && g_pDbConnection->BeginAutocommit();
            ~Reads() {
                if (bAuto) g_pDbConnection->EndAutocommit(false);
            }
        } reads;
        const int read = ReadFieldRecords(subject, strType, strData, strStation, records, idocType);
        if (read != UNIT_SENT) return read;
        // The segments, and every structure row's segment among them, before SAP is asked for
        // anything: a value whose segment the IDoc does not get would be lost.
        bSegmentsRead = ReadSegments(strType, segments);
    }
    if (!bSegmentsRead) return Refuse(subject, "Problem reading idocstr table");
    if (segments.empty())
        return Refuse(subject, Format("IDoc type %s of type %s has no segments in talvidocstr: the unit is not sent",
                                      idocType, strType));
    for (const FieldRecord& r : records) {
        const bool found = std::any_of(segments.begin(), segments.end(),
                                       [&](const SegmentRow& s) { return s.segment == r.segment; });
        if (!found)
            return Refuse(subject, Format("Type %s, segment %s, field %s (pos %s): IDoc type %s has no such segment "
                                          "in talvidocstr; the unit is not sent",
                                          strType, r.segment, r.field, r.pos, idocType));
    }

    // A unit sent outside a poll gets a link of its own, gone with it.
    std::optional<SendLink> own;
    SendLink& sendLink = g_pPassLink ? *g_pPassLink : own.emplace();
    // SAP said in this poll that it does not know the IDoc type: its answer stands for this
    // unit too, without a call (and the link, which the unit did not use, is kept).
    if (const IDOC_ERROR_INFO* unknown = sendLink.UnknownType(idocType, GetConnectionRelease(g_RfcConnection)))
        return IDocFailed(subject, *unknown);
    // A unit that did not end as sent and confirmed may leave the link unfit for the next one.
    struct DropUnlessSent {
        SendLink& link;
        bool sent = false;
        ~DropUnlessSent() {
            if (!sent) link.Drop();
        }
    } dropUnlessSent{sendLink};
    // The TID is recorded before the call, so every later attempt sends under it.
    std::string tid = pUnit ? pUnit->tid : std::string();
    try {
        for (;;) {
            bool kept = false;
            CIDocLink& link = sendLink.Acquire(kept);
            g_Settings.m_strRelease = GetConnectionRelease(g_RfcConnection);
            // SAP's code page is the logged-on connection's: every text is converted before the
            // IDoc is built, so nothing of a unit that cannot be sent reaches the link.
            const std::string codePage = SapCodePageOf(g_RfcConnection.GetHandle());
            std::unique_ptr<velk::rfc::CodePageText> pText;
            try {
                pText = std::make_unique<velk::rfc::CodePageText>(codePage);
            } catch (const std::invalid_argument& e) {
                throw UnitRefused{e.what()};
            }
            std::vector<std::string> values;
            for (const FieldRecord& r : records)
                values.push_back(ToSap(*pText, r.value, "Segment " + r.segment + ", field " + r.field));
            std::vector<std::pair<std::string, std::string>> controls;
            for (const SegmentRow& s : segments)
                controls.emplace_back(ToSap(*pText, s.partner, "The control field SNDPRN"),
                                      ToSap(*pText, s.messageType, "The control field MESTYP"));

            try {
                link.AddIDoc(idocType, g_Settings.m_strRelease);
            } catch (const IDOC_ERROR_INFO& e) {
                if (TypeUnknownToSap(e)) sendLink.RememberUnknownType(idocType, g_Settings.m_strRelease, e);
                throw;
            }
            CIDoc* pIDoc = link.GetIDoc(0);
            for (std::size_t k = 0; k < segments.size(); ++k) {
                const SegmentRow& s = segments[k];
                if (ProtocolWritten('X')) WriteProtocol(s.segment.c_str(), "X");
                CIDocIterator it = pIDoc->AppendSegment(s.segment);
                for (std::size_t f = 0; f < records.size(); ++f) {
                    const FieldRecord& r = records[f];
                    if (r.segment != s.segment) continue;
                    // A unit whose failure repeats showed its fields when it was new.
                    if (!ProtocolDetailsAreMuted())
                        std::printf("%s %s %s %s\n", idocType.c_str(), s.segment.c_str(), r.field.c_str(),
                                    r.value.c_str());
                    CIDocData* pField = it.Field(r.field);
                    // With a code page of several bytes a character (4110) the field's width
                    // counts bytes: a value of the unit that fits it in characters but not in
                    // bytes is the unit's own fault, and no retry can send it. A literal
                    // constant is the structure row's, which an operator mends (07).
                    const std::size_t width = static_cast<std::size_t>(std::max(0, pField->GetLength()));
                    if (r.fromUnit && !pText->SingleByte() && values[f].size() > width &&
                        velk::rfc::Utf8Length(r.value) <= width)
                        throw UnitNotSendable{"Segment " + r.segment + ", field " + r.field + ": the value takes " +
                                              std::to_string(values[f].size()) + " bytes in SAP's code page " +
                                              pText->CodePage() + ", more than the " + std::to_string(width) +
                                              " bytes of the field"};
                    *pField = values[f];
                }
                pIDoc->SetControlField("SNDPRN", controls[k].first);
                pIDoc->SetControlField("SNDPRT", "LS");
                pIDoc->SetControlField("MESTYP", controls[k].second);
            }
            std::fflush(stdout);

            if (tid.empty()) {
                tid = link.CreateTransID();
                if (pUnit) {
                    if (!RecordUnitTid(*pUnit, tid))
                        throw UnitRefused{"The TID of the work unit could not be recorded"};
                    pUnit->tid = tid;
                }
            }
            int sent;
            try {
                sent = link.SendIDocsToR3(tid.c_str());
            } catch (const IDOC_ERROR_INFO&) {
                // A kept link learns that SAP went away (restarted, or the connection closed
                // meanwhile) from the check before the call. Nothing went out: the unit is
                // built once more on a new link, which logs on again, and sent under its TID.
                if (!kept || !link.LostConnectionBeforeCall()) throw;
                sendLink.Drop();
                continue;
            }
            if (sent == CInboundFunc::SIMULATED_FAILURE)
                return Failed(subject, "Simulated failure of the transmission under TID " + tid, "W");
            if (sent == CInboundFunc::SENT_NOT_CONFIRMED)
                WriteProtocol(("SAP has the IDoc of TID " + tid + ", but the confirmation failed").c_str(), "W");
            else
                dropUnlessSent.sent = true;
            g_bSapReached = true;
            return UNIT_SENT;
        }
    } catch (const IDOC_ERROR_INFO& e) {
        return IDocFailed(subject, e);
    } catch (const CRFC_ERROR_INFO& e) {
        // The library throws both records in one; the group tells an unreachable SAP.
        g_bFailureOutsideUnit = SapUnreachable(e.group) || LogonRefused(e);
        g_bLogonMisconfigured = !g_bSapReached && LogonRefused(e);
        g_bSapLoginUnreadable = ConnectStringUnreadable(e);
        g_bSapNotReached = g_bSapLoginUnreadable || GatewayBusyAtLogon(e.group);
        const RFC_ERROR_INFO& info = e;
        return RfcFailed(subject, e, g_bSapLoginUnreadable ? CountedInSapLogin(Text(info.message)) : Text(info.message));
    } catch (const RFC_ERROR_INFO& e) {
        return RfcFailed(subject, e, Text(e.message));
    } catch (const UnitRefused& e) {
        return Failed(subject, e.message, "E");
    } catch (const UnitNotSendable& e) {
        g_strUnitRefusal = e.reason;
        return UNIT_NOT_SENDABLE;
    } catch (const char* text) {
        return Failed(subject, text, "E");
    } catch (const std::exception& e) {
        return Failed(subject, e.what(), "E");
    }
}

bool LastUnitFailureOutsideUnit() { return g_bFailureOutsideUnit; }
bool LastUnitFailureIsSapLogonSetting() { return g_bLogonMisconfigured; }
bool LastUnitFailureIsUnreadableSapLogin() { return g_bLogonMisconfigured && g_bSapLoginUnreadable; }
bool LastUnitFailureSapNotReached() { return g_bFailureOutsideUnit && g_bSapNotReached; }
void ForgetLastUnitFailure() {
    g_bFailureOutsideUnit = false;
    g_bLogonMisconfigured = false;
    g_bSapLoginUnreadable = false;
    g_bSapNotReached = false;
    g_strUnitFailure.clear();
}
const std::string& LastUnitFailure() { return g_strUnitFailure; }

CPassSendLink::CPassSendLink() : m_bOwner(g_pPassLink == nullptr) {
    if (m_bOwner) g_pPassLink = new SendLink;
}

CPassSendLink::~CPassSendLink() {
    if (!m_bOwner) return;
    delete g_pPassLink;
    g_pPassLink = nullptr;
}

bool ResolveConstant(std::string& out, std::string strConstant, const std::string& strStation) {
    strConstant = Trimmed(strConstant);
    if (strConstant.empty() || strConstant[0] != '#') {
        out = strConstant;
        return false;
    }
    char now[15];
    if (strConstant == "#DATE") {
        FormatTimestamp(now);
        out.assign(now, 8);
        return true;
    }
    if (strConstant == "#TIME") {
        FormatTimestamp(now);
        out.assign(now + 8, 6);
        return true;
    }
    if (strConstant == "#STATION") {
        out = strStation;
        return true;
    }
    // Another text beginning with '#' is taken as it stands.
    out = strConstant;
    return false;
}

const std::string& LastUnitRefusal() { return g_strUnitRefusal; }

std::string GetConnectionRelease(CRfcConnection& connection) {
    return static_cast<const char*>(connection.GetConnectData().m_rstrRelease);
}
