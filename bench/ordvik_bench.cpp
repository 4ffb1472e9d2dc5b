// IDocs per second from sapsim in-process through ordvik (a real process) into SQLite or the
// PostgreSQL cluster of scripts/pg.sh, next to a baseline in the same process that inserts the
// same rows through plain ODBC (prepared statements, values bound, one commit per IDoc).
//
//   ordvik_bench [--idocs N] [--per-call K] [--segments 5|49] [--runs R] [--db sqlite|pg]
//                [--pg-options "Key=Value;..."] [--tid-store N] [--memory N] [--args "ordvik's ARGS"]
//                [--floor on]
//
// Defaults: 2000 IDocs a run, 1 per call, 5 segments, 5 runs, SQLite. The runs of ordvik and of
// the baseline take turns (which one goes first alternates), and the baseline runs at least as
// long as the ordvik run next to it, so that both meet the same load of a shared machine. Only
// the IDocs are timed: ordvik is started, registered and has converted one IDoc (metadata
// cache, first connections) before the first run. Between runs the target tables are emptied,
// outside the clock.
//
// Each IDoc is a demo order: 5 segments (header, item, text, item, text) that the demo's rules
// turn into 3 rows, or 49 segments (header and 24 items with a text each) that give 25 rows.
// --db pg needs VELK_PG_HOST, VELK_PG_PORT, VELK_PG_USER and VELK_PG_DB (scripts/pg.sh) and
// makes a database of its own there; --pg-options are the psqlODBC options of the DSN that
// ordvik and the baseline share (default "UseServerSidePrepare=0"). --tid-store writes an
// ordvik.tid of N confirmed records into ordvik's working folder (ordvik keeps no TID store
// and never reads it). --memory sends N more IDocs after the runs and prints ordvik's
// resident memory after every tenth of them. --args are ordvik's options (default "-D 0"; its
// database is reconnected after every 100 calls, as by default). --floor on also times, after
// each ordvik run and its baseline, the same IDocs sent to a plain receiver in this process that
// does only the work the converter's design asks for a call (FloorReceiver): what ordvik could
// reach at best. ordvik is found beside this program.
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_odbc.h"
#include "bench_process.h"
#include "rfcapi.h"
#include "sapsim/server.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "ORDVIKBENCH";

using velkbench::CpuSeconds;
using velkbench::Fail;
using velkbench::Odbc;
using velkbench::ReadFile;
using velkbench::Spread;
using velkbench::SpreadOf;
using velkbench::StatusKb;

struct Options {
    int idocs = 2000;
    int perCall = 1;
    int segments = 5;
    int runs = 5;
    bool postgres = false;
    std::string pgOptions = "UseServerSidePrepare=0";
    long long tidStore = 0;
    int memory = 0;
    std::string args = "-D 0";
    bool floor = false;
};

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) Fail("a value is missing after " + a);
            return argv[++i];
        };
        if (a == "--idocs")
            o.idocs = std::max(1, std::atoi(next().c_str()));
        else if (a == "--per-call")
            o.perCall = std::max(1, std::atoi(next().c_str()));
        else if (a == "--segments")
            o.segments = std::atoi(next().c_str());
        else if (a == "--runs")
            o.runs = std::max(1, std::atoi(next().c_str()));
        else if (a == "--db")
            o.postgres = next() == "pg";
        else if (a == "--pg-options")
            o.pgOptions = next();
        else if (a == "--tid-store")
            o.tidStore = std::atoll(next().c_str());
        else if (a == "--memory")
            o.memory = std::atoi(next().c_str());
        else if (a == "--args")
            o.args = next();
        else if (a == "--floor")
            o.floor = next() == "on";
        else
            Fail("unknown option " + a + " (see the head of bench/ordvik_bench.cpp)");
    }
    if (o.segments != 5 && o.segments != 49) Fail("--segments is 5 or 49");
    return o;
}

std::string Fixed(const std::string& text, std::size_t width) {
    std::string s = text.substr(0, width);
    s.resize(width, ' ');
    return s;
}

std::string Zeros(long long value, std::size_t width) {
    std::string s = std::to_string(value);
    return std::string(width > s.size() ? width - s.size() : 0, '0') + s;
}

// Demo order n with `items` items, each with a text: EDI_DC40 and EDI_DD40 records as SAP lays
// them out.
sapsim::FlatIdoc Order(int n, int items) {
    const std::string docnum = Zeros(n, 16);
    sapsim::FlatIdoc idoc;
    idoc.type = "ZVKORD01";
    idoc.release = "46C";
    idoc.control = Fixed(Fixed("EDI_DC40", 10) + "100" + docnum + Fixed("46C", 4) + "301   " + Fixed("ZVKORD01", 30) +
                             Fixed("", 30) + Fixed("ZVKORD", 30) + Fixed("", 19) + Fixed("SAPVK1", 10) + "LS  " +
                             Fixed("SAPVK1", 10),
                         524);
    auto record = [&](const char* segnam, int segnum, int parent, int level, const std::string& sdata) {
        return Fixed(segnam, 30) + "100" + docnum + Zeros(segnum, 6) + Zeros(parent, 6) + Zeros(level, 2) +
               Fixed(sdata, 1000);
    };
    idoc.data.push_back(record("Z2VKHDR000", 1, 0, 2,
                               "45" + Zeros(n, 8) + "20260312" + Fixed("C-" + std::to_string(n % 1000), 10) +
                                   Fixed("EUR", 5) + Fixed("Order " + std::to_string(n), 40)));
    for (int item = 0; item < items; ++item) {
        const int segnum = 2 + item * 2;
        idoc.data.push_back(record("Z2VKITM000", segnum, 0, 2,
                                   Zeros((item + 1) * 10, 6) + Fixed("MAT-" + std::to_string(n), 18) +
                                       Fixed(std::to_string(1 + n % 50), 15) + "PC " + Fixed("1.25", 15)));
        idoc.data.push_back(record("Z2VKSUB000", segnum + 1, segnum, 3, "0001" + Fixed("Text of item", 70)));
    }
    return idoc;
}

// A prepared statement with text parameters.
class Insert {
public:
    Insert(SQLHDBC dbc, const std::string& sql, int params) : m_values(static_cast<std::size_t>(params)) {
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &m_st);
        if (!SQL_SUCCEEDED(SQLPrepare(m_st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS)))
            Fail("prepare: " + sql);
        m_lengths.resize(m_values.size());
    }
    ~Insert() { SQLFreeHandle(SQL_HANDLE_STMT, m_st); }
    void Run(const std::vector<std::string>& values) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            m_values[i] = values[i];
            m_lengths[i] = static_cast<SQLLEN>(m_values[i].size());
            SQLBindParameter(m_st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                             m_values[i].size() + 1, 0, m_values[i].data(), 0, &m_lengths[i]);
        }
        const SQLRETURN rc = SQLExecute(m_st);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) Fail("statement failed");
    }
    // After Run of a query: the first column of its first row, the cursor closed.
    std::string First() {
        char value[64] = {};
        SQLLEN ind = 0;
        if (SQL_SUCCEEDED(SQLFetch(m_st))) SQLGetData(m_st, 1, SQL_C_CHAR, value, sizeof value, &ind);
        SQLFreeStmt(m_st, SQL_CLOSE);
        return value;
    }

private:
    SQLHSTMT m_st = SQL_NULL_HSTMT;
    std::vector<std::string> m_values;
    std::vector<SQLLEN> m_lengths;
};

constexpr const char* kOrderInsert =
    "insert into vk_order (orderno, orderdate, customer, currency, remark, received, isnr) values (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kItemInsert =
    "insert into vk_item (orderno, unit, itemno, material, quantity, price) values (?, ?, ?, ?, ?, ?)";

// The rows the demo's rules make of one IDoc (its control record and data records), inserted
// with the two prepared statements: the order's header and each item.
void InsertRows(Insert& order, Insert& item, std::string_view control, const std::vector<std::string_view>& data) {
    auto field = [](std::string_view record, std::size_t offset, std::size_t length) {
        std::string s(record.substr(63 + offset, length));
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    };
    const std::string_view head = data.at(0);
    const std::string orderno = field(head, 0, 10);
    order.Run({orderno, field(head, 10, 8), field(head, 18, 10), field(head, 28, 5), field(head, 33, 40), "20260312",
               std::string(control.substr(13 + 11, 5)) + "0000"});
    for (std::string_view row : data) {
        if (row.compare(0, 10, "Z2VKITM000") != 0) continue;
        std::string price = field(row, 42, 15);
        for (char& c : price)
            if (c == '.') c = ',';
        std::string itemno = field(row, 0, 6);
        itemno.erase(0, itemno.find_first_not_of('0'));
        item.Run({orderno, field(row, 39, 3), itemno, field(row, 6, 18), field(row, 24, 15), price});
    }
}

// The rows the demo's rules make of the IDocs, inserted through plain ODBC, one commit per
// IDoc, going round the IDocs until at least `least` seconds have passed; the IDocs stored and
// the seconds.
std::pair<long, double> Baseline(Odbc& db, const std::vector<sapsim::FlatIdoc>& idocs, double least) {
    SQLSetConnectAttr(db.Handle(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    long stored = 0;
    double seconds = 0;
    {
        Insert order(db.Handle(), kOrderInsert, 7);
        Insert item(db.Handle(), kItemInsert, 6);
        const auto start = std::chrono::steady_clock::now();
        do {
            for (const sapsim::FlatIdoc& idoc : idocs) {
                std::vector<std::string_view> data(idoc.data.begin(), idoc.data.end());
                InsertRows(order, item, idoc.control, data);
                if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, db.Handle(), SQL_COMMIT))) Fail("commit failed");
                ++stored;
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (seconds < least);
    }
    SQLSetConnectAttr(db.Handle(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    return {stored, seconds};
}

// The floor: the work the converter's design asks for a call, done by a plain registered
// receiver through the RFC library on one connection of its own: the check of the TID (one
// SELECT in autocommit), per IDoc its record in ordvik_idoc_tid, its rows (prepared statements,
// values bound) and the commit, and at the confirmation the record's removal (one DELETE in
// autocommit). No rules, no protocol, no IDoc objects.
constexpr const char* kFloorProgram = "ORDVIKFLOOR";

class FloorReceiver {
public:
    explicit FloorReceiver(std::uint16_t port) : m_port(port) {
        s_self = this;
        m_thread = std::thread([this] { Serve(); });
        while (!m_ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (m_failed.load()) Fail("the floor's receiver could not register");
    }
    ~FloorReceiver() {
        m_stop = true;
        m_thread.join();
        s_self = nullptr;
    }

private:
    void Serve() {
        Odbc db("bench");
        m_dbc = db.Handle();
        {
            Insert check(m_dbc, "SELECT count(*), max(idoc_count) FROM ordvik_idoc_tid WHERE tid = ?", 1);
            Insert record(m_dbc, "INSERT INTO ordvik_idoc_tid (tid, docnum, idoc_count, recorded) VALUES (?, ?, ?, ?)", 4);
            Insert forget(m_dbc, "DELETE FROM ordvik_idoc_tid WHERE tid = ?", 1);
            Insert order(m_dbc, kOrderInsert, 7);
            Insert item(m_dbc, kItemInsert, 6);
            m_check = &check, m_record = &record, m_forget = &forget, m_order = &order, m_item = &item;
            RfcInstallFunction("IDOC_INBOUND_ASYNCHRONOUS", &FloorReceiver::OnCall, "floor");
            RfcInstallTransactionControl(&FloorReceiver::OnCheck, &FloorReceiver::OnNothing, &FloorReceiver::OnNothing,
                                         &FloorReceiver::OnConfirm);
            const std::string registration =
                std::string("-a ") + kFloorProgram + " -g 127.0.0.1 -x " + std::to_string(m_port);
            const RFC_HANDLE h = RfcAcceptExt(registration.c_str());
            m_failed = h == RFC_HANDLE_NULL;
            m_ready = true;
            while (h != RFC_HANDLE_NULL && !m_stop.load()) {
                const RFC_RC rc = RfcListen(h);
                if (rc == RFC_OK) {
                    if (RfcDispatch(h) != RFC_OK) break;
                } else if (rc != RFC_RETRY) {
                    break;
                }
            }
            RfcClose(h);
            RfcInstallTransactionControl(nullptr, nullptr, nullptr, nullptr);
            RfcUninstallFunction("IDOC_INBOUND_ASYNCHRONOUS");
        }
    }
    void Autocommit(bool on) {
        SQLSetConnectAttr(m_dbc, SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
    }
    static int OnCheck(RFC_TID tid) {
        FloorReceiver& f = *s_self;
        f.m_currentTid = tid;
        f.m_check->Run({tid});
        return f.m_check->First() == "0" ? 0 : 1;
    }
    static void OnNothing(RFC_TID) {}
    static void OnConfirm(RFC_TID tid) { s_self->m_forget->Run({tid}); }
    static RFC_RC OnCall(RFC_HANDLE h) {
        FloorReceiver& f = *s_self;
        RFC_TABLE tables[] = {{"IDOC_CONTROL_REC_40", 0, TYPC, 524, ITAB_NULL, 0, 0},
                              {"IDOC_DATA_REC_40", 0, TYPC, 1063, ITAB_NULL, 0, 0},
                              {}};
        if (RfcGetData(h, nullptr, tables) != RFC_OK) return RFC_FAILURE;
        const int controls = ItFill(tables[0].ithandle), rows = ItFill(tables[1].ithandle);
        f.Autocommit(false);
        const std::string stamp = "20260312120000";
        for (int c = 1, d = 1; c <= controls; ++c) {
            const std::string_view control(static_cast<const char*>(ItGetLine(tables[0].ithandle, c)), 524);
            const std::string_view docnum = control.substr(13, 16);
            std::vector<std::string_view> data;
            for (; d <= rows; ++d) {
                const std::string_view row(static_cast<const char*>(ItGetLine(tables[1].ithandle, d)), 1063);
                if (row.substr(33, 16) != docnum) break;
                data.push_back(row);
            }
            f.m_record->Run({f.m_currentTid, std::string(docnum), std::to_string(controls), stamp});
            InsertRows(*f.m_order, *f.m_item, control, data);
            if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, f.m_dbc, SQL_COMMIT))) Fail("the floor's commit failed");
        }
        f.Autocommit(true);
        ItDelete(tables[0].ithandle);
        ItDelete(tables[1].ithandle);
        return RfcSendData(h, nullptr, nullptr);
    }

    static inline FloorReceiver* s_self = nullptr;
    std::uint16_t m_port;
    std::thread m_thread;
    std::atomic<bool> m_ready{false}, m_failed{false}, m_stop{false};
    SQLHDBC m_dbc = SQL_NULL_HDBC;
    Insert *m_check = nullptr, *m_record = nullptr, *m_forget = nullptr, *m_order = nullptr, *m_item = nullptr;
    std::string m_currentTid;  // of the call being served, from its check
};

// Sends the IDocs in calls of `perCall`, each repeated under its TID until it is sent; the
// seconds from the first call to the last confirmation.
double Send(sapsim::Server& sap, const std::vector<sapsim::FlatIdoc>& idocs, int perCall,
            const char* program = kProgram) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < idocs.size(); i += static_cast<std::size_t>(perCall)) {
        const std::vector<sapsim::FlatIdoc> call(idocs.begin() + static_cast<long>(i),
                                                 idocs.begin() + static_cast<long>(std::min(idocs.size(), i + perCall)));
        auto out = sap.SendIdocs(program, call, sapsim::kRecords40);
        for (int attempt = 0; !out.sent && attempt < 100; ++attempt)
            out = sap.SendIdocs(program, call, sapsim::kRecords40, out.tid);
        if (!out.sent) Fail("a call was not sent: " + out.error);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The DSN "bench" on a database of its own in the cluster of scripts/pg.sh; returns its name.
std::string PostgresDsn(const fs::path& work, const std::string& options) {
    const std::string host = Env("VELK_PG_HOST"), port = Env("VELK_PG_PORT"), user = Env("VELK_PG_USER"),
                      admin = Env("VELK_PG_DB");
    if (host.empty() || port.empty()) Fail("--db pg: no cluster (source scripts/pg.sh and run velk_pg_start)");
    const std::string database = "ordvik_bench_" + std::to_string(getpid());
    auto section = [&](const std::string& name, const std::string& db, const std::string& extra) {
        std::string s = "[" + name + "]\nDriver=PostgreSQL\nServername=" + host + "\nPort=" + port + "\nDatabase=" + db +
                        "\nUsername=" + (user.empty() ? "postgres" : user) + "\nCommLog=0\nDebug=0\n";
        std::string rest = extra;
        for (std::size_t at; !rest.empty(); rest = at == std::string::npos ? "" : rest.substr(at + 1)) {
            at = rest.find(';');
            if (at != 0) s += rest.substr(0, at) + "\n";
        }
        return s + "\n";
    };
    std::ofstream(work / "odbc" / "odbcinst.ini")
        << "[SQLite3]\nDriver=libsqlite3odbc.so\nDontDLClose=1\n\n[PostgreSQL]\nDriver=psqlodbca.so\nDontDLClose=1\n";
    std::ofstream(work / "odbc" / "odbc.ini")
        << section("bench", database, options) << section("benchadmin", admin.empty() ? "postgres" : admin, "");
    Odbc db("benchadmin");
    db.Exec("drop database if exists " + database);
    db.Exec("create database " + database);
    return database;
}

void DropPostgres(const std::string& database) {
    Odbc db("benchadmin");
    db.Exec("drop database if exists " + database + " with (force)");
}

// `records` confirmed TIDs in the format of the TID store.
void WriteTidStore(const fs::path& file, long long records) {
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (!out) Fail("cannot write " + file.string());
    for (long long n = 0; n < records; ++n)
        std::fprintf(out, "Sun Mar  2 14:03:09 2008  0A1B2C3D4E5F%012llX  CONFIRMED\n", 1000000000LL + n);
    if (std::fclose(out) != 0) Fail("cannot write " + file.string());
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    const int items = o.segments == 5 ? 2 : 24;
    const int rowsPerIDoc = 1 + items;
    const fs::path ordvik = fs::canonical("/proc/self/exe").parent_path() / "ordvik";
    const fs::path source = fs::path(VELK_SOURCE_DIR);
    if (!fs::exists(ordvik)) Fail("ordvik is not beside this program: " + ordvik.string());

    const fs::path work = velkbench::BenchWorkFolder("ordvik_bench");
    // The driver stays loaded when ordvik reconnects its database (every 100 calls by default),
    // as the documented driver setup has it.
    std::ofstream(work / "odbc" / "odbcinst.ini", std::ios::app) << "DontDLClose=1\n";
    const std::string pgDatabase = o.postgres ? PostgresDsn(work, o.pgOptions) : "";

    sapsim::ServeOptions options;
    options.port = 0;
    options.repo = (source / "demo" / "sapsim-repo.json").string();
    sapsim::Server sap(sapsim::Repository::Load(options.repo), options,
                       sapsim::SendOptions{1, std::chrono::milliseconds(0), [](std::chrono::milliseconds) {}});
    const std::uint16_t port = sap.Start();
    {
        Odbc db("bench");
        if (!o.postgres) db.Exec("pragma journal_mode=wal");
        db.Script(ReadFile(source / "demo" / "schema.sql"));
        db.Script(ReadFile(source / "demo" / "rules.sql"));
        // Every run sends the same IDoc numbers: the presql that replaces an order's rows is left out.
        db.Exec("update ordvik_segment set presql = null");
        db.Exec("insert into ordvik_config (key, value) values ('SYSTEM', '-a " + std::string(kProgram) +
                " -g 127.0.0.1 -x " + std::to_string(port) + "')");
    }
    fs::create_directories(work / "registry");
    fs::permissions(work / "registry", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path registry = work / "registry" / "registry.reg";
    std::ofstream(registry) << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\"
                               "Services\\ORDVIKBENCH]\n\"DSN\"=\"bench\"\n\"ARGS\"=\"" << o.args << "\"\n";
    fs::permissions(registry, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    if (o.tidStore > 0) WriteTidStore(work / "ordvik.tid", o.tidStore);

    // ordvik in a folder of its own (metadata cache), its console into a file.
    const pid_t pid = velkbench::StartService(ordvik, "ORDVIKBENCH", registry, work, "ordvik.out");
    for (int i = 0; sap.RegistrationCount(kProgram) == 0; ++i) {
        if (i > 3000 || waitpid(pid, nullptr, WNOHANG) != 0) Fail("ordvik did not register; see " + (work / "ordvik.out").string());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::vector<sapsim::FlatIdoc> idocs;
    for (int i = 1; i <= o.idocs; ++i) idocs.push_back(Order(i, items));
    Odbc db("bench");
    auto empty = [&] {
        db.Exec("delete from vk_order");
        db.Exec("delete from vk_item");
    };
    // The metadata cache and the first connections are made before the clock runs.
    Send(sap, {Order(999999, items)}, 1);
    if (db.One("select count(*) from vk_order") != "1") Fail("ordvik stored nothing; see " + (work / "ordvik.out").string());
    empty();

    std::printf("%d IDocs of %d segments (%d rows each) a run, %d per call, %s%s%s\n", o.idocs, o.segments, rowsPerIDoc,
                o.perCall, o.postgres ? "PostgreSQL" : "SQLite",
                o.postgres ? (" (" + o.pgOptions + ")").c_str() : "",
                o.tidStore > 0 ? (", TID store of " + std::to_string(o.tidStore) + " records beside ordvik").c_str() : "");
    std::unique_ptr<FloorReceiver> floor;
    if (o.floor) {
        floor = std::make_unique<FloorReceiver>(port);
        Send(sap, {Order(999998, items)}, 1, kFloorProgram);
        empty();
    }
    std::vector<double> ordvikRates, baseRates, ratios, floorRates, floorRatios;
    for (int r = 0; r < o.runs; ++r) {
        double ordvikRate = 0, baseRate = 0, ordvikSeconds = 0, ordvikCpu = 0;
        long baseIDocs = 0;
        double baseSeconds = 0;
        auto runOrdvik = [&] {
            const double cpu = CpuSeconds(pid);
            ordvikSeconds = Send(sap, idocs, o.perCall);
            ordvikCpu = CpuSeconds(pid) - cpu;
            ordvikRate = o.idocs / ordvikSeconds;
            if (db.One("select count(*) from vk_order") != std::to_string(o.idocs) ||
                db.One("select count(*) from vk_item") != std::to_string(items * o.idocs))
                Fail("ordvik did not store every IDoc; see " + (work / "ordvik.out").string());
            empty();
        };
        auto runBaseline = [&](double least) {
            std::tie(baseIDocs, baseSeconds) = Baseline(db, idocs, least);
            baseRate = baseIDocs / baseSeconds;
            empty();
        };
        // Turns: the one that goes first alternates; the baseline runs as long as ordvik's run
        // next to it (the first baseline of all as long as the measured one before it).
        if (r % 2 == 0) {
            runOrdvik();
            runBaseline(ordvikSeconds);
        } else {
            runBaseline(ratios.empty() ? 1.0 : o.idocs / ordvikRates.back());
            runOrdvik();
        }
        // The floor after both, the same IDocs as ordvik's run.
        double floorRate = 0;
        if (floor) {
            floorRate = o.idocs / Send(sap, idocs, o.perCall, kFloorProgram);
            if (db.One("select count(*) from vk_order") != std::to_string(o.idocs)) Fail("the floor did not store every IDoc");
            empty();
            floorRates.push_back(floorRate);
            floorRatios.push_back(floorRate / baseRate);
        }
        ordvikRates.push_back(ordvikRate);
        baseRates.push_back(baseRate);
        ratios.push_back(ordvikRate / baseRate);
        std::printf("run %d: ordvik %8.0f IDocs/s (%.2f s, CPU %.0f us an IDoc)   raw ODBC %8.0f IDocs/s (%ld IDocs, %.2f "
                    "s)   ordvik/ODBC %.3f",
                    r + 1, ordvikRate, ordvikSeconds, 1e6 * ordvikCpu / o.idocs, baseRate, baseIDocs, baseSeconds,
                    ordvikRate / baseRate);
        if (floor) std::printf("   floor %8.0f IDocs/s   floor/ODBC %.3f", floorRate, floorRate / baseRate);
        std::printf("\n");
        std::fflush(stdout);
    }
    const Spread ov = SpreadOf(ordvikRates), bv = SpreadOf(baseRates), rv = SpreadOf(ratios);
    std::printf("ordvik    IDocs/s min %8.0f  median %8.0f  max %8.0f   (rows/s median %.0f)\n", ov.min, ov.median,
                ov.max, ov.median * rowsPerIDoc);
    std::printf("raw ODBC  IDocs/s min %8.0f  median %8.0f  max %8.0f\n", bv.min, bv.median, bv.max);
    std::printf("ordvik/ODBC, run by run: min %.3f  median %.3f  max %.3f\n", rv.min, rv.median, rv.max);
    if (floor) {
        const Spread fv = SpreadOf(floorRates), fr = SpreadOf(floorRatios);
        std::printf("floor     IDocs/s min %8.0f  median %8.0f  max %8.0f\n", fv.min, fv.median, fv.max);
        std::printf("floor/ODBC, run by run: min %.3f  median %.3f  max %.3f\n", fr.min, fr.median, fr.max);
    }

    if (o.memory > 0) {
        std::printf("memory over %d more IDocs, %d per call (resident, peak):\n", o.memory, o.perCall);
        std::printf("  %8d IDocs: %ld kB, %ld kB\n", 0, StatusKb(pid, "VmRSS:"), StatusKb(pid, "VmHWM:"));
        const int step = std::max(1, o.memory / 10);
        for (int sent = 0; sent < o.memory;) {
            std::vector<sapsim::FlatIdoc> batch;
            for (int i = 0; i < step && sent + i < o.memory; ++i) batch.push_back(idocs[(sent + i) % idocs.size()]);
            const double seconds = Send(sap, batch, o.perCall);
            sent += static_cast<int>(batch.size());
            empty();
            std::printf("  %8d IDocs: %ld kB, %ld kB  (%.0f IDocs/s)\n", sent, StatusKb(pid, "VmRSS:"),
                        StatusKb(pid, "VmHWM:"), batch.size() / seconds);
            std::fflush(stdout);
        }
    }
    floor.reset();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    sap.Stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("ordvik did not stop cleanly");
    if (o.postgres) DropPostgres(pgDatabase);
    fs::remove_all(work);
    return 0;
}
