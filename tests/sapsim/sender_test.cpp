#include <gtest/gtest.h>

#include <set>

#include "demo_repo.h"
#include "sapsim/modules.h"
#include "sapsim/sender.h"
#include "velktest/tempdir.h"

using namespace sapsim;
using namespace sapsim::model;

namespace {

using sapsimtest::Demo;

// A registered program played by sapsim's own inbound side, behind a line that can fail.
class FakeChannel : public OutboundChannel {
public:
    enum class Step { Deliver, LoseBeforeExecution, LoseAfterExecution };
    std::vector<Step> script;  // consumed per Send; Deliver once empty
    std::vector<std::string> tids;
    std::vector<std::string> confirmed;
    Inbound inbound{{}, 1000};
    Faults faults;
    CallLog log{{}, 100000};
    Modules modules{Demo(), inbound, faults, log};

    Result Send(const std::string& programId, const Call& call) override {
        EXPECT_EQ(programId, "ZVKRECV");
        tids.push_back(call.tid.value_or(""));
        Step step = Step::Deliver;
        if (!script.empty()) {
            step = script.front();
            script.erase(script.begin());
        }
        if (step == Step::LoseBeforeExecution) return {false, {}, "connection lost"};
        Result r{true, modules.Serve(call, programId), ""};
        if (step == Step::LoseAfterExecution) return {false, {}, "reply lost"};
        return r;
    }
    bool Confirm(const std::string&, const std::string& tid, std::string&) override {
        confirmed.push_back(tid);
        return true;
    }
};

FlatIdoc Idoc(const std::string& docnum, int dataRows, RecordWidths w = kRecords40) {
    const Structure& dc = *Demo().FindStructure(w.control == 524 ? "EDI_DC40" : "EDI_DC");
    const Structure& dd = *Demo().FindStructure(w.control == 524 ? "EDI_DD40" : "EDI_DD");
    FlatIdoc idoc;
    idoc.type = "ZVKORD01";
    idoc.release = "46C";
    idoc.control = InitialRecord(dc.fields, dc.length);
    PutText(idoc.control, *dc.FindField("DOCNUM"), docnum);
    PutText(idoc.control, *dc.FindField("IDOCTYP"), "ZVKORD01");
    PutText(idoc.control, *dc.FindField("DOCREL"), "46C");
    for (int i = 0; i < dataRows; ++i) {
        std::string row = InitialRecord(dd.fields, dd.length);
        PutText(row, *dd.FindField("DOCNUM"), docnum);
        PutText(row, *dd.FindField("SEGNAM"), i == 0 ? "Z2VKHDR000" : "Z2VKITM000");
        idoc.data.push_back(row);
    }
    return idoc;
}

struct SenderFixture {
    FakeChannel channel;
    Faults faults;
    CallLog log{{}, 100000};
    std::vector<std::chrono::milliseconds> waits;
    IdocSender sender{channel, faults, log,
                      SendOptions{3, std::chrono::milliseconds(250),
                                  [this](std::chrono::milliseconds d) { waits.push_back(d); }}};
};

}  // namespace

TEST(SapsimSender, BuildsTheCallWithControlRecordsFirst) {
    const Call c4 = IdocSender::BuildCall({Idoc("1", 3), Idoc("2", 2)}, kRecords40);
    EXPECT_EQ(c4.function, "IDOC_INBOUND_ASYNCHRONOUS");
    ASSERT_EQ(c4.tables.size(), 2u);
    EXPECT_EQ(c4.tables[0].name, "IDOC_CONTROL_REC_40");
    EXPECT_EQ(c4.tables[0].rows.size(), 2u);
    EXPECT_EQ(c4.tables[1].name, "IDOC_DATA_REC_40");
    EXPECT_EQ(c4.tables[1].rows.size(), 5u);
    const Call c3 = IdocSender::BuildCall({Idoc("1", 1, kRecords30)}, kRecords30);
    EXPECT_EQ(c3.function, "INBOUND_IDOC_PROCESS");
    EXPECT_EQ(c3.tables[0].name, "IDOC_CONTROL");
    EXPECT_EQ(c3.tables[0].width, 464u);
    EXPECT_EQ(c3.tables[1].width, 1055u);
}

TEST(SapsimSender, RetriesUnderTheSameTidAndConfirmsOnce) {
    SenderFixture fx;
    fx.channel.script = {FakeChannel::Step::LoseBeforeExecution, FakeChannel::Step::LoseAfterExecution};
    const auto out = fx.sender.Send("ZVKRECV", {Idoc("1", 3), Idoc("2", 2)}, kRecords40);
    EXPECT_TRUE(out.sent) << out.error;
    EXPECT_EQ(out.attempts, 3);
    ASSERT_EQ(fx.channel.tids.size(), 3u);
    EXPECT_EQ(std::set<std::string>(fx.channel.tids.begin(), fx.channel.tids.end()).size(), 1u);
    EXPECT_EQ(fx.channel.tids[0], out.tid);
    EXPECT_EQ(fx.channel.inbound.ReceivedIdocs().size(), 2u);  // executed once
    EXPECT_EQ(fx.channel.confirmed, std::vector<std::string>{out.tid});
    EXPECT_EQ(fx.waits, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(250))));
}

TEST(SapsimSender, GivesUpWithoutConfirmingAfterTheLastAttempt) {
    SenderFixture fx;
    fx.channel.faults.Arm(Fault::FailBeforeExecute, 3);
    const auto out = fx.sender.Send("ZVKRECV", {Idoc("1", 1)}, kRecords40);
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(out.attempts, 3);
    EXPECT_NE(out.error.find("RFC_ERROR_SYSTEM_FAILURE"), std::string::npos) << out.error;
    EXPECT_TRUE(fx.channel.confirmed.empty());
    EXPECT_TRUE(fx.channel.inbound.ReceivedIdocs().empty());
}

TEST(SapsimSender, FaultSwitchesRepeatTheTidAndSkipTheConfirmation) {
    SenderFixture fx;
    fx.faults.Arm(Fault::SendTidTwice);
    fx.faults.Arm(Fault::FailConfirm);
    const auto out = fx.sender.Send("ZVKRECV", {Idoc("1", 1)}, kRecords40, "0123456789ABCDEF01234567");
    EXPECT_TRUE(out.sent);
    EXPECT_EQ(fx.channel.tids, std::vector<std::string>(2, "0123456789ABCDEF01234567"));
    EXPECT_EQ(fx.channel.inbound.ReceivedIdocs().size(), 1u);
    EXPECT_TRUE(fx.channel.confirmed.empty());
    EXPECT_NE(fx.log.Text().find("not sent (fault switch)"), std::string::npos);
}

TEST(SapsimSender, InboxSendsFilesAndKeepsWhatItCannotSend) {
    SenderFixture fx;
    velktest::TempDir inbox;
    inbox.write("a.idoc", FormatFlatFile(Idoc("11", 2)));
    inbox.write("b.idoc", FormatFlatFile(Idoc("12", 1, kRecords30)));
    inbox.write("c.idoc", "ZVKORD01\nNOT_APPLICABLE\n46C\nshort control record\n");
    inbox.write(".d.idoc.tmp", "still being written");
    Inbox box(inbox.path(), fx.sender, "ZVKRECV", fx.log);

    fx.channel.script = {FakeChannel::Step::Deliver, FakeChannel::Step::LoseBeforeExecution,
                         FakeChannel::Step::LoseBeforeExecution, FakeChannel::Step::LoseBeforeExecution};
    Inbox::PassResult first = box.Poll();
    EXPECT_EQ(first.sent, 1);
    EXPECT_EQ(first.failed, 1);
    EXPECT_EQ(first.pending, 1);
    EXPECT_TRUE(std::filesystem::exists(inbox / "sent" / "a.idoc"));
    EXPECT_TRUE(std::filesystem::exists(inbox / "failed" / "c.idoc"));
    EXPECT_NE(inbox.read("failed/c.idoc.error").find("line 4"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(inbox / "b.idoc"));
    EXPECT_TRUE(std::filesystem::exists(inbox / ".d.idoc.tmp"));
    const std::string kept = inbox.read(".b.idoc.tid").substr(0, 24);

    Inbox::PassResult second = box.Poll();
    EXPECT_EQ(second.sent, 1);
    EXPECT_EQ(fx.channel.tids.back(), kept);  // the same transaction as before
    EXPECT_FALSE(std::filesystem::exists(inbox / ".b.idoc.tid"));
    EXPECT_TRUE(std::filesystem::exists(inbox / "sent" / "b.idoc"));
    const auto received = fx.channel.inbound.ReceivedIdocs();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].function, "INBOUND_IDOC_PROCESS");
    EXPECT_EQ(box.Poll().sent, 0);
}

TEST(SapsimSender, LostReplySendsTheExecutedCallAgainUnderItsTid) {
    SenderFixture fx;
    fx.faults.Arm(Fault::LoseReply);
    const auto out = fx.sender.Send("ZVKRECV", {Idoc("1", 1)}, kRecords40);
    EXPECT_TRUE(out.sent) << out.error;
    EXPECT_EQ(out.attempts, 2);
    EXPECT_EQ(fx.channel.tids, std::vector<std::string>(2, out.tid));
    EXPECT_EQ(fx.channel.inbound.ReceivedIdocs().size(), 1u);  // the partner executed it, once
    EXPECT_EQ(fx.channel.confirmed, std::vector<std::string>{out.tid});
    EXPECT_NE(fx.log.Text().find("is lost (fault switch)"), std::string::npos);
}

TEST(SapsimSender, FolderInTheInboxIsOneCallInNameOrder) {
    SenderFixture fx;
    velktest::TempDir inbox;
    velktest::TempDir staging;
    // Written elsewhere and moved in whole, as a folder must arrive.
    std::filesystem::create_directories(staging / "packet");
    staging.write("packet/b.idoc", FormatFlatFile(Idoc("22", 1)));
    staging.write("packet/a.idoc", FormatFlatFile(Idoc("21", 2)));
    staging.write("packet/.c.idoc.tmp", "ignored");
    std::filesystem::create_directories(staging / "mixed");
    staging.write("mixed/a.idoc", FormatFlatFile(Idoc("31", 1)));
    staging.write("mixed/b.idoc", FormatFlatFile(Idoc("32", 1, kRecords30)));
    std::filesystem::create_directories(staging / "empty");
    for (const char* name : {"packet", "mixed", "empty"}) std::filesystem::rename(staging / name, inbox / name);
    Inbox box(inbox.path(), fx.sender, "ZVKRECV", fx.log);

    const Inbox::PassResult pass = box.Poll();
    EXPECT_EQ(pass.sent, 1);
    EXPECT_EQ(pass.failed, 2);
    ASSERT_EQ(fx.channel.tids.size(), 1u);
    const auto received = fx.channel.inbound.ReceivedIdocs();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].tid, received[1].tid);
    EXPECT_EQ(received[0].idoc.control.substr(13, 16), Idoc("21", 1).control.substr(13, 16));
    EXPECT_EQ(received[1].idoc.control.substr(13, 16), Idoc("22", 1).control.substr(13, 16));
    EXPECT_EQ(received[0].idoc.data.size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(inbox / "sent" / "packet" / "a.idoc"));
    EXPECT_NE(inbox.read("failed/mixed.error").find("b.idoc: records of another version"), std::string::npos);
    EXPECT_NE(inbox.read("failed/empty.error").find("a folder without IDoc files"), std::string::npos);
    // The inbox's own folders are never sent.
    EXPECT_EQ(box.Poll().sent, 0);
}
