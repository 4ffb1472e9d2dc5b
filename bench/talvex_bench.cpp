// Work units per second through talvex (a real process, one pass over a SQLite buffer) to
// sapsim in-process, next to a baseline in the same run that sends the same IDocs straight
// through the RFC library, one transactional call each; and talvex's peak memory over a
// larger run.
//
//   talvex_bench [units] [units for the memory run]     # defaults 2000 and 10000
//
// Run from the build folder's parent or anywhere: talvex is found beside this program.
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_odbc.h"
#include "bench_process.h"
#include "rfcapi.h"
#include "sapsim/server.h"

namespace fs = std::filesystem;

namespace {

using velkbench::Fail;
using velkbench::Odbc;
using velkbench::ReadFile;

// Units 1..n of type ORD, each an order of header, item, text, item, text.
void FillBuffer(Odbc& db, int n) {
    db.Exec("delete from talvbuffer");
    db.Exec("begin");
    for (int i = 1; i <= n; ++i) {
        char data[128];
        std::snprintf(data, sizeof data, "45%08dEUR  CUST%06d%06dMAT-%014d%06dText of order %08d        ", i, i % 1000,
                      10, i, 1 + i % 500, i);
        db.Exec("insert into talvbuffer values ('ORD', '01', " + std::to_string(i) + ", '20080302140000', '" + data +
                "', 'BENCH')");
    }
    db.Exec("commit");
}

struct Run {
    double seconds;
    long peakKb;
    int exitCode;
};

// One pass of talvex over the buffer; its wall time and peak resident memory.
Run RunTalvex(const fs::path& talvex, const fs::path& work, const fs::path& registry) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = velkbench::StartService(talvex, "TALVEXBENCH", registry, work, "talvex.out");
    // The child's own high-water mark, read while it runs: its rusage would count this
    // process's memory too, which the spawn shares until the child's exec.
    int status = 0;
    long peakKb = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        std::ifstream st("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(st, line);)
            if (line.rfind("VmHWM:", 0) == 0) peakKb = std::max(peakKb, std::atol(line.c_str() + 6));
        usleep(20000);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, peakKb, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The IDocs sapsim received, sent again through the RFC library: one transactional call per
// IDoc under a new TID, confirmed.
double Baseline(std::uint16_t port, const std::vector<sapsim::Inbound::Received>& idocs) {
    const std::string cs = "TYPE=3 CLIENT=100 USER=DEMO PASSWD=demo-only-1 LANG=E ASHOST=127.0.0.1 GWSERV=" +
                           std::to_string(port);
    RFC_HANDLE h = RfcOpenEx(cs.c_str(), nullptr);
    if (h == RFC_HANDLE_NULL) Fail("RfcOpenEx");
    ITAB_H control = ItCreate("IDOC_CONTROL_REC_40", 524, 0, 0);
    ITAB_H data = ItCreate("IDOC_DATA_REC_40", 1063, 0, 0);
    RFC_TABLE tables[] = {{"IDOC_CONTROL_REC_40", 0, TYPC, 524, control, 0, 0},
                          {"IDOC_DATA_REC_40", 0, TYPC, 1063, data, 0, 0},
                          {}};
    const auto start = std::chrono::steady_clock::now();
    for (const auto& r : idocs) {
        ItFree(control);
        ItFree(data);
        std::memcpy(ItAppLine(control), r.idoc.control.data(), 524);
        for (const std::string& row : r.idoc.data) std::memcpy(ItAppLine(data), row.data(), 1063);
        RFC_TID tid;
        if (RfcCreateTransID(h, tid) != RFC_OK || RfcIndirectCallEx(h, "IDOC_INBOUND_ASYNCHRONOUS", nullptr, tables, tid) != RFC_OK ||
            RfcConfirmTransID(h, tid) != RFC_OK)
            Fail("baseline call");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ItDelete(control);
    ItDelete(data);
    RfcClose(h);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int units = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int memoryUnits = argc > 2 ? std::atoi(argv[2]) : 10000;
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path talvex = self.parent_path() / "talvex";
    const fs::path source = fs::path(VELK_SOURCE_DIR);
    if (!fs::exists(talvex)) Fail("talvex is not beside this program: " + talvex.string());

    const fs::path work = velkbench::BenchWorkFolder("talvex_bench");

    sapsim::ServeOptions options;
    options.port = 0;
    options.repo = (source / "demo" / "sapsim-repo.json").string();
    options.idocsInMemory = static_cast<std::size_t>(std::max(units, memoryUnits));  // the baseline resends them
    sapsim::Server sap(sapsim::Repository::Load(options.repo), options);
    const std::uint16_t port = sap.Start();

    {
        Odbc db("bench");
        db.Exec("pragma journal_mode=wal");
        db.Script(ReadFile(source / "demo" / "schema.sql"));
        db.Exec("insert into talvburtype values ('ORD', 'ZVKORD01', 'ZVKORD', 'DEMOCLNT')");
        const char* segments[] = {"Z1VKHDR", "Z1VKITM", "Z1VKSUB", "Z1VKITM", "Z1VKSUB"};
        for (int i = 0; i < 5; ++i)
            db.Exec(std::string("insert into talvidocstr values ('ZVKORD01', '") + segments[i] + "', " +
                    std::to_string(i + 1) + ")");
        db.Exec("insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values "
                "('ORD', 'Z1VKHDR', 'ORDERNO', 10, '1', NULL, NULL), ('ORD', 'Z1VKHDR', 'CURRENCY', 5, '2', NULL, NULL), "
                "('ORD', 'Z1VKHDR', 'CUSTOMER', 10, '3', NULL, NULL), ('ORD', 'Z1VKHDR', 'ORDERDATE', 0, 'K', '#DATE', NULL), "
                "('ORD', 'Z1VKITM', 'ITEMNO', 6, '4', NULL, NULL), ('ORD', 'Z1VKITM', 'MATERIAL', 18, '5', NULL, NULL), "
                "('ORD', 'Z1VKITM', 'QUANTITY', 6, '6', NULL, 'NONULL'), ('ORD', 'Z1VKITM', 'UNIT', 0, 'K', 'PCE', NULL), "
                "('ORD', 'Z1VKSUB', 'TEXTID', 0, 'K', 'ZT01', NULL), ('ORD', 'Z1VKSUB', 'TEXTLINE', 30, '7', NULL, NULL)");
        const std::pair<const char*, std::string> settings[] = {
            {"USER", "DEMO"}, {"PASSWORD", "demo-only-1"}, {"CLIENT", "100"}, {"LANGUAGE", "E"},
            {"SAPLOGIN", "ASHOST=127.0.0.1 GWSERV=" + std::to_string(port)}};
        for (const auto& [key, value] : settings)
            db.Exec(std::string("insert into kesk_config values ('") + key + "', '" + value + "')");
        FillBuffer(db, units);
    }
    fs::create_directories(work / "registry");
    fs::permissions(work / "registry", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(work / "registry" / "registry.reg")
        << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\"
           "TALVEXBENCH]\n\"DSN\"=\"bench\"\n\"ARGS\"=\"-1 -D 1\"\n";
    fs::permissions(work / "registry" / "registry.reg", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    const fs::path registry = work / "registry" / "registry.reg";

    const Run run = RunTalvex(talvex, work, registry);
    const auto received = sap.Received().ReceivedIdocs();
    Odbc db("bench");
    if (run.exitCode != 0 || static_cast<int>(received.size()) != units ||
        db.One("select count(*) from talvbuffer where sstatus = '03'") != std::to_string(units))
        Fail("talvex did not send every unit; see " + (work / "talvex.out").string());
    const double baseline = Baseline(port, received);
    std::printf("%d units of 5 segments\n", units);
    std::printf("talvex  %8.0f units/s  (%.2f s, peak %ld kB)\n", units / run.seconds, run.seconds, run.peakKb);
    std::printf("RFC     %8.0f IDocs/s  (%.2f s)   talvex/RFC %.3f\n", units / baseline, baseline,
                baseline / run.seconds);

    if (memoryUnits > 0) {
        FillBuffer(db, memoryUnits);
        const Run big = RunTalvex(talvex, work, registry);
        if (big.exitCode != 0 ||
            db.One("select count(*) from talvbuffer where sstatus = '03'") != std::to_string(memoryUnits))
            Fail("talvex did not send every unit of the memory run");
        std::printf("talvex peak memory after %d units: %ld kB (after %d: %ld kB); %.0f units/s\n", memoryUnits,
                    big.peakKb, units, run.peakKb, memoryUnits / big.seconds);
    }
    sap.Stop();
    fs::remove_all(work);
    return 0;
}
