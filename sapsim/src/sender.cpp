#include "sapsim/sender.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "velk/rfc/frame.h"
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

// The second line of an entry's TID file once the partner has executed its call.
constexpr const char* kExecuted = "executed";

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

namespace {

// The IDocs of one inbox entry: a flat file, or a folder of flat files in name order (one
// call, as SAP sends a packet). A FlatFileError names what cannot be read.
std::vector<FlatIdoc> ReadEntry(const std::filesystem::path& entry, RecordWidths& widths) {
    if (!std::filesystem::is_directory(entry)) return {ReadFlatFile(entry, widths)};
    std::vector<std::filesystem::path> files;
    for (const auto& file : std::filesystem::directory_iterator(entry)) {
        const std::string name = file.path().filename().string();
        if (!name.empty() && name[0] != '.' && file.is_regular_file()) files.push_back(file.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) throw FlatFileError(entry.filename().string() + ": a folder without IDoc files");
    std::vector<FlatIdoc> idocs;
    for (const auto& file : files) {
        RecordWidths w{};
        try {
            idocs.push_back(ReadFlatFile(file, w));
        } catch (const FlatFileError& e) {
            throw FlatFileError(file.filename().string() + ": " + e.what());
        }
        if (idocs.size() > 1 && (w.control != widths.control || w.data != widths.data))
            throw FlatFileError(file.filename().string() + ": records of another version than the folder's first file");
        widths = w;
    }
    return idocs;
}

}  // namespace

Inbox::PassResult Inbox::Poll(const std::function<bool()>& stopping) {
    PassResult result;
    std::vector<std::filesystem::path> entries;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        // sent/ and failed/ are the inbox's own; any other folder is a packet of IDocs.
        if (entry.is_directory() ? (name == "sent" || name == "failed") : !entry.is_regular_file()) continue;
        entries.push_back(entry.path());
    }
    if (ec) {
        m_log.Note("inbox " + m_folder.string() + " cannot be read: " + ec.message());
        return result;
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        if (stopping && stopping()) break;
        const std::string name = entry.filename().string();
        const std::filesystem::path tidFile = m_folder / ("." + name + ".tid");
        try {
            // The TID, and whether the partner has executed it.
            std::string tid, state;
            {
                std::ifstream in(tidFile);
                std::getline(in, tid);
                std::getline(in, state);
            }
            const bool valid = velk::rfc::IsValidTid(tid);
            if (valid && state == kExecuted) {
                // Stopped after the call went through: the partner may have forgotten the TID
                // at its confirmation, so the entry is never sent again, only confirmed.
                m_sender.Confirm(m_programId, tid, "");
                MoveInto(entry, m_folder / "sent");
                m_sender.ExitIfArmed(Fault::ExitAfterSent, "", "moving inbox file " + name + " to sent/");
                std::filesystem::remove(tidFile, ec);
                m_log.Note("inbox file " + name + " was sent to " + m_programId + " before, tid=" + tid);
                ++result.sent;
                continue;
            }
            RecordWidths widths{};
            std::vector<FlatIdoc> idocs;
            try {
                idocs = ReadEntry(entry, widths);
            } catch (const FlatFileError& e) {
                const auto moved = MoveInto(entry, m_folder / "failed");
                WriteFileAtomically(moved.string() + ".error", std::string(e.what()) + "\n");
                m_log.Note("inbox file " + name + " refused: " + e.what());
                ++result.failed;
                continue;
            }
            // The TID is kept before the first attempt, so a retry after a restart reuses it.
            if (!valid) {
                tid = velk::rfc::NewTid();
                WriteFileAtomically(tidFile, tid + "\n");
            }
            const IdocSender::Outcome out = m_sender.Send(m_programId, idocs, widths, tid, [&] {
                WriteFileAtomically(tidFile, tid + "\n" + kExecuted + "\n");
            });
            if (out.sent) {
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
        } catch (const std::exception& e) {
            m_log.Note("inbox file " + name + ": " + e.what());
            ++result.pending;
        }
    }
    return result;
}

}  // namespace sapsim
