// Work units per second through talvex (a real process, one pass over the buffer) to sapsim
// in-process, next to a baseline that sends the same IDocs straight through the RFC library,
// one transactional call each (new TID, indirect call, confirmation) on one kept connection.
//
//   talvex_bench [--units N] [--runs R] [--db sqlite|pg] [--history N] [--memory N] [--floor on]
//                [--pg-options K=V;...]
//
//   --units    units of one timed run (default 2000)
//   --runs     rounds; each runs talvex, then the baseline for as long as talvex took (default 5)
//   --db       the buffer's database: sqlite (a WAL file in the work folder, the default) or pg,
//              a database made for the run on the cluster that scripts/pg.sh started
//              (VELK_PG_HOST, VELK_PG_PORT, VELK_PG_USER, VELK_PG_DB)
//   --history  also run talvex in each round on a TID store that holds this many confirmed
//              records, next to the empty store
//   --memory   afterwards one pass over this many units, with talvex's memory as it goes
//   --floor on also time, in each round, the work that the sender's design asks for a unit,
//              done by a plain program: the same statements prepared once (the claim and the
//              end, a transaction each; the two structure reads and the TID's record in
//              autocommit, as talvex runs them), the TID store's two
//              records, and the check (RFCPING), the call and the confirmation on a kept
//              connection; what talvex could reach at best
//   --pg-options  further settings of the PostgreSQL DSN, "Key=Value;Key=Value" (e.g.
//              "Protocol=7.4-1;UseServerSidePrepare=0")
//
// Only the units are timed: from the moment sapsim has the IDoc of a run's first unit to the
// moment it has the one of its last (the process's start, its logon and the first unit's
// link, and the wait after its single pass are not). Every run gets new unit numbers, so the
// arrivals of one run cannot be taken for another's. TALVEX_BENCH_WRAP, when set, is a command
// put in front of talvex (e.g. "valgrind --tool=callgrind"), for profiling.
//
// talvex is found beside this program.
#include <sql.h>
#include <sqlext.h>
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
#include <string>
#include <thread>
#include <vector>

#include "bench_odbc.h"
#include "bench_process.h"
#include "idoctid.h"
#include "rfcapi.h"
#include "sapsim/server.h"


namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using velkbench::Fail;
using velkbench::Odbc;
using velkbench::ReadFile;
using velkbench::CpuSeconds;
using velkbench::StatusKb;

constexpr const char* kKey = "TALVEXBENCH";
// The order number of unit n: "45" and eight digits, the first field of the IDoc's header.
constexpr int kOrderDigits = 8;

struct Options {
    int units = 2000;
    int runs = 5;
    bool pg = false;
    long history = 0;
    int memoryUnits = 0;
    std::string pgOptions;  // further lines of the PostgreSQL DSN, "Key=Value;Key=Value"
    bool floor = false;
};

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v)
            Fail("usage: talvex_bench [--units N] [--runs R] [--db sqlite|pg] [--history N] [--memory N] "
                 "[--pg-options K=V;...] [--floor on]");
        ++i;
        if (a == "--units") o.units = std::atoi(v);
        else if (a == "--runs") o.runs = std::atoi(v);
        else if (a == "--db") o.pg = std::string(v) == "pg";
        else if (a == "--history") o.history = std::atol(v);
        else if (a == "--memory") o.memoryUnits = std::atoi(v);
        else if (a == "--pg-options") o.pgOptions = v;
        else if (a == "--floor") o.floor = std::string(v) == "on";
        else Fail("unknown option " + a);
    }
    if (o.units < 2 || o.runs < 1) Fail("--units must be 2 or more and --runs 1 or more");
    return o;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string FindDriver(const char* file) {
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc", "/usr/lib/odbc"}) {
        const fs::path p = fs::path(dir) / file;
        if (fs::exists(p)) return p.string();
    }
    return file;
}

// The DSN "bench" on a database of its own on the cluster of scripts/pg.sh; "benchadmin" on
// the cluster's own database, to make and drop it.
std::string UsePostgres(const fs::path& work, std::string options) {
    if (Env("VELK_PG_HOST").empty()) Fail("--db pg: no cluster (source scripts/pg.sh and run velk_pg_start)");
    const std::string db = "talvexbench_" + std::to_string(getpid());
    for (char& c : options)
        if (c == ';') c = '\n';
    auto dsn = [&](const std::string& name, const std::string& database) {
        return "[" + name + "]\nDriver=PostgreSQL\nServername=" + Env("VELK_PG_HOST") + "\nPort=" + Env("VELK_PG_PORT") +
               "\nDatabase=" + database + "\nUsername=" + Env("VELK_PG_USER") + "\n" + options + "\n\n";
    };
    std::ofstream(work / "odbc" / "odbcinst.ini")
        << "[SQLite3]\nDriver=libsqlite3odbc.so\n\n[PostgreSQL]\nDriver=" << FindDriver("psqlodbca.so") << "\n";
    std::ofstream(work / "odbc" / "odbc.ini") << dsn("bench", db) << dsn("benchadmin", Env("VELK_PG_DB"));
    Odbc admin("benchadmin");
    admin.Exec("DROP DATABASE IF EXISTS " + db);
    admin.Exec("CREATE DATABASE " + db);
    return db;
}

std::string OrderNo(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "45%0*d", kOrderDigits, n);
    return text;
}

// Units first+1 .. first+n of type ORD, each an order of header, item, text, item, text.
void FillBuffer(Odbc& db, int first, int n, bool pg) {
    db.Exec("delete from talvbuffer");
    db.Exec("begin");
    for (int i = first + 1; i <= first + n; ++i) {
        char data[128];
        std::snprintf(data, sizeof data, "%sEUR  CUST%06d%06dMAT-%014d%06dText of order %08d        ",
                      OrderNo(i).c_str(), i % 1000, 10, i, 1 + i % 500, i);
        db.Exec("insert into talvbuffer values ('ORD', '01', " + std::to_string(i) + ", '20080302140000', '" + data +
                "', 'BENCH')");
    }
    db.Exec("commit");
    // The rows of earlier runs leave dead versions behind on PostgreSQL.
    if (pg) db.Exec("vacuum analyze talvbuffer");
}

// A TID store of n confirmed records whose TIDs share their first twelve digits, as the TIDs
// of one system do.
void WriteTidStore(const fs::path& file, long n) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "***   TID-MANAGEMENT FOR TRANSACTIONAL RFC (Server Program)   ***\n";
    char line[80];
    for (long i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "Sun Mar  2 14:03:09 2008  0A0B0C0D0E0F%012lX  CONFIRMED\n",
                      static_cast<unsigned long>(i));
        out << line;
    }
}

// The order number (unit) of an IDoc talvex sent, from its header segment; -1 for another.
int UnitOf(const sapsim::FlatIdoc& idoc) {
    if (idoc.data.empty() || idoc.data[0].size() < 63 + 2 + kOrderDigits) return -1;
    return std::atoi(idoc.data[0].substr(63 + 2, kOrderDigits).c_str());
}

pid_t StartTalvex(const fs::path& talvex, const fs::path& registry, const fs::path& dir) {
    std::vector<std::string> wrap;
    std::istringstream words(Env("TALVEX_BENCH_WRAP"));
    for (std::string w; words >> w;) wrap.push_back(w);
    return velkbench::StartService(talvex, kKey, registry, dir, "talvex.out", std::move(wrap));
}

struct Run {
    double seconds = 0;  // from the first unit's IDoc to the last one's
    int timedUnits = 0;  // the units in that time (all but the first)
    double cpuSeconds = 0;  // talvex's CPU time (user and system) in that time
    long peakKb = 0;
    std::vector<std::pair<int, long>> residentKb;  // units sent, VmRSS then
    double Rate() const { return timedUnits / seconds; }
    double CpuMicrosPerUnit() const { return cpuSeconds * 1e6 / timedUnits; }
};

// One pass of talvex over units first+1 .. first+n, timed by what sapsim receives. sapsim
// keeps only its last IDoc: watching it costs the run next to nothing. With memorySteps, the
// resident memory after every memorySteps-th part of the units, and the peak.
Run RunTalvex(sapsim::Server& sap, const fs::path& talvex, const fs::path& registry, const fs::path& dir, int first,
              int n, int memorySteps = 0) {
    const pid_t pid = StartTalvex(talvex, registry, dir);
    Run run;
    Clock::time_point start{}, end{};
    double cpuStart = 0, cpuEnd = 0;
    bool started = false, ended = false;
    int nextStep = 1;
    int status = 0;
    for (;;) {
        const auto idocs = sap.Received().ReceivedIdocs();
        const auto now = Clock::now();
        const int unit = idocs.empty() ? -1 : UnitOf(idocs.back().idoc);
        if (unit > first && unit <= first + n) {
            if (!started) start = now, cpuStart = CpuSeconds(pid), started = true;
            if (unit == first + n && !ended) end = now, cpuEnd = CpuSeconds(pid), ended = true;
            if (memorySteps > 0 && unit - first >= nextStep * n / memorySteps) {
                run.residentKb.emplace_back(unit - first, StatusKb(pid, "VmRSS:"));
                ++nextStep;
            }
        }
        if (memorySteps > 0) run.peakKb = std::max(run.peakKb, StatusKb(pid, "VmHWM:"));
        if (waitpid(pid, &status, WNOHANG) != 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !ended)
        Fail("talvex did not send every unit; see " + (dir / "talvex.out").string());
    run.seconds = std::chrono::duration<double>(end - start).count();
    run.timedUnits = n - 1;
    run.cpuSeconds = cpuEnd - cpuStart;
    return run;
}

// A connection to sapsim logged on as the demo user, with the two tables of an IDoc call.
class IdocLink {
public:
    explicit IdocLink(std::uint16_t port) {
        const std::string cs = "TYPE=3 CLIENT=100 USER=DEMO PASSWD=demo-only-1 LANG=E ASHOST=127.0.0.1 GWSERV=" +
                               std::to_string(port);
        handle = RfcOpenEx(cs.c_str(), nullptr);
        if (handle == RFC_HANDLE_NULL) Fail("RfcOpenEx");
        tables[0] = {"IDOC_CONTROL_REC_40", 0, TYPC, 524, ItCreate("IDOC_CONTROL_REC_40", 524, 0, 0), 0, 0};
        tables[1] = {"IDOC_DATA_REC_40", 0, TYPC, 1063, ItCreate("IDOC_DATA_REC_40", 1063, 0, 0), 0, 0};
    }
    ~IdocLink() {
        ItDelete(tables[0].ithandle);
        ItDelete(tables[1].ithandle);
        RfcClose(handle);
    }
    IdocLink(const IdocLink&) = delete;
    IdocLink& operator=(const IdocLink&) = delete;
    // The tables hold the IDoc's records, and nothing else.
    void Fill(const sapsim::FlatIdoc& idoc) {
        ItFree(tables[0].ithandle);
        ItFree(tables[1].ithandle);
        std::memcpy(ItAppLine(tables[0].ithandle), idoc.control.data(), 524);
        for (const std::string& row : idoc.data) std::memcpy(ItAppLine(tables[1].ithandle), row.data(), 1063);
    }

    RFC_HANDLE handle = RFC_HANDLE_NULL;
    RFC_TABLE tables[3] = {};
};

// The IDocs sent again straight through the RFC library for `seconds`, in turn, one
// transactional call each under a new TID, confirmed; IDocs per second.
double Baseline(std::uint16_t port, const std::vector<sapsim::FlatIdoc>& idocs, double seconds) {
    IdocLink link(port);
    const RFC_HANDLE h = link.handle;
    const auto start = Clock::now();
    long sent = 0;
    double elapsed = 0;
    do {
        link.Fill(idocs[static_cast<std::size_t>(sent) % idocs.size()]);
        RFC_TID tid;
        if (RfcCreateTransID(h, tid) != RFC_OK ||
            RfcIndirectCallEx(h, "IDOC_INBOUND_ASYNCHRONOUS", nullptr, link.tables, tid) != RFC_OK ||
            RfcConfirmTransID(h, tid) != RFC_OK)
            Fail("baseline call");
        ++sent;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return sent / elapsed;
}

// A statement prepared once on a connection in manual commit, with text parameters.
class Prepared {
public:
    Prepared(SQLHDBC dbc, const std::string& sql) : m_sql(sql) {
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &m_st);
        if (!SQL_SUCCEEDED(SQLPrepare(m_st, reinterpret_cast<SQLCHAR*>(m_sql.data()), SQL_NTS)))
            Fail("prepare: " + sql);
    }
    ~Prepared() { SQLFreeHandle(SQL_HANDLE_STMT, m_st); }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    // Executes with the values; a result set is read to its end. The number of rows changed
    // or read.
    long Run(const std::vector<std::string>& values) {
        m_values = values;
        m_lengths.assign(values.size(), 0);
        for (std::size_t i = 0; i < m_values.size(); ++i) {
            m_lengths[i] = static_cast<SQLLEN>(m_values[i].size());
            SQLBindParameter(m_st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                             m_values[i].size() + 1, 0, m_values[i].data(), 0, &m_lengths[i]);
        }
        const SQLRETURN rc = SQLExecute(m_st);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) Fail("statement failed: " + m_sql.substr(0, 80));
        SQLSMALLINT columns = 0;
        SQLNumResultCols(m_st, &columns);
        long rows = 0;
        if (columns > 0) {
            char value[256];
            SQLLEN ind = 0;
            while (SQL_SUCCEEDED(SQLFetch(m_st))) {
                for (SQLUSMALLINT c = 1; c <= columns; ++c) SQLGetData(m_st, c, SQL_C_CHAR, value, sizeof value, &ind);
                ++rows;
            }
        } else {
            SQLLEN n = 0;
            SQLRowCount(m_st, &n);
            rows = n;
        }
        SQLFreeStmt(m_st, SQL_CLOSE);
        return rows;
    }

private:
    std::string m_sql;
    SQLHSTMT m_st = SQL_NULL_HSTMT;
    std::vector<std::string> m_values;
    std::vector<SQLLEN> m_lengths;
};

// The work of units first+1 .. first+n as the sender's design asks for it, done plainly: the
// statements talvex runs for a unit, each prepared once; the TID store's records; the check,
// the call and the confirmation. Units per second.
double Floor(std::uint16_t port, const std::vector<sapsim::FlatIdoc>& idocs, const fs::path& dir, int first, int n) {
    Odbc db("bench");
    const SQLHDBC dbc = db.Handle();
    SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    const std::string key = "snummer = CAST(? AS NUMERIC) AND sdatetime = ? AND sstation = ?";
    const std::string rowKey = "snummer = ? AND sdatetime = ? AND sstation = ?";
    Prepared claim(dbc, "UPDATE talvbuffer SET sstatus = '02' WHERE " + key +
                            " AND (sstatus = '01' OR sstatus = '07') AND (SELECT count(*) FROM talvbuffer WHERE " + key +
                            " AND sstatus IN ('01', '02', '07')) = 1");
    Prepared claimRow(dbc, "UPDATE talvex_unit_tid SET instance = ?, recorded = ? WHERE " + rowKey);
    Prepared newRow(dbc, "INSERT INTO talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded) VALUES (?, "
                         "?, ?, NULL, ?, ?)");
    Prepared structure(dbc, "SELECT s.idoc_seg, s.seg_field, s.length, s.pos, s.Const, t.idoctyp, s.sformat from "
                            "talvbustr s, talvburtype t where s.stype = t.stype AND s.stype = ? order by pos");
    Prepared segments(dbc, "SELECT talvidocstr.idoctyp, talvidocstr.idoc_seg,  talvburtype.mestyp, talvburtype.sndprn "
                           "FROM talvburtype, talvidocstr WHERE talvburtype.idoctyp = talvidocstr.idoctyp and "
                           "talvburtype.stype = ? order by talvidocstr.pos");
    Prepared recordTid(dbc, "UPDATE talvex_unit_tid SET tid = ?, recorded = ? WHERE " + rowKey +
                                " AND instance = ? AND tid IS NULL");
    Prepared dropRow(dbc, "DELETE FROM talvex_unit_tid WHERE " + rowKey);
    Prepared sent(dbc, "UPDATE talvbuffer SET sstatus = '03' WHERE " + key + " AND sstatus = '02'");
    auto commit = [&] {
        if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT))) Fail("commit failed");
    };
    auto autocommit = [&](bool on) {
        SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
    };
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");

    IdocLink link(port);
    const RFC_HANDLE h = link.handle;
    const std::string instance = "host/FLOOR", stamp = "20080302140000", date = "20080302140000", station = "BENCH";
    const auto start = Clock::now();
    for (int i = first + 1; i <= first + n; ++i) {
        const std::string number = std::to_string(i);
        if (claim.Run({number, date, station, number, date, station}) != 1) Fail("the floor's claim");
        if (claimRow.Run({instance, stamp, number, date, station}) == 0) newRow.Run({number, date, station, instance, stamp});
        commit();
        // The reads and the TID's record are single statements: in autocommit.
        autocommit(true);
        structure.Run({"ORD"});
        segments.Run({"ORD"});
        RFC_TID tid;
        if (RfcCreateTransID(h, tid) != RFC_OK) Fail("RfcCreateTransID");
        store.Update(tid, CTidManager::CREATED);
        recordTid.Run({tid, stamp, number, date, station, instance});
        autocommit(false);
        link.Fill(idocs[static_cast<std::size_t>(i) % idocs.size()]);
        char* exception = nullptr;
        if (RfcCallReceive(h, "RFCPING", nullptr, nullptr, nullptr, &exception) != RFC_OK ||
            RfcIndirectCallEx(h, "IDOC_INBOUND_ASYNCHRONOUS", nullptr, link.tables, tid) != RFC_OK ||
            RfcConfirmTransID(h, tid) != RFC_OK)
            Fail("the floor's call");
        store.Update(tid, CTidManager::CONFIRMED);
        dropRow.Run({number, date, station});
        if (sent.Run({number, date, station}) != 1) Fail("the floor's 03");
        commit();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fs::current_path(old);
    return n / seconds;
}

void PrintRow(const char* what, const std::vector<double>& values, const char* format) {
    const velkbench::Spread s = velkbench::SpreadOf(values);
    std::printf("%-34s", what);
    std::printf(format, s.min);
    std::printf(" / ");
    std::printf(format, s.median);
    std::printf(" / ");
    std::printf(format, s.max);
    std::printf("\n");
}

fs::path WorkDir(const fs::path& work, const std::string& name) {
    const fs::path dir = work / name;
    fs::create_directories(dir);
    return dir;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path talvex = self.parent_path() / "talvex";
    const fs::path source = fs::path(VELK_SOURCE_DIR);
    if (!fs::exists(talvex)) Fail("talvex is not beside this program: " + talvex.string());

    const fs::path work = velkbench::BenchWorkFolder("talvex_bench");
    std::string pgDatabase;
    if (o.pg) pgDatabase = UsePostgres(work, o.pgOptions);

    // The first pass's IDocs are kept for the baseline; the timed runs go to a sapsim that
    // keeps only its last one.
    const std::string repo = (source / "demo" / "sapsim-repo.json").string();
    sapsim::ServeOptions captureOptions;
    captureOptions.port = 0;
    captureOptions.repo = repo;
    captureOptions.idocsInMemory = static_cast<std::size_t>(o.units);
    sapsim::Server capture(sapsim::Repository::Load(repo), captureOptions);
    const std::uint16_t capturePort = capture.Start();
    sapsim::ServeOptions timedOptions = captureOptions;
    timedOptions.idocsInMemory = 1;
    sapsim::Server sap(sapsim::Repository::Load(repo), timedOptions);
    const std::uint16_t port = sap.Start();

    Odbc db("bench");
    if (!o.pg) db.Exec("pragma journal_mode=wal");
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
        {"USER", "DEMO"}, {"PASSWORD", "demo-only-1"}, {"CLIENT", "100"}, {"LANGUAGE", "E"}, {"WAIT", "1"},
        {"SAPLOGIN", "ASHOST=127.0.0.1 GWSERV=" + std::to_string(capturePort)}};
    for (const auto& [key, value] : settings)
        db.Exec(std::string("insert into kesk_config values ('") + key + "', '" + value + "')");

    fs::create_directories(work / "registry");
    fs::permissions(work / "registry", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path registry = work / "registry" / "registry.reg";
    std::ofstream(registry) << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\"
                               "Services\\"
                            << kKey << "]\n\"DSN\"=\"bench\"\n\"ARGS\"=\"-1 -D 1\"\n";
    fs::permissions(registry, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    // The capture pass, which also writes each folder's metadata cache file.
    const fs::path emptyDir = WorkDir(work, "empty"), historyDir = WorkDir(work, "history");
    int first = 0;
    FillBuffer(db, first, o.units, o.pg);
    RunTalvex(capture, talvex, registry, emptyDir, first, o.units);
    std::vector<sapsim::FlatIdoc> idocs;
    for (const auto& r : capture.Received().ReceivedIdocs()) idocs.push_back(r.idoc);
    if (static_cast<int>(idocs.size()) != o.units) Fail("the capture pass did not send every unit");
    capture.Stop();
    db.Exec("update kesk_config set value = 'ASHOST=127.0.0.1 GWSERV=" + std::to_string(port) +
            "' where key = 'SAPLOGIN'");
    if (o.history > 0) fs::copy(emptyDir / "ZVKORD01__46C.ido", historyDir / "ZVKORD01__46C.ido");

    std::printf("%d units of 5 segments a run, %d rounds, %s%s%s\n", o.units, o.runs,
                o.pg ? "PostgreSQL (fsync=off)" : "SQLite (WAL)", o.pgOptions.empty() ? "" : (" " + o.pgOptions).c_str(),
                o.history > 0 ? (", TID store of " + std::to_string(o.history) + " records beside an empty one").c_str()
                              : "");
    std::vector<double> talvexRates, historyRates, baseRates, ratios, historyRatios, floorRates, floorRatios, cpuMicros;
    const fs::path floorDir = WorkDir(work, "floor");
    for (int r = 0; r < o.runs; ++r) {
        first += o.units;
        FillBuffer(db, first, o.units, o.pg);
        fs::remove(emptyDir / "multiinbound.tid");
        const Run t = RunTalvex(sap, talvex, registry, emptyDir, first, o.units);
        talvexRates.push_back(t.Rate());
        cpuMicros.push_back(t.CpuMicrosPerUnit());
        double h = 0;
        if (o.history > 0) {
            first += o.units;
            FillBuffer(db, first, o.units, o.pg);
            WriteTidStore(historyDir / "multiinbound.tid", o.history);
            h = RunTalvex(sap, talvex, registry, historyDir, first, o.units).Rate();
            historyRates.push_back(h);
            historyRatios.push_back(h / t.Rate());
        }
        const double b = Baseline(port, idocs, t.seconds);
        baseRates.push_back(b);
        ratios.push_back(t.Rate() / b);
        double f = 0;
        if (o.floor) {
            first += o.units;
            FillBuffer(db, first, o.units, o.pg);
            fs::remove(floorDir / "multiinbound.tid");
            f = Floor(port, idocs, floorDir, first, o.units);
            floorRates.push_back(f);
            floorRatios.push_back(f / b);
        }
        std::printf("round %d: talvex %6.0f units/s (%.2f s, CPU %.0f us a unit)%s   RFC %6.0f IDocs/s   talvex/RFC %.3f%s\n",
                    r + 1, t.Rate(), t.seconds, t.CpuMicrosPerUnit(),
                    o.history > 0 ? ("   with history " + std::to_string(static_cast<int>(h)) + " units/s").c_str()
                                  : "",
                    b, t.Rate() / b,
                    o.floor ? ("   floor " + std::to_string(static_cast<int>(f)) + " units/s").c_str() : "");
        std::fflush(stdout);
    }
    std::printf("\n%-34s%s\n", "", "min / median / max");
    PrintRow("talvex units/s", talvexRates, "%.0f");
    if (o.history > 0) PrintRow("talvex units/s, TID store history", historyRates, "%.0f");
    PrintRow("RFC IDocs/s", baseRates, "%.0f");
    PrintRow("talvex/RFC (same round)", ratios, "%.3f");
    PrintRow("talvex CPU us a unit", cpuMicros, "%.0f");
    if (o.history > 0) PrintRow("history/empty store (same round)", historyRatios, "%.3f");
    if (o.floor) {
        PrintRow("floor units/s", floorRates, "%.0f");
        PrintRow("floor/RFC (same round)", floorRatios, "%.3f");
    }

    if (o.memoryUnits > 0) {
        first += o.units;
        FillBuffer(db, first, o.memoryUnits, o.pg);
        fs::remove(emptyDir / "multiinbound.tid");
        const Run big = RunTalvex(sap, talvex, registry, emptyDir, first, o.memoryUnits, 10);
        std::printf("\none pass over %d units: %.0f units/s, peak %ld kB; resident as it went:\n", o.memoryUnits,
                    big.Rate(), big.peakKb);
        for (const auto& [units, kb] : big.residentKb) std::printf("  after %7d units: %6ld kB\n", units, kb);
    }
    sap.Stop();
    if (o.pg) {
        Odbc admin("benchadmin");
        admin.Exec("DROP DATABASE IF EXISTS " + pgDatabase + " WITH (FORCE)");
    }
    fs::remove_all(work);
    return 0;
}
