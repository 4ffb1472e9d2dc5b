#pragma once
// Our RFC library: the classic C calling interface that the RFC class library, the IDoc
// library and the script runner call. It speaks our own wire protocol over TCP (see
// docs/rfc-protocol.md); a binding to a real SAP system would replace this library behind
// the same interface.
//
// Conventions:
// - Return codes are RFC_RC values; RFC_CALL (4) is never returned.
// - Every failing call records the reason as the calling thread's last error, readable
//   through RfcLastError and RfcLastErrorEx; reading one form does not clear the other.
//   No error text ever holds a password or a whole connect string.
// - Values travel as raw bytes with the sender's type code. Where the receiver declares
//   another of C, N, I, s, b, P, F, the value is converted by its decimal text (an integer
//   export reaches a character receiver as "4711"); a value that cannot be converted fails
//   the receiving call (key RFC_CONVERSION_FAILURE). Other values are padded (blanks for TYPC,
//   zero bytes otherwise) or cut to the receiver's declared length.
// - A handle is used by one thread at a time; different handles may be used by different
//   threads at once. Internal tables belong to one thread at a time.

#include <cstddef>

// ---------------------------------------------------------------------------------------
// Basic types and constants

typedef unsigned int RFC_HANDLE;                 // small integer, 1 to 10000
inline constexpr RFC_HANDLE RFC_HANDLE_NULL = 0;

typedef int RFC_RC;
inline constexpr RFC_RC RFC_OK = 0;
inline constexpr RFC_RC RFC_FAILURE = 1;         // error in the call; see the last error
inline constexpr RFC_RC RFC_EXCEPTION = 2;       // the function module raised an ABAP exception
inline constexpr RFC_RC RFC_SYS_EXCEPTION = 3;   // system or communication failure; handle closed
inline constexpr RFC_RC RFC_CALL = 4;            // never returned by this library
inline constexpr RFC_RC RFC_CLOSED = 6;          // the connection is closed
inline constexpr RFC_RC RFC_RETRY = 7;           // RfcListen: nothing is waiting

// Elementary types (RFC_PARAMETER.type, RFC_TABLE.type, RFC_TYPE_ELEMENT.type).
// Codes 1000 and up are structure handles from RfcInstallStructure.
typedef int RFC_TYPEHANDLE;
inline constexpr RFC_TYPEHANDLE TYPC = 0;      // character text
inline constexpr RFC_TYPEHANDLE TYPDATE = 1;   // date YYYYMMDD, 8 characters
inline constexpr RFC_TYPEHANDLE TYPP = 2;      // packed decimal
inline constexpr RFC_TYPEHANDLE TYPTIME = 3;   // time HHMMSS, 6 characters
inline constexpr RFC_TYPEHANDLE TYPX = 4;      // raw bytes
inline constexpr RFC_TYPEHANDLE TYPTABH = 5;   // table (not an elementary field type)
inline constexpr RFC_TYPEHANDLE TYPNUM = 6;    // numeric text
inline constexpr RFC_TYPEHANDLE TYPFLOAT = 7;  // 8-byte floating point
inline constexpr RFC_TYPEHANDLE TYPINT = 8;    // 4-byte integer
inline constexpr RFC_TYPEHANDLE TYPINT2 = 9;   // 2-byte integer
inline constexpr RFC_TYPEHANDLE TYPINT1 = 10;  // 1-byte integer
inline constexpr RFC_TYPEHANDLE RFC_FIRST_STRUCTURE_HANDLE = 1000;

typedef int RFC_INT;               // 32-bit signed
typedef short RFC_INT2;            // 16-bit signed
typedef unsigned char RFC_INT1;    // 8-bit unsigned
typedef double RFC_FLOAT;          // 64-bit IEEE
typedef unsigned char RFC_BYTE;
typedef char RFC_CHAR;

// Longest function, parameter and table name on the wire.
inline constexpr int RFC_NAME_MAX = 30;

// Transaction ID: 24 upper-case hexadecimal digits and a terminating NUL.
typedef char RFC_TID[25];
inline constexpr int RFC_TID_LEN = 24;

// Internal table handle; opaque. Every function taking one checks it against the live tables.
typedef struct RfcItab* ITAB_H;
inline constexpr ITAB_H ITAB_NULL = nullptr;

// ---------------------------------------------------------------------------------------
// Parameter and table entries. Arrays of them end with an entry whose name is NULL.

// One import or export value. The value lives at addr, leng bytes; the library never
// keeps the pointer beyond the call.
typedef struct {
    const char* name;      // parameter name (trailing blanks ignored; matched without case)
    unsigned nlen;         // length of name; 0 means strlen(name)
    RFC_TYPEHANDLE type;   // elementary type code or structure handle
    unsigned leng;         // length of the value in bytes
    void* addr;            // the value
} RFC_PARAMETER;

// One table. Its rows live in the internal table ithandle; leng 0 takes the width from it.
typedef struct {
    const char* name;      // table name
    unsigned nlen;         // length of name; 0 means strlen(name)
    RFC_TYPEHANDLE type;   // TYPC, or a structure handle (padding follows its C fields)
    unsigned leng;         // row width in bytes; 0 = ItLeng(ithandle)
    ITAB_H ithandle;       // rows; NULL on the receiving side lets the library create it
    int itmode;            // reserved, 0
    int newitab;           // set by the library when it created ithandle
} RFC_TABLE;

// ---------------------------------------------------------------------------------------
// Error records

typedef struct {
    char key[33];          // short error key, e.g. "RFC_ERROR_LOGON_FAILURE"
    char status[128];      // the error group's text
    char message[256];     // what went wrong
    char intstat[128];     // the error group's number and the handle, as text
} RFC_ERROR_INFO;

// Error groups of RFC_ERROR_INFO_EX.
inline constexpr int RFC_ERROR_PROGRAM = 101;
inline constexpr int RFC_ERROR_COMMUNICATION = 102;
inline constexpr int RFC_ERROR_LOGON_FAILURE = 103;
inline constexpr int RFC_ERROR_SYSTEM_FAILURE = 104;
inline constexpr int RFC_ERROR_APPLICATION_EXCEPTION = 105;
inline constexpr int RFC_ERROR_RESOURCE = 106;
inline constexpr int RFC_ERROR_PROTOCOL = 107;
inline constexpr int RFC_ERROR_INTERNAL = 108;
inline constexpr int RFC_ERROR_CANCELLED = 109;
inline constexpr int RFC_ERROR_BUSY = 110;

typedef struct {
    int group;             // 101 to 110
    char key[33];
    char message[512];
} RFC_ERROR_INFO_EX;

// ---------------------------------------------------------------------------------------
// Attributes of a connection (RfcGetAttributes). Texts are NUL-terminated; release fields
// hold up to four characters, blank-padded when the partner reported fewer.

typedef struct {
    char dest[65];              // destination of the connect string, or empty
    char own_host[101];         // this host's name
    char partner_host[101];     // host of the partner as seen on the socket
    char systnr[3];             // system number of the partner, two digits
    char sysid[9];              // system ID of the partner
    char client[4];             // logon client
    char user[13];              // logon user (on a server handle: the caller's user)
    char language[3];           // logon language
    int trace;                  // trace level set by RfcSetTrace
    char own_codepage[5];
    char partner_codepage[5];
    char rfc_role;              // 'C' client handle, 'S' server (registered) handle
    char own_type;              // 'E' external program
    char partner_type;          // '3' application server
    char own_rel[5];            // release of this library
    char partner_rel[5];        // release of the partner (on a server handle: the caller's)
    char kernel_rel[5];         // kernel release of the partner (on a server handle: the caller's)
    char progname[65];          // registered program ID of a server handle, or empty
} RFC_ATTRIBUTES;

// ---------------------------------------------------------------------------------------
// Callbacks

// A served function: it reads the call with RfcGetData and answers it with RfcSendData,
// RfcRaise, RfcRaiseTables or RfcRaiseSystemFailure. Returning without an answer makes the library answer
// SYSTEM_FAILURE.
typedef RFC_RC (*RFC_ONCALL)(RFC_HANDLE handle);

// Transaction hooks; each gets the 24-digit TID of the transaction.
typedef int (*RFC_ON_CHECK_TID)(RFC_TID tid);   // 0 execute, >0 already done, <0 refuse
typedef void (*RFC_ON_COMMIT)(RFC_TID tid);
typedef void (*RFC_ON_ROLLBACK)(RFC_TID tid);
typedef void (*RFC_ON_CONFIRM_TID)(RFC_TID tid);

// ---------------------------------------------------------------------------------------
// Structure description for RfcInstallStructure. Offsets of 0 throughout let the library
// lay the fields out (F on 8, I on 4, s on 2 bytes; the total rounded to the largest).

typedef struct {
    const char* name;
    RFC_TYPEHANDLE type;
    unsigned length;
    unsigned decimals;
    unsigned offset;
} RFC_TYPE_ELEMENT;

// ---------------------------------------------------------------------------------------
// Records of RfcConnArgv3: what a program argument vector says about a connection.

typedef struct {
    const char* gateway_host;
    const char* gateway_service;
} RFC_CONNOPT_CPIC;              // gateway only (mode 1)

typedef struct {
    const char* hostname;
    int sysnr;
    const char* gateway_host;
    const char* gateway_service;
} RFC_CONNOPT_R3ONLY;            // application server and gateway (mode 0)

typedef struct {
    const char* hostname;
    int sysnr;
    int use_load_balancing;      // always 0: load balancing is not supported
    const char* lb_host;
    const char* lb_system_name;
    const char* lb_group;
    int use_sapgui;
} RFC_CONNOPT_VERSION_3;         // version-3 options (mode 3)

inline constexpr int RFC_MODE_R3ONLY = 0;
inline constexpr int RFC_MODE_CPIC = 1;
inline constexpr int RFC_MODE_VERSION_3 = 3;
inline constexpr int RFC_MODE_PARAMETER = 4;

typedef struct {
    const char* destination;
    int mode;                    // RFC_MODE_*, filled by RfcConnArgv3
    const char* client;
    const char* user;
    const char* password;
    const char* language;
    int trace;
} RFC_OPTIONS;

typedef int RFC_SNC_MODE;
inline constexpr RFC_SNC_MODE RFC_SNC_MODE_OFF = 0;
inline constexpr RFC_SNC_MODE RFC_SNC_MODE_ON = 1;

extern "C" {

// ---------------------------------------------------------------------------------------
// Connections

// Client connection from a connect string (blank-separated KEY=VALUE, keys without case,
// the last one wins): TYPE=3 (or A) with ASHOST and SYSNR (port 3300+SYSNR), GWHOST/GWSERV
// to override, CLIENT, USER, PASSWD, LANG, DEST (looked up in saprfc.ini), TRACE,
// USE_SAPGUI. The logon is checked here. RFC_HANDLE_NULL on failure, with the reason in
// *error (when not NULL) and in the last error.
RFC_HANDLE RfcOpenEx(const char* connect_string, RFC_ERROR_INFO_EX* error);

// Registers a server program at a gateway: argv holds -a PROGID -g HOST -x SERVICE (and
// may hold -D DEST, -t). Returns once the gateway has accepted the registration.
RFC_HANDLE RfcAccept(char** argv);
// The same from one text: either "-a PROGID -g HOST -x SERV" or "PROGID=.. GWHOST=..
// GWSERV=.." (also TPNAME/TPHOST), or DEST= of a TYPE=R entry in saprfc.ini.
RFC_HANDLE RfcAcceptExt(const char* text);

// Reads an argument vector (-d dest, -c client, -u user, -p password, -l language,
// -h host, -s sysnr, -g gwhost, -x gwserv, -t trace) into the given records.
RFC_RC RfcConnArgv3(char** argv, RFC_OPTIONS* options, RFC_CONNOPT_CPIC* cpic,
                    RFC_CONNOPT_R3ONLY* r3only, RFC_CONNOPT_VERSION_3* version3);

void RfcClose(RFC_HANDLE handle);               // RFC_HANDLE_NULL: nothing
void RfcAbort(RFC_HANDLE handle, const char* text);
RFC_RC RfcGetAttributes(RFC_HANDLE handle, RFC_ATTRIBUTES* attributes);
RFC_RC RfcSetTrace(RFC_HANDLE handle, int level);
RFC_RC RfcSetCodePage(RFC_HANDLE handle, const char* codepage);
RFC_RC RfcAllowStartProgram(const char* programs);

// SNC is not supported: the mode is always off.
RFC_RC RfcSncMode(RFC_HANDLE handle, RFC_SNC_MODE* mode);
RFC_RC RfcSncPartnerName(RFC_HANDLE handle, char* name, unsigned length);
RFC_RC RfcSncPartnerAclKey(RFC_HANDLE handle, unsigned char* key, unsigned length,
                           unsigned* key_length);

// Last error of the calling thread. RFC_OK when one is recorded, RFC_FAILURE (record
// zeroed) when none.
RFC_RC RfcLastError(RFC_ERROR_INFO* error);
RFC_RC RfcLastErrorEx(RFC_ERROR_INFO_EX* error);

// ---------------------------------------------------------------------------------------
// Client calls

// Sends a call; the answer is fetched with RfcReceive.
RFC_RC RfcCall(RFC_HANDLE handle, const char* function, RFC_PARAMETER* exporting,
               RFC_TABLE* tables);
// Waits for the answer of the call sent last: fills the importing values by name and the
// tables in place (the same ithandle, rows replaced; a NULL ithandle gets a new table).
// RFC_EXCEPTION: *exception names it (valid until the next call on this handle).
// RFC_SYS_EXCEPTION: *exception is "SYSTEM_FAILURE" or "COMMUNICATION_FAILURE" and the
// handle is closed. Calls that arrive meanwhile from the partner are served first.
RFC_RC RfcReceive(RFC_HANDLE handle, RFC_PARAMETER* importing, RFC_TABLE* tables,
                  char** exception);
RFC_RC RfcCallReceive(RFC_HANDLE handle, const char* function, RFC_PARAMETER* exporting,
                      RFC_PARAMETER* importing, RFC_TABLE* tables, char** exception);

// Transactional RFC: a new TID, a call under it (executed at most once by the partner),
// and the confirmation that lets the partner forget it.
RFC_RC RfcCreateTransID(RFC_HANDLE handle, RFC_TID tid);
RFC_RC RfcIndirectCallEx(RFC_HANDLE handle, const char* function, RFC_PARAMETER* exporting,
                         RFC_TABLE* tables, RFC_TID tid);
RFC_RC RfcConfirmTransID(RFC_HANDLE handle, RFC_TID tid);

// ---------------------------------------------------------------------------------------
// Server side

// Installs a served function (process-wide). A NULL function registers the name only:
// its calls go to the function installed as "%%USER_GLOBAL_SERVER", which also gets
// calls of names that are not installed.
RFC_RC RfcInstallFunction(const char* name, RFC_ONCALL function, const char* description);
RFC_RC RfcUninstallFunction(const char* name);
RFC_RC RfcInstallTransactionControl(RFC_ON_CHECK_TID check, RFC_ON_COMMIT commit,
                                    RFC_ON_ROLLBACK rollback, RFC_ON_CONFIRM_TID confirm);

// Waits a short library-defined time (50 ms) for a request: RFC_OK as soon as one is waiting,
// RFC_RETRY when none came, RFC_CLOSED closed or cancelled by the gateway (last error group
// 109 for a cancellation).
RFC_RC RfcListen(RFC_HANDLE handle);
// Serves exactly one request (waits for it): a call, or the confirmation of a TID. A request
// that has begun to arrive must be complete within 60 seconds, else the connection closes.
// A C++ exception of a served function or hook passes out of it after the library has
// answered SYSTEM_FAILURE; the handle stays usable.
RFC_RC RfcDispatch(RFC_HANDLE handle);

// Inside a served function:
RFC_RC RfcGetName(RFC_HANDLE handle, char* name);   // name: at least 31 bytes
// Fills importing values by name (a value the caller did not send gets the initial
// value) and the tables; an entry whose ithandle is NULL gets a new table of its leng.
RFC_RC RfcGetData(RFC_HANDLE handle, RFC_PARAMETER* importing, RFC_TABLE* tables);
RFC_RC RfcSendData(RFC_HANDLE handle, RFC_PARAMETER* exporting, RFC_TABLE* tables);
RFC_RC RfcRaise(RFC_HANDLE handle, const char* exception);
RFC_RC RfcRaiseTables(RFC_HANDLE handle, const char* exception, RFC_TABLE* tables);
// Answers SYSTEM_FAILURE with this text (cut to 511 bytes), as for a function that failed:
// a transaction is rolled back; the handle stays usable.
RFC_RC RfcRaiseSystemFailure(RFC_HANDLE handle, const char* text);
// The row width in which the partner sent table `name` of the call being served, before its
// rows were padded or cut to the receiver's width; 0 when the call carries no such table.
unsigned RfcReceivedTableWidth(RFC_HANDLE handle, const char* name);

// ---------------------------------------------------------------------------------------
// Structures: identical layouts share one handle (1000 and up).
RFC_RC RfcInstallStructure(const char* name, RFC_TYPE_ELEMENT* elements, unsigned count,
                           RFC_TYPEHANDLE* handle);
// Row length of an installed structure; 0 for an unknown handle.
unsigned RfcStructureLength(RFC_TYPEHANDLE handle);

// ---------------------------------------------------------------------------------------
// Internal tables. Lines are numbered from 1. Every row is allocated on its own, so its
// address stays valid until that row is deleted or the table freed; new rows are zero-filled.

ITAB_H ItCreate(const char* name, unsigned leng, unsigned occurs, unsigned memory);
int ItFree(ITAB_H itab);                    // removes all rows; 0 ok, -1 bad handle
int ItDelete(ITAB_H itab);                  // frees the table; 0 ok, -1 bad handle
int ItFill(ITAB_H itab);                    // number of rows; -1 bad handle
int ItLeng(ITAB_H itab);                    // row width; -1 bad handle
void* ItGetLine(ITAB_H itab, unsigned line);   // row for reading; NULL when missing
void* ItGupLine(ITAB_H itab, unsigned line);   // row for changing; NULL when missing
void* ItAppLine(ITAB_H itab);                  // new last row; NULL on a bad handle
void* ItInsLine(ITAB_H itab, unsigned line);   // new row at line (1..fill+1)
int ItDelLine(ITAB_H itab, unsigned line);  // 0 ok, >0 no such row, <0 bad handle
int ItCpyLine(ITAB_H itab, unsigned line, void* dest);        // 0 ok, else no such row
int ItPutLine(ITAB_H itab, unsigned line, const void* source); // 0 ok, else no such row

}  // extern "C"
