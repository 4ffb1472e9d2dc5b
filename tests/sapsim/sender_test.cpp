#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "demo_repo.h"
#include "sapsim/modules.h"
#include "sapsim/sender.h"
#include "velktest/command.h"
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

// A TID file that cannot be read stops its entry at every poll (whether its call was executed
// cannot be told), and so does an orphaned one from being dropped. The call log says so once per
// cause, the TID file and the system's reason: again when the reason changes, or comes back after
// the file could be read; not at every poll.
TEST(SapsimSender, ATidFileThatCannotBeReadIsSaidOncePerCause) {
    SenderFixture fx;
    velktest::TempDir inbox;
    inbox.write("a.idoc", FormatFlatFile(Idoc("11", 2)));
    Inbox box(inbox.path(), fx.sender, "ZVKRECV", fx.log);
    const std::filesystem::path mark = inbox / ".a.idoc.tid";
    std::filesystem::create_directory(mark);
    std::filesystem::create_directory(inbox / ".z.idoc.tid");  // its entry is gone
    const std::string isDirectory = std::string(" cannot be read: ") + std::strerror(EISDIR);
    const std::string loop = std::string(" cannot be read: ") + std::strerror(ELOOP);
    const std::string aIsDirectory = "inbox file a.idoc: .a.idoc.tid" + isDirectory;
    const std::string aLoop = "inbox file a.idoc: .a.idoc.tid" + loop;
    const std::string zIsDirectory = "inbox: TID file .z.idoc.tid: .z.idoc.tid" + isDirectory;
    // Root reads whatever the permissions say, so the causes are ones that stop root.
    struct Step {
        const char* what;
        std::function<void()> make;
        std::map<std::string, int> said;  // lines so far
    };
    const auto aDirectory = [&] {
        std::filesystem::remove(mark);
        std::filesystem::create_directory(mark);
    };
    const Step steps[] = {
        {"directories in place of the TID files", [] {}, {{aIsDirectory, 1}, {aLoop, 0}, {zIsDirectory, 1}}},
        {"a link to itself",
         [&] {
             std::filesystem::remove(mark);
             std::filesystem::create_symlink(mark.filename(), mark);
         },
         {{aIsDirectory, 1}, {aLoop, 1}, {zIsDirectory, 1}}},
        {"the directory again", aDirectory, {{aIsDirectory, 2}, {aLoop, 1}, {zIsDirectory, 1}}},
        {"a TID file that can be read, whose call fails",
         [&] {
             std::filesystem::remove(mark);
             inbox.write(".a.idoc.tid", "0123456789ABCDEF01234567\n");
             fx.channel.faults.Arm(Fault::FailBeforeExecute, 3 * 50);
         },
         {{aIsDirectory, 2}, {aLoop, 1}, {zIsDirectory, 1}}},
        {"the directory once more", aDirectory, {{aIsDirectory, 3}, {aLoop, 1}, {zIsDirectory, 1}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.make();
        for (int poll = 0; poll < 50; ++poll) {
            const Inbox::PassResult pass = box.Poll();
            ASSERT_EQ(pass.sent, 0);
            ASSERT_EQ(pass.pending, 1);
        }
        const std::string log = fx.log.Text();
        for (const auto& [line, times] : step.said) {
            int found = 0;
            for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
            EXPECT_EQ(found, times) << line;
        }
    }
    EXPECT_TRUE(fx.channel.inbound.ReceivedIdocs().empty());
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

std::string RandomBytes(std::size_t n) {
    std::string bytes(n, '\0');
    std::mt19937 random(20251213);
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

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

    // One life of sapsim: a pass over the inbox (or `folder`); false when a kill ended it.
    bool Life(const std::filesystem::path& folder = {}) {
        CallLog calls{{}, 100000};
        IdocSender sender{partner, faults, calls,
                          SendOptions{3, std::chrono::milliseconds(0), [](std::chrono::milliseconds) {},
                                      nullptr, [] { throw Killed{}; }}};
        Inbox box(folder.empty() ? inbox.path() : folder, sender, "ZVKRECV", calls);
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
    // The modification time holds a fraction of a second, as a file written now does.
    void Put(const std::string& name, const std::string& docnum) const {
        inbox.write(".put.tmp", FormatFlatFile(Idoc(docnum, 2)));
        const auto now = std::filesystem::file_time_type::clock::now();
        std::filesystem::last_write_time(inbox / ".put.tmp",
                                         std::chrono::floor<std::chrono::seconds>(now) + std::chrono::nanoseconds(123456789));
        std::filesystem::rename(inbox / ".put.tmp", inbox / name);
    }
    // The inbox as a copy keeps it (names, bytes, modification times as far as `way` keeps them;
    // other inodes), in `to`.
    std::filesystem::path CopyInbox(const velktest::TempDir& to, const std::string& way = "cp -a") const {
        const std::filesystem::path copy = to / "inbox";
        const auto result = velktest::CopyFolder(inbox.path(), copy, way);
        EXPECT_EQ(result.status, 0) << result.output;
        return copy;
    }
    std::vector<std::string> Names(const std::filesystem::path& folder) const {
        std::vector<std::string> names;
        std::error_code ec;  // a folder that is not there holds nothing
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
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

// TID files of every shape beside a.idoc: of this sapsim, of an earlier one (no entry line), and
// damaged ones, which say nothing reliable: their entry is refused, not sent. A ".NAME.tid" is
// sapsim's by its name and written whole, so one that holds no TID is damage as well.
TEST(SapsimInboxKilled, TidFilesAreReadByTheirShape) {
    const std::string tid = "0123456789ABCDEF01234567";
    const std::string random = RandomBytes(64);
    enum class Outcome { SentUnderTid, ConfirmedOnly, Refused };
    struct Case {
        const char* shape;
        std::string content;
        Outcome outcome;
        const char* error = "";
    };
    const Case cases[] = {
        {"of an earlier sapsim, not executed", tid + "\n", Outcome::SentUnderTid},
        {"of an earlier sapsim, executed", tid + "\nexecuted\n", Outcome::ConfirmedOnly},
        {"empty", "", Outcome::Refused, "it is empty"},
        {"64 random bytes", random, Outcome::Refused, "line 1 is no TID"},
        {"NULs", std::string(25, '\0'), Outcome::Refused, "line 1 is no TID"},
        {"its TID cut", tid.substr(0, 10), Outcome::Refused, "line 1 is no TID"},
        {"a flat file's lines", "ZVKORD01\nNOT_APPLICABLE\n", Outcome::Refused, "line 1 is no TID"},
        {"a flipped state line", tid + "\nentry dev=1 ino=2 size=3 mtime=4.000000000\nexecuteD\n", Outcome::Refused,
         "line 3 is neither"},
        {"a line too many", tid + "\nexecuted\nexecuted\n", Outcome::Refused, "line 3 is neither"},
        {"its last line cut", tid + "\nexecu", Outcome::Refused, "last line is cut"},
        {"overlong", tid + "\n" + std::string(5000, 'x') + "\n", Outcome::Refused, "longer than a TID file"},
        {"an entry line without its modification time", tid + "\nentry size=2155 fnv1a64=0123456789ABCDEF\n",
         Outcome::Refused, "line 2 names no entry"},
        {"an entry line with a cut digest", tid + "\nentry size=2155 mtime=1.000000000 fnv1a64=0123\n", Outcome::Refused,
         "line 2 names no entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        InboxLives lives;
        lives.Put("a.idoc", "1");
        lives.inbox.write(".a.idoc.tid", c.content);
        // The mark of an entry that is gone decides nothing, whatever it holds.
        lives.inbox.write(".z.idoc.tid", c.content);
        ASSERT_TRUE(lives.Life());
        const bool refused = c.outcome == Outcome::Refused;
        EXPECT_EQ(lives.Names(lives.inbox.path()), (std::vector<std::string>{refused ? "failed" : "sent"})) << lives.log;
        EXPECT_NE(lives.log.find("TID file .z.idoc.tid dropped, its entry is gone"), std::string::npos) << lives.log;
        EXPECT_EQ(lives.partner.stored.count("1"), c.outcome == Outcome::SentUnderTid ? 1u : 0u);
        switch (c.outcome) {
        case Outcome::SentUnderTid: EXPECT_EQ(lives.partner.tids, std::vector<std::string>{tid}); break;
        case Outcome::ConfirmedOnly:
        case Outcome::Refused: EXPECT_TRUE(lives.partner.tids.empty()); break;
        }
        if (refused) {
            const std::string error = lives.inbox.read("failed/a.idoc.error");
            EXPECT_NE(error.find("its TID file .a.idoc.tid is damaged"), std::string::npos) << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            if (c.content.starts_with(tid + "\n")) {
                EXPECT_NE(error.find(tid), std::string::npos) << error;
            }
            EXPECT_NE(lives.log.find("inbox file a.idoc refused: its TID file"), std::string::npos) << lives.log;
        }
    }
}

// Where a life of sapsim ends: the partner's kill, or a fault switch of sapsim's own.
struct KillPoint {
    const char* where;
    ForgetfulPartner::Kill kill;
    std::optional<Fault> fault;
};

// Killed once the partner had executed a.idoc's call, sapsim finds a.idoc's TID file holding no
// TID (a disk that lost it): whether the partner stored the IDocs cannot be told, so a.idoc is
// refused with a note, never sent under a new TID.
TEST(SapsimInboxKilled, AMarkThatLostItsTidRefusesItsEntry) {
    using Kill = ForgetfulPartner::Kill;
    const KillPoint kills[] = {
        {"after the partner executed the call", Kill::AfterExecution, std::nullopt},
        {"between the mark and the confirmation", Kill::BeforeConfirmation, std::nullopt},
        {"after the confirmation", Kill::None, Fault::ExitAfterConfirm},
    };
    const std::pair<const char*, std::string> damages[] = {
        {"0 bytes", ""}, {"64 random bytes", RandomBytes(64)}, {"NULs", std::string(25, '\0')}, {"a cut TID", "0123456789"}};
    for (const KillPoint& k : kills) {
        for (const auto& [what, content] : damages) {
            SCOPED_TRACE(std::string("killed ") + k.where + ", the TID file replaced by " + what);
            InboxLives lives;
            lives.Put("a.idoc", "1");
            lives.Put("b.idoc", "2");
            lives.partner.kill = k.kill;
            if (k.fault) lives.faults.Arm(*k.fault);
            ASSERT_FALSE(lives.Life()) << "no kill";
            lives.inbox.write(".a.idoc.tid", content);
            ASSERT_TRUE(lives.Life());
            EXPECT_EQ(lives.partner.stored, (std::map<std::string, int>{{"1", 1}, {"2", 1}})) << lives.log;
            EXPECT_EQ(lives.Names(lives.inbox.path()), (std::vector<std::string>{"failed", "sent"})) << lives.log;
            EXPECT_EQ(lives.Names(lives.inbox / "failed"), (std::vector<std::string>{"a.idoc", "a.idoc.error"}));
            EXPECT_EQ(lives.Names(lives.inbox / "sent"), std::vector<std::string>{"b.idoc"});
            const std::string error = lives.inbox.read("failed/a.idoc.error");
            EXPECT_NE(error.find("its TID file .a.idoc.tid is damaged"), std::string::npos) << error;
        }
    }
}

// An inbox copied while sapsim was down (a restored backup, a move to another disk) keeps names
// and bytes but not inodes, and modification times only as far as the copy keeps them (tar's
// default and ustar formats to the second); a touch changes them in place. sapsim started on the
// copy, or after the touch, still knows every entry by its mark.
TEST(SapsimInboxKilled, ACopiedOrTouchedInboxSendsEveryIdocOnce) {
    using Kill = ForgetfulPartner::Kill;
    const KillPoint kills[] = {
        {"before the partner executed the call", Kill::BeforeExecution, std::nullopt},
        {"after the partner executed the call", Kill::AfterExecution, std::nullopt},
        {"between the mark and the confirmation", Kill::BeforeConfirmation, std::nullopt},
        {"after the confirmation", Kill::None, Fault::ExitAfterConfirm},
        {"after the move to sent/", Kill::None, Fault::ExitAfterSent},
    };
    for (const std::string way : {"cp -a", "tar", "tar --format=ustar", "touch"}) {
        for (const bool packet : {false, true}) {
            for (const KillPoint& k : kills) {
                SCOPED_TRACE(std::string(packet ? "a folder a" : "a file a") + ", killed " + k.where + ", then " + way);
                InboxLives lives;
                if (packet) {
                    // A folder is one call with the IDocs of its files, moved in whole.
                    std::filesystem::create_directories(lives.inbox / ".a.tmp");
                    lives.inbox.write(".a.tmp/x.idoc", FormatFlatFile(Idoc("1", 2)));
                    lives.inbox.write(".a.tmp/y.idoc", FormatFlatFile(Idoc("4", 1)));
                    std::filesystem::rename(lives.inbox / ".a.tmp", lives.inbox / "a");
                } else {
                    lives.Put("a", "1");
                }
                lives.Put("b.idoc", "2");
                lives.partner.kill = k.kill;
                if (k.fault) lives.faults.Arm(*k.fault);
                ASSERT_FALSE(lives.Life()) << "no kill";
                const std::string tid = lives.partner.tids.at(0);
                velktest::TempDir elsewhere;
                std::filesystem::path copy = lives.inbox.path();
                if (way == "touch") {
                    // What is still in the inbox: killed after its move, a is in sent/.
                    const std::string a = "'" + (copy / "a").string() + "'";
                    if (std::filesystem::exists(copy / "a")) {
                        const auto touched =
                            velktest::RunCommand("touch " + a + (packet ? " " + a + "/*" : "") + " 2>&1");
                        ASSERT_EQ(touched.status, 0) << touched.output;
                    }
                } else {
                    copy = lives.CopyInbox(elsewhere, way);
                }
                ASSERT_TRUE(std::filesystem::exists(copy / ".a.tid"));

                ASSERT_TRUE(lives.Life(copy));
                std::map<std::string, int> once{{"1", 1}, {"2", 1}};
                if (packet) once["4"] = 1;
                EXPECT_EQ(lives.partner.stored, once) << lives.log;
                EXPECT_TRUE(lives.partner.open.empty()) << lives.log;
                // a's calls all went under its TID; b.idoc's, the last, under one of its own.
                const auto& tids = lives.partner.tids;
                EXPECT_EQ(static_cast<std::size_t>(std::count(tids.begin(), tids.end(), tid)), tids.size() - 1)
                    << lives.log;
                EXPECT_EQ(lives.Names(copy), std::vector<std::string>{"sent"}) << lives.log;
                EXPECT_EQ(lives.Names(copy / "sent"), (std::vector<std::string>{"a", "b.idoc"}));
            }
        }
    }
}

// A mark knows its entry by size and content: a file of the same name with the same bytes is
// the same entry, whatever its inode and modification time (tar's default and ustar formats keep
// only the second, touch sets another); one with other bytes is a new entry, also at the same
// size and modification time.
TEST(SapsimInboxKilled, AMarkKnowsItsEntryByWhatACopyKeeps) {
    using Kill = ForgetfulPartner::Kill;
    using std::chrono::nanoseconds;
    struct Case {
        const char* file;
        const char* docnum;
        int rows;
        bool cutToTheSecond;
        nanoseconds shift;  // of the modification time, after any cut
        bool sameEntry;
    };
    const Case cases[] = {
        {"the same bytes and modification time in another file", "1", 2, false, nanoseconds(0), true},
        {"the same bytes with the modification time cut to the second", "1", 2, true, nanoseconds(0), true},
        {"the same bytes an hour later", "1", 2, false, std::chrono::hours(1), true},
        {"the same bytes a day earlier", "1", 2, false, -std::chrono::hours(24), true},
        {"other IDocs of the same size and modification time", "3", 2, false, nanoseconds(0), false},
        {"other IDocs of the same size at another modification time", "3", 2, false, std::chrono::seconds(1), false},
        {"other IDocs of another size and the same modification time", "3", 3, false, nanoseconds(0), false},
    };
    for (const Kill kill : {Kill::AfterExecution, Kill::BeforeConfirmation}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kill == Kill::AfterExecution ? "killed after the partner executed the call"
                                                                  : "killed between the mark and the confirmation") +
                         ", a.idoc replaced by " + c.file);
            InboxLives lives;
            lives.Put("a.idoc", "1");
            lives.Put("b.idoc", "2");
            lives.partner.kill = kill;
            ASSERT_FALSE(lives.Life()) << "no kill";
            auto mtime = std::filesystem::last_write_time(lives.inbox / "a.idoc");
            if (c.cutToTheSecond) mtime = std::chrono::floor<std::chrono::seconds>(mtime);
            lives.inbox.write(".put.tmp", FormatFlatFile(Idoc(c.docnum, c.rows)));
            std::filesystem::last_write_time(lives.inbox / ".put.tmp", mtime + c.shift);
            std::filesystem::rename(lives.inbox / ".put.tmp", lives.inbox / "a.idoc");

            ASSERT_TRUE(lives.Life());
            std::map<std::string, int> expected{{"1", 1}, {"2", 1}};
            if (!c.sameEntry) ++expected[c.docnum];
            EXPECT_EQ(lives.partner.stored, expected) << lives.log;
            EXPECT_EQ(lives.log.find("the TID file of an earlier entry of that name dropped") != std::string::npos,
                      !c.sameEntry) << lives.log;
            EXPECT_EQ(lives.Names(lives.inbox.path()), std::vector<std::string>{"sent"}) << lives.log;
            if (c.sameEntry) {
                EXPECT_TRUE(lives.partner.open.empty()) << lives.log;
            }
        }
    }
}

// A mark written before marks held a digest names its entry by device, inode, size and
// modification time; it still decides for that file, and once read it is written anew with the
// digest, so that a copy of the inbox made afterwards keeps it.
TEST(SapsimInboxKilled, AMarkWithoutADigestStillKnowsItsFile) {
    const std::string tid = "0123456789ABCDEF01234567";
    struct Case {
        const char* mark;
        bool ownInode;
        bool executed;
        bool copiedAfterAKill;  // killed before execution, then the inbox copied
        bool sentUnderTid;
    };
    const Case cases[] = {
        {"of a.idoc, executed", true, true, false, false},
        {"of another file of that name, executed", false, true, false, false},
        {"of a.idoc, then the inbox copied", true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mark);
        InboxLives lives;
        lives.Put("a.idoc", "1");
        struct stat st {};
        ASSERT_EQ(::stat((lives.inbox / "a.idoc").c_str(), &st), 0);
        char line[160];
        std::snprintf(line, sizeof line, "entry dev=%llu ino=%llu size=%lld mtime=%lld.%09ld",
                      static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino + (c.ownInode ? 0 : 1)), static_cast<long long>(st.st_size),
                      static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
        lives.inbox.write(".a.idoc.tid", tid + "\n" + line + "\n" + (c.executed ? "executed\n" : ""));
        std::filesystem::path folder = lives.inbox.path();
        velktest::TempDir elsewhere;
        if (c.copiedAfterAKill) {
            lives.partner.kill = ForgetfulPartner::Kill::BeforeExecution;
            ASSERT_FALSE(lives.Life()) << "no kill";
            folder = lives.CopyInbox(elsewhere);
        }
        ASSERT_TRUE(lives.Life(folder));
        EXPECT_EQ(lives.Names(folder), std::vector<std::string>{"sent"}) << lives.log;
        const bool sent = c.sentUnderTid || !c.ownInode;
        EXPECT_EQ(lives.partner.stored, (sent ? std::map<std::string, int>{{"1", 1}} : std::map<std::string, int>{}))
            << lives.log;
        if (c.sentUnderTid) {
            EXPECT_EQ(lives.partner.tids, std::vector<std::string>(2, tid)) << lives.log;
        } else if (sent) {
            ASSERT_EQ(lives.partner.tids.size(), 1u);
            EXPECT_NE(lives.partner.tids[0], tid);
        } else {
            EXPECT_TRUE(lives.partner.tids.empty()) << lives.log;
        }
    }
}
