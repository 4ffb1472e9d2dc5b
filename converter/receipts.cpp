// The converter's record of stored IDocs, ordvik_idoc_tid: one row per IDoc, inserted first
// in the transaction that writes the IDoc's rows. Every value is bound.
#include <cstdlib>

#include "converter.h"
#include "protocol.h"

namespace {

constexpr const char* kRefused = "ordvik_idoc_tid: the statement was refused";

long long Number(const char* text) { return std::strtoll(text, nullptr, 10); }

// One statement as a transaction of its own: in autocommit where the connection allows it, so
// that it needs no COMMIT of its own, else followed by the commit.
class SingleStatement {
public:
    SingleStatement() : m_bAuto(g_pDbConnection->BeginAutocommit()) {}
    ~SingleStatement() {
        if (m_bAuto) g_pDbConnection->EndAutocommit(false);
    }
    SingleStatement(const SingleStatement&) = delete;
    SingleStatement& operator=(const SingleStatement&) = delete;
    void Commit() {
        if (m_bAuto) {
            m_bAuto = false;
            g_pDbConnection->EndAutocommit();
        } else if (!g_pDbConnection->EndTransaction(true)) {
            throw kRefused;
        }
    }

private:
    bool m_bAuto;
};

}  // namespace

bool COrdvikReceipts::AllStored(const std::string& strTid) {
    bool bAll = false;
    // Only read: nothing of it may stay open into the next IDoc's transaction.
    SingleStatement single;
    {
        CDbConnection statement;
        statement.OpenStatement();
        if (!statement.ExecuteParams("SELECT count(*), max(idoc_count) FROM ordvik_idoc_tid WHERE tid = ?", {strTid}))
            throw kRefused;
        char count[CDbConnection::kBufferSize];
        char expected[CDbConnection::kBufferSize];
        bool bNone = false;
        if (statement.FetchColumn(1, count)) {
            statement.GetColumn(2, expected);
            bAll = expected[0] != '\0' && Number(count) >= Number(expected);
            bNone = Number(count) == 0;
        }
        statement.CloseStatement();
        m_strUnstoredTid = bNone ? strTid : std::string();
    }
    single.Commit();
    return bAll;
}

bool COrdvikReceipts::Begin(const std::string& strTid, const std::string& strIDocNumber, int nIDocCount) {
    CDbConnection statement;
    // The check of this call found no IDoc of the TID stored: none can be, but by another
    // converter meanwhile, whose row makes the INSERT below fail as it should.
    if (strTid.empty() || strTid != m_strUnstoredTid) {
        statement.OpenStatement();
        if (!statement.ExecuteParams("SELECT 1 FROM ordvik_idoc_tid WHERE tid = ? AND docnum = ?",
                                     {strTid, strIDocNumber}))
            throw kRefused;
        char found[CDbConnection::kBufferSize];
        const bool bStored = statement.FetchColumn(1, found);
        statement.CloseStatement();
        if (bStored) return false;
    }
    char now[15];
    FormatTimestamp(now);
    // Another converter holding the same IDoc makes this insert wait for its transaction and
    // then fail (the primary key): the call fails and SAP's next attempt finds the row.
    if (!statement.OpenStatement() ||
        !statement.ExecuteParams("INSERT INTO ordvik_idoc_tid (tid, docnum, idoc_count, recorded) VALUES (?, ?, ?, ?)",
                                 {strTid, strIDocNumber, std::to_string(nIDocCount), std::string(now)}))
        throw kRefused;
    statement.CloseStatement();
    return true;
}

void COrdvikReceipts::Forget(const std::string& strTid) {
    try {
        SingleStatement single;
        CDbConnection statement;
        statement.OpenStatement();
        if (!statement.ExecuteParams("DELETE FROM ordvik_idoc_tid WHERE tid = ?", {strTid})) throw kRefused;
        statement.CloseStatement();
        single.Commit();
    } catch (...) {
        g_pDbConnection->EndTransaction(false, false, "the record of stored IDocs keeps TID " + strTid);
        throw;
    }
}
