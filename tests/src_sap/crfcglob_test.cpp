/*
 * Tests the global helpers of the RFC class library: SAP type letters and their codes, fixed type
 * lengths, error group texts, the per-thread trace files, the recursive critical section, and the
 * error records with their printers. The trace tests share the TraceTest fixture, which moves the
 * working directory into a temporary directory so that crfc<thread id>.trc files land there, and
 * switches tracing off again afterwards. Each trace check runs its writes on a new thread, which
 * has no trace file yet. The error record tests first make one library call fail, so this thread
 * has a last error to compare against.
 */
#include "crfcglob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "velktest/tempdir.h"

namespace {

TEST(RfcTypes, LettersCodesAndLengths) {
    // Only lower-case s and b have codes; the upper-case letters, an unknown letter and the empty
    // string all give 9999.
    struct Case { const char* letter; int code; } letters[] = {
        {"C", 0}, {"D", 1}, {"P", 2}, {"T", 3}, {"X", 4}, {"N", 6}, {"F", 7}, {"I", 8},
        {"s", 9}, {"b", 10}, {"S", 9999}, {"B", 9999}, {"Z", 9999}, {"", 9999},
    };
    for (const Case& c : letters) EXPECT_EQ(GetSAPTypeFromLetter(c.letter), c.code) << c.letter;
    EXPECT_EQ(GetSAPTypeFromLetter(nullptr), 9999);

    // Together these bound the valid codes to 0 through 10.
    EXPECT_TRUE(IsValidSAPType(0));
    EXPECT_TRUE(IsValidSAPType(5));
    EXPECT_TRUE(IsValidSAPType(10));
    EXPECT_FALSE(IsValidSAPType(11));
    EXPECT_FALSE(IsValidSAPType(-1));

    // Each row is type, given length, expected result: a length of 0 asks for the type's fixed
    // length (type 1 gives 8, type 8 gives 4), types of free length return the length given, and
    // types 5 and 12 give -1.
    struct Len { int type, len, want; } lengths[] = {
        {1, 0, 8}, {1, 8, 8}, {0, 20, 20}, {5, 0, -1}, {3, 0, 6}, {7, 0, 8},
        {8, 0, 4}, {9, 0, 2}, {10, 0, 1}, {2, 3, 3}, {4, 16, 16}, {6, 4, 4}, {12, 4, -1},
    };
    // stderr is captured because an unsupported type prints a failed assertion message there,
    // which must not abort the run.
    testing::internal::CaptureStderr();
    for (const Len& c : lengths) EXPECT_EQ(CheckSAPTypeLength(c.type, c.len), c.want) << c.type << "/" << c.len;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Assertion failed: 0"), std::string::npos) << err;
    testing::internal::CaptureStderr();
    // A nonzero length that differs from the fixed one still returns the fixed length 4, but
    // reports the failed condition on stderr.
    EXPECT_EQ(CheckSAPTypeLength(8, 2), 4);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("nLength==0 || nLength==nTrueLen"), std::string::npos);
}

TEST(RfcErrorGroups, Texts) {
    struct Case { int group; const char* text; } cases[] = {
        {100, "Error group is not correct!"}, {101, "Error in RFC program"},
        {102, "Error in Network & Communications"}, {106, "Resource not available, e.g. memory insufficient"},
        {109, "RFC Registered Server was cancelled"}, {110, "System is busy, try later"},
        {111, "Error group is not correct!"},
    };
    // The longest text, for group 106, has 48 characters, so 49 bytes hold it with its terminator.
    char text[49];
    for (const Case& c : cases) {
        GetRfcErrorGroupText(c.group, text);
        EXPECT_STREQ(text, c.text) << c.group;
    }
}

// The trace writes relative to the working directory; each test case runs in its own process.
class TraceTest : public testing::Test {
protected:
    void SetUp() override {
        m_old = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
    }
    void TearDown() override {
        // Tracing is switched off before the directory is restored, so later tests do not write
        // trace files.
        RfcTrace().SetTrace(0);
        std::filesystem::current_path(m_old);
    }
    // The trace file of a thread is named after its thread id, e.g. crfc1234.trc for thread 1234.
    static std::string FileOf(unsigned int tid) { return "crfc" + std::to_string(tid) + ".trc"; }
    // Runs f on a fresh thread, which has no trace file yet; returns that thread's id.
    template <class F>
    static unsigned int OnNewThread(F f) {
        unsigned int tid = 0;
        // tid is captured by reference; join makes sure it is set before it is returned.
        std::thread t([&] {
            tid = static_cast<unsigned int>(gettid());
            f(tid);
        });
        t.join();
        return tid;
    }

    velktest::TempDir m_dir;
    std::filesystem::path m_old;
};

TEST_F(TraceTest, OffWritesNothing) {
    CRfcTrace& trace = RfcTrace();
    trace.SetTrace(0);
    trace.WriteHeader();
    trace.Write("line");
    trace.WriteEmptyLines(2);
    // With tracing off, none of the header, line or empty-line writes creates a file.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.path()));
}

TEST_F(TraceTest, OnePerThreadFileAppended) {
    CRfcTrace& trace = RfcTrace();
    trace.SetTrace(1);
    const unsigned int tid = OnNewThread([&](unsigned int id) {
        // Writing the file first shows that the trace appends to an existing file instead of
        // replacing it.
        m_dir.write(FileOf(id), "earlier\n");
        trace.WriteHeader();
        trace.Write("first");
        trace.Write(nullptr);
    });
    // A second thread writes only to its own file, which holds just its line.
    const unsigned int other = OnNewThread([&](unsigned int) { trace.Write("from the other thread"); });

    const std::string mine = m_dir.read(FileOf(tid));
    // Three empty lines separate the earlier content from the header, so WriteHeader starts with
    // them.
    EXPECT_EQ(mine.rfind("earlier\n\n\n\nRfc Class Library Trace at   ", 0), 0u) << mine;
    // "YYYY.MM.DD   hh:mm:ss" after the label
    const std::string stamp = mine.substr(mine.find("at   ") + 5, 21);
    EXPECT_EQ(stamp[4], '.');
    EXPECT_EQ(stamp[7], '.');
    EXPECT_EQ(stamp.substr(10, 3), "   ");
    EXPECT_EQ(stamp[15], ':');
    // The seconds of the stamp locate the end of the header, which must be followed directly by
    // the first traced line.
    EXPECT_NE(mine.find(":" + stamp.substr(19, 2) + "\nfirst\n"), std::string::npos) << mine;
    EXPECT_EQ(m_dir.read(FileOf(other)), "from the other thread\n");
    EXPECT_NE(CRfcTrace::FindThreadFile(tid), nullptr);
    // An id that never wrote a trace has no file record.
    EXPECT_EQ(CRfcTrace::FindThreadFile(0xFFFFFFF0u), nullptr);
}

TEST(RfcLocks, CriticalSectionIsRecursive) {
    CRfcCriticalSection cs;
    // The same thread takes the lock twice and must release it twice.
    EXPECT_TRUE(cs.Lock());
    EXPECT_TRUE(cs.Lock(100));
    EXPECT_TRUE(cs.Unlock());
    EXPECT_TRUE(cs.Unlock());
    long prev = 0;
    EXPECT_TRUE(cs.Unlock(1, &prev));  // the counted form does nothing
    bool taken = false;
    // The other thread can only take the lock if both releases above returned it; otherwise join
    // would never return.
    std::thread t([&] {
        CRfcLockGuard guard(cs);
        taken = true;
    });
    t.join();
    EXPECT_TRUE(taken);
}

}  // namespace

namespace {

// A failed call of the RFC library leaves this thread's last error behind.
void FailOneRfcCall() { ASSERT_EQ(ItCreate("BROKEN", 0, 0, 0), ITAB_NULL); }

TEST(CRfcErrorInfo, CaughtAsEitherRecord) {
    // The record must be built after a failure, or the last error compared below would be empty.
    FailOneRfcCall();
    RFC_ERROR_INFO want{};
    RFC_ERROR_INFO_EX wantEx{};
    ASSERT_EQ(RfcLastError(&want), RFC_OK);
    ASSERT_EQ(RfcLastErrorEx(&wantEx), RFC_OK);
    // A non-empty message makes the field comparisons below meaningful.
    ASSERT_NE(wantEx.message[0], '\0');

    try {
        // The record is built without arguments, and catching it as either record type shows that
        // it carries the fields of both.
        throw CRFC_ERROR_INFO();
    } catch (const RFC_ERROR_INFO& e) {
        EXPECT_STREQ(e.key, want.key);
        EXPECT_STREQ(e.status, want.status);
        EXPECT_STREQ(e.message, want.message);
        EXPECT_STREQ(e.intstat, want.intstat);
    }
    try {
        throw CRFC_ERROR_INFO();
    } catch (const RFC_ERROR_INFO_EX& e) {
        EXPECT_EQ(e.group, wantEx.group);
        EXPECT_STREQ(e.key, wantEx.key);
        EXPECT_STREQ(e.message, wantEx.message);
    }
}

TEST(CRfcErrorInfo, Printers) {
    RFC_ERROR_INFO info{};
    std::strcpy(info.key, "K1");
    std::strcpy(info.status, "S1");
    std::strcpy(info.message, "M1");
    std::memset(info.intstat, 'I', sizeof info.intstat);  // not terminated: printed within its field
    testing::internal::CaptureStdout();
    PrintRfcErrorInfo(info);
    // The 128 I's show that intstat is printed within its 128 bytes, although it has no
    // terminator.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "RFC Error:\nKey:    K1\nStatus:  S1\nMessage:  M1\nInstat:  " + std::string(128, 'I') + "\n");

    RFC_ERROR_INFO_EX ex{};
    // Group 103 prints as SAP logon error; the extended printer shows no status or intstat.
    ex.group = 103;
    std::strcpy(ex.key, "K2");
    std::strcpy(ex.message, "M2");
    testing::internal::CaptureStdout();
    PrintRfcErrorInfoEx(ex);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "RFC Error:\nError Group: SAP logon error\nKey:    K2\nMessage:M2\n");
}

TEST_F(TraceTest, ErrorInfoLines) {
    RFC_ERROR_INFO_EX ex{};
    ex.group = 107;
    std::strcpy(ex.key, "K");
    std::strcpy(ex.message, "broken frame");
    // With tracing off, even an error record leaves the directory empty.
    RfcTrace().WriteErrorInfoEx(ex);  // off: nothing
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.path()));
    RfcTrace().SetTrace(1);
    const unsigned int tid = OnNewThread([&](unsigned int) { RfcTrace().WriteErrorInfoEx(ex); });
    // Group 107 is written as RFC Protocol error, followed by the key and the message.
    EXPECT_EQ(m_dir.read(FileOf(tid)),
              "Group: RFC Protocol error\nKey:    K\nMessage:broken frame\n");
}

}  // namespace
