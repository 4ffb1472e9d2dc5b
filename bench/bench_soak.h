#pragma once
// What the sapsim soaks share: this process's resident memory, and sapsim serving in-process on a
// free loopback port with a client of our RFC library logged on as the repository's first user.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "rfcapi.h"
#include "sapsim/repository.h"
#include "sapsim/server.h"

namespace velkbench {

// Resident memory of this process in kB, from /proc/self/status.
inline long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

class SoakPeer {
public:
    // Starts sapsim with the repository of `repoFile` and `options` (its port is chosen here) and
    // logs on; the benchmark ends with exit code 1 when the logon fails.
    SoakPeer(const std::string& repoFile, sapsim::ServeOptions options) {
        sapsim::Repository repo = sapsim::Repository::Load(repoFile);
        const sapsim::User user = repo.Users().at(0);
        options.port = 0;
        m_server = std::make_unique<sapsim::Server>(std::move(repo), std::move(options));
        const std::uint16_t port = m_server->Start();
        const std::string cs = "TYPE=3 ASHOST=127.0.0.1 GWSERV=" + std::to_string(port) + " CLIENT=" + user.client +
                               " USER=" + user.user + " PASSWD=" + user.password + " LANG=" + user.language;
        RFC_ERROR_INFO_EX error{};
        m_client = RfcOpenEx(cs.c_str(), &error);
        if (m_client == RFC_HANDLE_NULL) {
            std::fprintf(stderr, "logon failed: %s\n", error.message);
            m_server->Stop();
            std::exit(1);
        }
    }
    ~SoakPeer() { Close(); }
    SoakPeer(const SoakPeer&) = delete;
    SoakPeer& operator=(const SoakPeer&) = delete;

    RFC_HANDLE Client() const { return m_client; }
    // Closes the client and stops sapsim.
    void Close() {
        RfcClose(m_client);
        m_client = RFC_HANDLE_NULL;
        if (m_server) m_server->Stop();
        m_server.reset();
    }

private:
    std::unique_ptr<sapsim::Server> m_server;
    RFC_HANDLE m_client = RFC_HANDLE_NULL;
};

}  // namespace velkbench
