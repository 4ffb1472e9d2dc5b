// sapsim as a process that ends at points of an outgoing call: right after it confirmed the
// call, before it moved the inbox file on (started again on the same folders, it must not send
// that call again: the partner, ordvik, forgets a TID at its confirmation, so a second send would
// store twice), and right after it moved the file to sent/, before it removed its TID file (a
// later file of the same name must still be sent).
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "ordvik_fixture.h"
#include "velktest/await.h"
#include "velktest/pipe_process.h"

namespace e2e {
namespace {

using velktest::SimpleOrder;

class SapsimStopped : public OrdvikTest {
protected:
    // sapsim serving the inbox to the converter, on `port` (0: a free one, returned).
    std::unique_ptr<velktest::PipeProcess> Serve(std::uint16_t& port, std::vector<std::string> extra) {
        std::vector<std::string> args = {"serve",   "--repo",    (velktest::SourceDir() / "demo" / "sapsim-repo.json").string(),
                                         "--listen", "127.0.0.1:" + std::to_string(port), "--inbox", Inbox().string(),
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
    void Put(const std::string& name, const velktest::DemoOrder& order) {
        const std::filesystem::path tmp = Inbox() / ("." + name + ".tmp");
        std::ofstream(tmp) << sapsim::FormatFlatFile(Flat(order));
        std::filesystem::rename(tmp, Inbox() / name);
    }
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

VELK_INSTANTIATE_DB_TEST(SapsimStopped);

}  // namespace
}  // namespace e2e
