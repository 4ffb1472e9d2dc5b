// sapsim as a process that ends at points of an outgoing call: right after it confirmed the
// call, before it moved the inbox file on (started again on the same folders, it must not send
// that call again: the partner, ordvik, forgets a TID at its confirmation, so a second send would
// store twice), and right after it moved the file to sent/, before it removed its TID file (a
// later file of the same name must still be sent); its TID file found damaged, or its inbox copied
// to another folder, restored from a tar archive or touched after such an end.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ordvik_fixture.h"
#include "velktest/await.h"
#include "velktest/command.h"
#include "velktest/pipe_process.h"

namespace e2e {
namespace {

using velktest::SimpleOrder;

class SapsimStopped : public OrdvikTest {
protected:
    // sapsim serving the inbox to the converter, on `port` (0: a free one, returned).
    std::unique_ptr<velktest::PipeProcess> Serve(std::uint16_t& port, std::vector<std::string> extra,
                                                 const std::filesystem::path& inbox = {}) {
        std::vector<std::string> args = {"serve",   "--repo",    (velktest::SourceDir() / "demo" / "sapsim-repo.json").string(),
                                         "--listen", "127.0.0.1:" + std::to_string(port), "--inbox",
                                         (inbox.empty() ? Inbox() : inbox).string(),
                                         "--send-to", kProgram,  "--poll",    "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto sap = std::make_unique<velktest::PipeProcess>(velktest::BinDir() / "sapsim", args, m_dir.path(),
                                                           std::map<std::string, std::string>{});
        EXPECT_TRUE(sap->ReadFirstLine(velktest::kWaitLimit)) << sap->Output();
        const std::string& line = sap->Output();
        const std::size_t colon = line.find(':', line.find(" on 127.0.0.1"));
        port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
        return sap;
    }
    std::filesystem::path Inbox() const { return m_dir / "inbox"; }
    void Put(const std::string& name, const velktest::DemoOrder& order, const std::filesystem::path& inbox = {}) {
        const std::filesystem::path folder = inbox.empty() ? Inbox() : inbox;
        const std::filesystem::path tmp = folder / ("." + name + ".tmp");
        std::ofstream(tmp) << sapsim::FormatFlatFile(Flat(order));
        // With a fraction of a second, as a file written now has; not every copy keeps it.
        const auto now = std::filesystem::file_time_type::clock::now();
        std::filesystem::last_write_time(tmp, std::chrono::floor<std::chrono::seconds>(now) +
                                                  std::chrono::nanoseconds(123456789));
        std::filesystem::rename(tmp, folder / name);
    }
    // sapsim on `inbox`, ended by its fault switch right after it confirmed a.idoc's call (ordvik
    // then forgets the TID): a.idoc holds order `first`, b.idoc the next one. Starts ordvik on
    // the first call.
    void KilledAfterConfirmingA(std::uint16_t& port, std::unique_ptr<OrdvikProcess>& ordvik,
                                const std::filesystem::path& inbox, int first) {
        std::filesystem::create_directories(inbox);
        auto sap = Serve(port, {"--fault", "exit-after-confirm:IDOC_INBOUND_ASYNCHRONOUS"}, inbox);
        if (!ordvik) {
            Setting("SYSTEM", "-a " + std::string(kProgram) + " -g 127.0.0.1 -x " + std::to_string(port));
            ordvik = Start();
        }
        Put("a.idoc", SimpleOrder(first), inbox);
        Put("b.idoc", SimpleOrder(first + 1), inbox);
        const int status = sap->Wait(velktest::kWaitLimit);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == sapsim::kExitByFault) << sap->Output();
        ASSERT_TRUE(std::filesystem::exists(inbox / "a.idoc"));
        ASSERT_TRUE(std::filesystem::exists(inbox / ".a.idoc.tid"));
    }
    static std::string OrderNo(int n) { return std::to_string(4500000000LL + n); }
};

TEST_P(SapsimStopped, AfterItsConfirmationACallIsNeverSentAgain) {
    // An IDoc stored twice shows as two rows.
    Exec("update ordvik_segment set presql = null");
    Setting("NOEXITONERROR", "");
    m_sap->Stop();
    std::filesystem::create_directories(Inbox());
    std::uint16_t port = 0;
    auto sap = Serve(port, {"--fault", "exit-after-confirm:IDOC_INBOUND_ASYNCHRONOUS"});
    Setting("SYSTEM", "-a " + std::string(kProgram) + " -g 127.0.0.1 -x " + std::to_string(port));
    auto ordvik = Start();
    Put("a.idoc", SimpleOrder(601));
    Put("b.idoc", SimpleOrder(602));
    const int status = sap->Wait(velktest::kWaitLimit);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == sapsim::kExitByFault) << sap->Output();
    ASSERT_EQ(Rows("select orderno from vk_order"), std::vector<std::string>{"4500000601"});

    sap = Serve(port, {});
    const auto done = [&] {
        return std::filesystem::exists(Inbox() / "sent" / "a.idoc") &&
               std::filesystem::exists(Inbox() / "sent" / "b.idoc") && !std::filesystem::exists(Inbox() / ".a.idoc.tid");
    };
    ASSERT_TRUE(velktest::WaitUntilOrFail(done, "both files sent", std::chrono::seconds(120))) << ordvik->Output();
    EXPECT_EQ(Rows("select orderno from vk_order order by orderno"),
              (std::vector<std::string>{"4500000601", "4500000602"}));
    EXPECT_EQ(Rows("select count(*) from vk_item"), std::vector<std::string>{"2"});
    ordvik->Signal(SIGTERM);
    EXPECT_EQ(ordvik->Wait(std::chrono::seconds(30)), 0) << ordvik->Output();
}

TEST_P(SapsimStopped, AMarkLeftBehindNeverDecidesForANewFileOfItsName) {
    Exec("update ordvik_segment set presql = null");
    Setting("NOEXITONERROR", "");
    m_sap->Stop();
    std::filesystem::create_directories(Inbox());
    std::uint16_t port = 0;
    auto sap = Serve(port, {"--fault", "exit-after-sent:IDOC_INBOUND_ASYNCHRONOUS"});
    Setting("SYSTEM", "-a " + std::string(kProgram) + " -g 127.0.0.1 -x " + std::to_string(port));
    auto ordvik = Start();
    Put("a.idoc", SimpleOrder(611));
    Put("b.idoc", SimpleOrder(612));
    const int status = sap->Wait(velktest::kWaitLimit);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == sapsim::kExitByFault) << sap->Output();
    ASSERT_TRUE(std::filesystem::exists(Inbox() / "sent" / "a.idoc"));
    ASSERT_TRUE(std::filesystem::exists(Inbox() / ".a.idoc.tid"));  // marked executed, left behind

    Put("a.idoc", SimpleOrder(613));
    sap = Serve(port, {});
    const auto done = [&] {
        for (const char* name : {"a.idoc", "a.idoc.2", "b.idoc"})
            if (!std::filesystem::exists(Inbox() / "sent" / name)) return false;
        return !std::filesystem::exists(Inbox() / ".a.idoc.tid");
    };
    ASSERT_TRUE(velktest::WaitUntilOrFail(done, "all files sent", std::chrono::seconds(120))) << ordvik->Output();
    EXPECT_EQ(Rows("select orderno from vk_order order by orderno"),
              (std::vector<std::string>{"4500000611", "4500000612", "4500000613"}));
    EXPECT_EQ(Rows("select count(*) from vk_item"), std::vector<std::string>{"3"});
    ordvik->Signal(SIGTERM);
    EXPECT_EQ(ordvik->Wait(std::chrono::seconds(30)), 0) << ordvik->Output();
}

// Killed after a.idoc's confirmation, sapsim finds a.idoc's TID file holding no TID. Whether
// ordvik stored a.idoc cannot be told from it: a.idoc goes to failed/ with its note, and is
// never sent again under a new TID.
TEST_P(SapsimStopped, AMarkThatLostItsTidSendsItsEntryToFailedNeverAgain) {
    Exec("update ordvik_segment set presql = null");
    Setting("NOEXITONERROR", "");
    m_sap->Stop();
    std::string random(64, '\0');
    std::mt19937 bytes(20251213);
    for (char& c : random) c = static_cast<char>(bytes() & 0xFF);
    struct Case {
        const char* what;
        std::string content;
        int first;
    };
    const Case cases[] = {{"0 bytes", "", 621}, {"64 random bytes", random, 631}};
    std::uint16_t port = 0;
    std::unique_ptr<OrdvikProcess> ordvik;
    std::vector<std::string> stored;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("the TID file replaced by ") + c.what);
        const std::filesystem::path inbox = m_dir / ("inbox" + std::to_string(c.first));
        KilledAfterConfirmingA(port, ordvik, inbox, c.first);
        if (HasFatalFailure()) return;
        stored.push_back(OrderNo(c.first));
        ASSERT_EQ(Rows("select orderno from vk_order order by orderno"), stored);
        std::ofstream(inbox / ".a.idoc.tid", std::ios::binary | std::ios::trunc) << c.content;

        auto sap = Serve(port, {}, inbox);
        const auto done = [&] {
            const bool aDone = std::filesystem::exists(inbox / "failed" / "a.idoc.error") ||
                               std::filesystem::exists(inbox / "sent" / "a.idoc");
            return aDone && std::filesystem::exists(inbox / "sent" / "b.idoc") &&
                   !std::filesystem::exists(inbox / ".a.idoc.tid");
        };
        ASSERT_TRUE(velktest::WaitUntilOrFail(done, "a.idoc and b.idoc settled", std::chrono::seconds(120)))
            << ordvik->Output();
        sap->Signal(SIGTERM);
        EXPECT_EQ(sap->Wait(velktest::kWaitLimit), 0);
        stored.push_back(OrderNo(c.first + 1));
        EXPECT_EQ(Rows("select orderno from vk_order order by orderno"), stored);
        EXPECT_TRUE(std::filesystem::exists(inbox / "failed" / "a.idoc"));
        const std::string note = velktest::ReadFile(inbox / "failed" / "a.idoc.error");
        EXPECT_NE(note.find("its TID file .a.idoc.tid is damaged"), std::string::npos) << note;
    }
    EXPECT_EQ(Rows("select count(*) from vk_item"), std::vector<std::string>{std::to_string(stored.size())});
    ordvik->Signal(SIGTERM);
    EXPECT_EQ(ordvik->Wait(std::chrono::seconds(30)), 0) << ordvik->Output();
}

// Killed after a.idoc's confirmation, sapsim is started on a copy of its inbox (cp -a: names,
// bytes and modification times kept, inodes not): a.idoc's mark still names it, so a.idoc is
// only moved on, and every order is stored once.
TEST_P(SapsimStopped, ACopiedInboxSendsNothingTwice) {
    Exec("update ordvik_segment set presql = null");
    Setting("NOEXITONERROR", "");
    m_sap->Stop();
    std::uint16_t port = 0;
    std::unique_ptr<OrdvikProcess> ordvik;
    KilledAfterConfirmingA(port, ordvik, Inbox(), 641);
    if (HasFatalFailure()) return;
    ASSERT_EQ(Rows("select orderno from vk_order"), std::vector<std::string>{OrderNo(641)});
    const std::filesystem::path copy = m_dir / "restored";
    const auto cp = velktest::RunCommand("cp -a '" + Inbox().string() + "' '" + copy.string() + "' 2>&1");
    ASSERT_EQ(cp.status, 0) << cp.output;

    auto sap = Serve(port, {}, copy);
    const auto done = [&] {
        return std::filesystem::exists(copy / "sent" / "a.idoc") && std::filesystem::exists(copy / "sent" / "b.idoc") &&
               !std::filesystem::exists(copy / ".a.idoc.tid");
    };
    ASSERT_TRUE(velktest::WaitUntilOrFail(done, "both files sent", std::chrono::seconds(120))) << ordvik->Output();
    EXPECT_EQ(Rows("select orderno from vk_order order by orderno"),
              (std::vector<std::string>{OrderNo(641), OrderNo(642)}));
    EXPECT_EQ(Rows("select count(*) from vk_item"), std::vector<std::string>{"2"});
    ordvik->Signal(SIGTERM);
    EXPECT_EQ(ordvik->Wait(std::chrono::seconds(30)), 0) << ordvik->Output();
}

// Killed after a.idoc's confirmation, sapsim is started on its inbox restored from a tar archive
// (whose default and ustar formats keep modification times only to the second), or on the inbox
// after a touch of a.idoc: a.idoc's mark still names it by its bytes, so a.idoc is only moved on,
// and every order is stored once.
TEST_P(SapsimStopped, ARestoredOrTouchedInboxSendsNothingTwice) {
    Exec("update ordvik_segment set presql = null");
    Setting("NOEXITONERROR", "");
    m_sap->Stop();
    struct Case {
        const char* way;
        int first;
    };
    const Case cases[] = {{"tar", 651}, {"tar --format=ustar", 661}, {"touch", 671}};
    std::uint16_t port = 0;
    std::unique_ptr<OrdvikProcess> ordvik;
    // The case's orders, each with how often it is stored.
    const auto storedOf = [&](const Case& c) {
        return Rows("select orderno, count(*) from vk_order where orderno in ('" + OrderNo(c.first) + "', '" +
                    OrderNo(c.first + 1) + "') group by orderno order by orderno");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("the inbox after ") + c.way);
        const std::filesystem::path inbox = m_dir / ("inbox" + std::to_string(c.first));
        KilledAfterConfirmingA(port, ordvik, inbox, c.first);
        if (HasFatalFailure()) return;
        ASSERT_EQ(storedOf(c), (std::vector<std::string>{OrderNo(c.first) + "|1"}));
        std::filesystem::path restarted = inbox;
        if (std::string(c.way) == "touch") {
            const auto touched = velktest::RunCommand("touch '" + (inbox / "a.idoc").string() + "' 2>&1");
            ASSERT_EQ(touched.status, 0) << touched.output;
        } else {
            restarted = m_dir / ("restored" + std::to_string(c.first));
            const auto copied = velktest::CopyFolder(inbox, restarted, c.way);
            ASSERT_EQ(copied.status, 0) << copied.output;
        }

        auto sap = Serve(port, {}, restarted);
        const auto done = [&] {
            return std::filesystem::exists(restarted / "sent" / "a.idoc") &&
                   std::filesystem::exists(restarted / "sent" / "b.idoc") && !std::filesystem::exists(restarted / ".a.idoc.tid");
        };
        ASSERT_TRUE(velktest::WaitUntilOrFail(done, "both files sent", std::chrono::seconds(120))) << ordvik->Output();
        sap->Signal(SIGTERM);
        EXPECT_EQ(sap->Wait(velktest::kWaitLimit), 0);
        EXPECT_EQ(storedOf(c), (std::vector<std::string>{OrderNo(c.first) + "|1", OrderNo(c.first + 1) + "|1"}));
    }
    EXPECT_EQ(Rows("select count(*) from vk_item"), std::vector<std::string>{std::to_string(2 * std::size(cases))});
    ordvik->Signal(SIGTERM);
    EXPECT_EQ(ordvik->Wait(std::chrono::seconds(30)), 0) << ordvik->Output();
}

VELK_INSTANTIATE_DB_TEST(SapsimStopped);

}  // namespace
}  // namespace e2e
