// Round trips per second and table throughput of our RFC library against the gateway over
// loopback, next to a plain TCP echo of the same bytes in the same run. The ratios are what
// to compare between machines and versions; the absolute figures depend on the machine.
//
//   rfc_bench [round trips] [table calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rfcapi.h"
#include "sapsim/gateway.h"
#include "velk/rfc/channel.h"
#include "velk/rfc/messages.h"

namespace {

constexpr unsigned kRows = 1000;
constexpr unsigned kWidth = 1063;  // an IDoc data record

class Echo : public sapsim::ModuleHandler {
public:
    sapsim::Reply Handle(const sapsim::Call& call, const sapsim::CallerInfo&) override {
        sapsim::Reply r;
        r.values = call.values;
        r.tables = call.tables;
        return r;
    }
};

// Plain TCP: every message comes back as it went.
class TcpEcho {
public:
    TcpEcho() {
        m_listener.Bind("127.0.0.1", 0);
        m_thread = std::thread([this] {
            try {
                velk::rfc::Channel c = m_listener.Accept();
                for (;;) {
                    velk::rfc::Frame f = c.Receive();
                    c.Send(f.kind, f.payload);
                }
            } catch (const std::exception&) {
            }
        });
    }
    ~TcpEcho() {
        m_listener.Shutdown();
        m_client = velk::rfc::Channel();
        m_thread.join();
    }
    velk::rfc::Channel& Client() {
        if (!m_client.IsOpen()) m_client = velk::rfc::Channel::Connect("127.0.0.1", m_listener.Port());
        return m_client;
    }

private:
    velk::rfc::Listener m_listener;
    velk::rfc::Channel m_client;
    std::thread m_thread;
};

// Best of three runs, in seconds.
double Time(int iterations, const std::function<void()>& once) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < iterations; ++i) once();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void Check(bool ok, const char* what) {
    if (!ok) {
        RFC_ERROR_INFO_EX e{};
        RfcLastErrorEx(&e);
        std::fprintf(stderr, "%s failed: %s\n", what, e.message);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int round_trips = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int table_calls = argc > 2 ? std::atoi(argv[2]) : 50;

    Echo echo;
    sapsim::GatewayOptions options;
    options.check_logon = [](const sapsim::LogonInfo&, std::string&) { return true; };
    sapsim::Gateway gateway(options, echo);
    const std::uint16_t port = gateway.Start();
    const std::string cs = "TYPE=3 CLIENT=000 USER=BENCH PASSWD=bench LANG=E ASHOST=127.0.0.1 GWSERV=" + std::to_string(port);
    RFC_HANDLE h = RfcOpenEx(cs.c_str(), nullptr);
    Check(h != RFC_HANDLE_NULL, "RfcOpenEx");
    TcpEcho tcp;

    // Round trips: a call without data, and the same bytes through plain TCP.
    char* exception = nullptr;
    velk::rfc::Call empty;
    empty.function = "Z_ECHO";
    const std::string empty_bytes = velk::rfc::Encode(empty);
    double rfc_rt = Time(round_trips, [&] { Check(RfcCallReceive(h, "Z_ECHO", nullptr, nullptr, nullptr, &exception) == RFC_OK, "call"); });
    double tcp_rt = Time(round_trips, [&] {
        tcp.Client().Send(velk::rfc::Kind::Call, empty_bytes);
        tcp.Client().Receive();
    });

    // Tables: 1000 rows out and back.
    ITAB_H table = ItCreate("ROWS", kWidth, 0, 0);
    for (unsigned i = 0; i < kRows; ++i) std::memset(ItAppLine(table), 'A' + static_cast<int>(i % 26), kWidth);
    RFC_TABLE tables[] = {{"ROWS", 4, TYPC, 0, table, 0, 0}, {}};
    velk::rfc::Call big;
    big.function = "Z_ECHO";
    velk::rfc::Table t;
    t.name = "ROWS";
    t.width = kWidth;
    t.data.assign(static_cast<std::size_t>(kRows) * kWidth, 'A');
    big.tables.push_back(t);
    const std::string big_bytes = velk::rfc::Encode(big);
    double rfc_tab = Time(table_calls, [&] { Check(RfcCallReceive(h, "Z_ECHO", nullptr, nullptr, tables, &exception) == RFC_OK, "table call"); });
    Check(ItFill(table) == static_cast<int>(kRows), "rows back");
    double tcp_tab = Time(table_calls, [&] {
        tcp.Client().Send(velk::rfc::Kind::Call, big_bytes);
        tcp.Client().Receive();
    });
    RfcClose(h);
    ItDelete(table);

    const double mb = 2.0 * kRows * kWidth * table_calls / (1024.0 * 1024.0);  // out and back
    std::printf("round trips/s      RFC %10.0f   TCP echo %10.0f   RFC/TCP %.2f\n", round_trips / rfc_rt,
                round_trips / tcp_rt, tcp_rt / rfc_rt);
    std::printf("table MB/s (%ux%u) RFC %10.1f   TCP echo %10.1f   RFC/TCP %.2f\n", kRows, kWidth, mb / rfc_tab,
                mb / tcp_tab, tcp_tab / rfc_tab);
    return 0;
}
