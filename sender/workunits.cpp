// One poll of the buffer table: new units (01) before failed ones (07), each claimed, built,
// sent and given its final status; at the first poll, first the units this sender had in
// work when it stopped.
#include <cstdio>
#include <string>
#include <vector>

#include "dbconnection.h"
#include "protocol.h"
#include "sender.h"
#include "settings.h"
#include "unittid.h"

int g_nUnitCount = 0;

namespace {

// The units a former run of this sender left in work are taken up once, before the first poll.
bool g_bClaimedUnitsResumed = false;

// A row of talvbuffer as stored: NULL apart from the empty text, nothing trimmed.
struct BufferValue {
    std::string text;
    bool bNull = true;
    bool bTooLong = false;
    // The value without outer blanks, as the protocol shows it.
    std::string Trimmed() const {
        const std::size_t a = text.find_first_not_of(' ');
        return a == std::string::npos ? std::string() : text.substr(a, text.find_last_not_of(' ') - a + 1);
    }
    bool Missing() const { return bNull || Trimmed().empty(); }
};

struct BufferRow {
    BufferValue stype, sstatus, snummer, sdatetime, sstring, sstation;
};

// Longest unit data the structure rows are cut from.
constexpr std::size_t kMaxUnitData = 255;

bool ReadBuffer(std::vector<BufferRow>& rows) {
    CDbConnection statement;
    statement.OpenStatement();
    if (!statement.Execute("SELECT stype, sstatus, snummer, sdatetime, sstring, sstation from talvbuffer where sstatus "
                           "= '01' or sstatus = '07' order by sstatus,sdatetime, snummer")) {
        WriteProtocol("Problem reading puffer table", "E");
        statement.CloseStatement();
        return false;
    }
    char value[CDbConnection::kBufferSize];
    auto take = [&](BufferValue& v) {
        v.bNull = statement.m_nIndicator == SQL_NULL_DATA;
        v.bTooLong = !v.bNull && (statement.m_nIndicator == SQL_NO_TOTAL ||
                                  statement.m_nIndicator >= static_cast<SQLLEN>(CDbConnection::kBufferSize));
        v.text = v.bNull ? std::string() : std::string(value);
    };
    // All rows are read before the first unit changes the table the cursor reads.
    while (statement.FetchColumn(1, value, false)) {
        BufferRow row;
        take(row.stype);
        BufferValue* rest[] = {&row.sstatus, &row.snummer, &row.sdatetime, &row.sstring, &row.sstation};
        for (int c = 0; c < 5; ++c) {
            statement.GetColumn(c + 2, value, false);
            take(*rest[c]);
        }
        rows.push_back(std::move(row));
    }
    statement.CloseStatement();
    // A reading transaction left open would hide units that producers add meanwhile.
    g_pDbConnection->EndTransaction(true);
    return true;
}

std::string Line(const char* format, const std::string& a, const std::string& b = {}, const std::string& c = {}) {
    char text[1024];
    std::snprintf(text, sizeof text, format, a.c_str(), b.c_str(), c.c_str());
    return text;
}

// Sends a claimed unit and records its end. False when the poll is to end.
bool SendClaimed(CWorkUnit& unit, const std::string& type, const std::string& data, const std::string& number,
                 const std::string& station) {
    const int result = BuildAndSendIDoc(type, data, number, station, &unit);
    if (result == UNIT_SENT) {
        if (!FinishUnitSent(unit)) {
            WriteProtocol(Line("Work unit %s was sent but its status 03 could not be recorded", number).c_str(), "E");
            return false;
        }
        WriteProtocol(Line("Finished work unit %s", number).c_str(), "I");
        return true;
    }
    if (result == UNIT_NO_STRUCTURE) {
        if (!FinishUnitNew(unit)) {
            WriteProtocol(Line("Status 01 of work unit %s could not be recorded", number).c_str(), "E");
            return false;
        }
        return true;
    }
    if (!FinishUnitFailed(unit))
        WriteProtocol(Line("Status 07 of work unit %s could not be recorded", number).c_str(), "E");
    WriteProtocol(Line("Problem with work unit %s", number).c_str(), "W");
    return false;
}

// Units left in work (02) by a former run of this sender: sent again, under the TID they
// were recorded with, or as new ones when none was recorded (they never reached SAP).
bool ResumeClaimedUnits() {
    std::vector<CClaimedUnit> units;
    int unclaimed = 0;
    if (!ReadClaimedUnits(units, unclaimed)) {
        WriteProtocol("Problem reading puffer table", "E");
        return false;
    }
    if (unclaimed > 0)
        WriteProtocol(Line("%s work units are in work (02) without a sender's claim: they are left alone",
                           std::to_string(unclaimed))
                          .c_str(),
                      "W");
    for (CClaimedUnit& u : units) {
        const BufferValue number{u.unit.snummer, false}, station{u.unit.sstation, false};
        if (u.unit.tid.empty())
            WriteProtocol(Line("Work unit %s was in work without a TID, so it never reached SAP: it is sent as a new one",
                               number.Trimmed())
                              .c_str(),
                          "W");
        else
            WriteProtocol(
                Line("Work unit %s was in work: it is sent again under TID %s", number.Trimmed(), u.unit.tid).c_str(),
                "W");
        ++g_nUnitCount;
        if (!SendClaimed(u.unit, BufferValue{u.stype, false}.Trimmed(), u.sstring, number.Trimmed(),
                         station.Trimmed()))
            return false;
    }
    return true;
}

void MarkIncomplete(const BufferRow& row) {
    WriteProtocol("Station or datetime or string or type missing!", "E");
    ExecuteSql("UPDATE talvbuffer set sstatus = '55' where sstatus = '01' and (sdatetime is null or sstation is null "
               "or stype is null or sstring is null or snummer is null)");
    // Blank values are as incomplete as NULL ones; such a unit is marked by its own key.
    if (!row.snummer.bNull && !row.sdatetime.bNull && !row.sstation.bNull && row.sstatus.Trimmed() == "01") {
        CDbConnection statement;
        statement.OpenStatement();
        statement.ExecuteParams("UPDATE talvbuffer SET sstatus = '55' WHERE snummer = CAST(? AS NUMERIC) AND sdatetime "
                                "= ? AND sstation = ? AND sstatus = '01'",
                                {row.snummer.text, row.sdatetime.text, row.sstation.text});
        statement.CloseStatement();
    }
    g_pDbConnection->EndTransaction(true);
}

}  // namespace

bool ProcessWorkUnits() {
    if (!g_bClaimedUnitsResumed) {
        if (!ResumeClaimedUnits()) return false;
        g_bClaimedUnitsResumed = true;
    }
    std::vector<BufferRow> rows;
    if (!ReadBuffer(rows)) return false;
    for (const BufferRow& row : rows) {
        ++g_nUnitCount;
        const std::string number = row.snummer.Trimmed();
        if (row.stype.Missing() || row.sdatetime.Missing() || row.sstring.Missing() || row.sstation.Missing() ||
            row.snummer.Missing()) {
            MarkIncomplete(row);
            continue;
        }
        if (row.snummer.bTooLong || row.sdatetime.bTooLong || row.sstation.bTooLong || row.stype.bTooLong ||
            row.sstring.bTooLong || row.sstring.text.size() > kMaxUnitData) {
            WriteProtocol(Line("Work unit %s: a value is longer than the sender takes; it is not sent", number).c_str(),
                          "E");
            continue;
        }
        const std::string type = row.stype.Trimmed(), station = row.sstation.Trimmed();
        if (row.sstatus.Trimmed() != "01")
            WriteProtocol(Line("Resume work unit %s, type %s, station %s", number, type, station).c_str(), "W");
        else
            WriteProtocol(Line("New work unit %s, type %s, station %s", number, type, station).c_str(), "I");

        CWorkUnit unit{row.snummer.text, row.sdatetime.text, row.sstation.text, {}};
        const ClaimResult claim = ClaimUnit(unit);
        if (claim == ClaimResult::Failed) {
            WriteProtocol(Line("Work unit %s could not be claimed", number).c_str(), "E");
            return false;
        }
        if (claim == ClaimResult::Taken) {
            WriteProtocol(Line("Work unit %s is taken by another sender", number).c_str(), "I");
            continue;
        }
        if (!SendClaimed(unit, type, row.sstring.text, number, station)) return false;
    }
    if (g_Settings.m_nDbReconnect > 0 && g_nUnitCount + 1 >= g_Settings.m_nDbReconnect) {
        g_pDbConnection->Disconnect();
        g_pDbConnection->Connect();
        g_nUnitCount = 0;
    }
    return true;
}
