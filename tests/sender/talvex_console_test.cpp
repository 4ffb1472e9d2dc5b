// talvex whose console goes away (talvex -run KEY | head -1): the pass sends every unit and
// ends with its own exit code, not by SIGPIPE.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "talvex_process.h"
#include "velktest/pipe_process.h"

namespace {

class TalvexConsole : public sendertest::TalvexE2E {};

TEST_P(TalvexConsole, AClosedConsoleLosesOnlyConsoleLines) {
    WriteRegistry({"TALVEX-a"}, "-1");
    for (int i = 1; i <= 3; ++i) AddOrder(i);
    velktest::PipeProcess talvex(velktest::BinDir() / "talvex", {"-run", "TALVEX-a"}, m_work.path(),
                                 {{"VELK_REGISTRY_FILE", (m_registryDir.path() / "registry.reg").string()}});
    ASSERT_TRUE(talvex.ReadFirstLine(std::chrono::seconds(60))) << talvex.Output();
    talvex.CloseOutput();
    const int status = talvex.Wait(std::chrono::seconds(120));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(CountStatus("03"), 3u);
    EXPECT_EQ(Received().size(), 3u);
    // The protocol file has every line the console lost.
    EXPECT_NE(velktest::ReadFile(m_work.path() / "prot.txt").find("ORDER00003"), std::string::npos);
}

VELK_INSTANTIATE_DB_TEST(TalvexConsole);

}  // namespace
