/*
 * Builds two kinds of test SAP backends and packs metadata rows into fixed-width byte strings.
 * Sapsim runs a sapsim::Server over a repository on a loopback port. TestSap runs a
 * sapsim::Gateway that hands each incoming call to a module set by the test. Sapsim starts its
 * server in the constructor, and StartServer passes m_port and then stores the port Start returns,
 * so later starts ask for the same port. TestSap counts each call under a mutex and runs the
 * chosen module outside it.
 */
#include "sap_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

namespace saptest {

namespace {

std::string DemoPath() { return (velktest::SourceDir() / "demo" / "sapsim-repo.json").string(); }

void PutText(std::string& row, std::size_t offset, std::size_t length, const std::string& text) {
    // Pads with spaces and then cuts to length, so the field is always exactly length bytes and
    // the row keeps its size: "AB" into 5 gives "AB   ", and longer text is truncated.
    row.replace(offset, length, (text + std::string(length, ' ')).substr(0, length));
}

// Writes the int's 4 bytes in host byte order; offset + 4 must not pass the row's end.
void PutInt(std::string& row, std::size_t offset, int value) { std::memcpy(&row[offset], &value, 4); }

}  // namespace

// Parses the demo file as JSON, overwrites the two system keys, and reparses the dumped text as a
// repository.
sapsim::Repository DemoWith(const std::string& release, const std::string& kernelRelease) {
    nlohmann::json repo = nlohmann::json::parse(velktest::ReadFile(DemoPath()));
    repo["system"]["release"] = release;
    repo["system"]["kernel_release"] = kernelRelease;
    return sapsim::Repository::Parse(repo.dump(), "test repository");
}

// ---- Sapsim ----

Sapsim::Sapsim(sapsim::Repository repo) : m_repo(std::move(repo)) { StartServer(); }

Sapsim::Sapsim() : Sapsim(sapsim::Repository::Load(DemoPath())) {}

Sapsim::~Sapsim() { Stop(); }

void Sapsim::StartServer() {
    sapsim::ServeOptions o;
    o.port = m_port;
    o.repo = "test";
    o.outbox = (m_dir / "outbox").string();
    o.logLinesInMemory = 100000;  // LogLines reads it
    o.idocsInMemory = 100000;     // and Received() the IDocs
    m_server = std::make_unique<sapsim::Server>(
        m_repo, o, sapsim::SendOptions{3, std::chrono::milliseconds(0), [](std::chrono::milliseconds) {}});
    // Keeps the port actually bound, so a later StartServer from Restart asks for it again.
    m_port = m_server->Start();
}

void Sapsim::Stop() {
    if (m_server) m_server->Stop();
}

void Sapsim::Restart() {
    Stop();
    // Without the reset, assigning the new Server would construct it while the old one still
    // exists.
    m_server.reset();
    StartServer();
}

std::vector<std::string> Sapsim::LogLines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : m_server->Log().Lines())
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

CRfcLogonData Sapsim::Logon() const {
    CRfcLogonData logon;
    // at(0) throws std::out_of_range if the repository has no users.
    const sapsim::User& user = m_repo.Users().at(0);
    logon.m_rstrClient = user.client.c_str();
    logon.m_rstrUser = user.user.c_str();
    logon.m_rstrPassword = user.password.c_str();
    logon.m_rstrLanguage = user.language.c_str();
    return logon;
}

CRfcConnectData Sapsim::Connect() const {
    CRfcConnectData data;
    data.m_rstrHost = "127.0.0.1";
    data.m_rstrOptions = ("GWSERV=" + std::to_string(m_port)).c_str();
    return data;
}

void Sapsim::Configure(CRfcConnection& connection) const {
    connection.SetLogonData(Logon());
    connection.SetConnectData(Connect());
}

// ---- TestSap ----

TestSap::TestSap(std::string release, std::string kernelRelease) {
    sapsim::GatewayOptions o;
    o.system.sysid = "TST";
    o.system.release = std::move(release);
    o.system.kernel_release = std::move(kernelRelease);
    o.check_logon = [](const sapsim::LogonInfo& l, std::string& why) {
        if (l.client == "100" && l.user == "TESTER" && l.password == kPassword) return true;
        why = "Name or password is incorrect (repeat logon)";
        return false;
    };
    m_gateway = std::make_unique<sapsim::Gateway>(o, *this);
    m_port = m_gateway->Start();
}

TestSap::~TestSap() { m_gateway->Stop(); }

// The module is copied under the lock and called after it is released, so a module may itself call
// SetModule or Calls without deadlocking. Every call is counted, even one that ends in
// FUNCTION_NOT_FOUND.
velk::rfc::Reply TestSap::Handle(const velk::rfc::Call& call, const sapsim::CallerInfo& caller) {
    Module module;
    {
        std::lock_guard lock(m_mutex);
        ++m_calls[call.function];
        auto it = m_modules.find(call.function);
        if (it != m_modules.end()) module = it->second;
    }
    if (module) return module(call, caller);
    // RFCPING succeeds without a module unless the test has set one for it.
    if (call.function == "RFCPING") return velk::rfc::Reply::Ok();
    return velk::rfc::Reply::RaiseException("FUNCTION_NOT_FOUND");
}

void TestSap::SetModule(const std::string& name, Module module) {
    std::lock_guard lock(m_mutex);
    m_modules[name] = std::move(module);
}

int TestSap::Calls(const std::string& name) {
    std::lock_guard lock(m_mutex);
    // operator[] inserts a zero count for a name never called, so this returns 0.
    return m_calls[name];
}

void TestSap::Configure(CRfcConnection& connection) const {
    CRfcLogonData logon;
    logon.m_rstrClient = "100";
    logon.m_rstrUser = "TESTER";
    logon.m_rstrPassword = kPassword;
    logon.m_rstrLanguage = "E";
    CRfcConnectData data;
    data.m_rstrHost = "127.0.0.1";
    data.m_rstrOptions = ("GWSERV=" + std::to_string(m_port)).c_str();
    connection.SetLogonData(logon);
    connection.SetConnectData(data);
}

std::string TestSap::Registration(const std::string& program) const {
    return "-a " + program + " -g 127.0.0.1 -x " + std::to_string(m_port);
}

sapsim::OutboundResult TestSap::CallProgram(const std::string& program, velk::rfc::Call call, std::chrono::seconds limit) {
    // The call is captured by copy, and the lambda is mutable so that copy can be moved into
    // CallRegistered.
    auto future = std::async(std::launch::async, [this, program, call]() mutable {
        return m_gateway->CallRegistered(program, std::move(call));
    });
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "no reply from " << program << " within " << limit.count() << " s";
        // Cancelling is meant to release CallRegistered; future.get below still waits until the
        // task returns.
        m_gateway->CancelRegistration(program);
    }
    return future.get();
}

bool TestSap::WaitForRegistrations(const std::string& program, std::size_t count, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Polls every 5 ms and returns false only once the deadline has passed with too few
    // registrations.
    while (m_gateway->RegistrationCount(program) < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---- Metadata rows ----

std::string ParamsRow(const ParamRow& r) {
    // Layout: class byte at 0, three 30-byte texts at 1, 31 and 61, exid at 91, four ints at 92 to
    // 107; the remaining bytes up to 208 stay spaces.
    std::string row(208, ' ');
    row[0] = r.paramClass;
    PutText(row, 1, 30, r.name);
    PutText(row, 31, 30, r.tabName);
    PutText(row, 61, 30, r.fieldName);
    row[91] = r.exid;
    PutInt(row, 92, r.position);
    PutInt(row, 96, r.offset);
    PutInt(row, 100, r.intLength);
    PutInt(row, 104, r.decimals);
    return row;
}

std::string FieldsRow(const FieldRow& r) {
    // Zero-filled: texts at 0 and 30, ints at 60 to 75, exid at 76; bytes 77 to 79 stay zero.
    std::string row(80, '\0');
    PutText(row, 0, 30, r.tabName);
    PutText(row, 30, 30, r.fieldName);
    PutInt(row, 60, r.position);
    PutInt(row, 64, r.offset);
    PutInt(row, 68, r.intLength);
    PutInt(row, 72, r.decimals);
    row[76] = r.exid;
    return row;
}

velk::rfc::Reply TableReply(const std::string& table, std::uint32_t width, const std::vector<std::string>& rows) {
    velk::rfc::Reply reply;
    velk::rfc::Table t;
    t.name = table;
    t.width = width;
    for (const std::string& r : rows) t.AddRow(r);
    reply.tables.push_back(std::move(t));
    return reply;
}

// Returns the first value with that name; a missing name yields "", the same as an empty value.
std::string ValueOf(const std::vector<velk::rfc::Value>& values, const std::string& name) {
    for (const velk::rfc::Value& v : values)
        if (v.name == name) return v.data;
    return "";
}

}  // namespace saptest
