// A call's failures outlive the converter that answered them: ordvik stopped or killed after a
// call failed, and started again in the same working directory, answers the failed calls once
// a call of the TID goes through; also when another process held the file's lock meanwhile.
#include <signal.h>

#include <sstream>

#include "../src_sap/foreign_lock.h"
#include "ordvik_fixture.h"
#include "velktest/tempdir.h"

namespace e2e {
namespace {

using OrdvikFailedCalls = OrdvikTest;

using velktest::LinesWith;

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// SAP sends a call three times while a rule of the items has a typo; the converter ends (a stop,
// or a SIGKILL right after the third answer), the rule is mended, a new converter starts in the
// same folder and takes the call. At DEBUGLEVEL 1 and 2 the protocol's last word on the TID is
// that its IDocs are stored after the 3 failed calls, at the level the failures were written.
TEST_P(OrdvikFailedCalls, AStartAnswersTheFailedCallsOfTheProcessBefore) {
    Exec("update ordvik_segment set presql = null");
    struct Case {
        const char* debugLevel;
        int signal;  // that ends the first converter
    } cases[] = {{"1", SIGTERM}, {"2", SIGKILL}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("DEBUGLEVEL ") + c.debugLevel + (c.signal == SIGKILL ? ", SIGKILL" : ", SIGTERM"));
        const std::filesystem::path prot = m_dir / ("prot" + std::to_string(n) + ".txt");
        Setting("PROTFILE", prot.string());
        WriteRegistry("", std::string("-D ") + c.debugLevel);
        Exec("update ordvik_segment set field = 'MATERIALX' where field = 'MATERIAL'");
        const velktest::DemoOrder order = velktest::SimpleOrder(9500 + n);
        std::string tid;
        {
            auto ordvik = Start(n);
            ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
            for (int i = 0; i < 3; ++i) {
                const auto out = SendOnce({order}, tid);
                ASSERT_FALSE(out.sent) << out.error;
                tid = out.tid;
            }
            ordvik->Signal(c.signal);
            EXPECT_EQ(ordvik->Wait(std::chrono::seconds(30)), c.signal == SIGKILL ? -1 : 0) << ordvik->Output();
        }
        ASSERT_TRUE(WaitForRegistrations(0));
        Exec("update ordvik_segment set field = 'MATERIAL' where field = 'MATERIALX'");
        auto ordvik = Start(n);
        ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
        const auto out = SendOnce({order}, tid);
        EXPECT_TRUE(out.sent) << out.error;
        ordvik->Signal(SIGKILL);
        ordvik->Wait(std::chrono::seconds(30));
        ASSERT_TRUE(WaitForRegistrations(0));
        EXPECT_EQ(Rows("select orderno from vk_order where orderno = '" + order.orderno + "'"),
                  std::vector<std::string>{order.orderno});

        const std::string log = velktest::ReadFile(prot);
        EXPECT_EQ(LinesWith(log, " IDoc " + order.control.docnum + " of the call of TID " + tid + " failed: ").size(),
                  1u)
            << log;
        const std::vector<std::string> aboutTid = LinesWith(log, tid);
        ASSERT_FALSE(aboutTid.empty()) << log;
        EXPECT_EQ(aboutTid.back()[0], 'I') << log;
        EXPECT_TRUE(EndsWith(aboutTid.back(), " IDocs of the call of TID " + tid + " are stored after 3 failed calls"))
            << log;
        ++n;
    }
}

// Another process holds the lock of ordvik.failed (an operator's flock(1)) while good calls go
// through and a call fails three times: receiving goes on, the converter says once that it keeps
// the counts in memory, and once the lock is free it writes them to the file and says so. Killed
// and started again, it answers the three failed calls.
TEST_P(OrdvikFailedCalls, ALockHeldElsewhereKeepsTheCountsUntilItIsFree) {
    Exec("update ordvik_segment set presql = null");
    const std::filesystem::path prot = m_dir / "prot.txt";
    Setting("PROTFILE", prot.string());
    WriteRegistry("", "-D 2");
    const std::string file = (WorkDir(0) / "ordvik.failed").string();
    const velktest::DemoOrder failing = velktest::SimpleOrder(9600);
    std::string tid;
    {
        auto ordvik = Start(0);
        ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
        idoctest::ForeignLock holder(file.c_str());
        ASSERT_TRUE(holder.Locked());
        for (int i = 0; i < 5; ++i) {
            const auto out = SendOnce({velktest::SimpleOrder(9610 + i)});
            EXPECT_TRUE(out.sent) << out.error;
        }
        Exec("update ordvik_segment set field = 'MATERIALX' where field = 'MATERIAL'");
        for (int i = 0; i < 3; ++i) {
            const auto out = SendOnce({failing}, tid);
            ASSERT_FALSE(out.sent) << out.error;
            tid = out.tid;
        }
        Exec("update ordvik_segment set field = 'MATERIAL' where field = 'MATERIALX'");
        holder.Release();
        const auto out = SendOnce({velktest::SimpleOrder(9620)});
        EXPECT_TRUE(out.sent) << out.error;
        ordvik->Signal(SIGKILL);
        ordvik->Wait(std::chrono::seconds(30));
    }
    ASSERT_TRUE(WaitForRegistrations(0));
    auto ordvik = Start(0);
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
    const auto out = SendOnce({failing}, tid);
    EXPECT_TRUE(out.sent) << out.error;
    ordvik->Signal(SIGTERM);
    EXPECT_EQ(ordvik->Wait(std::chrono::seconds(30)), 0) << ordvik->Output();
    EXPECT_EQ(Rows("select count(*) from vk_order where orderno like '45000096%'"), std::vector<std::string>{"7"});

    const std::string log = velktest::ReadFile(prot);
    const std::vector<std::string> locked = LinesWith(log, " The file of failed calls " + file + " is locked ");
    ASSERT_EQ(locked.size(), 1u) << log;
    EXPECT_EQ(locked[0][0], 'W');
    EXPECT_EQ(LinesWith(log, " The file of failed calls " + file + " is used again;").size(), 1u) << log;
    EXPECT_EQ(LinesWith(log, "The file of failed calls").size(), 2u) << log;
    EXPECT_TRUE(EndsWith(LinesWith(log, tid).back(), " IDocs of the call of TID " + tid + " are stored after 3 failed calls"))
        << log;
}

VELK_INSTANTIATE_DB_TEST(OrdvikFailedCalls);

}  // namespace
}  // namespace e2e
