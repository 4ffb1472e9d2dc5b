#pragma once
// ordvik as a real process against sapsim in-process and the test database (SQLite and
// PostgreSQL): the demo schema and rules, a registry store in the test's folder, and a sender
// that repeats a call under its TID until SAP would give up.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sapsim/server.h"
#include "velktest/idocrecords.h"
#include "velktest/odbc.h"

namespace e2e {

inline constexpr const char* kProgram = "ZORDVIK";

// One ordvik process in its own working directory; its output goes to a file there.
class OrdvikProcess {
public:
    OrdvikProcess(const std::filesystem::path& work, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env);
    ~OrdvikProcess();
    OrdvikProcess(const OrdvikProcess&) = delete;
    OrdvikProcess& operator=(const OrdvikProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    void Signal(int signal);
    // The exit code (-1 when a signal ended it); -2 when it had not ended within `limit` (it is
    // then killed).
    int Wait(std::chrono::seconds limit);
    bool Running();
    std::string Output() const;

private:
    pid_t m_pid = -1;
    std::filesystem::path m_log;
};

class OrdvikTest : public velktest::DbTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A working directory of its own for each converter (TID store, metadata cache, output).
    std::filesystem::path WorkDir(int n = 0);
    std::unique_ptr<OrdvikProcess> Start(int n = 0, std::vector<std::string> args = {"-run"});
    void Setting(const std::string& key, const std::string& value);
    // The registry key VELK of the converters: the test database's DSN (or `dsn`), user and password,
    // `values` (more lines such as "\"MODE\"=\"F\"") and ARGS (none when empty).
    void WriteRegistry(const std::string& values = "", const std::string& args = "-D 1", const std::string& dsn = "");
    // Waits until `count` converters are registered; false after `limit`.
    bool WaitForRegistrations(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60));

    // One call with these IDocs (under `tid`, else a new TID), repeated under its TID until it is
    // sent or `limit` passes.
    sapsim::IdocSender::Outcome SendUntilSent(const std::vector<velktest::DemoOrder>& orders,
                                              std::chrono::seconds limit = std::chrono::seconds(120),
                                              const std::string& tid = "");
    sapsim::IdocSender::Outcome SendOnce(const std::vector<velktest::DemoOrder>& orders, const std::string& tid = "");
    static sapsim::FlatIdoc Flat(const velktest::DemoOrder& order);

    std::vector<std::string> Rows(const std::string& sql);

    sapsim::Server& Sap() { return *m_sap; }
    // sapsim on this port (0: any free one); RestartSap serves again, on the same port.
    void StartSap(std::uint16_t port);
    void RestartSap();
    std::map<std::string, std::string> Env() const;

    velktest::TempDir m_dir;
    std::unique_ptr<sapsim::Server> m_sap;
};

}  // namespace e2e
