// Round trips per second and table throughput of our RFC library against the gateway over
// loopback, next to a plain TCP echo of the same bytes in the same run. The ratios are what
// to compare between machines and versions; the absolute figures depend on the machine.
//
//   rfc_bench [round trips] [table calls]
//
// Round trips are timed with the threads on one CPU (the given number per timed run) and on
// two (a tenth of them: each costs ten times as much).
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rfcapi.h"
#include "sapsim/gateway.h"
#include "velk/rfc/channel.h"
#include "velk/rfc/messages.h"

namespace {

constexpr unsigned kRows = 1000;
constexpr unsigned kWidth = 1063;  // an IDoc data record

// Answers with what it got, moved, not copied: the figures are the library's.
class Echo : public sapsim::ModuleHandler {
public:
    sapsim::Reply Handle(const sapsim::Call& call, const sapsim::CallerInfo& caller) override {
        return Take(sapsim::Call(call), caller);
    }
    sapsim::Reply Take(sapsim::Call&& call, const sapsim::CallerInfo&) override {
        sapsim::Reply r;
        r.values = std::move(call.values);
        r.tables = std::move(call.tables);
        return r;
    }
};

// Where the caller and the partners' threads run. A round trip hands the CPU to the partner's
// thread and back. With both threads on one CPU each hand-off is a switch; with the partner on
// another CPU that has gone idle, it is a wake-up of that CPU, which on a virtual machine whose
// idle CPUs halt costs more than all the rest of the round trip. Left to the scheduler, a pair
// of threads stays on one CPU in one run and on two in the next, and the RFC pair and the echo
// pair need not land alike, so round trips are timed with the threads placed, in both ways.
class Placement {
public:
    Placement() {
        CPU_ZERO(&m_allowed);
        ::sched_getaffinity(0, sizeof m_allowed, &m_allowed);
        const int here = ::sched_getcpu();
        m_home = here >= 0 && CPU_ISSET(here, &m_allowed) ? here : Next(-1);
        m_other = Next(m_home);
        if (m_other < 0) m_other = Next(-1);
        if (m_other == m_home) m_other = -1;
    }
    bool HasTwo() const { return m_other >= 0; }
    // The thread of a partner; from the thread that starts it.
    void AddPartner(pthread_t thread) {
        std::lock_guard lock(m_mutex);
        m_partners.push_back(thread);
    }
    // Partners on one CPU; the caller on the same or, with apart, on another.
    void Place(bool apart) {
        std::lock_guard lock(m_mutex);
        for (pthread_t t : m_partners) Pin(t, m_home);
        Pin(::pthread_self(), apart ? m_other : m_home);
    }
    // Back to where the scheduler likes.
    void Release() {
        std::lock_guard lock(m_mutex);
        for (pthread_t t : m_partners) ::pthread_setaffinity_np(t, sizeof m_allowed, &m_allowed);
        ::pthread_setaffinity_np(::pthread_self(), sizeof m_allowed, &m_allowed);
    }

private:
    // The first CPU this process may use after the given one, -1 when none.
    int Next(int after) const {
        for (int cpu = after + 1; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &m_allowed)) return cpu;
        return -1;
    }
    static void Pin(pthread_t thread, int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::pthread_setaffinity_np(thread, sizeof one, &one);
    }
    cpu_set_t m_allowed;
    int m_home = 0;
    int m_other = -1;
    std::mutex m_mutex;
    std::vector<pthread_t> m_partners;
};

// Plain TCP: every message comes back as it went, through one buffer kept across messages.
class TcpEcho {
public:
    explicit TcpEcho(Placement& placement) {
        m_listener.Bind("127.0.0.1", 0);
        m_thread = std::thread([this] {
            try {
                velk::rfc::Channel c = m_listener.Accept();
                velk::rfc::Buffer buffer;
                for (;;) {
                    const velk::rfc::Kind kind = c.ReceiveInto(buffer);
                    c.Send(kind, buffer.View());
                }
            } catch (const std::exception&) {
            }
        });
        placement.AddPartner(m_thread.native_handle());
    }
    // Sends the bytes and waits for them to come back.
    void RoundTrip(const std::string& payload) {
        Client().Send(velk::rfc::Kind::Call, payload);
        Client().ReceiveInto(m_back);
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
    velk::rfc::Buffer m_back;
    std::thread m_thread;
};

// The two take turns, 15 runs each, so that other work on the machine weighs on both alike.
struct Timing {
    double best_a = 1e9;  // seconds of the best run of each
    double best_b = 1e9;
    // Median over the turns of b's time over a's: a run of each next to the other's, so that
    // other work that comes and goes cannot favour one by giving it the one quiet run.
    double ratio = 0;
};

Timing Time(int iterations, const std::function<void()>& a, const std::function<void()>& b) {
    auto run = [iterations](const std::function<void()>& once) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < iterations; ++i) once();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    Timing t;
    std::vector<double> ratios;
    for (int round = 0; round < 15; ++round) {
        const double time_a = run(a);
        const double time_b = run(b);
        t.best_a = std::min(t.best_a, time_a);
        t.best_b = std::min(t.best_b, time_b);
        ratios.push_back(time_b / time_a);
    }
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    t.ratio = ratios[ratios.size() / 2];
    return t;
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
    Placement placement;
    sapsim::GatewayOptions options;
    options.check_logon = [](const sapsim::LogonInfo&, std::string&) { return true; };
    options.start_thread = [&placement](std::function<void()> run) {
        std::thread t(std::move(run));
        placement.AddPartner(t.native_handle());
        return t;
    };
    sapsim::Gateway gateway(options, echo);
    const std::uint16_t port = gateway.Start();
    const std::string cs = "TYPE=3 CLIENT=000 USER=BENCH PASSWD=bench LANG=E ASHOST=127.0.0.1 GWSERV=" + std::to_string(port);
    RFC_HANDLE h = RfcOpenEx(cs.c_str(), nullptr);
    Check(h != RFC_HANDLE_NULL, "RfcOpenEx");
    TcpEcho tcp(placement);

    // Round trips: a call without data, and the same bytes through plain TCP, with the threads
    // on one CPU and on two.
    char* exception = nullptr;
    velk::rfc::Call empty;
    empty.function = "Z_ECHO";
    const std::string empty_bytes = velk::rfc::Encode(empty);
    tcp.RoundTrip(empty_bytes);  // connects before the clock runs
    auto round_trip_times = [&](bool apart, int n) {
        placement.Place(apart);
        const auto times = Time(
            n, [&] { Check(RfcCallReceive(h, "Z_ECHO", nullptr, nullptr, nullptr, &exception) == RFC_OK, "call"); },
            [&] { tcp.RoundTrip(empty_bytes); });
        placement.Release();
        return times;
    };
    const int round_trips_apart = std::max(1, round_trips / 10);
    const Timing together = round_trip_times(false, round_trips);
    const Timing apart = placement.HasTwo() ? round_trip_times(true, round_trips_apart) : Timing{};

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
    const Timing tab =
        Time(table_calls, [&] { Check(RfcCallReceive(h, "Z_ECHO", nullptr, nullptr, tables, &exception) == RFC_OK, "table call"); },
             [&] { tcp.RoundTrip(big_bytes); });
    Check(ItFill(table) == static_cast<int>(kRows), "rows back");
    RfcClose(h);
    ItDelete(table);

    const double mb = 2.0 * kRows * kWidth * table_calls / (1024.0 * 1024.0);  // out and back
    std::printf("round trips/s, one CPU   RFC %10.0f   TCP echo %10.0f   RFC/TCP %.2f\n", round_trips / together.best_a,
                round_trips / together.best_b, together.ratio);
    if (placement.HasTwo())
        std::printf("round trips/s, two CPUs  RFC %10.0f   TCP echo %10.0f   RFC/TCP %.2f\n", round_trips_apart / apart.best_a,
                    round_trips_apart / apart.best_b, apart.ratio);
    else
        std::printf("round trips/s, two CPUs  not measured: this process may use one CPU only\n");
    std::printf("table MB/s (%ux%u)       RFC %10.1f   TCP echo %10.1f   RFC/TCP %.2f\n", kRows, kWidth,
                mb / tab.best_a, mb / tab.best_b, tab.ratio);
    return 0;
}
