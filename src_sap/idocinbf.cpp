/*
 * Sends the rows of an RFC function's first two tables, control then data, to SAP as one
 * transactional RFC call. Each step of the transaction ID's state is recorded through the TID
 * manager. When the call fails, or a failure is simulated, the rows are saved to a file named
 * after the 24-hex-digit TID. That file is a 9-line banner, 72 characters wide, followed by each
 * control record tagged "Control:  " and then its data records tagged "Data:     ". ReadSavedIDocs
 * reads such a file back through SavedFileReader. It appends the rows to the tables only if every
 * line is exactly as the writer makes it.
 */
#include "idocinbf.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "crfcconn.h"
#include "crfctabl.h"
#include "file_contents.h"
#include "idocglob.h"
#include "idoctid.h"

namespace {

// Both lines are 72 characters: 8 + 64, and 8 + 1 + 62 + 1.
const std::string kStars = std::string(8, ' ') + std::string(64, '*');
const std::string kFrame = std::string(8, ' ') + "*" + std::string(62, ' ') + "*";
// Each label is 42 characters. The time line adds a 21-character timestamp and a 9-character tail,
// making 72.
constexpr const char* kTimeLabel = "        *     File creation time:         ";
// The TID line adds 24 hex digits and a 6-character tail, making 72. The reader checks the TID at
// column 42.
constexpr const char* kTidLabel = "        *     Transaction ID:             ";
constexpr const char* kCountLabel = "        *     Number of IDocs:            ";
constexpr const char* kDataLabel = "        *     Length of data segments:    ";
constexpr const char* kControlLabel = "        *     Length of control segments: ";
// Each count line adds 6 digits and this 24-character tail to its 42-character label, making 72.
constexpr const char* kNumberTail = "                       *";
constexpr const char* kControlTag = "Control:  ";
constexpr const char* kDataTag = "Data:     ";
// Both tags are exactly this long, so a record always begins 10 bytes after its tag.
constexpr std::size_t kTagLength = 10;
constexpr std::size_t kBannerWidth = 72;
constexpr std::size_t kNumberWidth = 6;
// A failed transmission of one transaction stays far below this.
constexpr std::size_t kMaxSavedFile = std::size_t{256} << 20;

constexpr const char* kTidUpdateFailed = "Executed_TID: Update the TID-Management failed";

void Fail(const std::string& message) { RaiseIDocError(message); }

// A number right-aligned in six positions, or empty when it does not fit.
std::string Number6(long long n) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%6lld", n);
    // A value needing more than 6 characters is refused, not widened. For example, 1234567 gives
    // an empty string, which makes the save fail.
    return std::strlen(buffer) == kNumberWidth ? std::string(buffer) : std::string();
}

// The bytes of a field of a table row.
std::string FieldBytes(const CRfcTableParam& table, int row, const RFC_FIELD_INFO& field) {
    return std::string(static_cast<const char*>(table.GetRow(row)) + field.nOffset,
                       static_cast<std::size_t>(field.nLength));
}

// Reads a failed-transmission file strictly: every line as the writer makes it.
class SavedFileReader {
public:
    SavedFileReader(const std::string& content, std::size_t controlLength, std::size_t dataLength)
        : m_text(content), m_controlLength(controlLength), m_dataLength(dataLength) {}

    // The records, or false at the first thing that is not as written.
    bool Read(const std::string& tidOfName, std::vector<std::string>& controls, std::vector<std::string>& data) {
        std::string line;
        long long n = 0, dataLength = 0, controlLength = 0;
        // The banner must match the writer's lines exactly; only the timestamp's content is not
        // checked.
        if (!Line(line) || line != kStars || !Line(line) || line != kFrame) return false;
        if (!Line(line) || !Labelled(line, kTimeLabel, 21, "        *")) return false;
        // The TID in the banner must equal the one taken from the file name.
        if (!Line(line) || !Labelled(line, kTidLabel, 24, "     *") || line.compare(42, 24, tidOfName) != 0) return false;
        if (!NumberLine(kCountLabel, n) || !NumberLine(kDataLabel, dataLength) ||
            !NumberLine(kControlLabel, controlLength))
            return false;
        if (!Line(line) || line != kFrame || !Line(line) || line != kStars) return false;
        // At least one IDoc is required. The saved record lengths must equal the current tables'
        // lengths, or the bytes would not fit the rows.
        if (n < 1 || dataLength != static_cast<long long>(m_dataLength) ||
            controlLength != static_cast<long long>(m_controlLength))
            return false;
        for (long long i = 0; i < n; ++i) {
            std::string record;
            if (!Record(kControlTag, m_controlLength, record)) return false;
            controls.push_back(std::move(record));
            // Every data record that follows a control record belongs to that control record.
            while (m_text.compare(m_pos, kTagLength, kDataTag) == 0) {
                if (!Record(kDataTag, m_dataLength, record)) return false;
                data.push_back(std::move(record));
            }
        }
        // Any bytes left after the last record reject the whole file.
        return m_pos == m_text.size();
    }

private:
    bool Line(std::string& line) {
        // The line feed must sit exactly at column 72 and inside the text, so a short or overlong
        // line fails.
        if (m_pos + kBannerWidth >= m_text.size() || m_text[m_pos + kBannerWidth] != '\n') return false;
        line.assign(m_text, m_pos, kBannerWidth);
        m_pos += kBannerWidth + 1;
        return true;
    }
    static bool Labelled(const std::string& line, const char* label, std::size_t valueLength, const char* tail) {
        const std::size_t l = std::strlen(label);
        // The label, the value width and the tail together must fill exactly 72 characters.
        return line.compare(0, l, label) == 0 && line.compare(l + valueLength, std::string::npos, tail) == 0 &&
               l + valueLength + std::strlen(tail) == kBannerWidth;
    }
    bool NumberLine(const char* label, long long& value) {
        std::string line;
        if (!Line(line) || !Labelled(line, label, kNumberWidth, kNumberTail)) return false;
        const std::string field = line.substr(std::strlen(label), kNumberWidth);
        // Leading blanks are allowed, then only digits. An all-blank field, or one like " 12 3",
        // is rejected. At most 6 digits cannot overflow.
        std::size_t i = field.find_first_not_of(' ');
        if (i == std::string::npos) return false;
        value = 0;
        for (; i < field.size(); ++i) {
            if (field[i] < '0' || field[i] > '9') return false;
            value = value * 10 + (field[i] - '0');
        }
        return true;
    }
    bool Record(const char* tag, std::size_t length, std::string& record) {
        if (m_text.compare(m_pos, kTagLength, tag) != 0) return false;
        const std::size_t start = m_pos + kTagLength;
        // The record must be exactly its length, followed directly by a line feed.
        if (start + length >= m_text.size() || m_text[start + length] != '\n') return false;
        record.assign(m_text, start, length);
        m_pos = start + length + 1;
        return true;
    }

    // The reader holds a reference only, so the text must outlive it. ReadSavedIDocs keeps it
    // alive until Read returns.
    const std::string& m_text;
    std::size_t m_controlLength;
    std::size_t m_dataLength;
    std::size_t m_pos = 0;
};

}  // namespace

CInboundFunc::CInboundFunc(CRfcConnection* pConnection, const std::string& strFunctionName, CTidManager* pTidManager)
    : CRfcClientFunc(pConnection, strFunctionName.c_str(), true), m_pTidManager(pTidManager) {
    // Table 0 is taken as the control table and table 1 as the data table, so the function must
    // have at least two tables.
    if (GetTableCount() < 2) {
        IDOC_ERROR_INFO e = MakeIDocError("CInboundFunc: " + strFunctionName + " has no control and data tables");
        RaiseIDocError(e);
    }
    m_pControlTable = GetTable(0);
    m_pDataTable = GetTable(1);
}

CInboundFunc::~CInboundFunc() {
    try {
        ClearTables();
    } catch (...) {
        // reported to the RFC trace; a destructor cannot pass it on
    }
}

void CInboundFunc::ClearTables() {
    m_pDataTable->Clear();
    m_pControlTable->Clear();
}

void CInboundFunc::CreateTransID() {
    g_IDocTrace.WriteLine("<==  CreateTransID");
    CRfcClientFunc::CreateTransID();
    g_IDocTrace.WriteLine(std::string("     TID = '") + rfcTID + "'");
    g_IDocTrace.WriteLine("Update state of the transaction (CREATED).......");
    // A missing manager is logged the same way as an update that returns 3.
    if (m_pTidManager == nullptr || m_pTidManager->Update(rfcTID, CTidManager::CREATED) == 3)
        g_IDocTrace.WriteLine(kTidUpdateFailed);
}

bool CInboundFunc::FailureSimulated() {
    // A missing file means no simulation. Only the first line counts, with a trailing CR removed.
    std::ifstream in(kSimulateFailureFile, std::ios::binary);
    if (!in) return false;
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line == kSimulateFailureText;
}

int CInboundFunc::Transaction(bool bNewTID) {
    // Fails before any TID is created when there is no usable connection.
    if (m_pConnection == nullptr || m_pConnection->GetSafeHandle() == RFC_HANDLE_NULL)
        Fail("CInboundFunc: Connection invalid for inbound call");
    if (bNewTID) {
        CreateTransID();
    } else if (!IsValidTid(rfcTID)) {
        // The TID names the failed-transmission file: nothing else may come this far.
        Fail("CInboundFunc: the transaction ID to use again is not 24 hexadecimal digits");
    }
    // The rest of the transaction uses this copy of the TID.
    const std::string tid = rfcTID;

    if (FailureSimulated()) {
        // The rows are saved under the TID and no call is made, so a later resend can run as after
        // a real failure.
        SaveIDocsForFailedTransmission();
        g_IDocTrace.WriteLine("CIDocLink::Transaction(): Simulating inbound failure\nfor Transaction ID: " + tid);
        return SIMULATED_FAILURE;
    }

    g_IDocTrace.WriteHeader();
    g_IDocTrace.WriteLine(std::string("<==  RfcIndirectCall '") + GetFunctionName() + "'");
    try {
        IndirectCall(false);
    } catch (const RFC_ERROR_INFO&) {
        // The rows are written to the file before the tables are cleared and the RFC error is
        // passed on.
        SaveIDocsForFailedTransmission();
        ClearTables();
        throw;
    }
    try {
        ConfirmTransID();
    } catch (const RFC_ERROR_INFO& error) {
        // SAP has executed the call: a resend would find the TID done, so the records are
        // not saved and the transaction counts as sent.
        g_IDocTrace.WriteLine("CIDocLink::Transaction(): the confirmation of " + tid + " failed: " + error.message);
        g_IDocTrace.WriteLine("Update state of the transaction (EXECUTED)......");
        if (m_pTidManager == nullptr || m_pTidManager->Update(tid.c_str(), CTidManager::EXECUTED) == 3)
            g_IDocTrace.WriteLine(kTidUpdateFailed);
        return SENT_NOT_CONFIRMED;
    }
    g_IDocTrace.WriteLine("Update state of the transaction (CONFIRMED).....");
    // Only a confirmed call reaches CONFIRMED and returns SENT.
    if (m_pTidManager == nullptr || m_pTidManager->Update(tid.c_str(), CTidManager::CONFIRMED) == 3)
        g_IDocTrace.WriteLine(kTidUpdateFailed);
    g_IDocTrace.WriteHeader();
    g_IDocTrace.WriteLine("Data successfully transferred to SAP R/3 via transactional RFC");
    return SENT;
}

void CInboundFunc::SaveIDocsForFailedTransmission() {
    // Checked again here, because the TID becomes part of the file name.
    if (!IsValidTid(rfcTID))
        Fail("CIDocLink::SaveIDocsForFailedTransmission: the transaction ID is not 24 hexadecimal digits");
    const std::string tid = rfcTID;
    // Without a TID manager the extension is empty, giving a name such as "<tid>.".
    const std::string extension = m_pTidManager ? m_pTidManager->GetSavedFileExtension() : std::string();
    const std::string name = tid + "." + extension;

    const int nControls = m_pControlTable->GetRowCount();
    const int nData = m_pDataTable->GetRowCount();
    const int nDataLength = m_pDataTable->GetLength();
    const int nControlLength = m_pControlTable->GetLength();
    // All three numbers must fit 6 positions before anything is written.
    const std::string n6 = Number6(nControls), d6 = Number6(nDataLength), c6 = Number6(nControlLength);
    if (n6.empty() || d6.empty() || c6.empty())
        Fail("CIDocLink::SaveIDocsForFailedTransmission: a number does not fit its banner line");
    const RFC_FIELD_INFO* pControlDocnum = m_pControlTable->GetFieldInfo("DOCNUM");
    const RFC_FIELD_INFO* pDataDocnum = m_pDataTable->GetFieldInfo("DOCNUM");
    if (pControlDocnum == nullptr || pDataDocnum == nullptr)
        Fail("CIDocLink::SaveIDocsForFailedTransmission: the records have no field DOCNUM");

    std::string out;
    // The reservation counts 73 bytes per banner line, including its line feed, and 11 extra bytes
    // per record for the tag and line feed.
    out.reserve(10 * 73 + static_cast<std::size_t>(nControls) * (nControlLength + 11) +
                static_cast<std::size_t>(nData) * (nDataLength + 11));
    for (const std::string& line :
         {kStars, kFrame, kTimeLabel + FormatTraceTimestamp() + "        *", kTidLabel + tid + "     *",
          kCountLabel + n6 + kNumberTail, kDataLabel + d6 + kNumberTail, kControlLabel + c6 + kNumberTail, kFrame,
          kStars})
        out += line + "\n";
    int j = 0;
    // Data rows are taken in table order. Each run goes under the control whose DOCNUM it matches,
    // and j never moves back. For example, controls A, B with data A, A, B give A two data lines
    // and B one.
    for (int i = 0; i < nControls; ++i) {
        out += kControlTag;
        out.append(static_cast<const char*>(m_pControlTable->GetRow(i)), static_cast<std::size_t>(nControlLength));
        out += '\n';
        const std::string docnum = FieldBytes(*m_pControlTable, i, *pControlDocnum);
        for (; j < nData && FieldBytes(*m_pDataTable, j, *pDataDocnum) == docnum; ++j) {
            out += kDataTag;
            out.append(static_cast<const char*>(m_pDataTable->GetRow(j)), static_cast<std::size_t>(nDataLength));
            out += '\n';
        }
    }
    std::string reason;
    // The whole file is built in memory first and then handed to ReplaceFileContents in a single
    // call.
    if (!ReplaceFileContents(name, out, reason))
        Fail("CIDocLink::SaveIDocsForFailedTransmission: Failure to open output file");
}

bool CInboundFunc::ReadSavedIDocs(const std::string& strFileName) {
    // The TID is the name's part before the extension, wherever the file lies.
    const std::size_t slash = strFileName.find_last_of('/');
    // Everything up to the last slash is dropped, so only the file's own name is used.
    const std::string base = strFileName.substr(slash == std::string::npos ? 0 : slash + 1);
    // The TID is the text before the first dot in the name.
    const std::string tid = base.substr(0, base.find('.'));
    if (!IsValidTid(tid.c_str())) return false;
    std::string content;
    // A file over the 256 MiB limit, or one that cannot be read, returns false.
    if (!ReadFileContents(strFileName, content, kMaxSavedFile)) return false;
    std::vector<std::string> controls, data;
    SavedFileReader reader(content, static_cast<std::size_t>(m_pControlTable->GetLength()),
                           static_cast<std::size_t>(m_pDataTable->GetLength()));
    // The rows are appended only after the whole file has parsed, so a bad file leaves the tables
    // as they were.
    if (!reader.Read(tid, controls, data)) return false;
    for (const std::string& record : controls)
        std::memcpy(m_pControlTable->AppendEmptyRow(), record.data(), record.size());
    for (const std::string& record : data) std::memcpy(m_pDataTable->AppendEmptyRow(), record.data(), record.size());
    return true;
}
