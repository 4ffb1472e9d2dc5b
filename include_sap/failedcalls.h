#pragma once
// The failed calls of each TID until a call of it goes through, for the line that then says its
// IDocs are stored after N failed calls, wherever the failures were written. At most kMaxTids
// TIDs, the one that failed least recently going first.
//
// Kept in memory and, once a file is named, in that file as well, so that the next process (a
// restart after a crash, a stop, a database outage) answers the failures of the one before.
// Each change appends one line under an flock of the file; processes sharing the file read what
// the others appended at their next operation. Once the file would hold twice kMaxTids lines it
// is written anew (a temporary file renamed over it); while it cannot be, it takes no more lines.
// Only a regular file is used. A file that cannot be used costs a W line per cause and leaves the
// counts in memory: it never stops receiving, and a lock held elsewhere costs one bounded wait,
// not one per call. What was counted meanwhile reaches the file once it can be used again.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "repeated_lines.h"

class CFailedCallCounts {
public:
    static constexpr std::size_t kMaxTids = CRepeatedLines::kMaxTopics;
    // The longest line of the file: a TID of 24 characters, a count of 9 digits, a level.
    static constexpr std::size_t kMaxLine = 64;

    struct Failures {
        unsigned long calls = 0;
        char level = '\0';  // of the widest line written about them (A before D, E, W, I, N, X)
    };

    CFailedCallCounts() = default;
    ~CFailedCallCounts();
    CFailedCallCounts(const CFailedCallCounts&) = delete;
    CFailedCallCounts& operator=(const CFailedCallCounts&) = delete;

    // Keeps the counts in the file from now on, read from it in place of those held; an empty
    // name keeps them in memory only.
    void UseFile(const std::string& strFile);
    const std::string& File() const { return m_strFile; }
    // One more failed call of the TID, its failure written at `level`: in the file when this
    // returns, so that only a SIGKILL before it loses the call.
    void Count(const std::string& strTid, char level);
    // The TID's failed calls, which are forgotten, here and in the file.
    Failures Take(const std::string& strTid);
    // What is held for the TID, brought up to date from the file.
    Failures Peek(const std::string& strTid);
    std::size_t Size();

private:
    struct Entry {
        Failures failures;
        unsigned long long last = 0;  // m_nChanges at its last failure
    };
    // What this process changed of a TID since the file last took its line: counted `calls`
    // more, after forgetting what was counted before when `reset`.
    struct Change {
        bool reset = false;
        unsigned long calls = 0;
        char level = '\0';
        bool seen = false;  // another process's line about the TID was read since
    };
    // A pause that grows with the failures it follows: an operation of the file waits no more
    // while it lasts.
    struct Pause {
        std::chrono::milliseconds length{0};
        std::chrono::steady_clock::time_point until{};
        bool Lasts() const;
        void Lengthen();
    };
    // The TID's entry, made the most recent; added when missing, the least recent going when
    // kMaxTids are held.
    Entry& Touch(const std::string& strTid);
    void Forget(const std::string& strTid);
    // Under m_mutex: the file opened and locked, what others appended read and what this
    // process changed meanwhile laid over it. False when the file cannot be used now (said once
    // per cause); the counts in memory serve then.
    bool Begin();
    // Under m_mutex, after Begin: what is pending goes into the file, and its lock is released.
    void Finish(bool bFile);
    bool Open();
    bool Lock();
    void ReadFrom(off_t from);
    bool Apply(const std::string& line);
    void Note(const std::string& strTid, bool bReset, char level);
    void Merge(bool bFresh);
    bool Flush();
    bool Rewrite();
    int Compact();
    void Close();
    // A W line once per cause; the counts are kept in memory until the file is used again.
    static constexpr const char* kKeptInMemory = "the failed calls of the TIDs are kept in memory meanwhile";
    void Say(const std::string& what, int error, const char* consequence = kKeptInMemory);
    void SayOnce(const std::string& line);

    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
    std::map<unsigned long long, std::string> m_byRecency;  // Entry::last to TID
    unsigned long long m_nChanges = 0;
    std::map<std::string, Change> m_pending;  // not yet in the file
    bool m_bPendingSeen = false;              // a Change::seen is set
    // More TIDs changed than their lines could be kept for: the file is written anew from memory.
    bool m_bRewrite = false;

    std::string m_strFile;
    int m_fd = -1;        // the file, open between operations, locked during one
    off_t m_nRead = 0;    // bytes of it read
    std::size_t m_nLines = 0;  // lines in it
    bool m_bTorn = false;   // it ends in a line without its line end
    bool m_bFresh = false;  // opened, not yet read
    Pause m_lockPause;     // after a wait for the lock that timed out
    Pause m_rewritePause;  // after the file could not be written anew
    bool m_bAway = false;  // said to be out of use: its return is said too
    std::set<std::string> m_said;
};
