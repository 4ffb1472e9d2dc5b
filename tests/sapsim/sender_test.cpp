#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>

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

namespace {

// What a kill of sapsim throws in these tests: nothing in sapsim catches it, so nothing after
// the point runs, and the next Life() starts over from the files, as a restarted sapsim does.
struct Killed {};

// A registered program that keeps a TID only until its confirmation, as the converter does: a
// call sent again after it was confirmed is stored again. sapsim may be killed while a call or
// a confirmation is on its way to it.
class ForgetfulPartner : public OutboundChannel {
public:
    enum class Kill { None, BeforeExecution, AfterExecution, BeforeConfirmation };
    Kill kill = Kill::None;              // once
    std::map<std::string, int> stored;   // DOCNUM: how often stored
    std::set<std::string> open;          // executed, not yet confirmed
    std::vector<std::string> tids;       // of every call

    Result Send(const std::string&, const Call& call) override {
        const std::string tid = call.tid.value_or("");
        tids.push_back(tid);
        if (Take(Kill::BeforeExecution)) throw Killed{};
        if (open.insert(tid).second)
            for (const std::string& control : call.tables[0].rows) ++stored[Docnum(control)];
        if (Take(Kill::AfterExecution)) throw Killed{};
        return {true, Reply{}, ""};
    }
    bool Confirm(const std::string&, const std::string& tid, std::string&) override {
        if (Take(Kill::BeforeConfirmation)) throw Killed{};
        open.erase(tid);
        return true;
    }
    static std::string Docnum(const std::string& control) {
        return std::to_string(std::stoull(control.substr(13, 16)));
    }

private:
    bool Take(Kill k) {
        if (kill != k) return false;
        kill = Kill::None;
        return true;
    }
};

// The inbox of a sapsim that may be killed and started again, and the partner that outlives it.
struct InboxLives {
    ForgetfulPartner partner;
    velktest::TempDir inbox;
    Faults faults;
    std::string log;

    // One life of sapsim: a pass over the inbox; false when a kill ended it.
    bool Life() {
        CallLog calls{{}, 100000};
        IdocSender sender{partner, faults, calls,
                          SendOptions{3, std::chrono::milliseconds(0), [](std::chrono::milliseconds) {},
                                      nullptr, [] { throw Killed{}; }}};
        Inbox box(inbox.path(), sender, "ZVKRECV", calls);
        bool lived = true;
        try {
            box.Poll();
        } catch (const Killed&) {
            lived = false;
        }
        // What it did, without the records.
        std::istringstream text(calls.Text());
        for (std::string line; std::getline(text, line);)
            if (line.find(" NOTE ") != std::string::npos || line.find(" CALL OUT ") != std::string::npos)
                log += line + "\n";
        return lived;
    }
    // As writers put files: written aside, renamed into place (over an older one of the name).
    void Put(const std::string& name, const std::string& docnum) const {
        inbox.write(".put.tmp", FormatFlatFile(Idoc(docnum, 2)));
        std::filesystem::rename(inbox / ".put.tmp", inbox / name);
    }
    std::vector<std::string> Names(const std::filesystem::path& folder) const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

// sapsim is killed while it handles a.idoc; a.idoc and b.idoc must each be stored once, and a
// later a.idoc of other IDocs must be sent, whatever the kill left behind.
TEST(SapsimInboxKilled, EveryIdocIsStoredOnceWhereverSapsimIsKilled) {
    using Kill = ForgetfulPartner::Kill;
    enum class Then {
        NewFileAfterRestart,   // the new a.idoc comes after a pass of the restarted sapsim
        NewFileBeforeRestart,  // ... while sapsim is down (the old a.idoc went to sent/)
        Replaced,              // the old a.idoc is replaced by the new one while sapsim is down
        RemovedBeforeRestart,  // the old a.idoc is taken away; the new one comes after a pass
    };
    const auto said = [](Then t) {
        switch (t) {
        case Then::NewFileAfterRestart: return "a new a.idoc after the restart";
        case Then::NewFileBeforeRestart: return "a new a.idoc before the restart";
        case Then::Replaced: return "a.idoc replaced before the restart";
        case Then::RemovedBeforeRestart: return "a.idoc removed before the restart, a new one after";
        }
        return "?";
    };
    struct Case {
        const char* kill;
        Kill partnerKill;
        std::optional<Fault> fault;  // an ExitAfter* switch
        Then then;
        int firstStored;    // times the old a.idoc's IDoc is stored
        bool allConfirmed;  // an entry replaced or taken away after its execution leaves its TID open
    };
    const Case cases[] = {
        {"before the partner executed the call", Kill::BeforeExecution, std::nullopt, Then::NewFileAfterRestart, 1, true},
        {"after the partner executed the call", Kill::AfterExecution, std::nullopt, Then::NewFileAfterRestart, 1, true},
        {"between the mark and the confirmation", Kill::BeforeConfirmation, std::nullopt, Then::NewFileAfterRestart, 1, true},
        {"after the confirmation", Kill::None, Fault::ExitAfterConfirm, Then::NewFileAfterRestart, 1, true},
        {"after the move to sent/", Kill::None, Fault::ExitAfterSent, Then::NewFileAfterRestart, 1, true},
        {"after the move to sent/", Kill::None, Fault::ExitAfterSent, Then::NewFileBeforeRestart, 1, true},
        {"after the partner executed the call", Kill::AfterExecution, std::nullopt, Then::Replaced, 1, false},
        {"between the mark and the confirmation", Kill::BeforeConfirmation, std::nullopt, Then::Replaced, 1, false},
        {"before the partner executed the call", Kill::BeforeExecution, std::nullopt, Then::Replaced, 0, true},
        {"after the partner executed the call", Kill::AfterExecution, std::nullopt, Then::RemovedBeforeRestart, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("killed ") + c.kill + ", then " + said(c.then));
        InboxLives lives;
        lives.Put("a.idoc", "1");
        lives.Put("b.idoc", "2");
        lives.partner.kill = c.partnerKill;
        if (c.fault) lives.faults.Arm(*c.fault);
        ASSERT_FALSE(lives.Life()) << "no kill";
        ASSERT_EQ(std::filesystem::exists(lives.inbox / "a.idoc"), c.fault != Fault::ExitAfterSent);
        ASSERT_TRUE(std::filesystem::exists(lives.inbox / ".a.idoc.tid"));

        if (c.then == Then::NewFileBeforeRestart || c.then == Then::Replaced) lives.Put("a.idoc", "3");
        if (c.then == Then::RemovedBeforeRestart) std::filesystem::remove(lives.inbox / "a.idoc");
        ASSERT_TRUE(lives.Life());
        // Whatever the kill left is settled: no TID file outlives its entry.
        EXPECT_EQ(lives.Names(lives.inbox.path()), std::vector<std::string>{"sent"}) << lives.log;
        if (c.then == Then::NewFileAfterRestart || c.then == Then::RemovedBeforeRestart) {
            lives.Put("a.idoc", "3");
            ASSERT_TRUE(lives.Life());
            EXPECT_EQ(lives.Names(lives.inbox.path()), std::vector<std::string>{"sent"}) << lives.log;
        }

        std::map<std::string, int> expected{{"2", 1}, {"3", 1}};
        if (c.firstStored) expected["1"] = c.firstStored;
        EXPECT_EQ(lives.partner.stored, expected) << lives.log;
        if (c.allConfirmed) {
            EXPECT_TRUE(lives.partner.open.empty()) << lives.log;
        }
        const std::size_t sentFiles = c.then == Then::Replaced || c.then == Then::RemovedBeforeRestart ? 2u : 3u;
        EXPECT_EQ(lives.Names(lives.inbox / "sent").size(), sentFiles) << lives.log;
    }
}

// TID files of every shape beside a.idoc: of this sapsim, of an earlier one (no entry line),
// not ours, and damaged ones, which say nothing reliable: their entry is refused, not sent.
TEST(SapsimInboxKilled, TidFilesAreReadByTheirShape) {
    const std::string tid = "0123456789ABCDEF01234567";
    enum class Outcome { SentUnderTid, SentUnderNewTid, ConfirmedOnly, Refused };
    struct Case {
        const char* shape;
        std::string content;
        Outcome outcome;
        const char* error = "";
    };
    const Case cases[] = {
        {"of an earlier sapsim, not executed", tid + "\n", Outcome::SentUnderTid},
        {"of an earlier sapsim, executed", tid + "\nexecuted\n", Outcome::ConfirmedOnly},
        {"not ours", "ZVKORD01\nNOT_APPLICABLE\n", Outcome::SentUnderNewTid},
        {"empty", "", Outcome::SentUnderNewTid},
        {"a flipped state line", tid + "\nentry dev=1 ino=2 size=3 mtime=4.000000000\nexecuteD\n", Outcome::Refused,
         "line 3 is neither"},
        {"a line too many", tid + "\nexecuted\nexecuted\n", Outcome::Refused, "line 3 is neither"},
        {"its last line cut", tid + "\nexecu", Outcome::Refused, "last line is cut"},
        {"overlong", tid + "\n" + std::string(5000, 'x') + "\n", Outcome::Refused, "longer than a TID file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        InboxLives lives;
        lives.Put("a.idoc", "1");
        lives.inbox.write(".a.idoc.tid", c.content);
        lives.inbox.write(".z.idoc.tid", "a writer's file, no TID\n");  // not ours: stays
        ASSERT_TRUE(lives.Life());
        const bool refused = c.outcome == Outcome::Refused;
        EXPECT_EQ(lives.Names(lives.inbox.path()),
                  (std::vector<std::string>{".z.idoc.tid", refused ? "failed" : "sent"})) << lives.log;
        EXPECT_EQ(lives.partner.stored.count("1"), c.outcome == Outcome::SentUnderTid || c.outcome == Outcome::SentUnderNewTid ? 1u : 0u);
        switch (c.outcome) {
        case Outcome::SentUnderTid: EXPECT_EQ(lives.partner.tids, std::vector<std::string>{tid}); break;
        case Outcome::SentUnderNewTid:
            ASSERT_EQ(lives.partner.tids.size(), 1u);
            EXPECT_NE(lives.partner.tids[0], tid);
            break;
        case Outcome::ConfirmedOnly:
        case Outcome::Refused: EXPECT_TRUE(lives.partner.tids.empty()); break;
        }
        if (refused) {
            const std::string error = lives.inbox.read("failed/a.idoc.error");
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_NE(error.find(tid), std::string::npos) << error;
        }
    }
}
