#pragma once
// Globals of the IDoc class library: the error record every part of the library throws,
// the console printers, the blank-padding helpers and the IDoc trace.

#include <cstdio>
#include <string>
#include <vector>

#include "crfcsdk.h"

// The exception record of the IDoc library, thrown by value.
struct IDOC_ERROR_INFO {
    std::string m_strIDocNumber;
    std::string m_strIDocType;
    std::string m_strExtension;
    std::string m_strRelease;
    std::string m_strSegmentName;
    std::string m_strSegmentType;
    std::string m_strFieldName;
    std::string m_strMessage;
};

// Every field but the extension becomes "Not Applicable".
void SetNotApplicable(IDOC_ERROR_INFO& e);
void PrintIDocError(const IDOC_ERROR_INFO& e);
// The message on one line with what the record names besides it ("field X, segment Y,
// segment type Z, IDoc N"), each without its padding; fields that are "Not Applicable" or
// empty are left out.
std::string DescribeIDocError(const IDOC_ERROR_INFO& e);
void PrintRfcError(const RFC_ERROR_INFO& r);

// A fresh record for a failure: SetNotApplicable, then the message.
IDOC_ERROR_INFO MakeIDocError(const std::string& message);
// Writes the record to the IDoc trace and throws a copy of it.
[[noreturn]] void RaiseIDocError(const IDOC_ERROR_INFO& e);
// MakeIDocError and RaiseIDocError, for failures that set nothing but the message.
[[noreturn]] void RaiseIDocError(const std::string& message);

void PadTo30(std::string& s);
void PadToLength(std::string& s, unsigned length);
// Only the blank (code 32) counts.
void TrimTrailingBlanks(std::string& s);
// Copies for use in expressions.
std::string PaddedTo30(std::string s);
std::string TrimmedTrailingBlanks(std::string s);

// Local time now as "YYYY.MM.DD   hh:mm:ss" (from the process clock, velk::GetClock()).
std::string FormatTraceTimestamp();

// One trace file per process, "idocNNNN_NNNNN.trc" in the working directory, named after the
// millisecond tick count at the first switch-on. Every line also goes to the console while
// the settings record's debug level is 2 or more, whether the file is on or not.
class CIDocTrace {
public:
    CIDocTrace();
    ~CIDocTrace();
    CIDocTrace(const CIDocTrace&) = delete;
    CIDocTrace& operator=(const CIDocTrace&) = delete;

    void SetTrace(bool bOn);
    bool IsOn() const { return m_bTrace; }
    // For a call of a TID whose failure was traced before, while it is open whether the call
    // repeats it: HoldLines keeps the lines back (the console's go with the protocol's held
    // lines, WriteDetailOnConsole); ReleaseLines writes the held ones and those that follow;
    // DropLines, for a repeat, leaves out the held ones and those that follow, to the file
    // and the console, until ReleaseLines.
    void HoldLines();
    void ReleaseLines();
    void DropLines();
    void WriteLine(const std::string& line);
    void TraceIDocError(const IDOC_ERROR_INFO& e);
    void TraceRfcError(const RFC_ERROR_INFO& r);
    void WriteEmptyLines(int nCount);
    void WriteHeader();
    // Name of the open trace file; empty before the first switch-on or when none could be made.
    const std::string& GetFileName() const { return m_strFileName; }

    static int m_nTraceCreated;

private:
    void Open();
    void WriteToFile(const std::string& line);

    std::FILE* m_pFile = nullptr;
    std::string m_strFileName;
    bool m_bOpened = false;
    bool m_bTrace = false;
    enum class Lines { Written, Held, Dropped };
    Lines m_eLines = Lines::Written;
    std::vector<std::string> m_held;  // for the file, while held
};

extern CIDocTrace g_IDocTrace;

