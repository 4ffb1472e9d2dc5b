/*
 * Provides the library's shared helpers. Error records start with every text set to "Not
 * Applicable" and can be printed, condensed to one line, or raised. Raising first writes the error
 * to the trace and then throws a copy. String helpers pad to a width or trim trailing blanks. A
 * single global trace opens a new, uniquely numbered file the first time tracing is switched on.
 * While tracing is on, it can pass lines straight to the file, hold them until released, or drop
 * them all. At debug level 2 or higher, each line is also echoed to the console.
 */
#include "idocglob.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>

#include "protocol.h"
#include "settings.h"
#include "velk/assert.h"
#include "velk/clock.h"

namespace {
constexpr const char* kNotApplicable = "Not Applicable";
constexpr const char* kHeader = "IDoc Class Library Trace at   ";
// How many following names the trace tries when its name is taken.
constexpr int kTraceNameTries = 100;
}  // namespace

// DescribeIDocError treats this filler as absent, so unset parts leave no label.
void SetNotApplicable(IDOC_ERROR_INFO& e) {
    e.m_strMessage = kNotApplicable;
    e.m_strIDocType = kNotApplicable;
    e.m_strRelease = kNotApplicable;
    e.m_strIDocNumber = kNotApplicable;
    e.m_strSegmentName = kNotApplicable;
    e.m_strSegmentType = kNotApplicable;
    e.m_strFieldName = kNotApplicable;
}

void PrintIDocError(const IDOC_ERROR_INFO& e) {
    std::cout << "\nIDoc Error: \nMessage:      " << e.m_strMessage << "\nIDoc Type:    " << e.m_strIDocType
              << "\nRelease:      " << e.m_strRelease << "\nIDoc Number:  " << e.m_strIDocNumber
              << "\nSegment Name: " << e.m_strSegmentName << "\nSegment Type: " << e.m_strSegmentType
              << "\nField Name:   " << e.m_strFieldName << "\n\n"
              << std::flush;
}

std::string DescribeIDocError(const IDOC_ERROR_INFO& e) {
    // Trims blanks at both ends and maps "Not Applicable" to an empty string.
    auto named = [](const std::string& text) {
        std::string s = TrimmedTrailingBlanks(text);
        const auto first = s.find_first_not_of(' ');
        s.erase(0, first == std::string::npos ? s.size() : first);
        return s == kNotApplicable ? std::string() : s;
    };
    // For example, a message "Bad", field "F1" and everything else "Not Applicable" give "Bad
    // (field F1)". Line breaks become blanks, so the result always stays on one line.
    std::string out = named(e.m_strMessage);
    std::string details;
    const std::pair<const char*, const std::string*> parts[] = {{"field ", &e.m_strFieldName},
                                                                {"segment ", &e.m_strSegmentName},
                                                                {"segment type ", &e.m_strSegmentType},
                                                                {"IDoc ", &e.m_strIDocNumber}};
    for (const auto& [label, value] : parts) {
        const std::string text = named(*value);
        if (!text.empty()) details += (details.empty() ? "" : ", ") + std::string(label) + text;
    }
    if (!details.empty()) out += " (" + details + ")";
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

void PrintRfcError(const RFC_ERROR_INFO& r) {
    std::cout << "RFC Error:\nKey:      " << r.key << "\nStatus:   " << r.status << "\nMessage:  " << r.message << "\n"
              << std::flush;
}

IDOC_ERROR_INFO MakeIDocError(const std::string& message) {
    IDOC_ERROR_INFO e;
    SetNotApplicable(e);
    e.m_strMessage = message;
    return e;
}

void RaiseIDocError(const IDOC_ERROR_INFO& e) {
    // The error is traced before the throw, so it is logged even when a caller catches it
    // silently.
    g_IDocTrace.TraceIDocError(e);
    throw IDOC_ERROR_INFO(e);
}

void RaiseIDocError(const std::string& message) { RaiseIDocError(MakeIDocError(message)); }

void PadTo30(std::string& s) { PadToLength(s, 30); }

void PadToLength(std::string& s, unsigned length) {
    // Pads only: a string already at or past the length is left unchanged, never cut.
    if (s.size() < length) s.append(length - s.size(), ' ');
}

void TrimTrailingBlanks(std::string& s) {
    // Only spaces count as blanks. A string of nothing but spaces becomes empty.
    const std::string::size_type last = s.find_last_not_of(' ');
    s.erase(last == std::string::npos ? 0 : last + 1);
}

std::string PaddedTo30(std::string s) {
    PadTo30(s);
    return s;
}

std::string TrimmedTrailingBlanks(std::string s) {
    TrimTrailingBlanks(s);
    return s;
}

std::string FormatTraceTimestamp() {
    const std::time_t now = velk::GetClock().WallNow();
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[64];
    // Produces "YYYY.MM.DD   hh:mm:ss" in local time, with three blanks between the date and the
    // time.
    std::snprintf(text, sizeof text, "%04d.%02d.%02d   %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// ---- Trace ----

int CIDocTrace::m_nTraceCreated = 0;

CIDocTrace g_IDocTrace;

CIDocTrace::CIDocTrace() {
    // The count of live instances is asserted to be 1, so only the global g_IDocTrace is expected.
    ++m_nTraceCreated;
    VELK_ASSERT(m_nTraceCreated == 1);
}

CIDocTrace::~CIDocTrace() {
    if (m_pFile) std::fclose(m_pFile);
    m_pFile = nullptr;
    --m_nTraceCreated;
}

void CIDocTrace::Open() {
    // Marked as opened before anything can fail, so SetTrace never retries a failed open.
    m_bOpened = true;
    // The system's tick count: milliseconds since start, an unsigned 32-bit number.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(velk::GetClock().Now().time_since_epoch());
    // The tick count is cut to 9 digits. For example, 123456789 names the file
    // "idoc1234_56789.trc".
    std::uint32_t nNumber = static_cast<std::uint32_t>(ms.count()) % 1000000000u;
    // The file is always new: an existing file or link of that name is left alone and the
    // next number is taken, so the trace never writes through a planted link.
    for (int i = 0; i < kTraceNameTries; ++i, nNumber = (nNumber + 1) % 1000000000u) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%09u", static_cast<unsigned>(nNumber));
        const std::string name = std::string("idoc") + std::string(digits, 4) + "_" + std::string(digits + 4) + ".trc";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a taken name moves on to the next number. Any other error gives up with no
            // file, and lines then reach only the console.
            if (errno == EEXIST) continue;
            return;
        }
        m_pFile = ::fdopen(fd, "w");
        // The descriptor is closed when it cannot be wrapped in a stream, so it does not leak.
        if (m_pFile == nullptr) {
            ::close(fd);
            return;
        }
        m_strFileName = name;
        return;
    }
}

void CIDocTrace::SetTrace(bool bOn) {
    if (bOn && !m_bOpened) {
        Open();
        // Tracing is switched on before the header is written so that WriteLine accepts the
        // header. It is then set to the caller's choice.
        m_bTrace = true;
        WriteLine(kHeader + FormatTraceTimestamp());
    }
    m_bTrace = bOn;
}

void CIDocTrace::WriteLine(const std::string& line) {
    // Dropped mode discards even the console echo.
    if (m_eLines == Lines::Dropped) return;
    if (m_bTrace && m_pFile) {
        // Lines are buffered only when they would have gone to the file.
        if (m_eLines == Lines::Held)
            m_held.push_back(line);
        else
            WriteToFile(line);
    }
    if (DebugLevelValue() >= 2) WriteDetailOnConsole(line);
}

void CIDocTrace::WriteToFile(const std::string& line) {
    if (m_pFile == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), m_pFile);
    std::fputc('\n', m_pFile);
    // Flushed after each line, so the file is complete up to the last line even if the process
    // dies.
    std::fflush(m_pFile);
}

void CIDocTrace::HoldLines() {
    // Holding starts only from normal writing; dropped lines stay dropped.
    if (m_eLines == Lines::Written) m_eLines = Lines::Held;
}

void CIDocTrace::ReleaseLines() {
    // Held lines are written in order. In every case the buffer empties and normal writing
    // resumes, even from dropped mode.
    if (m_eLines == Lines::Held)
        for (const std::string& line : m_held) WriteToFile(line);
    m_held.clear();
    m_eLines = Lines::Written;
}

void CIDocTrace::DropLines() {
    m_held.clear();
    m_eLines = Lines::Dropped;
}

void CIDocTrace::WriteEmptyLines(int nCount) {
    if (nCount <= 0 || !m_bTrace) return;
    for (int i = 0; i < nCount; ++i) WriteLine("");
}

void CIDocTrace::WriteHeader() {
    if (!m_bTrace) return;
    WriteEmptyLines(3);
    WriteLine(kHeader + FormatTraceTimestamp());
}

// The segment type is carried in the record but is not written to the trace.
void CIDocTrace::TraceIDocError(const IDOC_ERROR_INFO& e) {
    WriteLine("");
    WriteLine("");
    WriteLine(kHeader + FormatTraceTimestamp());
    WriteLine("Error from using IDoc Class Library:");
    WriteLine("IDoc Number:   " + e.m_strIDocNumber);
    WriteLine("IDoc Type:     " + e.m_strIDocType);
    WriteLine("Release:       " + e.m_strRelease);
    WriteLine("Segment Name:  " + e.m_strSegmentName);
    WriteLine("Field Name:    " + e.m_strFieldName);
    WriteLine("Message:       " + e.m_strMessage);
}

void CIDocTrace::TraceRfcError(const RFC_ERROR_INFO& r) {
    WriteLine("");
    WriteLine("");
    WriteLine(kHeader + FormatTraceTimestamp());
    WriteLine("Error from using RFC API:");
    WriteLine(std::string("Key:        ") + r.key);
    WriteLine(std::string("Status:     ") + r.status);
    WriteLine(std::string("Message:    ") + r.message);
}

