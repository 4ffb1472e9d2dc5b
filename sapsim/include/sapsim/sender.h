#pragma once
// Sending IDocs to a registered program by transactional RFC, and the inbox folder whose IDoc
// flat files are sent that way.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sapsim/calllog.h"
#include "sapsim/faults.h"
#include "sapsim/flatfile.h"
#include "sapsim/value.h"

namespace sapsim {

// Where outgoing calls go; the gateway supplies the real one, tests a fake.
class OutboundChannel {
public:
    struct Result {
        bool delivered = false;  // a reply arrived (it may still be an exception or a failure)
        model::Reply reply;
        std::string error;       // why nothing arrived
    };
    virtual ~OutboundChannel() = default;
    virtual Result Send(const std::string& programId, const model::Call& call) = 0;
    // False with a reason when the confirmation could not be delivered.
    virtual bool Confirm(const std::string& programId, const std::string& tid, std::string& error) = 0;
};

struct SendOptions {
    int attempts = 3;                                   // calls per Send before it gives up
    std::chrono::milliseconds retryWait{500};           // between two attempts
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
    // True once sapsim stops: no further attempt is made (empty: never).
    std::function<bool()> stopping = nullptr;
    // How the switches ExitAfterConfirm and ExitAfterSent end sapsim (empty: std::_Exit with
    // kExitByFault). A test in one process throws what sapsim does not catch.
    std::function<void()> exit = nullptr;
};

class IdocSender {
public:
    struct Outcome {
        bool sent = false;
        std::string tid;
        int attempts = 0;
        std::string error;  // of the last failed attempt
    };

    // Keeps references; they must outlive the sender.
    IdocSender(OutboundChannel& channel, Faults& faults, CallLog& log, SendOptions options = {});

    // The call that carries these IDocs: IDOC_INBOUND_ASYNCHRONOUS for 4.x records,
    // INBOUND_IDOC_PROCESS for 3.x records; control records first.
    static model::Call BuildCall(const std::vector<FlatIdoc>& idocs, RecordWidths widths);
    static std::string FunctionFor(RecordWidths widths);

    // One transaction: a failed call is repeated under the same TID, a successful one confirmed.
    // An empty tid makes a new one. `executed` (when given) runs once the partner has executed
    // the call and before the confirmation: the partner may forget the TID at the confirmation,
    // so what records the call as sent must be done by then. If it throws, nothing is confirmed
    // and the exception goes to the caller.
    Outcome Send(const std::string& programId, const std::vector<FlatIdoc>& idocs, RecordWidths widths,
                 std::string tid = "", const std::function<void()>& executed = {});
    // Confirms a TID the partner has executed (the fault switches apply); false when it could not.
    bool Confirm(const std::string& programId, const std::string& tid, const std::string& function);
    // Ends sapsim as if killed here when the exit switch `fault` is armed for `function`; `where`
    // goes into the call log.
    void ExitIfArmed(Fault fault, const std::string& function, const std::string& where);

private:
    OutboundChannel& m_channel;
    Faults& m_faults;
    CallLog& m_log;
    SendOptions m_options;
};

// The inbox: every file whose name does not begin with '.' is an IDoc flat file to send. Writers
// put files in place by rename. A sent file moves to sent/, an unreadable one to failed/ (with a
// note of the reason beside it); one that could not be sent stays and is tried again under the
// TID kept in a hidden file beside it. That file is marked executed before the confirmation, so
// an entry whose call went through is never sent again, also after a crash. It names the entry
// it was made for by size and content, which a copy or a touch of the inbox keeps: one
// that names another entry of that name, or whose entry is gone, decides nothing and is dropped;
// one that cannot be read (no TID, a cut line) sends its entry to failed/.
class Inbox {
public:
    Inbox(std::filesystem::path folder, IdocSender& sender, std::string programId, CallLog& log);

    struct PassResult {
        int sent = 0;
        int failed = 0;   // unreadable, moved to failed/
        int pending = 0;  // not sent this time, stays
    };
    // One pass over the folder, in name order; it ends before the next entry once `stopping`
    // (when given) is true.
    PassResult Poll(const std::function<bool()>& stopping = {});

private:
    // Removes the TID files (".NAME.tid") of these whose entry is no longer in the inbox.
    void DropOrphanedTidFiles(const std::vector<std::string>& tidFiles);
    // One entry's turn in a pass; what stops it is thrown, and the entry waits for the next pass.
    void PassEntry(const std::filesystem::path& entry, PassResult& result);
    // A line about what keeps failing at every poll (a TID file that cannot be read, say) goes
    // into the call log once per cause: again when its text changes, or after the subject's
    // cause has been gone (Said).
    void NoteOnce(const std::string& subject, const std::string& text);
    void Said(const std::string& subject) { m_repeating.erase(subject); }

    std::filesystem::path m_folder;
    IdocSender& m_sender;
    std::string m_programId;
    CallLog& m_log;
    // The last line of each subject whose cause still stands: a TID file's name, or the folder's
    // (kFolderSubject). Subjects whose TID file is gone are dropped at every pass.
    std::map<std::string, std::string> m_repeating;
};

}  // namespace sapsim
