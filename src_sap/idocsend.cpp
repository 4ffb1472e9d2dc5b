// The IDoc link in send mode: the client functions by partner release and record version,
// the send numbering and the transaction, and the resend of a failed transmission.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crfcconn.h"
#include "crfctabl.h"
#include "idocglob.h"
#include "idocinbf.h"
#include "idoclink.h"
#include "idoctid.h"

namespace {

constexpr const char* kIDocProcess = "INBOUND_IDOC_PROCESS";
constexpr const char* kIDocAsync = "IDOC_INBOUND_ASYNCHRONOUS";
// IDOC_INBOUND_ASYNCHRONOUS exists from this partner release on (byte order; a release
// still unknown sorts after it).
constexpr const char* kFirstAsyncRelease = "40A";

// Looks up a field's offset and length in the table's row and raises unless the field lies wholly
// inside the row. For example, a field at offset 10 with length 16 in a 20-byte row fails, because
// 10 + 16 > 20.
const RFC_FIELD_INFO& Field(const CRfcTableParam& table, const char* name) {
    const RFC_FIELD_INFO* p = table.GetFieldInfo(name);
    if (p == nullptr || p->nOffset < 0 || p->nLength <= 0 || p->nOffset + p->nLength > table.GetLength())
        RaiseIDocError(std::string("CIDocLink::SendIDocsToR3: the records have no field ") + name);
    return *p;
}

// A number in decimal over the whole field, right-aligned and '0'-filled.
void PutNumber(char* pRow, const RFC_FIELD_INFO& field, long long n) {
    // The number is written in decimal and padded on the left with zeros. For example, 7 in a
    // 6-byte field becomes "000007", while 1234567 in that field raises.
    std::string text = std::to_string(n);
    const std::size_t width = static_cast<std::size_t>(field.nLength);
    if (text.size() > width) RaiseIDocError("CIDocLink::SendIDocsToR3: a number does not fit its field");
    text.insert(0, width - text.size(), '0');
    std::memcpy(pRow + field.nOffset, text.data(), width);
}

}  // namespace

void CIDocLink::CreateClientFunctions() {
    // What was made before a failure goes again: a constructor that throws runs no destructor.
    try {
        // The handle in use here is stored in m_hSendHandle. IsSendLinkReusable and
        // LostConnectionBeforeCall compare it with the connection's current handle to tell whether
        // the connection was reopened since.
        if (m_pConnection->GetSafeHandle() == RFC_HANDLE_NULL) m_pConnection->Open();
        m_hSendHandle = m_pConnection->GetHandle();
        m_pInboundProcess = new CInboundFunc(m_pConnection, kIDocProcess, m_pTidManager);
        const std::string release = static_cast<CSTR>(m_pConnection->GetConnectData().m_rstrRelease);
        // Releases are compared as strings, byte by byte. "31I" sorts before "40A", so no
        // asynchronous function is made, while "46C" gets one.
        if (release >= kFirstAsyncRelease) m_pInboundAsync = new CInboundFunc(m_pConnection, kIDocAsync, m_pTidManager);
        // Version 3 records go through the process function, and any other version through the
        // asynchronous one. The asynchronous one is null below release "40A", which the next check
        // turns into an error.
        m_pSendFunction = m_nRecordVersion == IDOC_RECORD_VERSION_3 ? m_pInboundProcess : m_pInboundAsync;
        if (m_pSendFunction == nullptr)
            RaiseIDocError("CIDocLink: 4.x records need IDOC_INBOUND_ASYNCHRONOUS, which partner release " + release +
                           " does not offer; set IDOCVERSION to 3");
    } catch (...) {
        DeleteClientFunctions();
        throw;
    }
}

void CIDocLink::DeleteClientFunctions() {
    // m_pSendFunction only aliases one of the two owned objects, so it is cleared and never
    // deleted. Every pointer is nulled, so a second call deletes nothing twice.
    m_pSendFunction = nullptr;
    m_hSendHandle = RFC_HANDLE_NULL;
    delete m_pInboundProcess;
    m_pInboundProcess = nullptr;
    delete m_pInboundAsync;
    m_pInboundAsync = nullptr;
}

const CRfcTableParam& CIDocLink::SendControlTemplate() const {
    if (m_pSendFunction == nullptr) RaiseIDocError("CIDocLink: the send link has no send function");
    return *m_pSendFunction->GetControlTable();
}

const CRfcTableParam& CIDocLink::SendDataTemplate() const {
    if (m_pSendFunction == nullptr) RaiseIDocError("CIDocLink: the send link has no send function");
    return *m_pSendFunction->GetDataTable();
}

CInboundFunc& CIDocLink::SendFunction() const {
    if (m_nType != SEND || m_pSendFunction == nullptr) RaiseIDocError("CIDocLink: the link does not send");
    return *m_pSendFunction;
}

bool CIDocLink::IsSendLinkReusable() const {
    // The link can be reused only if nothing is queued, both send tables are empty, and the
    // connection still has the handle the functions were made on.
    if (m_nType != SEND || m_pSendFunction == nullptr || m_hSendHandle == RFC_HANDLE_NULL) return false;
    return m_IDocs.empty() && m_pSendFunction->GetDataTable()->GetRowCount() == 0 &&
           m_pSendFunction->GetControlTable()->GetRowCount() == 0 && m_pConnection->GetHandle() == m_hSendHandle;
}

bool CIDocLink::LostConnectionBeforeCall() const {
    if (m_nType != SEND || m_pSendFunction == nullptr) return false;
    // Control rows are filled but the connection's handle has changed since the functions were
    // made. That means the tables were filled for a call that never ran on the current connection.
    return m_pSendFunction->GetControlTable()->GetRowCount() != 0 && m_pConnection->GetHandle() != m_hSendHandle;
}

std::string CIDocLink::CreateTransID() {
    // The send function sets the global rfcTID, which is returned as a copy.
    SendFunction().CreateTransID();
    return rfcTID;
}

// Each queued IDoc gets a number k, counted from 1 in queue order. Its data rows take DOCNUM k,
// the MANDT of its first control record, and SEGNUM 1 to n, and then that control record is
// appended with DOCNUM k. For example, a second IDoc with 3 rows gets DOCNUM 2 and SEGNUMs 1, 2
// and 3.
void CIDocLink::FillSendTables() {
    if (m_IDocs.empty()) return;
    CInboundFunc& f = SendFunction();
    CRfcTableParam& data = *f.GetDataTable();
    CRfcTableParam& control = *f.GetControlTable();
    const RFC_FIELD_INFO& dDocnum = Field(data, "DOCNUM");
    const RFC_FIELD_INFO& dMandt = Field(data, "MANDT");
    const RFC_FIELD_INFO& dSegnum = Field(data, "SEGNUM");
    const RFC_FIELD_INFO& cDocnum = Field(control, "DOCNUM");
    const RFC_FIELD_INFO& cMandt = Field(control, "MANDT");
    long long k = 0;
    for (const auto& pIDoc : m_IDocs) {
        ++k;
        CRfcTableParam& rows = *pIDoc->GetDataTable();
        CRfcTableParam& head = *pIDoc->GetControlTable();
        // Layouts are compared only by row length, not field by field.
        if (rows.GetLength() != data.GetLength() || head.GetLength() != control.GetLength())
            RaiseIDocError("CIDocLink::SendIDocsToR3: an IDoc's records have another layout than the send function's");
        if (head.GetRowCount() < 1) RaiseIDocError("CIDocLink::SendIDocsToR3: an IDoc has no control record");
        const char* pControl = static_cast<const char*>(head.GetRow(0));
        // MANDT is copied over the shorter of the two field lengths, so neither row is overrun.
        const std::size_t mandt = static_cast<std::size_t>(std::min(dMandt.nLength, cMandt.nLength));
        // Rows are copied by index and the IDoc's table emptied once, not moved one by one.
        const int n = rows.GetRowCount();
        for (int i = 0; i < n; ++i) {
            char* pRow = static_cast<char*>(data.AppendEmptyRow());
            std::memcpy(pRow, rows.GetRow(i), static_cast<std::size_t>(data.GetLength()));
            PutNumber(pRow, dDocnum, k);
            std::memcpy(pRow + dMandt.nOffset, pControl + cMandt.nOffset, mandt);
            PutNumber(pRow, dSegnum, i + 1);
        }
        char* pHead = static_cast<char*>(control.AppendEmptyRow());
        std::memcpy(pHead, pControl, static_cast<std::size_t>(control.GetLength()));
        PutNumber(pHead, cDocnum, k);
        rows.Clear();
    }
    // The queue is emptied only after every IDoc has been copied. An error raised midway leaves
    // the queue in place, with partial rows in the send tables.
    DeleteIDocs();
}

int CIDocLink::SendIDocsToR3(const char* strTid) {
    CInboundFunc& f = SendFunction();
    // A null or empty TID makes the transaction create a new one.
    const bool bNewTid = strTid == nullptr || *strTid == '\0';
    if (!bNewTid && !IsValidTid(strTid))
        RaiseIDocError("CIDocLink::SendIDocsToR3: the transaction ID is not 24 hexadecimal digits");
    FillSendTables();
    // A given TID is placed in the global rfcTID before Transaction(false), so the transaction
    // runs under that TID instead of a new one.
    if (!bNewTid) std::memcpy(rfcTID, strTid, sizeof rfcTID);
    const int result = f.Transaction(bNewTid);
    // Both tables are cleared whatever the result, so that IsSendLinkReusable can report true
    // afterwards.
    f.GetDataTable()->Clear();
    f.GetControlTable()->Clear();
    return result;
}

int CIDocLink::ResendFailedIDocs(const char* strTid) {
    CInboundFunc& f = SendFunction();
    // The TID names the file: nothing else is opened, written or renamed.
    if (strTid == nullptr || !IsValidTid(strTid))
        RaiseIDocError("CIDocLink::ResendFailedIDocs(): the transaction ID is not 24 hexadecimal digits");
    const std::string tid = strTid;
    // Without a TID manager the extension is empty, so the name ends in ".".
    const std::string name = tid + "." + (m_pTidManager ? m_pTidManager->GetSavedFileExtension() : std::string());
    std::memcpy(rfcTID, strTid, sizeof rfcTID);
    // A file that cannot be read is only traced and returns -1. No transaction is started.
    if (!f.ReadSavedIDocs(name)) {
        g_IDocTrace.WriteLine("CIDocLink::ResendFailedIDocs(): File not found :" + name);
        return -1;
    }
    g_IDocTrace.WriteHeader();
    g_IDocTrace.WriteLine("CIDocLink::ResendFailedIDocs(): Resending failed IDocs from file: " + name);
    // The saved records go out under the failed transmission's TID, set above, and not under a new
    // one.
    const int result = f.Transaction(false);
    f.GetDataTable()->Clear();
    f.GetControlTable()->Clear();
    // A file sent once is put aside, so a second resend cannot send it again.
    if (result != CInboundFunc::SIMULATED_FAILURE && std::rename(name.c_str(), (tid + ".sent").c_str()) != 0)
        g_IDocTrace.WriteLine("CIDocLink::ResendFailedIDocs(): the sent file could not be renamed: " + name);
    // The result is returned even when the rename fails. That failure is only written to the
    // trace.
    return result;
}
