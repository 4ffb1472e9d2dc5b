#include "sapsim/sender.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "inbox_mark.h"
#include "velk/rfc/tid.h"

namespace sapsim {

using namespace model;

IdocSender::IdocSender(OutboundChannel& channel, Faults& faults, CallLog& log, SendOptions options)
    : m_channel(channel), m_faults(faults), m_log(log), m_options(std::move(options)) {
    if (!m_options.sleep) m_options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (m_options.attempts < 1) m_options.attempts = 1;
}

std::string IdocSender::FunctionFor(RecordWidths widths) {
    return widths.control == kRecords40.control ? "IDOC_INBOUND_ASYNCHRONOUS" : "INBOUND_IDOC_PROCESS";
}

Call IdocSender::BuildCall(const std::vector<FlatIdoc>& idocs, RecordWidths widths) {
    const bool v4 = widths.control == kRecords40.control;
    Call call;
    call.function = FunctionFor(widths);
    Table control{v4 ? "IDOC_CONTROL_REC_40" : "IDOC_CONTROL", widths.control, {}};
    Table data{v4 ? "IDOC_DATA_REC_40" : "IDOC_DATA", widths.data, {}};
    for (const FlatIdoc& idoc : idocs) {
        control.rows.push_back(idoc.control);
        for (const std::string& row : idoc.data) data.rows.push_back(row);
    }
    call.tables = {std::move(control), std::move(data)};
    return call;
}

IdocSender::Outcome IdocSender::Send(const std::string& programId, const std::vector<FlatIdoc>& idocs,
                                     RecordWidths widths, std::string tid, const std::function<void()>& executed) {
    Outcome out;
    out.tid = tid.empty() ? velk::rfc::NewTid() : std::move(tid);
    Call call = BuildCall(idocs, widths);
    call.tid = out.tid;
    for (int attempt = 1; attempt <= m_options.attempts; ++attempt) {
        if (attempt > 1) m_options.sleep(m_options.retryWait);
        // A stopping sapsim makes no further attempt; the TID goes again after a restart.
        if (attempt > 1 && m_options.stopping && m_options.stopping()) {
            out.error = "sapsim is stopping";
            break;
        }
        out.attempts = attempt;
        m_log.CallMade("OUT", programId, call);
        OutboundChannel::Result r = m_channel.Send(programId, call);
        if (r.delivered && r.reply.kind == Reply::Kind::Ok && m_faults.Take(Fault::SendTidTwice, call.function)) {
            // The partner must answer the repetition without executing it again.
            m_log.Note("sending TID " + out.tid + " a second time (fault switch)");
            m_log.CallMade("OUT", programId, call);
            r = m_channel.Send(programId, call);
        }
        if (r.delivered && m_faults.Take(Fault::LoseReply, call.function)) {
            // The partner executed the call, but its answer never arrives.
            m_log.Note("the reply to TID " + out.tid + " is lost (fault switch)");
            r = OutboundChannel::Result{false, {}, "reply lost (fault switch)"};
        }
        if (!r.delivered) {
            out.error = r.error.empty() ? "no reply" : r.error;
            m_log.Note("OUT " + call.function + " tid=" + out.tid + " attempt " + std::to_string(attempt) +
                       " failed: " + out.error);
            continue;
        }
        m_log.ReplyGiven("OUT", call.function, r.reply);
        if (r.reply.kind != Reply::Kind::Ok) {
            out.error = r.reply.kind == Reply::Kind::Exception ? "exception " + r.reply.exception
                                                                : r.reply.exception + ": " + r.reply.message;
            continue;
        }
        out.sent = true;
        out.error.clear();
        if (executed) executed();
        Confirm(programId, out.tid, call.function);
        return out;
    }
    return out;
}

bool IdocSender::Confirm(const std::string& programId, const std::string& tid, const std::string& function) {
    bool confirmed = false;
    if (m_faults.Take(Fault::FailConfirm, function)) {
        m_log.Note("CONFIRM OUT tid=" + tid + " not sent (fault switch)");
    } else {
        std::string error;
        confirmed = m_channel.Confirm(programId, tid, error);
        m_log.Note("CONFIRM OUT tid=" + tid + (confirmed ? "" : " failed: " + error));
    }
    ExitIfArmed(Fault::ExitAfterConfirm, function, "the confirmation of TID " + tid);
    return confirmed;
}

void IdocSender::ExitIfArmed(Fault fault, const std::string& function, const std::string& where) {
    if (!m_faults.Take(fault, function)) return;
    m_log.Note("sapsim ends after " + where + " (fault switch)");
    if (m_options.exit) return m_options.exit();
    std::_Exit(kExitByFault);
}

Inbox::Inbox(std::filesystem::path folder, IdocSender& sender, std::string programId, CallLog& log)
    : m_folder(std::move(folder)), m_sender(sender), m_programId(std::move(programId)), m_log(log) {}

namespace {

using inbox::TidFile;

// The entry a TID file ".NAME.tid" belongs to; empty for other names.
std::string EntryOfTidFile(const std::string& name) {
    constexpr std::string_view suffix = ".tid";
    if (name.size() <= 1 + suffix.size() || name[0] != '.' || !name.ends_with(suffix)) return "";
    return name.substr(1, name.size() - 1 - suffix.size());
}

// Moves a file into a subfolder without replacing anything there.
std::filesystem::path MoveInto(const std::filesystem::path& file, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::path target = folder / file.filename();
    for (int k = 2; std::filesystem::exists(target); ++k)
        target = folder / (file.filename().string() + "." + std::to_string(k));
    std::filesystem::rename(file, target);
    return target;
}

}  // namespace

// The subject of the inbox folder itself in m_repeating: no TID file's name.
constexpr const char* kFolderSubject = "/";

void Inbox::NoteOnce(const std::string& subject, const std::string& text) {
    auto [it, added] = m_repeating.try_emplace(subject, text);
    if (!added && it->second == text) return;
    it->second = text;
    m_log.Note(text);
}

void Inbox::DropOrphanedTidFiles(const std::vector<std::string>& tidFiles) {
    for (const std::string& name : tidFiles) {
        try {
            std::error_code ec;
            const auto entry = std::filesystem::symlink_status(m_folder / EntryOfTidFile(name), ec);
            if (std::filesystem::exists(entry) || (ec && ec != std::errc::no_such_file_or_directory)) continue;
            // A ".NAME.tid" is sapsim's by its name, whatever it holds; left behind, one that
            // holds no TID would refuse a later entry of its name.
            const TidFile t = inbox::ReadTidFile(m_folder / name);
            Said(name);
            if (t.state == TidFile::State::Missing) continue;
            std::filesystem::remove(m_folder / name);
            m_log.Note("inbox: TID file " + name + " dropped, its entry is gone, " + t.Describe());
        } catch (const std::exception& e) {
            NoteOnce(name, "inbox: TID file " + name + ": " + e.what());
        }
    }
}

Inbox::PassResult Inbox::Poll(const std::function<bool()>& stopping) {
    PassResult result;
    std::vector<std::filesystem::path> entries;
    std::vector<std::string> tidFiles;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty()) continue;
        if (name[0] == '.') {
            if (!EntryOfTidFile(name).empty()) tidFiles.push_back(name);
            continue;
        }
        // sent/ and failed/ are the inbox's own; any other folder is a packet of IDocs.
        if (entry.is_directory() ? (name == "sent" || name == "failed") : !entry.is_regular_file()) continue;
        entries.push_back(entry.path());
    }
    if (ec) {
        NoteOnce(kFolderSubject, "inbox " + m_folder.string() + " cannot be read: " + ec.message());
        return result;
    }
    Said(kFolderSubject);
    // Causes of TID files that are gone are over; so the memory holds no more than the inbox.
    std::erase_if(m_repeating, [&](const auto& said) {
        return said.first != kFolderSubject && std::find(tidFiles.begin(), tidFiles.end(), said.first) == tidFiles.end();
    });
    // A mark decides only for its own entry; one that outlived it (sapsim stopped between the
    // entry's move and the mark's removal, or the entry taken away) goes.
    DropOrphanedTidFiles(tidFiles);
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        if (stopping && stopping()) break;
        const std::string name = entry.filename().string();
        const std::string tidFile = "." + name + ".tid";
        try {
            PassEntry(entry, result);
            Said(tidFile);
        } catch (const std::exception& e) {
            // Said once while it stays so: the same cause stops the entry at every poll.
            NoteOnce(tidFile, "inbox file " + name + ": " + e.what());
            ++result.pending;
        }
    }
    return result;
}

void Inbox::PassEntry(const std::filesystem::path& entry, PassResult& result) {
    const std::string name = entry.filename().string();
    const std::filesystem::path tidFile = m_folder / ("." + name + ".tid");
    std::error_code ec;
    TidFile mark;
    const auto refuse = [&](const std::string& why) {
        const auto moved = MoveInto(entry, m_folder / "failed");
        WriteFileAtomically(moved.string() + ".error", why + "\n");
        if (mark.state != TidFile::State::Missing) std::filesystem::remove(tidFile, ec);
        m_log.Note("inbox file " + name + " refused: " + why);
        ++result.failed;
    };
    mark = inbox::ReadTidFile(tidFile);
    if (mark.state == TidFile::State::Damaged) {
        // Sending it again might store it twice, taking it as sent might lose it.
        return refuse("its TID file ." + name + ".tid is damaged (" + mark.damage + "); whether the partner executed " +
                      (mark.tid.empty() ? std::string("its call") : "TID " + mark.tid) + " is not known");
    }
    inbox::Identity identity;
    inbox::Entry read;
    try {
        read = inbox::ReadEntry(entry, identity);
    } catch (const FlatFileError& e) {
        return refuse(e.what() + (mark.state == TidFile::State::Read ? "; its TID file held " + mark.Describe() : ""));
    }
    if (mark.state == TidFile::State::Read && !mark.Names(identity)) {
        std::filesystem::remove(tidFile);
        m_log.Note("inbox file " + name + ": the TID file of an earlier entry of that name dropped, " + mark.Describe());
        mark = {};
    } else if (mark.state == TidFile::State::Read && mark.Earlier()) {
        // Written anew with the digest, so that a copy of the inbox made from now on keeps it.
        WriteFileAtomically(tidFile, inbox::FormatTidFile(mark.tid, identity, mark.executed));
    }
    std::string tid = mark.tid;
    if (mark.executed) {
        // Stopped after the call went through: the partner may have forgotten the TID at its
        // confirmation, so the entry is never sent again, only confirmed.
        m_sender.Confirm(m_programId, tid, "");
        MoveInto(entry, m_folder / "sent");
        m_sender.ExitIfArmed(Fault::ExitAfterSent, "", "moving inbox file " + name + " to sent/");
        std::filesystem::remove(tidFile, ec);
        m_log.Note("inbox file " + name + " was sent to " + m_programId + " before, tid=" + tid);
        ++result.sent;
        return;
    }
    RecordWidths widths{};
    std::vector<FlatIdoc> idocs;
    try {
        idocs = inbox::ParseEntry(read, widths);
    } catch (const FlatFileError& e) {
        return refuse(e.what());
    }
    // The TID is kept before the first attempt, so a retry after a restart reuses it.
    if (tid.empty()) {
        tid = velk::rfc::NewTid();
        WriteFileAtomically(tidFile, inbox::FormatTidFile(tid, identity, false));
    }
    const IdocSender::Outcome out = m_sender.Send(m_programId, idocs, widths, tid, [&] {
        WriteFileAtomically(tidFile, inbox::FormatTidFile(tid, identity, true));
    });
    if (out.sent) {
        // The mark goes after the entry: while it is there, the entry is either in the inbox
        // and marked, or in sent/ and the mark is an orphan.
        MoveInto(entry, m_folder / "sent");
        m_sender.ExitIfArmed(Fault::ExitAfterSent, IdocSender::FunctionFor(widths),
                             "moving inbox file " + name + " to sent/");
        std::filesystem::remove(tidFile, ec);
        m_log.Note("inbox file " + name + " sent to " + m_programId + " tid=" + tid);
        ++result.sent;
    } else {
        m_log.Note("inbox file " + name + " not sent, tried again later: " + out.error);
        ++result.pending;
    }
}

}  // namespace sapsim
