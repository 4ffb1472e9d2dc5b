#pragma once
// The worker of talvex: reads its settings, logs on to SAP through g_RfcConnection and polls
// the buffer table talvbuffer, turning each work unit into one IDoc sent by transactional
// RFC, exactly once per unit (sender/unittid.h).
#include <string>

class CIDoc;
class CRfcConnection;
struct CWorkUnit;

// The start hook's worker. 0: a configuration error (a data source or login the database
// refuses, USER or PASSWORD missing); 1 after a single pass (-1) that went through; 32 when a
// stop was requested; 33 when a failed pass ends the worker, and after a single pass that
// failed or left a unit failed, whatever NOEXITONERROR says; kExitDatabaseUnreachable when
// the database cannot be reached at the start.
int RunConverter(int argc, char** argv);
// talvex's exit code for the worker's result: 0 after a stop or a finished single pass, 1
// for a configuration error, 33 when a failed pass ended it, 34 without a database.
inline int TalvexExitCode(int workerResult) {
    return workerResult == 1 || workerResult == 32 ? 0 : workerResult == 0 ? 1 : workerResult;
}
// Reads the settings table; false only when USER or PASSWORD is missing.
bool ReadSenderSettings(const char* table);
// Copies the logon settings into the connection (which closes first when open); always true.
bool PrepareSapLogon(CRfcConnection& connection);
// The IDoc library's per-IDoc hook: the sender receives no IDocs.
int ProcessIDoc(CIDoc* pIDoc);

// One poll of talvbuffer: true when every selected unit was handled, or a stop request ended
// the poll between two units; false when the table could not be read, a unit failed (it is
// then 07) or a status could not be recorded.
bool ProcessWorkUnits();
// Rows a poll reads at a time: 500, or `rows` when above 0 (tests cross batch boundaries
// with a few units).
void SetPollBatchRows(int rows);
// Why the last poll failed ("work unit 5 failed"), or the first unit that failed alone in a
// poll that went on; empty when every unit went through.
const std::string& LastPassFailure();
// Units taken up since the last database reconnection.
extern int g_nUnitCount;

// The send link kept for one poll. While one lives, BuildAndSendIDoc sends every unit
// through one IDoc link and one TID store: the client functions, their interfaces and the
// metadata of the IDoc types are asked for once, not for every unit. They are built again
// when the connection no longer holds the handle they were made for (a new logon), after a
// unit that did not end as sent and confirmed (SAP's answer may mean that its interfaces or
// metadata changed), and when the transaction's check before the call finds that SAP closed
// the connection (SAP restarted): that unit is then built again on the new link and sent
// under its TID. Without one, every unit gets a link of its own.
class CPassSendLink {
public:
    CPassSendLink();
    ~CPassSendLink();
    CPassSendLink(const CPassSendLink&) = delete;
    CPassSendLink& operator=(const CPassSendLink&) = delete;

private:
    bool m_bOwner;  // false inside another one, which keeps its link
};

// Results of BuildAndSendIDoc. UNIT_REFUSED: the unit's type has no row in talvburtype, so
// it can never be sent (it becomes 55).
// UNIT_NOT_SENDABLE: a value of the unit is no text SAP's code page can hold, so it can never
// be sent either (it becomes 55, LastUnitRefusal says why).
enum { UNIT_FAILED = 0, UNIT_SENT = 1, UNIT_NO_STRUCTURE = 4, UNIT_REFUSED = 5, UNIT_NOT_SENDABLE = 6 };
// Why the last unit was UNIT_NOT_SENDABLE: the segment and field (or control field) and the character.
const std::string& LastUnitRefusal();
// Builds the unit's IDoc from the structure tables and sends it. pUnit carries the unit's
// key and TID for the exactly-once record; null sends under a new TID without one.
int BuildAndSendIDoc(const std::string& strType, const std::string& strData, const std::string& strNumber,
                     const std::string& strStation, CWorkUnit* pUnit = nullptr);
// After BuildAndSendIDoc returned UNIT_FAILED: true when the cause lies outside the unit
// (SAP or the database cannot be reached), which ends the poll; false when the unit itself
// cannot be built or SAP refused its call, which fails that unit alone.
bool LastUnitFailureOutsideUnit();
// After such a failure: SAP refused the logon (or SAPLOGIN cannot be read) and no unit of
// this process ever reached SAP, so the settings are wrong rather than SAP away.
bool LastUnitFailureIsSapLogonSetting();
// Of those: the connect string could not be read (no host, an item of SAPLOGIN that is no
// KEY=VALUE), so SAP was never contacted.
bool LastUnitFailureIsUnreadableSapLogin();
// After a failure outside the unit: SAP was never reached (the connect string could not be
// read, or the gateway turned the logon away as busy or short of resources), so nothing of the
// unit went out and it is left as it was.
bool LastUnitFailureSapNotReached();
// Clears what the LastUnit... functions tell, before a poll.
void ForgetLastUnitFailure();
// "#DATE" (YYYYMMDD), "#TIME" (hhmmss) and "#STATION" give their values and true; any other
// text, trimmed, is taken as it stands (false).
bool ResolveConstant(std::string& out, std::string strConstant, const std::string& strStation);
// Why the last unit BuildAndSendIDoc handled failed ("RFC Error! <key>: <message>"); empty
// after a unit that went through.
const std::string& LastUnitFailure();
// The partner release the connection holds ("RELEASEUNKNOWN" before the first logon).
std::string GetConnectionRelease(CRfcConnection& connection);

// Pause after a unit that failed for a cause outside itself (SAP away or busy), in
// milliseconds; WaitOrStop ends it at a stop request. A unit's own failure holds back no other
// unit: that unit alone waits a pause of its own (unitbackoff.h).
inline constexpr int kFailurePauseMs = 5000;
