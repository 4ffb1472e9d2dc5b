/*
 * Routes an incoming call to its module by function name. Serve logs the call and the reply around
 * Execute. Execute applies the fault switches around Dispatch. Dispatch sends the two inbound IDoc
 * functions to InboundIdocs and every other name to a handler from a fixed table. Confirm passes a
 * TID's confirmation to the inbound side and logs it.
 */
#include "sapsim/modules.h"

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

#include "reply_builder.h"

namespace sapsim {

using namespace model;
using namespace module;

namespace {

using Handler = std::function<Reply(const Repository&, const Call&)>;

// Built once, on first use. It holds every function except the two inbound IDoc functions, which
// Dispatch handles by name.
const std::map<std::string, Handler>& Handlers() {
    static const std::map<std::string, Handler> h{
        {"RFCPING", Ping},
        {"RFC_GET_FUNCTION_INTERFACE", GetFunctionInterface},
        {"RFC_GET_STRUCTURE_DEFINITION", GetStructureDefinition},
        {"RFC_SYSTEM_INFO", SystemInfo},
        {"RFC_GET_SAP_SYSTEM_PARAMETERS", SystemParameters},
        {"STFC_CONNECTION", Connection},
        {"RFC_READ_TABLE", ReadTable},
        {"IDOCTYPE_READ_COMPLETE", IdocTypeReadComplete},
        {"EDI_FILL_SYIDOC01_FOR_RFC", FillSyidoc01},
        {"Z_SAPSIM_RAISE", TestRaise},
        {"Z_SAPSIM_ABORT", TestAbort},
        {"Z_SAPSIM_ECHO", TestEcho},
    };
    return h;
}

}  // namespace

Modules::Modules(const Repository& repo, Inbound& inbound, Faults& faults, CallLog& log)
    : m_repo(repo), m_inbound(inbound), m_faults(faults), m_log(log) {}

std::vector<std::string> Modules::Names() {
    std::vector<std::string> names;
    for (const auto& [name, h] : Handlers()) names.push_back(name);
    // These two are added by hand because Handlers lacks them; sorting keeps the whole list in
    // name order.
    names.push_back("IDOC_INBOUND_ASYNCHRONOUS");
    names.push_back("INBOUND_IDOC_PROCESS");
    std::sort(names.begin(), names.end());
    return names;
}

Reply Modules::Dispatch(const Call& call) {
    // This call sits outside the try below, so an exception from InboundIdocs reaches Dispatch's
    // caller.
    if (call.function == "IDOC_INBOUND_ASYNCHRONOUS" || call.function == "INBOUND_IDOC_PROCESS")
        return module::InboundIdocs(m_repo, m_inbound, call);
    auto it = Handlers().find(call.function);
    if (it == Handlers().end()) return Reply::Raise("FUNCTION_NOT_FOUND");
    try {
        return it->second(m_repo, call);
    } catch (const std::exception& e) {
        // A value that a field cannot hold, for example: the module fails, sapsim goes on.
        return Reply::Failure("RFC_ERROR_SYSTEM_FAILURE", call.function + ": " + e.what());
    }
}

Reply Modules::Execute(const Call& call) {
    if (m_faults.Take(Fault::FailBeforeExecute, call.function))
        return Reply::Failure("RFC_ERROR_SYSTEM_FAILURE", "call failed before execution (fault switch)");
    Reply reply = Dispatch(call);
    // The handler has already run here, so its effects stand while the caller is told the call
    // failed.
    if (m_faults.Take(Fault::FailAfterExecute, call.function))
        return Reply::Failure("RFC_ERROR_SYSTEM_FAILURE", "call failed after execution (fault switch)");
    return reply;
}

Reply Modules::Serve(const Call& call, const std::string& partner) {
    m_log.CallMade("IN", partner, call);
    Reply reply = Execute(call);
    m_log.ReplyGiven("IN", call.function, reply);
    return reply;
}

void Modules::Confirm(const std::string& tid) {
    m_inbound.Confirm(tid);
    m_log.Note("CONFIRM IN tid=" + tid);
}

}  // namespace sapsim

