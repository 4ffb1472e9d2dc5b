// sapsim's memory over many received IDocs: sapsim serves in-process with an outbox and its call
// log in a folder of their own, a client sends the demo order by transactional RFC (new TID,
// indirect call, confirmation) batch after batch, and after every batch the process's resident
// memory is printed. A sapsim that receives IDocs for days must stay flat.
//
//   sapsim_idoc_soak [repository] [IDocs per batch] [batches] [IDocs per call]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "bench_soak.h"
#include "sapsim/flatfile.h"

int main(int argc, char** argv) {
    const std::string repo_file = argc > 1 ? argv[1] : "demo/sapsim-repo.json";
    const long per_batch = argc > 2 ? std::atol(argv[2]) : 5000;
    const int batches = argc > 3 ? std::atoi(argv[3]) : 4;
    const long per_call = argc > 4 ? std::max(1L, std::atol(argv[4])) : 1;

    const std::filesystem::path repo_path = repo_file;
    sapsim::RecordWidths widths{};
    const sapsim::FlatIdoc order =
        sapsim::ReadFlatFile(repo_path.parent_path() / "idoc" / "zvkord01-4711.idoc", widths);
    const std::filesystem::path work = std::filesystem::temp_directory_path() / "sapsim_idoc_soak";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    sapsim::ServeOptions options;
    options.outbox = (work / "outbox").string();
    options.log = (work / "calls.log").string();
    velkbench::SoakPeer peer(repo_file, std::move(options));
    const RFC_HANDLE h = peer.Client();
    ITAB_H control = ItCreate("IDOC_CONTROL_REC_40", 524, 0, 0);
    ITAB_H data = ItCreate("IDOC_DATA_REC_40", 1063, 0, 0);
    for (long i = 0; i < per_call; ++i) {
        std::memcpy(ItAppLine(control), order.control.data(), 524);
        for (const std::string& row : order.data) std::memcpy(ItAppLine(data), row.data(), 1063);
    }
    RFC_TABLE tables[] = {{"IDOC_CONTROL_REC_40", 0, TYPC, 524, control, 0, 0},
                          {"IDOC_DATA_REC_40", 0, TYPC, 1063, data, 0, 0},
                          {}};
    std::printf("IDocs %9d   resident %6ld kB\n", 0, velkbench::ResidentKb());
    const auto start = std::chrono::steady_clock::now();
    long sent = 0;
    for (int b = 1; b <= batches; ++b) {
        for (long i = 0; i < per_batch; i += per_call) {
            RFC_TID tid;
            if (RfcCreateTransID(h, tid) != RFC_OK ||
                RfcIndirectCallEx(h, "IDOC_INBOUND_ASYNCHRONOUS", nullptr, tables, tid) != RFC_OK ||
                RfcConfirmTransID(h, tid) != RFC_OK) {
                std::fprintf(stderr, "call failed\n");
                return 1;
            }
            sent += per_call;
        }
        std::printf("IDocs %9ld   resident %6ld kB\n", sent, velkbench::ResidentKb());
        std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f IDocs/s\n", sent / seconds);
    ItDelete(control);
    ItDelete(data);
    peer.Close();
    std::filesystem::remove_all(work);
    return 0;
}
