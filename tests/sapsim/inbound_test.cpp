// The inbound store on its own: the window of IDocs kept in memory, the register of executed
// and confirmed TIDs, and the TID file cut by a crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sapsim/inbound.h"
#include "velktest/tempdir.h"

using namespace sapsim;

namespace {

FlatIdoc Idoc(const std::string& control) { return FlatIdoc{"ZVKORD01", "", "46C", control, {}}; }

std::string Tid(unsigned n) {
    char text[25];
    std::snprintf(text, sizeof text, "%024X", n);
    return text;
}

}  // namespace

// Only the last IDocs a test asks for stay in memory; every IDoc still becomes its file and
// every TID stays executed.
TEST(SapsimInbound, KeepsOnlyTheLastIdocsAskedFor) {
    struct Case {
        std::size_t inMemory;
        std::vector<std::string> kept;
    };
    const Case cases[] = {{0, {}}, {2, {"c4", "c5"}}, {10, {"c1", "c2", "c3", "c4", "c5"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inMemory);
        velktest::TempDir dir;
        Inbound inbound(dir.path(), c.inMemory);
        ASSERT_TRUE(inbound.Execute(Tid(1), "IDOC_INBOUND_ASYNCHRONOUS", {Idoc("c1"), Idoc("c2")}));
        ASSERT_TRUE(inbound.Execute(Tid(2), "IDOC_INBOUND_ASYNCHRONOUS", {Idoc("c3")}));
        ASSERT_TRUE(inbound.Execute("", "IDOC_INBOUND_ASYNCHRONOUS", {Idoc("c4"), Idoc("c5")}));
        std::vector<std::string> kept;
        for (const Inbound::Received& r : inbound.ReceivedIdocs()) kept.push_back(r.idoc.control);
        EXPECT_EQ(kept, c.kept);
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.path().extension() == ".idoc";
        EXPECT_EQ(files, 5);
        EXPECT_TRUE(inbound.WasExecuted(Tid(1)));
        EXPECT_FALSE(inbound.Execute(Tid(2), "IDOC_INBOUND_ASYNCHRONOUS", {Idoc("again")}));
    }
}

// Many TIDs, beyond what is merged at once: each is found with its own marks, and no other.
TEST(SapsimInbound, TidRegisterHoldsManyTidsWithTheirMarks) {
    TidRegister tids;
    constexpr unsigned kTids = 10000;
    // Inserted in a scrambled order, so that merges meet keys on both sides.
    for (unsigned i = 0; i < kTids; ++i) tids.Set(Tid((i * 7919u) % kTids * 2), TidRegister::kExecuted);
    for (unsigned i = 0; i < kTids; i += 3) tids.Set(Tid(i * 2), TidRegister::kConfirmed);
    tids.Set(Tid(1), TidRegister::kConfirmed);  // confirmed, never executed
    tids.Set("not-a-hex-tid", TidRegister::kExecuted);
    for (unsigned i = 0; i < kTids; ++i) {
        ASSERT_TRUE(tids.Has(Tid(i * 2), TidRegister::kExecuted)) << i;
        ASSERT_EQ(tids.Has(Tid(i * 2), TidRegister::kConfirmed), i % 3 == 0) << i;
        ASSERT_FALSE(tids.Has(Tid(i * 2 + 3), TidRegister::kExecuted)) << i;
    }
    EXPECT_TRUE(tids.Has(Tid(1), TidRegister::kConfirmed));
    EXPECT_FALSE(tids.Has(Tid(1), TidRegister::kExecuted));
    EXPECT_TRUE(tids.Has("not-a-hex-tid", TidRegister::kExecuted));
    EXPECT_FALSE(tids.Has("not-a-hex-tid", TidRegister::kConfirmed));
    EXPECT_FALSE(tids.Has(std::string(24, 'a'), TidRegister::kExecuted));  // lower case is another text
}

// A TID's line is appended after its IDocs were stored: a crash may leave it cut. A cut line is
// dropped (the call goes again), a whole one without its line end is kept, and the file goes on.
TEST(SapsimInbound, ATidFileCutByACrashIsRepaired) {
    struct Case {
        const char* what;
        std::string tail;
        bool executed;
    };
    const Case cases[] = {
        {"a part of a TID", Tid(7).substr(0, 10), false},
        {"a whole TID without its line end", Tid(7), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        velktest::TempDir dir;
        dir.write(".sapsim-tids", Tid(5) + "\n" + c.tail);
        {
            Inbound inbound(dir.path());
            EXPECT_TRUE(inbound.WasExecuted(Tid(5)));
            EXPECT_EQ(inbound.WasExecuted(Tid(7)), c.executed);
            EXPECT_EQ(inbound.Execute(Tid(7), "IDOC_INBOUND_ASYNCHRONOUS", {Idoc("c")}), !c.executed);
            EXPECT_TRUE(inbound.Execute(Tid(8), "IDOC_INBOUND_ASYNCHRONOUS", {Idoc("c")}));
        }
        EXPECT_EQ(dir.read(".sapsim-tids"), Tid(5) + "\n" + Tid(7) + "\n" + Tid(8) + "\n");
        Inbound again(dir.path());
        EXPECT_TRUE(again.WasExecuted(Tid(7)));
        EXPECT_TRUE(again.WasExecuted(Tid(8)));
    }
}
