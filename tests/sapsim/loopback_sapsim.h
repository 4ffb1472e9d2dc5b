#pragma once
// sapsim serving the demo repository in-process on an ephemeral loopback port, with its outbox
// in a temporary folder and a sender that retries at once.
#include <chrono>
#include <cstdint>
#include <memory>

#include "demo_repo.h"
#include "sapsim/server.h"
#include "velktest/tempdir.h"

namespace sapsimtest {

struct LoopbackSapsim {
    velktest::TempDir dir;
    std::unique_ptr<sapsim::Server> server;
    std::uint16_t port = 0;

    // Options that a test does not set: port 0, outbox in dir.
    sapsim::ServeOptions DefaultOptions() const {
        sapsim::ServeOptions o;
        o.port = 0;
        o.repo = "demo";
        o.outbox = (dir / "outbox").string();
        o.idocsInMemory = 1000;
        return o;
    }
    void Start(const sapsim::ServeOptions& o) {
        server = std::make_unique<sapsim::Server>(
            Demo(), o, sapsim::SendOptions{3, std::chrono::milliseconds(0), [](std::chrono::milliseconds) {}});
        port = server->Start();
    }
};

}  // namespace sapsimtest
