#pragma once
// The TID store: the state of transactional-RFC transactions in a text file, one line per
// record, each change made under an exclusive lock on a separate lock file.
//
// Record line (positions from 0): 0-23 the local time as in "Sun Mar  2 14:03:09 2008",
// 24-25 two blanks, 26-49 the TID, 50-51 two blanks, from 52 the state word, then "\n".
// A TID's state is that of its last record; lines that are not records (the header, a torn
// or damaged line) are skipped and kept. Files are created with mode 0600.
//
// Costs do not grow with the history: the process keeps an index of the file by TID, brought
// up to date under the lock from the file's last line on, and a compaction drops the records
// that no longer count (docs/idoctid.md).
#include <cstddef>
#include <string>

// True for exactly 24 characters of [0-9A-F], the only form a TID takes here.
bool IsValidTid(const char* tid);

class CTidManager {
public:
    enum { CREATED = 0, EXECUTED = 1, CONFIRMED = 2, ROLLBACK = 3 };

    // Names of at most 64 characters; a longer one makes every operation fail.
    CTidManager(const char* tidFile, const char* lockFile, const char* extension);
    virtual ~CTidManager();
    CTidManager(const CTidManager&) = delete;
    CTidManager& operator=(const CTidManager&) = delete;

    // 1: the TID's last record is EXECUTED or CONFIRMED, so the transaction is done.
    // 0: it is not (no record, CREATED by an attempt that did not finish, or ROLLBACK) and
    //    is now recorded as CREATED; the caller executes it.
    // 3: failed (invalid TID, lock not obtained, file error).
    // A file that Check creates, or finds empty, starts with the header line. A write to the TID
    // file or the lock record that fails is said in one protocol line per cause.
    virtual int Check(const char* tid);
    // Records `state` for the TID. CREATED is appended. Any other state rewrites the TID's
    // record in place when it is the file's last line, and is appended otherwise, so the
    // new record is the TID's last. 0 done, 3 failed (invalid TID or state, lock, missing
    // file for a state other than CREATED, write error).
    virtual int Update(const char* tid, int state);
    // Copies the TID whose last record is CREATED and comes first in the file into tid
    // (25 characters). 1 found, 0 none or no file, 3 failed.
    virtual int SearchCreated(char* tid);
    // Writes the record line of TID and state at the TID file's current position.
    // 0 written, 1 failed (no open file, invalid state, write error).
    virtual int WriteLine(const char* tid, int state);
    // Takes the exclusive lock: attempts 1 ms apart for as long as the lock passes from holder
    // to holder. Fails when one holder's record has stood 60 attempts and 2 s, or 60 s when it
    // says the holder is compacting; one protocol line then names that holder. A wait that
    // reaches 60 s otherwise names the holder of that moment in one line and goes on. A lock
    // file that cannot be opened fails after 60 attempts, with a line naming the error that is
    // written once per cause while it repeats. 0 locked, 1 not locked.
    virtual int Lock(const char* tid);
    // Releases the lock; always 0.
    virtual int Unlock();

    std::string GetSavedFileExtension() const { return m_strExtension; }

    // A compaction runs when the records that no longer count take at least this many bytes
    // and at least as many as the rest of the file. Process-wide; 1 MiB unless set.
    static void SetCompactionThreshold(std::size_t bytes);

protected:
    char m_szLockFile[65];
    char m_szTidFile[65];
    std::string m_strExtension;
    int m_nTidFd = -1;   // open only during an operation
    int m_nLockFd = -1;  // open exactly while the lock is held
    char m_szLine[77];

private:
    // Writes the TID's record over the file's last line when that line is the TID's record,
    // else appends it; 0 or 3.
    int PutRecord(const char* tid, int state);
    // Appends a record on a line of its own; 0 or 3.
    int AppendRecord(const char* tid, int state);
    int CloseTidFile();
};

// Texts of the store's interface.
extern const char* const TID_SEARCH_LOCK_FAILED;
extern const char* const TID_SEARCH_UPDATE_FAILED;
extern const char* const TID_EXECUTED_LOCK_FAILED;
extern const char* const TID_EXECUTED_UPDATE_FAILED;
extern const char* const TID_CHECK_LOCK_FAILED;
extern const char* const TID_CHECK_UPDATE_FAILED;
extern const char* const TID_COMMIT_LOCK_FAILED;
extern const char* const TID_COMMIT_UPDATE_FAILED;
extern const char* const TID_CONFIRM_LOCK_FAILED;
extern const char* const TID_CONFIRM_UPDATE_FAILED;
extern const char* const TID_ROLLBACK_LOCK_FAILED;
extern const char* const TID_ROLLBACK_UPDATE_FAILED;
extern const char* const TID_ITAB_WRITE_FAILED;
extern const char* const TID_RECEIVED_FILE_WRITE_FAILED;
