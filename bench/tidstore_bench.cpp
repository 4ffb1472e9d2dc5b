// The TID store's cost per operation and its memory, next to an empty store, for stores that
// already hold a long history: the sender's records of TIDs confirmed long ago, and (apart)
// TIDs left CREATED by failed transmissions, which are no history and stay in the index.
//
//   tidstore_bench [operations] [runs] [largest history]   # defaults 20000, 3, 3000000
//
// Each store is measured in a process of its own (this program again), so that its peak
// memory is its own; the stores take turns run after run. The files lie in a fresh folder
// under $TMPDIR (else /tmp), which should be on the disk the programs use.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "idoctid.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "tidstore_bench: %s\n", what.c_str());
    std::exit(1);
}

// TIDs that share their first digits, as real ones do.
std::string TidOf(long long n) {
    char tid[32];
    std::snprintf(tid, sizeof tid, "0A1B2C3D4E5F%012llX", n & 0xFFFFFFFFFFFFLL);
    return tid;
}

long StatusKb(const char* key) {
    std::ifstream st("/proc/self/status");
    for (std::string line; std::getline(st, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// `records` lines of one TID each, written as the sender leaves them.
void WriteStore(const fs::path& file, long long records, const char* word) {
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (!out) Fail("cannot write " + file.string());
    for (long long n = 0; n < records; ++n)
        std::fprintf(out, "Sun Mar  2 14:03:09 2008  %s  %s\n", TidOf(1000000000LL + n).c_str(), word);
    if (std::fclose(out) != 0) Fail("cannot write " + file.string());
}

double Micros(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
    double firstMs = 0;                             // the first operation: reading the history
    double checkUs = 0, updateUs = 0, senderUs = 0;  // per operation, per unit for the sender
    long baseKb = 0, peakKb = 0, afterKb = 0;
};

// Brings the processor up to speed on a store of its own, whatever ran before.
void WarmUp() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (long long k = 0; std::chrono::steady_clock::now() < until; ++k) {
        CTidManager unit("warmup.tid", "warmup.lck", "mms");
        if (unit.Update(TidOf(k).c_str(), CTidManager::CREATED) != 0 ||
            unit.Update(TidOf(k).c_str(), CTidManager::CONFIRMED) != 0)
            Fail("warming up");
    }
}

// In the child: the operations on the store in the working directory.
Figures Measure(long long ops) {
    WarmUp();
    Figures f;
    f.baseKb = StatusKb("VmHWM:");
    CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
    auto t0 = std::chrono::steady_clock::now();
    if (store.Check(TidOf(0).c_str()) == 3) Fail("Check failed");
    f.firstMs = Micros(std::chrono::steady_clock::now() - t0) / 1000;

    // Check of a TID not seen yet: the store records it as CREATED.
    t0 = std::chrono::steady_clock::now();
    for (long long k = 1; k <= ops; ++k)
        if (store.Check(TidOf(k).c_str()) != 0) Fail("Check of a new TID");
    f.checkUs = Micros(std::chrono::steady_clock::now() - t0) / static_cast<double>(ops);

    // Those TIDs confirmed, oldest first: never the file's last line.
    t0 = std::chrono::steady_clock::now();
    for (long long k = 1; k <= ops; ++k)
        if (store.Update(TidOf(k).c_str(), CTidManager::CONFIRMED) != 0) Fail("Update");
    f.updateUs = Micros(std::chrono::steady_clock::now() - t0) / static_cast<double>(ops);

    // The sender: a store per work unit, the TID CREATED, then CONFIRMED after the call.
    t0 = std::chrono::steady_clock::now();
    for (long long k = ops + 1; k <= 2 * ops; ++k) {
        CTidManager unit("multiinbound.tid", "multiinbound.lck", "mms");
        if (unit.Update(TidOf(k).c_str(), CTidManager::CREATED) != 0 ||
            unit.Update(TidOf(k).c_str(), CTidManager::CONFIRMED) != 0)
            Fail("the sender's sequence");
    }
    f.senderUs = Micros(std::chrono::steady_clock::now() - t0) / static_cast<double>(ops);
    f.peakKb = StatusKb("VmHWM:");
    f.afterKb = StatusKb("VmRSS:");
    return f;
}

struct Store {
    const char* name;
    long long records;
    const char* word;
};

Figures RunChild(const fs::path& self, const fs::path& dir, const Store& s, long long ops) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (s.records > 0) WriteStore(dir / "multiinbound.tid", s.records, s.word);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) Fail("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        dup2(pipeFds[1], STDOUT_FILENO);
        if (chdir(dir.c_str()) != 0) _exit(1);
        const std::string opsText = std::to_string(ops);
        execl(self.c_str(), self.c_str(), "--child", opsText.c_str(), static_cast<char*>(nullptr));
        _exit(1);
    }
    close(pipeFds[1]);
    Figures f;
    std::FILE* in = fdopen(pipeFds[0], "r");
    const int n = std::fscanf(in, "%lf %lf %lf %lf %ld %ld %ld", &f.firstMs, &f.checkUs, &f.updateUs, &f.senderUs,
                              &f.baseKb, &f.peakKb, &f.afterKb);
    std::fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != 7 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(std::string("the run of ") + s.name + " failed");
    fs::remove_all(dir);
    return f;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        const Figures f = Measure(std::atoll(argv[2]));
        std::printf("%.3f %.3f %.3f %.3f %ld %ld %ld\n", f.firstMs, f.checkUs, f.updateUs, f.senderUs, f.baseKb,
                    f.peakKb, f.afterKb);
        return 0;
    }
    const long long ops = argc > 1 ? std::atoll(argv[1]) : 20000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const long long largest = argc > 3 ? std::atoll(argv[3]) : 3000000;
    if (ops <= 0 || runs <= 0 || largest <= 0) Fail("usage: tidstore_bench [operations] [runs] [largest history]");

    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tidstore_bench.XXXXXX";
    if (!mkdtemp(templ.data())) Fail("mkdtemp");
    const fs::path base = templ;
    const fs::path self = fs::read_symlink("/proc/self/exe");

    const std::vector<Store> stores = {
        {"empty", 0, "CONFIRMED"},
        {"100,000 confirmed", 100000, "CONFIRMED"},
        {(largest == 3000000 ? "3,000,000 confirmed" : "largest confirmed"), largest, "CONFIRMED"},
        {"100,000 left CREATED", 100000, "CREATED"},
    };
    std::vector<std::vector<Figures>> all(stores.size());
    for (int r = 0; r < runs; ++r)
        for (size_t i = 0; i < stores.size(); ++i) {
            all[i].push_back(RunChild(self, base / "store", stores[i], ops));
            std::fprintf(stderr, "run %d, %s: done\n", r + 1, stores[i].name);
        }
    fs::remove_all(base);

    std::printf("%lld operations of each kind, %d runs; medians (best)\n\n", ops, runs);
    std::printf("%-22s %14s %16s %16s %18s %12s %12s\n", "store", "first op ms", "Check us", "Update us",
                "sender unit us", "peak kB", "added kB");
    auto cell = [](const std::vector<Figures>& v, double Figures::*m) {
        std::vector<double> x;
        for (const Figures& f : v) x.push_back(f.*m);
        char text[64];
        std::snprintf(text, sizeof text, "%.1f (%.1f)", Median(x), *std::min_element(x.begin(), x.end()));
        return std::string(text);
    };
    for (size_t i = 0; i < stores.size(); ++i) {
        std::vector<double> peak, added;
        for (const Figures& f : all[i]) {
            peak.push_back(static_cast<double>(f.peakKb));
            added.push_back(static_cast<double>(f.peakKb - f.baseKb));
        }
        std::printf("%-22s %14s %16s %16s %18s %12.0f %12.0f\n", stores[i].name, cell(all[i], &Figures::firstMs).c_str(),
                    cell(all[i], &Figures::checkUs).c_str(), cell(all[i], &Figures::updateUs).c_str(),
                    cell(all[i], &Figures::senderUs).c_str(), Median(peak), Median(added));
    }
    return 0;
}
