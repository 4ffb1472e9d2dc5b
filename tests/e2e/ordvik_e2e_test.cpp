// ordvik as a real process: the demo IDocs into the demo tables, a lost reply, a failing IDoc
// in the middle of a call, a cancelled registration, a stop, and the exit codes.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "ordvik_fixture.h"
#include "sapsim/flatfile.h"

namespace e2e {
namespace {

using velktest::DemoOrder;
using velktest::SimpleOrder;

class Ordvik : public OrdvikTest {};

// Stops the converter and expects a clean end (exit code 0).
void Stop(OrdvikProcess& ordvik) {
    ordvik.Signal(SIGTERM);
    EXPECT_EQ(ordvik.Wait(std::chrono::seconds(30)), 0) << ordvik.Output();
}

TEST_P(Ordvik, DemoIDocsBecomeRowsOfTheDemoTables) {
    auto ordvik = Start();
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
    auto read = [](const char* name) {
        sapsim::RecordWidths w{};
        return sapsim::ReadFlatFile(velktest::SourceDir() / "demo" / "idoc" / name, w);
    };
    EXPECT_TRUE(Sap().SendIdocs(kProgram, {read("zvkord01-4711.idoc")}, sapsim::kRecords40).sent);
    EXPECT_TRUE(Sap().SendIdocs(kProgram, {read("zvkord01-4712.idoc")}, sapsim::kRecords40).sent);
    // Two IDocs in one call, as SAP sends packets.
    EXPECT_TRUE(
        Sap().SendIdocs(kProgram, {read("zvkord01-4713.idoc"), read("zvkord01-4714.idoc")}, sapsim::kRecords40).sent);
    EXPECT_EQ(Rows("select isnr, orderno, customer, currency, remark from vk_order order by orderno"),
              (std::vector<std::string>{"047110000|4500004711|0000001000|EUR|Demo order for the converter",
                                        "047120000|4500004712|C-204|EUR|Rush order: O#Neil#s workshop",
                                        "047130000|4500004713|C-100|CHF|Second order of the week",
                                        "047140000|4500004714|C-311|EUR|Spare parts"}));
    // Only items in pieces (the grease in KG is filtered out); numbers without zeros, prices with commas.
    EXPECT_EQ(Rows("select orderno, itemno, material, quantity, unit, price from vk_item order by orderno, itemno"),
              (std::vector<std::string>{"4500004711|10|VK-BOLT-M8|250|PC|0,12", "4500004711|20|VK-NUT-M8|250|PC|0,05",
                                        "4500004712|10|VK-WASHER-M8|500|PC|0,02",
                                        "4500004712|30|VK-BOLT-M10|100|PC|0,19", "4500004713|10|VK-NUT-M10|100|PC|0,07",
                                        "4500004714|10|VK-SPRING-12|40|PC|1,25", "4500004714|20|VK-PIN-4X20|250|PC|0,04"}));
    // Confirmed TIDs leave nothing in the record of stored IDocs.
    Stop(*ordvik);
    EXPECT_TRUE(Rows("select tid from ordvik_idoc_tid").empty());
}

TEST_P(Ordvik, ALostReplyIsAnsweredWithoutWritingAgain) {
    auto ordvik = Start();
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
    Exec("update ordvik_segment set presql = null");  // a second run would else hide itself
    Sap().FaultSwitches().Arm(sapsim::Fault::LoseReply);
    const auto first = SendOnce({SimpleOrder(101, 2)});
    EXPECT_FALSE(first.sent);
    const auto second = SendOnce({SimpleOrder(101, 2)}, first.tid);
    EXPECT_TRUE(second.sent) << second.error;
    EXPECT_EQ(Rows("select count(*) from vk_order"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(Rows("select count(*) from vk_item"), (std::vector<std::string>{"2"}));
    Stop(*ordvik);
}

TEST_P(Ordvik, AFailingIDocFailsTheCallAndTheResendStoresEachIDocOnce) {
    Exec("update ordvik_segment set presql = null");
    // Item 10 of the second order collides with a row already there.
    Exec("create unique index vk_item_once on vk_item (orderno, itemno)");
    Exec("insert into vk_item (orderno, itemno) values ('4500000202', '10')");
    auto ordvik = Start();
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
    const std::vector<DemoOrder> call = {SimpleOrder(201, 1), SimpleOrder(202, 1), SimpleOrder(203, 1)};
    const auto first = SendOnce(call);
    EXPECT_FALSE(first.sent);
    EXPECT_NE(first.error.find("SYSTEM_FAILURE"), std::string::npos) << first.error;
    // The first IDoc was stored and recorded; nothing of the second or third.
    EXPECT_EQ(Rows("select orderno from vk_order order by orderno"), (std::vector<std::string>{"4500000201"}));
    EXPECT_EQ(Rows("select docnum from ordvik_idoc_tid"), (std::vector<std::string>{"0000000000000201"}));

    Exec("delete from vk_item where material is null");
    const auto second = SendOnce(call, first.tid);
    EXPECT_TRUE(second.sent) << second.error;
    EXPECT_EQ(Rows("select orderno from vk_order order by orderno"),
              (std::vector<std::string>{"4500000201", "4500000202", "4500000203"}));
    EXPECT_EQ(Rows("select orderno, itemno from vk_item order by orderno"),
              (std::vector<std::string>{"4500000201|10", "4500000202|10", "4500000203|10"}));
    Stop(*ordvik);
}

TEST_P(Ordvik, StopWhileIdleEndsCleanly) {
    auto ordvik = Start();
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
    Stop(*ordvik);
    EXPECT_NE(ordvik->Output().find("Service Stop\n"), std::string::npos) << ordvik->Output();
}

TEST_P(Ordvik, CancelledRegistrationEndsTheConverterOrRegistersAgain) {
    {
        auto ordvik = Start();
        ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
        ASSERT_TRUE(Sap().CancelRegistration(kProgram));
        EXPECT_EQ(ordvik->Wait(std::chrono::seconds(30)), 31) << ordvik->Output();  // an RFC error
    }
    Setting("NOEXITONERROR", "");
    auto ordvik = Start(1);
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
    ASSERT_TRUE(Sap().CancelRegistration(kProgram));
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
    EXPECT_TRUE(SendUntilSent({SimpleOrder(301)}).sent);
    EXPECT_EQ(Rows("select orderno from vk_order"), (std::vector<std::string>{"4500000301"}));
    Stop(*ordvik);
}

TEST_P(Ordvik, EndWithoutDatabaseIsAnError) {
    const std::string registry = (m_dir / "registry.reg").string();
    std::ofstream(registry) << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELK]\n"
                               "\"DSN\"=\"nosuchdsn\"\n\"ARGS\"=\"-D 1\"\n";
    chmod(registry.c_str(), 0600);
    auto ordvik = Start();
    EXPECT_EQ(ordvik->Wait(std::chrono::seconds(30)), 1) << ordvik->Output();
    EXPECT_NE(velktest::ReadFile(m_dir / "events.log").find("ODBC-Error! Check registry DSN entry"),
              std::string::npos);
}

VELK_INSTANTIATE_DB_TEST(Ordvik);

}  // namespace
}  // namespace e2e
