/*
 * Provides the module handler that the test gateway runs, the fixture that starts that gateway
 * with a logon check, and helpers that turn internal tables into row strings and back. The fixture
 * builds modules, then hooks, then the gateway in member order, starts the gateway to learn its
 * port, and only then gives the modules a pointer to the gateway so that Z_NESTED can call a
 * registered program back. ConnectString and Registration build the texts the library needs to
 * reach that port.
 */
#include "rfc_fixture.h"

#include <algorithm>
#include <cstring>

namespace rfctest {

sapsim::Reply TestModules::Handle(const sapsim::Call& call, const sapsim::CallerInfo& caller) {
    if (call.function == "Z_ECHO") {
        sapsim::Reply r;
        r.values = call.values;
        // Each table is taken by value, so the "ADDED" row goes into the copy that is returned and
        // not into the incoming call.
        for (sapsim::Table t : call.tables) {
            t.AddRow("ADDED");
            r.tables.push_back(std::move(t));
        }
        return r;
    }
    if (call.function == "Z_RAISE") return sapsim::Reply::RaiseException("NOT_FOUND");
    if (call.function == "Z_FAIL") return sapsim::Reply::SystemFailure("SIMULATED", "the module broke down");
    if (call.function == "Z_COUNT") {
        ++count;
        return sapsim::Reply::Ok();
    }
    // Without a registered caller or a gateway, Z_NESTED falls through to FUNCTION_NOT_FOUND.
    if (call.function == "Z_NESTED" && caller.registered && gateway) {
        sapsim::Call inner;
        inner.function = "DEPTH2";
        inner.values.push_back({"IN", "from the gateway"});
        // Calls back into the registered program that sent this call; a transport failure becomes
        // a NESTED system failure carrying the error text, an empty reply raises NO_VALUE, and
        // otherwise the first returned value comes back as OUT.
        sapsim::OutboundResult r = gateway->CallRegistered(caller.program_id, inner);
        if (!r.ok) return sapsim::Reply::SystemFailure("NESTED", r.error);
        sapsim::Reply out;
        if (r.reply.values.empty()) return sapsim::Reply::RaiseException("NO_VALUE");
        out.values.push_back({"OUT", r.reply.values[0].data});
        return out;
    }
    return sapsim::Reply::RaiseException("FUNCTION_NOT_FOUND");
}

void TestModules::Remember(const sapsim::Call& call) {
    // The lock guards seen, which both the handler and the hooks append to.
    std::lock_guard lock(mutex);
    std::string text = call.function + " " + call.tid;
    for (const auto& v : call.values) text += " " + v.name + "=" + v.data;
    for (const auto& t : call.tables) text += " " + t.name + ":" + t.data;
    // An entry reads like "Z_IDOC <tid> IN=abc LINES:<data> <user> <client> <program>".
    text += " " + call.caller.user + " " + call.caller.client + " " + call.caller.program;
    seen.push_back(text);
}

sapsim::GatewayOptions GatewayFixture::Options() {
    sapsim::GatewayOptions o;
    o.system.sysid = "VLK";
    o.system.release = "46C";
    o.system.kernel_release = "640";
    // Only client 100 with kUser and kPassword logs on; any other logon gets the reason written
    // into why.
    o.check_logon = [](const sapsim::LogonInfo& l, std::string& why) {
        if (l.client == "100" && l.user == kUser && l.password == kPassword) return true;
        why = "Name or password is incorrect (repeat logon)";
        return false;
    };
    return o;
}

// port is declared after gateway, so Start runs on a fully constructed gateway before port takes
// its result.
GatewayFixture::GatewayFixture() : gateway(Options(), modules, &hooks), port(gateway.Start()) {
    modules.gateway = &gateway;
}

std::string GatewayFixture::ConnectString(const std::string& password) const {
    return "TYPE=3 CLIENT=100 USER=" + std::string(kUser) + " PASSWD=" + password +
           " LANG=E ASHOST=127.0.0.1 SYSNR=00 GWSERV=" + std::to_string(port) + " USE_SAPGUI=0";
}

std::string GatewayFixture::Registration(const std::string& program) const {
    return "-a " + program + " -g 127.0.0.1 -x " + std::to_string(port);
}

RFC_HANDLE GatewayFixture::Open() {
    RFC_ERROR_INFO_EX e{};
    // The error details are dropped; callers look only at the returned handle.
    return RfcOpenEx(ConnectString().c_str(), &e);
}

std::vector<std::string> Rows(ITAB_H t) {
    std::vector<std::string> rows;
    // ItFill gives -1 for a bad handle, so the loop does not run and the result is empty.
    int n = ItFill(t);
    for (int i = 1; i <= n; ++i)
        rows.emplace_back(static_cast<const char*>(ItGetLine(t, static_cast<unsigned>(i))),
                          static_cast<std::size_t>(ItLeng(t)));
    return rows;
}

ITAB_H MakeTable(const char* name, unsigned width, const std::vector<std::string>& rows) {
    ITAB_H t = ItCreate(name, width, 0, 0);
    for (const std::string& r : rows) {
        char* line = static_cast<char*>(ItAppLine(t));
        // A longer row is cut at width, and a shorter one leaves the rest of the new, zero-filled
        // row at zero.
        std::memcpy(line, r.data(), std::min<std::size_t>(r.size(), width));
    }
    return t;
}

}  // namespace rfctest
