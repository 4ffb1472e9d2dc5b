#pragma once
// The client function through which a sending IDoc link hands IDocs to SAP by transactional
// RFC ("IDOC_INBOUND_ASYNCHRONOUS" for 4.x records, "INBOUND_IDOC_PROCESS" for 3.x), with
// the failed-transmission file that keeps the records of a failed call under its TID.
//
// Failed-transmission file "<TID>.<extension of the TID store>" in the working directory:
// nine banner lines of 72 characters (time, TID, number of IDocs, data and control record
// lengths), then per IDoc "Control:  <record>" and its "Data:     <record>" lines, LF ends.
#include <string>

#include "crfcclnt.h"

class CTidManager;

// The file that makes every transaction fail without calling SAP, and the first line that
// arms it.
inline constexpr const char* kSimulateFailureFile = "simulate_failure.txt";
inline constexpr const char* kSimulateFailureText = "PRZQQKLT MDZSWWC EJCHMUS";

class CInboundFunc : public CRfcClientFunc {
public:
    enum { SENT = 0, SIMULATED_FAILURE = 1, SENT_NOT_CONFIRMED = 2 };

    // Asks SAP for the function's interface; the first table carries the control records,
    // the second the data records. Neither pointer is owned; both must outlive the function.
    CInboundFunc(CRfcConnection* pConnection, const std::string& strFunctionName, CTidManager* pTidManager);
    ~CInboundFunc() override;

    // One transaction under a new TID, or under the one in rfcTID. SENT; SIMULATED_FAILURE
    // (the switch file: the records were saved, SAP was not called); SENT_NOT_CONFIRMED (SAP
    // executed the call but the confirmation failed: the TID is recorded as EXECUTED).
    // A failed call saves the records, empties the tables and throws the RFC error on.
    int Transaction(bool bNewTID);
    // A new TID in rfcTID, recorded as CREATED.
    void CreateTransID();
    // Writes the failed-transmission file of rfcTID from the two tables (temporary file,
    // then rename; mode 0600). Raises IDOC_ERROR_INFO when rfcTID is no TID or the file
    // cannot be written.
    void SaveIDocsForFailedTransmission();
    // Appends the records of a failed-transmission file to the tables. False, with the tables
    // unchanged, when the file cannot be read or is not a whole, valid file of this function's
    // record lengths whose TID is the one in its name.
    bool ReadSavedIDocs(const std::string& strFileName);

    CRfcTableParam* GetDataTable() const { return m_pDataTable; }
    CRfcTableParam* GetControlTable() const { return m_pControlTable; }
    CTidManager* GetTidManager() const { return m_pTidManager; }

private:
    // True when the switch file's first line arms the simulated failure.
    static bool FailureSimulated();
    void ClearTables();

    CRfcTableParam* m_pDataTable = nullptr;     // owned by the base as a created parameter
    CRfcTableParam* m_pControlTable = nullptr;  // likewise
    CTidManager* m_pTidManager = nullptr;       // not owned
};
