#pragma once
// SAP for the class library's tests: sapsim with the demo repository in-process on a loopback
// port, and sapsim's gateway with a few modules of the test's making where a test needs SAP
// to answer what the repository cannot (an empty release, bad metadata, calls to a
// registered program).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crfcconn.h"
#include "sapsim/gateway.h"
#include "sapsim/server.h"
#include "velktest/tempdir.h"

namespace saptest {

// The demo repository with its system section changed (release, kernel_release).
sapsim::Repository DemoWith(const std::string& release, const std::string& kernelRelease);

// sapsim serving a repository on 127.0.0.1.
class Sapsim {
public:
    explicit Sapsim(sapsim::Repository repo);
    Sapsim();  // the demo repository
    ~Sapsim();

    std::uint16_t Port() const { return m_port; }
    sapsim::Server& Server() { return *m_server; }
    void Stop();
    // Serves again on the same port.
    void Restart();
    // The call log lines that contain text.
    std::vector<std::string> LogLines(const std::string& text);

    // Logon data of the demo user and connection options that reach this sapsim.
    CRfcLogonData Logon() const;
    CRfcConnectData Connect() const;
    void Configure(CRfcConnection& connection) const;

private:
    void StartServer();

    velktest::TempDir m_dir;
    sapsim::Repository m_repo;
    std::unique_ptr<sapsim::Server> m_server;
    std::uint16_t m_port = 0;
};

// A module the test plays: answers one call.
using Module = std::function<velk::rfc::Reply(const velk::rfc::Call&, const sapsim::CallerInfo&)>;

// sapsim's gateway with modules of the test. Logon: client 100, user TESTER, password kPassword.
class TestSap : public sapsim::ModuleHandler {
public:
    static constexpr const char* kPassword = "Geheim-42x";

    explicit TestSap(std::string release = "46C", std::string kernelRelease = "640");
    ~TestSap() override;

    velk::rfc::Reply Handle(const velk::rfc::Call& call, const sapsim::CallerInfo& caller) override;

    void SetModule(const std::string& name, Module module);
    int Calls(const std::string& name);
    std::uint16_t Port() const { return m_port; }
    sapsim::Gateway& Gateway() { return *m_gateway; }
    void Configure(CRfcConnection& connection) const;
    std::string Registration(const std::string& program) const;

    // A call to a registered program, waited for at most `limit`; fails the test on time-out.
    sapsim::OutboundResult CallProgram(const std::string& program, velk::rfc::Call call,
                                       std::chrono::seconds limit = std::chrono::seconds(20));
    // Waits until the program has `count` registrations.
    bool WaitForRegistrations(const std::string& program, std::size_t count,
                              std::chrono::seconds limit = std::chrono::seconds(20));

private:
    std::mutex m_mutex;
    std::map<std::string, Module> m_modules;
    std::map<std::string, int> m_calls;
    std::unique_ptr<sapsim::Gateway> m_gateway;
    std::uint16_t m_port = 0;
};

// Rows of RFC_GET_FUNCTION_INTERFACE's PARAMS (4.x layout, 208 bytes) and of
// RFC_GET_STRUCTURE_DEFINITION's FIELDS (4.x layout, 80 bytes), for modules that describe
// an interface.
struct ParamRow {
    char paramClass;
    std::string name, tabName, fieldName;
    char exid;
    int position, offset, intLength, decimals;
};
std::string ParamsRow(const ParamRow& row);
struct FieldRow {
    std::string tabName, fieldName;
    int position, offset, intLength, decimals;
    char exid;
};
std::string FieldsRow(const FieldRow& row);
// A reply with one table of the given rows.
velk::rfc::Reply TableReply(const std::string& table, std::uint32_t width, const std::vector<std::string>& rows);

// The text of a value of a call or reply.
std::string ValueOf(const std::vector<velk::rfc::Value>& values, const std::string& name);

template <class Fn>
std::string ThrownText(Fn f) {
    try {
        f();
    } catch (const char* e) {
        return e;
    }
    return "";
}

}  // namespace saptest
