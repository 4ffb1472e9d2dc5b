// IDocs per second from sapsim in-process through ordvik (a real process) into SQLite, next
// to a baseline in the same run that inserts the same rows through plain ODBC with one commit
// per IDoc; and ordvik's memory after the larger run.
//
//   ordvik_bench [IDocs] [IDocs per call] [IDocs for the memory run]   # defaults 2000, 1, 10000
//
// Each IDoc is a demo order of five segments (header, item, text, item, text) that the demo's
// rules turn into three rows (one of vk_order, two of vk_item). ordvik is found beside this
// program.
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "sapsim/server.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "ORDVIKBENCH";
constexpr int kRowsPerIDoc = 3;

using velkbench::Fail;
using velkbench::Odbc;
using velkbench::ReadFile;

std::string Fixed(const std::string& text, std::size_t width) {
    std::string s = text.substr(0, width);
    s.resize(width, ' ');
    return s;
}

std::string Zeros(long long value, std::size_t width) {
    std::string s = std::to_string(value);
    return std::string(width > s.size() ? width - s.size() : 0, '0') + s;
}

// Demo order n: EDI_DC40 and EDI_DD40 records as SAP lays them out.
sapsim::FlatIdoc Order(int n) {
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
    for (int item = 0; item < 2; ++item) {
        const int segnum = 2 + item * 2;
        idoc.data.push_back(record("Z2VKITM000", segnum, 0, 2,
                                   Zeros((item + 1) * 10, 6) + Fixed("MAT-" + std::to_string(n), 18) +
                                       Fixed(std::to_string(1 + n % 50), 15) + "PC " + Fixed("1.25", 15)));
        idoc.data.push_back(record("Z2VKSUB000", segnum + 1, segnum, 3, "0001" + Fixed("Text of item", 70)));
    }
    return idoc;
}

// A prepared INSERT with text parameters.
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
        if (!SQL_SUCCEEDED(SQLExecute(m_st))) Fail("insert failed");
    }

private:
    SQLHSTMT m_st = SQL_NULL_HSTMT;
    std::vector<std::string> m_values;
    std::vector<SQLLEN> m_lengths;
};

// The rows the demo's rules make of the IDocs, inserted through plain ODBC, one commit per IDoc.
double Baseline(Odbc& db, const std::vector<sapsim::FlatIdoc>& idocs) {
    SQLSetConnectAttr(db.Handle(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    Insert order(db.Handle(),
                 "insert into vk_order (orderno, orderdate, customer, currency, remark, received, isnr) values (?, ?, ?, "
                 "?, ?, ?, ?)",
                 7);
    Insert item(db.Handle(), "insert into vk_item (orderno, unit, itemno, material, quantity, price) values (?, ?, ?, ?, ?, ?)",
                6);
    auto field = [](const std::string& record, std::size_t offset, std::size_t length) {
        std::string s = record.substr(63 + offset, length);
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    };
    const auto start = std::chrono::steady_clock::now();
    for (const sapsim::FlatIdoc& idoc : idocs) {
        const std::string& head = idoc.data[0];
        const std::string orderno = field(head, 0, 10);
        order.Run({orderno, field(head, 10, 8), field(head, 18, 10), field(head, 28, 5), field(head, 33, 40), "20260312",
                   idoc.control.substr(13 + 11, 5) + "0000"});
        for (const std::string& row : idoc.data) {
            if (row.compare(0, 10, "Z2VKITM000") != 0) continue;
            std::string price = field(row, 42, 15);
            for (char& c : price)
                if (c == '.') c = ',';
            std::string itemno = field(row, 0, 6);
            itemno.erase(0, itemno.find_first_not_of('0'));
            item.Run({orderno, field(row, 39, 3), itemno, field(row, 6, 18), field(row, 24, 15), price});
        }
        if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, db.Handle(), SQL_COMMIT))) Fail("commit failed");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SQLSetConnectAttr(db.Handle(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    return seconds;
}

long StatusKb(pid_t pid, const char* key) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(st, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// Sends the IDocs in calls of `perCall`, each repeated under its TID until it is sent.
double Send(sapsim::Server& sap, const std::vector<sapsim::FlatIdoc>& idocs, int perCall) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < idocs.size(); i += static_cast<std::size_t>(perCall)) {
        const std::vector<sapsim::FlatIdoc> call(idocs.begin() + static_cast<long>(i),
                                                 idocs.begin() + static_cast<long>(std::min(idocs.size(), i + perCall)));
        auto out = sap.SendIdocs(kProgram, call, sapsim::kRecords40);
        for (int attempt = 0; !out.sent && attempt < 100; ++attempt)
            out = sap.SendIdocs(kProgram, call, sapsim::kRecords40, out.tid);
        if (!out.sent) Fail("a call was not sent: " + out.error);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int perCall = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const int memoryCount = argc > 3 ? std::atoi(argv[3]) : 10000;
    const fs::path ordvik = fs::canonical("/proc/self/exe").parent_path() / "ordvik";
    const fs::path source = fs::path(VELK_SOURCE_DIR);
    if (!fs::exists(ordvik)) Fail("ordvik is not beside this program: " + ordvik.string());

    const fs::path work = velkbench::BenchWorkFolder("ordvik_bench");

    sapsim::ServeOptions options;
    options.port = 0;
    options.repo = (source / "demo" / "sapsim-repo.json").string();
    sapsim::Server sap(sapsim::Repository::Load(options.repo), options,
                       sapsim::SendOptions{1, std::chrono::milliseconds(0), [](std::chrono::milliseconds) {}});
    const std::uint16_t port = sap.Start();
    {
        Odbc db("bench");
        db.Exec("pragma journal_mode=wal");
        db.Script(ReadFile(source / "demo" / "schema.sql"));
        db.Script(ReadFile(source / "demo" / "rules.sql"));
        // Every IDoc number comes once: the presql that replaces an order's rows is left out.
        db.Exec("update ordvik_segment set presql = null");
        db.Exec("insert into ordvik_config (key, value) values ('SYSTEM', '-a " + std::string(kProgram) +
                " -g 127.0.0.1 -x " + std::to_string(port) + "')");
    }
    fs::create_directories(work / "registry");
    fs::permissions(work / "registry", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path registry = work / "registry" / "registry.reg";
    std::ofstream(registry) << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\"
                               "Services\\ORDVIKBENCH]\n\"DSN\"=\"bench\"\n\"ARGS\"=\"-D 0\"\n";
    fs::permissions(registry, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    // ordvik in a folder of its own (TID store, metadata cache), its console into a file.
    const pid_t pid = velkbench::StartService(ordvik, "ORDVIKBENCH", registry, work, "ordvik.out");
    for (int i = 0; sap.RegistrationCount(kProgram) == 0; ++i) {
        if (i > 3000 || waitpid(pid, nullptr, WNOHANG) != 0) Fail("ordvik did not register; see " + (work / "ordvik.out").string());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::vector<sapsim::FlatIdoc> idocs;
    for (int i = 1; i <= std::max(count, memoryCount); ++i) idocs.push_back(Order(i));
    const std::vector<sapsim::FlatIdoc> timed(idocs.begin(), idocs.begin() + count);
    // The metadata cache and the first connections are made before the clock runs.
    Send(sap, {Order(999999999)}, 1);
    const double seconds = Send(sap, timed, perCall);
    const long rssAfterTimed = StatusKb(pid, "VmRSS:");
    Odbc db("bench");
    if (db.One("select count(*) from vk_order") != std::to_string(count + 1) ||
        db.One("select count(*) from vk_item") != std::to_string(2 * (count + 1)))
        Fail("ordvik did not store every IDoc; see " + (work / "ordvik.out").string());

    std::printf("%d IDocs of 5 segments (%d rows each), %d per call\n", count, kRowsPerIDoc, perCall);
    std::printf("ordvik    %8.0f IDocs/s %8.0f rows/s  (%.2f s)\n", count / seconds, kRowsPerIDoc * count / seconds,
                seconds);
    db.Exec("delete from vk_order");
    db.Exec("delete from vk_item");
    const double baseline = Baseline(db, timed);
    std::printf("raw ODBC  %8.0f IDocs/s %8.0f rows/s  (%.2f s)   ordvik/ODBC %.3f\n", count / baseline,
                kRowsPerIDoc * count / baseline, baseline, baseline / seconds);

    if (memoryCount > count) {
        const std::vector<sapsim::FlatIdoc> rest(idocs.begin() + count, idocs.begin() + memoryCount);
        const double more = Send(sap, rest, perCall);
        std::printf("ordvik after %d IDocs: peak %ld kB, resident %ld kB (after %d: resident %ld kB); %.0f IDocs/s\n",
                    memoryCount, StatusKb(pid, "VmHWM:"), StatusKb(pid, "VmRSS:"), count, rssAfterTimed,
                    (memoryCount - count) / more);
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    sap.Stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("ordvik did not stop cleanly");
    fs::remove_all(work);
    return 0;
}
