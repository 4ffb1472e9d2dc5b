#pragma once
// A gateway with a small module handler of its own, for tests of the library against it.
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rfcapi.h"
#include "sapsim/gateway.h"

namespace rfctest {

constexpr const char* kUser = "TESTER";
constexpr const char* kPassword = "Geheim-42x";

// Modules:
//   Z_ECHO    every value back under its own name; every table back with one row "ADDED" more
//   Z_RAISE   raises NOT_FOUND
//   Z_FAIL    ends in a system failure
//   Z_COUNT   counts its executions (transactional calls land here)
//   Z_NESTED  from a registered program: calls DEPTH2 on that program and returns its OUT value
class TestModules : public sapsim::ModuleHandler {
public:
    sapsim::Gateway* gateway = nullptr;
    std::atomic<int> count{0};
    std::mutex mutex;
    std::vector<std::string> seen;  // everything handler and hooks saw, as text

    sapsim::Reply Handle(const sapsim::Call& call, const sapsim::CallerInfo& caller) override;
    void Remember(const sapsim::Call& call);
};

class RecordingHooks : public sapsim::GatewayHooks {
public:
    explicit RecordingHooks(TestModules& m) : m_modules(m) {}
    void LogCall(const sapsim::Call& call, const sapsim::CallerInfo&) override { m_modules.Remember(call); }
    sapsim::CallFault OnCall(const sapsim::Call&, const sapsim::CallerInfo&) override { return fault.exchange(sapsim::CallFault::None); }
    bool FailConfirm(const std::string&, const sapsim::CallerInfo&) override { return fail_confirm; }

    std::atomic<sapsim::CallFault> fault{sapsim::CallFault::None};  // for the next call only
    std::atomic<bool> fail_confirm{false};

private:
    TestModules& m_modules;
};

struct GatewayFixture {
    TestModules modules;
    RecordingHooks hooks{modules};
    sapsim::Gateway gateway;
    std::uint16_t port;

    GatewayFixture();
    static sapsim::GatewayOptions Options();
    std::string ConnectString(const std::string& password = kPassword) const;
    std::string Registration(const std::string& program) const;
    RFC_HANDLE Open();
};

// The table's rows as strings.
std::vector<std::string> Rows(ITAB_H t);
ITAB_H MakeTable(const char* name, unsigned width, const std::vector<std::string>& rows);

}  // namespace rfctest
