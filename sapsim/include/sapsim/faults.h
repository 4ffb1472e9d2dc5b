#pragma once
// Fault switches for tests: each armed fault fires for the given number of matching events.
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sapsim {

enum class Fault {
    RefuseLogon,         // the next logons are refused as if the password were wrong
    FailBeforeExecute,   // a call is answered with SYSTEM_FAILURE without running the module
    FailAfterExecute,    // the module runs, then the caller gets SYSTEM_FAILURE
    DropReply,           // the module runs and no reply is sent
    CloseMidCall,        // the connection closes while the call is being served
    CancelRegistration,  // the gateway cancels the registration of the called program
    SendTidTwice,        // an outgoing transactional call is sent twice under its TID
    FailConfirm,         // the confirmation of an outgoing TID is not sent
    LoseReply,           // an outgoing call is executed and its reply is lost: it goes again under its TID
    ExitAfterConfirm,    // the process ends at once after an outgoing confirmation, as if killed there
    ExitAfterSent,       // the process ends at once after an inbox entry moved to sent/, before its
                         // TID file is removed, as if killed there
};

// The exit code of a sapsim that ExitAfterConfirm or ExitAfterSent ended.
inline constexpr int kExitByFault = 3;

const char* FaultName(Fault fault);
// The fault of a name as FaultName gives it; false for an unknown name.
bool FaultFromName(const std::string& name, Fault& fault);

class Faults {
public:
    // Arms a fault for `times` events; `function` limits it to calls of that module (empty: any);
    // the first `skip` matching events pass unharmed (a fault for the second call of a run).
    void Arm(Fault fault, int times = 1, const std::string& function = "", int skip = 0);
    // True when an armed fault matches; it then counts down one event.
    bool Take(Fault fault, const std::string& function = "");
    void Clear();

private:
    struct Armed {
        Fault fault;
        int times;
        std::string function;
        int skip;
    };
    std::mutex m_mutex;
    std::vector<Armed> m_armed;
};

}  // namespace sapsim
