// ordvik whose console goes away (ordvik -run | head -1): it keeps receiving and storing
// IDocs, and a stop still ends it with 0.
#include <signal.h>
#include <sys/wait.h>

#include "ordvik_fixture.h"
#include "velktest/pipe_process.h"

namespace e2e {
namespace {

class OrdvikConsole : public OrdvikTest {};

TEST_P(OrdvikConsole, AClosedConsoleLosesOnlyConsoleLines) {
    velktest::PipeProcess ordvik(velktest::BinDir() / "ordvik", {"-run", "ORDVIK-pipe"}, WorkDir(), Env());
    ASSERT_TRUE(ordvik.ReadFirstLine(std::chrono::seconds(60))) << ordvik.Output();
    ordvik.CloseOutput();
    ASSERT_TRUE(WaitForRegistrations(1)) << "ordvik did not register after its console closed";
    // Every IDoc writes protocol lines to the console that is gone.
    EXPECT_TRUE(SendUntilSent({velktest::SimpleOrder(601, 2)}).sent);
    EXPECT_TRUE(SendUntilSent({velktest::SimpleOrder(602, 1)}).sent);
    EXPECT_EQ(Rows("select orderno from vk_order order by orderno"),
              (std::vector<std::string>{"4500000601", "4500000602"}));
    ordvik.Signal(SIGTERM);
    const int status = ordvik.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

VELK_INSTANTIATE_DB_TEST(OrdvikConsole);

}  // namespace
}  // namespace e2e
