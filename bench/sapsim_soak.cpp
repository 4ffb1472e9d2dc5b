// sapsim's memory over many calls: sapsim serves in-process with its call log going to a file,
// a client calls STFC_CONNECTION through our RFC library, and after every batch the process's
// resident memory is printed. A sapsim that serves for days must stay flat.
//
//   sapsim_soak [repository] [calls per batch] [batches]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "bench_soak.h"

int main(int argc, char** argv) {
    const std::string repo_file = argc > 1 ? argv[1] : "demo/sapsim-repo.json";
    const long per_batch = argc > 2 ? std::atol(argv[2]) : 100000;
    const int batches = argc > 3 ? std::atoi(argv[3]) : 4;

    const std::filesystem::path log = std::filesystem::temp_directory_path() / "sapsim_soak.log";
    sapsim::ServeOptions options;
    options.log = log.string();
    velkbench::SoakPeer peer(repo_file, std::move(options));
    const RFC_HANDLE h = peer.Client();
    char request[] = "soak";
    char echo[40];
    RFC_PARAMETER exporting[] = {{"REQUTEXT", 0, TYPC, sizeof request - 1, request}, {}};
    RFC_PARAMETER importing[] = {{"ECHOTEXT", 0, TYPC, sizeof echo, echo}, {}};
    std::printf("calls %9d   resident %6ld kB\n", 0, velkbench::ResidentKb());
    const auto start = std::chrono::steady_clock::now();
    for (int b = 1; b <= batches; ++b) {
        for (long i = 0; i < per_batch; ++i) {
            char* exception = nullptr;
            if (RfcCallReceive(h, "STFC_CONNECTION", exporting, importing, nullptr, &exception) != RFC_OK) {
                std::fprintf(stderr, "call failed\n");
                return 1;
            }
        }
        std::printf("calls %9ld   resident %6ld kB\n", b * per_batch, velkbench::ResidentKb());
        std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f calls/s; the call log on disk: %ju bytes\n", batches * per_batch / seconds,
                static_cast<std::uintmax_t>(std::filesystem::file_size(log)));
    peer.Close();
    std::filesystem::remove(log);
    return 0;
}
