#include "sapsim/inbound.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "velk/rfc/frame.h"

namespace sapsim {

namespace {
constexpr const char* kTidFile = ".sapsim-tids";
}  // namespace

Inbound::Inbound(std::filesystem::path outbox) : m_outbox(std::move(outbox)) {
    if (m_outbox.empty()) return;
    std::ifstream in(m_outbox / kTidFile);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (!velk::rfc::IsValidTid(line))
            throw std::runtime_error((m_outbox / kTidFile).string() + ": line " + std::to_string(n) +
                                     " is no transaction ID");
        m_executed.insert(line);
    }
}

bool Inbound::Execute(const std::string& tid, const std::string& function, std::vector<FlatIdoc> idocs) {
    std::lock_guard lock(m_mutex);
    if (!tid.empty() && m_executed.count(tid)) return false;
    std::vector<Received> received;
    const std::string batch = tid.empty() ? "NOTID" + std::to_string(++m_untracked) : tid;
    std::size_t index = 0;
    std::vector<std::filesystem::path> written;
    try {
        for (FlatIdoc& idoc : idocs) {
            Received r{tid, function, std::move(idoc), {}};
            if (!m_outbox.empty()) {
                const std::string type = SafeNamePart(r.idoc.type.empty() ? "NOTYPE" : r.idoc.type);
                if (type.empty())
                    throw std::runtime_error("IDoc type '" + r.idoc.type + "' cannot be part of a file name");
                const std::string base = type + "_" + batch + "_" + std::to_string(++index);
                std::filesystem::path file = m_outbox / (base + ".idoc");
                for (int k = 2; std::filesystem::exists(file); ++k)
                    file = m_outbox / (base + "_" + std::to_string(k) + ".idoc");
                WriteFileAtomically(file, FormatFlatFile(r.idoc));
                written.push_back(file);
                r.file = file;
            }
            received.push_back(std::move(r));
        }
    } catch (...) {
        // All or nothing: the sender repeats the whole call under the same TID.
        std::error_code ec;
        for (const auto& file : written) std::filesystem::remove(file, ec);
        throw;
    }
    if (!tid.empty()) {
        m_executed.insert(tid);
        if (!m_outbox.empty()) {
            std::string all;
            for (const std::string& t : m_executed) all += t + "\n";
            try {
                WriteFileAtomically(m_outbox / kTidFile, all);
            } catch (...) {
                // Not recorded as executed, so not stored either: the repetition writes them anew.
                m_executed.erase(tid);
                std::error_code ec;
                for (const auto& file : written) std::filesystem::remove(file, ec);
                throw;
            }
        }
    }
    for (Received& r : received) m_received.push_back(std::move(r));
    return true;
}

void Inbound::Confirm(const std::string& tid) {
    std::lock_guard lock(m_mutex);
    m_confirmed.insert(tid);
}

bool Inbound::WasExecuted(const std::string& tid) const {
    std::lock_guard lock(m_mutex);
    return m_executed.count(tid) > 0;
}

bool Inbound::WasConfirmed(const std::string& tid) const {
    std::lock_guard lock(m_mutex);
    return m_confirmed.count(tid) > 0;
}

std::vector<Inbound::Received> Inbound::ReceivedIdocs() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

}  // namespace sapsim
