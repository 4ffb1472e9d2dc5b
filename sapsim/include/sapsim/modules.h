#pragma once
// The function modules sapsim serves to its callers, over the call model of value.h.
#include <string>
#include <vector>

#include "sapsim/calllog.h"
#include "sapsim/faults.h"
#include "sapsim/inbound.h"
#include "sapsim/repository.h"
#include "sapsim/value.h"

namespace sapsim {

// The modules by name. Unknown modules raise FUNCTION_NOT_FOUND.
class Modules {
public:
    // Keeps references; all four must outlive this object.
    Modules(const Repository& repo, Inbound& inbound, Faults& faults, CallLog& log);
    Modules(const Modules&) = delete;
    Modules& operator=(const Modules&) = delete;

    // Runs one call under the fault switches that act on execution (fail before, fail after).
    model::Reply Execute(const model::Call& call);
    // Execute with the call and its reply in the call log.
    model::Reply Serve(const model::Call& call, const std::string& partner = "client");
    // The confirmation of a TID that this side executed.
    void Confirm(const std::string& tid);

    // The names of the modules with behaviour of their own.
    static std::vector<std::string> Names();

    const Repository& Repo() const { return m_repo; }

private:
    model::Reply Dispatch(const model::Call& call);

    const Repository& m_repo;
    Inbound& m_inbound;
    Faults& m_faults;
    CallLog& m_log;
};

}  // namespace sapsim
