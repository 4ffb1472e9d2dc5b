#pragma once
// A PostgreSQL cluster of one test program's own (scripts/pg.sh), so that taking it down with
// velk_pg_down disturbs no other test. Register it once per program:
//   testing::Environment* const g_cluster = testing::AddGlobalTestEnvironment(new velktest::OwnPgCluster);
// It starts before any test database is made; the test databases and the programs under test
// then find it by the environment (VELK_PG_HOST, VELK_PG_PORT). Without VELK_PG_HOST no
// PostgreSQL runs and the PostgreSQL cases are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>

#include "velktest/command.h"
#include "velktest/tempdir.h"

namespace velktest {

// Runs a function of scripts/pg.sh (velk_pg_down, velk_pg_up) on the cluster that this
// process's environment names.
inline CommandResult Pg(const std::string& function) {
    const std::string script = (SourceDir() / "scripts" / "pg.sh").string();
    return RunCommand("bash -c '. \"" + script + "\" && " + function + "'");
}

class OwnPgCluster : public testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv("VELK_PG_HOST")) return;
        const CommandResult r = Pg("velk_pg_start >&2 && echo \"$VELK_PG_DIR $VELK_PG_PORT $VELK_PG_BINDIR\"");
        std::istringstream words(r.output);
        std::string dir, port, bindir;
        words >> dir >> port >> bindir;
        if (r.status != 0 || bindir.empty()) {
            // Without a cluster of its own the outage cannot be made: fail, do not skip.
            unsetenv("VELK_PG_HOST");
            Failed() = true;
            return;
        }
        const std::pair<const char*, std::string> env[] = {
            {"VELK_PG_HOST", "127.0.0.1"}, {"VELK_PG_PORT", port}, {"VELK_PG_USER", "postgres"},
            {"VELK_PG_DB", "velk"},        {"VELK_PG_DIR", dir},   {"VELK_PG_BINDIR", bindir},
        };
        for (const auto& [name, value] : env) setenv(name, value.c_str(), 1);
        m_started = true;
    }
    void TearDown() override {
        if (m_started) Pg("velk_pg_stop");
    }
    // The cluster was wanted (VELK_PG_HOST was set) but did not start.
    static bool& Failed() {
        static bool failed = false;
        return failed;
    }

private:
    bool m_started = false;
};

}  // namespace velktest
