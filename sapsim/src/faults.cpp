/*
 * Maps each fault to a hyphenated name and back, and keeps a mutex-guarded list of armed faults
 * that test code arms and the serving code consumes. Arm adds an entry that fires a set number of
 * times, for one function or for all of them, after skipping some matches. Take finds the first
 * matching entry in arming order, spends either a skip or a firing, and drops the entry once its
 * count reaches zero.
 */
#include "sapsim/faults.h"

namespace sapsim {

const char* FaultName(Fault fault) {
    switch (fault) {
    case Fault::RefuseLogon: return "refuse-logon";
    case Fault::FailBeforeExecute: return "fail-before-execute";
    case Fault::FailAfterExecute: return "fail-after-execute";
    case Fault::DropReply: return "drop-reply";
    case Fault::CloseMidCall: return "close-mid-call";
    case Fault::CancelRegistration: return "cancel-registration";
    case Fault::SendTidTwice: return "send-tid-twice";
    case Fault::FailConfirm: return "fail-confirm";
    case Fault::LoseReply: return "lose-reply";
    case Fault::ExitAfterConfirm: return "exit-after-confirm";
    case Fault::ExitAfterSent: return "exit-after-sent";
    }
    return "?";
}

// Tries every listed enumerator against FaultName, so parsing accepts exactly the names FaultName
// produces for this list; on no match, fault is left unchanged and false is returned.
bool FaultFromName(const std::string& name, Fault& fault) {
    for (Fault f : {Fault::RefuseLogon, Fault::FailBeforeExecute, Fault::FailAfterExecute, Fault::DropReply,
                    Fault::CloseMidCall, Fault::CancelRegistration, Fault::SendTidTwice, Fault::FailConfirm,
                    Fault::LoseReply, Fault::ExitAfterConfirm, Fault::ExitAfterSent})
        if (name == FaultName(f)) {
            fault = f;
            return true;
        }
    return false;
}

void Faults::Arm(Fault fault, int times, const std::string& function, int skip) {
    std::lock_guard lock(m_mutex);
    // A zero or negative count arms nothing, and a negative skip is stored as 0.
    if (times > 0) m_armed.push_back({fault, times, function, skip > 0 ? skip : 0});
}

bool Faults::Take(Fault fault, const std::string& function) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_armed.begin(); it != m_armed.end(); ++it) {
        // An entry with an empty function matches calls of every function.
        if (it->fault != fault || (!it->function.empty() && it->function != function)) continue;
        // Skips are spent before firings: with skip 2 and times 1, the first two matching Takes
        // return false, the third returns true and removes the entry.
        if (it->skip > 0) {
            --it->skip;
            return false;
        }
        if (--it->times == 0) m_armed.erase(it);
        return true;
    }
    return false;
}

void Faults::Clear() {
    std::lock_guard lock(m_mutex);
    m_armed.clear();
}

}  // namespace sapsim
