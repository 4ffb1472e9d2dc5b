/*
 * Tests the RFC wire layer: encoding and decoding each message kind, the frame header, and the
 * limits on names, TIDs and item counts that encoder and decoder share. It also covers TID
 * generation across threads and frames sent over a loopback Channel. Corrupt payloads are made
 * either by patching bytes of a good encoding or by writing a CALL by hand with Writer, so each
 * case differs from a valid one in one place.
 */
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velk/rfc/channel.h"
#include "velk/rfc/frame.h"
#include "velk/rfc/messages.h"
#include "velk/rfc/tid.h"
#include "velktest/await.h"

namespace {

using namespace velk::rfc;

// One CALL that touches every part of the payload: a TID, a value with empty data, table rows
// shorter and longer than the width of 3, and caller attributes.
Call SampleCall() {
    Call c;
    c.seq = 7;
    c.function = "STFC_CONNECTION";
    c.tid = "0123456789ABCDEF01234567";
    c.values = {{"REQUTEXT", "hello"}, {"EMPTY", ""}};
    Table t;
    t.name = "ROWS";
    t.width = 3;
    t.AddRow("ab");
    t.AddRow("abcdef");
    c.tables.push_back(t);
    c.caller.release = "46C";
    c.caller.user = "DEMO";
    return c;
}

TEST(Wire, CallAndReplyRoundTrip) {
    Call c = DecodeCall(Encode(SampleCall()));
    EXPECT_EQ(c.seq, 7u);
    EXPECT_EQ(c.function, "STFC_CONNECTION");
    EXPECT_EQ(c.tid, "0123456789ABCDEF01234567");
    ASSERT_EQ(c.values.size(), 2u);
    // Lookup by name ignores case.
    EXPECT_EQ(c.FindValue("requtext")->data, "hello");
    ASSERT_NE(c.FindTable("ROWS"), nullptr);
    EXPECT_EQ(c.tables[0].RowCount(), 2u);
    // Rows come back at the table's width: a short row padded with blanks, a long one cut.
    EXPECT_EQ(c.tables[0].Row(0), "ab ");
    EXPECT_EQ(c.tables[0].Row(1), "abc");
    EXPECT_EQ(c.caller.release, "46C");

    // A reply carries its status and that status's fields: an exception name, or a key and text
    // for a system failure.
    Reply r = Reply::RaiseException("NOT_FOUND");
    r.seq = 9;
    Reply back = DecodeReply(Encode(r));
    EXPECT_EQ(back.seq, 9u);
    EXPECT_EQ(back.status, Reply::Status::Exception);
    EXPECT_EQ(back.exception, "NOT_FOUND");
    Reply f = DecodeReply(Encode(Reply::SystemFailure("KEY", "text")));
    EXPECT_EQ(f.status, Reply::Status::SystemFailure);
    EXPECT_EQ(f.key, "KEY");
    EXPECT_EQ(f.text, "text");
}

TEST(Wire, OtherMessagesRoundTrip) {
    Logon l{"100", "USER", "secret", "E", {}};
    Logon lb = DecodeLogon(Encode(l));
    EXPECT_EQ(lb.user, "USER");
    EXPECT_EQ(lb.password, "secret");
    EXPECT_EQ(DecodeRegister(Encode(Register{"PROG.ID-1", {}})).program_id, "PROG.ID-1");
    EXPECT_EQ(DecodeTConfirm(Encode(TConfirm{3, "FFFFFFFFFFFFFFFFFFFFFFFF"})).tid, "FFFFFFFFFFFFFFFFFFFFFFFF");
    // Group 103 decodes, while group 99 is refused in a test below.
    Abort a = DecodeAbort(Encode(Abort{103, "K", "refused"}));
    EXPECT_EQ(a.group, 103u);
    EXPECT_EQ(a.text, "refused");
    EXPECT_EQ(DecodeCancel(Encode(Cancel{"bye"})).text, "bye");
}

TEST(Wire, HeaderLimits) {
    // The first four bytes are the payload length, least significant first, and the fifth is the
    // kind, so this reads as length 5.
    unsigned char ok[kHeaderSize] = {5, 0, 0, 0, static_cast<unsigned char>(Kind::Call)};
    Kind kind;
    std::uint32_t length;
    DecodeHeader(ok, kind, length);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(kind, Kind::Call);
    unsigned char oversized[kHeaderSize] = {1, 0, 0, 4, 5};  // 64 MiB + 1
    EXPECT_THROW(DecodeHeader(oversized, kind, length), ProtocolError);
    unsigned char exact[kHeaderSize] = {0, 0, 0, 4, 5};      // 64 MiB
    EXPECT_NO_THROW(DecodeHeader(exact, kind, length));
    // Kind bytes 0, 10 and 255 are each refused, so the decoder checks the kind and not only the
    // length.
    for (unsigned char k : {0, 10, 255}) {
        unsigned char bad_kind[kHeaderSize] = {0, 0, 0, 0, k};
        EXPECT_THROW(DecodeHeader(bad_kind, kind, length), ProtocolError) << int(k);
    }
    // The encoder refuses a length one past kMaxFrame, the bound the decoder applies.
    EXPECT_THROW(EncodeHeader(Kind::Call, kMaxFrame + 1u), ProtocolError);
}

// Replaces the first occurrence of `from` in the encoded call by `to` (same length or not).
std::string Patch(std::string payload, const std::string& from, const std::string& to) {
    // This check makes a missing `from` show up as its own failure.
    auto pos = payload.find(from);
    EXPECT_NE(pos, std::string::npos);
    payload.replace(pos, from.size(), to);
    return payload;
}

TEST(Wire, CorruptCallsAreRejected) {
    const std::string good = Encode(SampleCall());
    // A 31-character function name with its length byte.
    std::string name31 = Patch(good, std::string("\x0fSTFC_CONNECTION", 16),
                               std::string("\x1f") + std::string(31, 'A'));
    // Only the case of the hex letters changes, so the decoder must accept upper-case TIDs only.
    std::string bad_tid = Patch(good, "0123456789ABCDEF01234567", "0123456789abcdef01234567");
    // Cuts the payload where the TID starts and leaves 4 TID characters as the last bytes.
    std::string short_tid = good.substr(0, good.find("0123456789ABCDEF")) + "0123";
    // The length stays the same, so the newline in the name is the only cause of refusal.
    std::string control_name = Patch(good, "REQUTEXT", std::string("REQU\nEXT"));
    struct Case {
        const char* what;
        std::string payload;
    } cases[] = {
        {"31-character name", name31},
        {"lower-case TID", bad_tid},
        {"truncated TID", short_tid},
        {"control character in name", control_name},
        {"trailing byte", good + "x"},
        {"truncated", good.substr(0, good.size() - 3)},
        {"empty", ""},
    };
    // Each case must throw ProtocolError, not some other exception, and must not return a Call.
    for (const Case& c : cases) EXPECT_THROW(DecodeCall(c.payload), ProtocolError) << c.what;

    // Table rows claimed beyond the frame.
    Call c = SampleCall();
    std::string p = Encode(c);
    // After the table name come its width and its row count, four bytes each, so pos + 4 + 4 is
    // the count's first byte.
    auto pos = p.find("ROWS");
    std::string huge = p;
    huge[pos + 4 + 4] = '\x7f';  // row count low byte
    huge[pos + 4 + 7] = '\x7f';  // row count high byte
    // With both end bytes set, the count claims far more rows than the frame holds bytes.
    EXPECT_THROW(DecodeCall(huge), ProtocolError);
    std::string zero_width = p;
    // Zeroing the four width bytes makes the width 0, which must be refused.
    zero_width.replace(pos + 4, 4, std::string(4, '\0'));
    EXPECT_THROW(DecodeCall(zero_width), ProtocolError);
}

// A CALL payload of `values` empty values and tables of one-byte rows, written by hand.
std::string CallOfItems(std::uint32_t values, const std::vector<std::uint32_t>& table_rows) {
    std::string p;
    Writer w(p);
    w.U32(1);
    w.Short("F");
    w.U8(0);  // no TID
    w.U32(values);
    for (std::uint32_t i = 0; i < values; ++i) {
        w.Short("V");
        w.U8(0);  // type C
        w.Bytes("");
    }
    w.U32(static_cast<std::uint32_t>(table_rows.size()));
    for (std::uint32_t rows : table_rows) {
        w.Short("T");
        // Width 1, so `rows` rows take exactly `rows` bytes.
        w.U32(1);
        w.U32(rows);
        w.Raw(std::string(rows, 'r'));
    }
    for (int i = 0; i < 8; ++i) w.Short("");  // the caller's attributes
    return p;
}

TEST(Wire, ItemsOfAFrameAreLimited) {
    struct Case {
        const char* what;
        std::uint32_t values;
        std::vector<std::uint32_t> rows;
        bool ok;
    } cases[] = {
        {"values at the limit", kMaxValues, {}, true},
        {"values above the limit", kMaxValues + 1, {}, false},
        {"tables at the limit", 0, std::vector<std::uint32_t>(kMaxTables, 0), true},
        {"tables above the limit", 0, std::vector<std::uint32_t>(kMaxTables + 1, 0), false},
        {"rows at the limit", 0, {kMaxRows / 2, kMaxRows / 2}, true},
        {"rows above the limit", 0, {kMaxRows / 2, kMaxRows / 2 + 1}, false},
    };
    // The row limit counts rows over all tables of a call: two tables of kMaxRows / 2 pass, and
    // one more row on the second fails.
    for (const Case& c : cases) {
        const std::string payload = CallOfItems(c.values, c.rows);
        if (!c.ok) {
            EXPECT_THROW(DecodeCall(payload), ProtocolError) << c.what;
            continue;
        }
        Call call = DecodeCall(payload);
        // Re-encoding the accepted call gives back the hand-written bytes, so the two layouts
        // agree.
        EXPECT_EQ(Encode(call), payload) << c.what;
        // One item more, and the encoder refuses what the decoder would.
        if (c.values) call.values.push_back({"V", ""});
        else if (c.rows.size() == 2) call.tables[1].AddRow("r");
        else call.tables.push_back(call.tables[0]);
        // In the tables case, a copy of the first table makes kMaxTables + 1.
        EXPECT_THROW(Encode(call), ProtocolError) << c.what;
    }
}

TEST(Wire, EncoderRefusesWhatTheDecoderWouldRefuse) {
    Call c = SampleCall();
    // 31 characters, one more than IsValidName accepts.
    c.function = std::string(31, 'F');
    EXPECT_THROW(Encode(c), ProtocolError);
    c = SampleCall();
    c.tid = "SHORT";
    EXPECT_THROW(Encode(c), ProtocolError);
    EXPECT_THROW(Encode(Register{"has blank", {}}), ProtocolError);
    // Either encoding or decoding may throw here; what matters is that group 99 does not survive
    // the round trip.
    EXPECT_THROW(DecodeAbort(Encode(Abort{99, "K", "x"})), ProtocolError);
}

TEST(Wire, NewTidsAreValidAndNeverRepeat) {
    // Four threads each draw 2500 TIDs into their own vector, so NewTid is all they share; all
    // 10000 must be distinct.
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& tids : made)
        threads.emplace_back([&tids] {
            for (int i = 0; i < 2500; ++i) tids.push_back(NewTid());
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (const auto& tids : made)
        for (const std::string& tid : tids) {
            EXPECT_TRUE(IsValidTid(tid)) << tid;
            all.insert(tid);
        }
    EXPECT_EQ(all.size(), 10000u);
}

// More pieces than one sendmsg takes, more bytes than the socket holds at once: the frame
// must still arrive whole and in order.
TEST(Wire, AGatheredPayloadArrivesAsOneFrame) {
    Listener listener;
    listener.Bind("127.0.0.1", 0);
    // The receiver runs on its own thread, because Send cannot finish while nobody drains a socket
    // that holds less than the payload.
    auto received = std::async(std::launch::async, [&] {
        Channel c = listener.Accept();
        Buffer payload;
        const Kind kind = c.ReceiveInto(payload, kMaxFrame, 30000);
        return std::make_pair(kind, std::string(payload.View()));
    });
    std::vector<std::string> rows;
    // Each row is 1500 copies of one letter plus its index, so a lost, repeated or reordered piece
    // changes the payload.
    for (int i = 0; i < 3000; ++i) rows.push_back(std::string(1500, static_cast<char>('A' + i % 26)) + std::to_string(i));
    Gather g;
    std::string expected;
    for (const std::string& row : rows) {
        // Owned bytes and spliced rows alternate, about 6000 pieces in one Gather.
        g.Bytes() += "<";
        g.Splice(row);
        expected += "<" + row;
    }
    g.Bytes() += "end";
    expected += "end";
    ASSERT_EQ(g.Size(), expected.size());
    Channel sender = Channel::Connect("127.0.0.1", listener.Port());
    sender.Send(Kind::Call, g);
    ASSERT_EQ(received.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [kind, payload] = received.get();
    EXPECT_EQ(kind, Kind::Call);
    // EXPECT_TRUE makes a failure print the two sizes instead of megabytes of text.
    EXPECT_TRUE(payload == expected) << payload.size() << " bytes where " << expected.size() << " were sent";
}

// Between frames a partner may stay silent as long as it likes, also after a frame whose
// bound the socket still holds; once a frame has begun, its rest must come within the bound.
TEST(Wire, NextFrameWaitsWithoutBoundButBoundsAFrameOnceBegun) {
    constexpr int kShort = 50;     // ms
    constexpr int kLong = 30000;  // ms, where only a fault would reach it
    const std::string call = Encode(SampleCall());
    const std::string frame = EncodeHeader(Kind::Call, call.size()) + call;
    struct Step {
        std::string bytes;
        int pause_ms;  // after the bytes
    };
    struct Case {
        const char* what;
        std::vector<Step> partner;  // then it closes, or with hold_open waits until the receiver is done
        bool hold_open;
        int bound_ms;
        int frames;         // whole frames that arrive
        const char* error;  // what ends the receiving
    };
    const Case cases[] = {
        {"silent for five bounds between frames", {{frame, 5 * kShort}, {frame, 0}}, false, kShort, 2,
         "connection closed by the partner"},
        {"a header in two pieces", {{frame.substr(0, 2), 100}, {frame.substr(2), 0}}, false, kLong, 1,
         "connection closed by the partner"},
        {"a header that stops after two bytes", {{frame, 0}, {frame.substr(0, 2), 0}}, true, kShort, 1,
         "no complete frame from the partner in time"},
        {"a payload that stops half way", {{frame.substr(0, kHeaderSize + call.size() / 2), 0}}, true, kShort, 0,
         "no complete frame from the partner in time"},
        {"closed inside the header", {{frame.substr(0, 2), 0}}, false, kShort, 0,
         "connection closed by the partner inside a frame"},
    };
    // With a short bound and a cut frame, a partial header or half a payload on an open connection
    // times out. A cut followed by a close is instead reported as a close inside a frame. The
    // first case sends a frame, waits 250 ms, five bounds, then sends a second frame and closes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Listener listener;
        listener.Bind("127.0.0.1", 0);
        std::promise<void> done;
        // The partner writes each step and pauses after it. With hold_open it then waits on
        // `done`, up to velktest::kWaitLimit, so a timeout and not a close ends the receiving.
        auto partner = std::async(std::launch::async, [&] {
            Channel out = Channel::Connect("127.0.0.1", listener.Port());
            for (const Step& step : c.partner) {
                out.SendBytes(step.bytes);
                std::this_thread::sleep_for(std::chrono::milliseconds(step.pause_ms));
            }
            if (c.hold_open) done.get_future().wait_for(velktest::kWaitLimit);
            return true;
        });
        // Accept runs here before the receiver starts, so `in` exists when the receiving thread
        // takes it by reference.
        Channel in = listener.Accept();
        auto received = std::async(std::launch::async, [&] {
            Buffer payload;
            int frames = 0;
            // Only an exception ends this loop: both a close and a timeout arrive as
            // ConnectionClosed, and its text tells which one.
            try {
                for (;;) {
                    EXPECT_EQ(in.ReceiveNext(payload, kMaxFrame, c.bound_ms), Kind::Call);
                    EXPECT_TRUE(payload.View() == call);
                    ++frames;
                }
            } catch (const ConnectionClosed& e) {
                return std::make_pair(frames, std::string(e.what()));
            }
        });
        const auto [frames, error] = velktest::Await(received, "the receiver");
        // Releases a partner that holds the connection open, and only after the receiver has
        // finished, so the timeout cases see an open connection.
        done.set_value();
        velktest::Await(partner, "the partner");
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(error, c.error);
    }
}

TEST(Wire, TidAndNameRules) {
    EXPECT_TRUE(IsValidTid("0123456789ABCDEF01234567"));
    // A TID is exactly 24 upper-case hex digits: 23 or 25 characters, a 'G' or path characters are
    // refused.
    for (const char* bad : {"", "0123456789ABCDEF0123456", "0123456789ABCDEF012345678", "0123456789ABCDEG01234567",
                            "../../../../etc/passwd123"})
        EXPECT_FALSE(IsValidTid(bad)) << bad;
    EXPECT_TRUE(IsValidName(std::string(30, 'N')));
    EXPECT_FALSE(IsValidName(std::string(31, 'N')));
    EXPECT_FALSE(IsValidName(""));
    // Comparison ignores case and trailing blanks, but not a missing character.
    EXPECT_TRUE(SameName("idoc_data ", "IDOC_DATA"));
    EXPECT_FALSE(SameName("IDOC_DATA", "IDOC_DAT"));
}

}  // namespace
