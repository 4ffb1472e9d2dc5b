// Client calls of the library against the gateway.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "rfc_fixture.h"

namespace {

using namespace rfctest;

struct Client : ::testing::Test, GatewayFixture {};

RFC_PARAMETER Param(const char* name, void* addr, unsigned leng, RFC_TYPEHANDLE type = TYPC) {
    return RFC_PARAMETER{name, static_cast<unsigned>(std::strlen(name)), type, leng, addr};
}

TEST_F(Client, LogonIsCheckedAtOpen) {
    RFC_HANDLE h = Open();
    ASSERT_NE(h, RFC_HANDLE_NULL);
    EXPECT_LE(h, 10000u);
    RFC_ATTRIBUTES a{};
    ASSERT_EQ(RfcGetAttributes(h, &a), RFC_OK);
    EXPECT_STREQ(a.partner_rel, "46C ");
    EXPECT_STREQ(a.kernel_rel, "640 ");
    EXPECT_STREQ(a.sysid, "VLK");
    EXPECT_EQ(a.rfc_role, 'C');
    RfcClose(h);

    RFC_ERROR_INFO_EX e{};
    EXPECT_EQ(RfcOpenEx(ConnectString("wrong-pass").c_str(), &e), RFC_HANDLE_NULL);
    EXPECT_EQ(e.group, RFC_ERROR_LOGON_FAILURE);
    EXPECT_STREQ(e.key, "RFC_ERROR_LOGON_FAILURE");
    EXPECT_NE(std::string(e.message).find("Name or password is incorrect"), std::string::npos);
    RFC_ERROR_INFO info{};
    RfcLastError(&info);
    for (const std::string& text : {std::string(e.message), std::string(info.message), std::string(info.status)}) {
        EXPECT_EQ(text.find("wrong-pass"), std::string::npos);
        EXPECT_EQ(text.find("PASSWD"), std::string::npos);
    }
}

TEST_F(Client, NoGatewayIsACommunicationError) {
    gateway.Stop();
    RFC_ERROR_INFO_EX e{};
    EXPECT_EQ(RfcOpenEx(ConnectString().c_str(), &e), RFC_HANDLE_NULL);
    EXPECT_EQ(e.group, RFC_ERROR_COMMUNICATION);
    EXPECT_EQ(std::string(e.message).find(kPassword), std::string::npos);
}

TEST_F(Client, ValuesAndTablesTravelBothWaysPaddedOrCut) {
    RFC_HANDLE h = Open();
    ASSERT_NE(h, RFC_HANDLE_NULL);
    char text[5] = {'h', 'e', 'l', 'l', 'o'};
    unsigned char raw[3] = {1, 2, 3};
    RFC_INT number = 4711;
    RFC_PARAMETER exporting[] = {Param("TEXT", text, 5), Param("RAW", raw, 3, TYPX), Param("NUMBER", &number, 4, TYPINT),
                                 {}};
    // The caller's table is 6 wide, the partner echoes it with one more row.
    ITAB_H rows = MakeTable("ROWS", 6, {"abcdef", "gh"});
    ITAB_H before = rows;
    RFC_TABLE tables[] = {{"ROWS", 4, TYPC, 0, rows, 0, 0}, {}};

    char text_long[8];
    char text_short[3];
    unsigned char raw_long[5];
    RFC_INT number_back = 0;
    RFC_PARAMETER importing[] = {Param("TEXT", text_long, 8), Param("RAW", raw_long, 5, TYPX),
                                 Param("NUMBER", &number_back, 4, TYPINT), {}};
    char* exception = nullptr;
    ASSERT_EQ(RfcCallReceive(h, "Z_ECHO", exporting, importing, tables, &exception), RFC_OK);
    EXPECT_EQ(std::string(text_long, 8), "hello   ");                        // C padded with blanks
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw_long), 5), std::string("\1\2\3\0\0", 5));  // X with zeros
    EXPECT_EQ(number_back, 4711);
    EXPECT_EQ(tables[0].ithandle, before);  // filled in place
    EXPECT_EQ(Rows(rows), (std::vector<std::string>{"abcdef", std::string("gh\0\0\0\0", 6), "ADDED "}));

    // Cut: a shorter buffer gets the first bytes only.
    RFC_PARAMETER cut[] = {Param("TEXT", text_short, 3), {}};
    ASSERT_EQ(RfcCallReceive(h, "Z_ECHO", exporting, cut, nullptr, &exception), RFC_OK);
    EXPECT_EQ(std::string(text_short, 3), "hel");

    // A narrower receiving table cuts the rows; a NULL handle gets a new table of its width.
    ITAB_H narrow = MakeTable("ROWS", 3, {"xyz"});
    RFC_TABLE send_wide[] = {{"ROWS", 4, TYPC, 0, rows, 0, 0}, {}};
    ASSERT_EQ(RfcCall(h, "Z_ECHO", nullptr, send_wide), RFC_OK);
    RFC_TABLE receive_narrow[] = {{"ROWS", 4, TYPC, 0, narrow, 0, 0}, {}};
    ASSERT_EQ(RfcReceive(h, nullptr, receive_narrow, &exception), RFC_OK);
    EXPECT_EQ(Rows(narrow).front(), "abc");
    EXPECT_EQ(Rows(narrow).size(), 4u);

    RFC_TABLE fresh[] = {{"ROWS", 4, TYPC, 10, ITAB_NULL, 0, 0}, {}};
    ASSERT_EQ(RfcCallReceive(h, "Z_ECHO", nullptr, nullptr, fresh, &exception), RFC_OK);
    ASSERT_NE(fresh[0].ithandle, ITAB_NULL);
    EXPECT_EQ(fresh[0].newitab, 1);
    EXPECT_EQ(ItLeng(fresh[0].ithandle), 10);
    EXPECT_EQ(Rows(fresh[0].ithandle), (std::vector<std::string>{"ADDED     "}));

    ItDelete(rows);
    ItDelete(narrow);
    ItDelete(fresh[0].ithandle);
    RfcClose(h);
}

std::string Le(std::int64_t v, std::size_t size) {
    std::string b(size, '\0');
    for (std::size_t i = 0; i < size; ++i, v >>= 8) b[i] = static_cast<char>(v & 0xFF);
    return b;
}

std::string Double(double d) {
    std::string b(8, '\0');
    std::memcpy(b.data(), &d, 8);
    return b;
}

// One value through Z_ECHO: `sent` goes out as type `from` and comes back into a receiver of
// type `to` that is exactly `leng` bytes on the heap. With `ok` it holds `expected`; else the
// call fails with a conversion error whose message holds `expected`, and the receiver is not
// written.
void ExpectEcho(RFC_HANDLE h, RFC_TYPEHANDLE from, std::string sent, RFC_TYPEHANDLE to, unsigned leng, bool ok,
                const std::string& expected, const std::string& what) {
    std::vector<char> buffer(leng, '?');
    RFC_PARAMETER exporting[] = {Param("V", sent.data(), static_cast<unsigned>(sent.size()), from), {}};
    RFC_PARAMETER importing[] = {Param("V", buffer.data(), leng, to), {}};
    char* exception = nullptr;
    const RFC_RC rc = RfcCallReceive(h, "Z_ECHO", exporting, importing, nullptr, &exception);
    const std::string received(buffer.begin(), buffer.end());
    if (ok) {
        EXPECT_EQ(rc, RFC_OK) << what;
        EXPECT_EQ(received, expected) << what;
        return;
    }
    EXPECT_EQ(rc, RFC_FAILURE) << what;
    RFC_ERROR_INFO_EX e{};
    RfcLastErrorEx(&e);
    EXPECT_STREQ(e.key, "RFC_CONVERSION_FAILURE") << what;
    EXPECT_NE(std::string(e.message).find(expected), std::string::npos) << what << ": " << e.message;
    EXPECT_EQ(received, std::string(leng, '?')) << what << ": nothing written";
}

// A value goes out as the sender declared it and comes back (Z_ECHO) into a receiver of
// another type: converted, or the call fails with a clear error and the handle stays.
TEST_F(Client, ValuesAreConvertedToTheReceiversType) {
    RFC_HANDLE h = Open();
    ASSERT_NE(h, RFC_HANDLE_NULL);
    struct Case {
        RFC_TYPEHANDLE from;
        std::string sent;
        RFC_TYPEHANDLE to;
        unsigned leng;
        std::string received;  // or, when the call fails, a part of the error
        bool ok = true;
    } cases[] = {
        {TYPINT, Le(4711, 4), TYPC, 10, "4711      "},
        {TYPINT, Le(-5, 4), TYPC, 3, "-5 "},
        {TYPINT2, Le(-300, 2), TYPC, 6, "-300  "},
        {TYPINT1, Le(200, 1), TYPC, 3, "200"},
        {TYPFLOAT, Double(1234.5), TYPC, 10, "1234.5    "},
        {TYPP, std::string("\x01\x23\x4D", 3), TYPC, 8, "-1234   "},
        {TYPNUM, "00042", TYPC, 6, "00042 "},
        {TYPDATE, "20240229", TYPC, 8, "20240229"},
        {TYPTIME, "235959", TYPC, 6, "235959"},
        {TYPC, "  42  ", TYPINT, 4, Le(42, 4)},
        {TYPC, "    ", TYPINT, 4, Le(0, 4)},
        {TYPC, "-17", TYPINT2, 2, Le(-17, 2)},
        {TYPC, "255", TYPINT1, 1, Le(255, 1)},
        {TYPC, "12.5", TYPFLOAT, 8, Double(12.5)},
        {TYPC, "-1234", TYPP, 3, std::string("\x01\x23\x4D", 3)},
        {TYPC, "42", TYPNUM, 5, "00042"},
        {TYPINT, Le(123456, 4), TYPNUM, 8, "00123456"},
        {TYPP, std::string("\x01\x23\x4C", 3), TYPINT, 4, Le(1234, 4)},
        {TYPFLOAT, Double(3.0), TYPINT, 4, Le(3, 4)},
        {TYPX, std::string("\x01\x02", 2), TYPC, 3, std::string("\x01\x02 ", 3)},  // bytes stay bytes
        {TYPC, "abc", TYPINT, 4, "'abc' is no integer", false},
        {TYPC, "70000", TYPINT2, 2, "'70000' does not fit into 2 bytes of type s", false},
        {TYPC, "256", TYPINT1, 1, "does not fit", false},
        {TYPINT, Le(12345, 4), TYPC, 3, "'12345' does not fit into 3 bytes of type C", false},
        {TYPC, "1.5", TYPP, 3, "'1.5' is no whole number", false},
        {TYPFLOAT, Double(2.5), TYPINT, 4, "'2.5' is no integer", false},
        {TYPC, "-1", TYPNUM, 4, "'-1' is no numeric text", false},
        {TYPP, std::string("\x12\x34", 2), TYPC, 8, "no sign", false},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.from) + " '" + c.sent + "' to " + std::to_string(c.to);
        ExpectEcho(h, c.from, c.sent, c.to, c.leng, c.ok, c.received, what);
    }
    EXPECT_EQ(RfcCallReceive(h, "Z_COUNT", nullptr, nullptr, nullptr, nullptr), RFC_OK) << "the handle stays usable";
    RfcClose(h);
}

// Each type at its edge: the widest value that fits is converted, one digit or one unit more
// is refused and the receiver's buffer (exactly its length, on the heap) is not written.
TEST_F(Client, ValuesAtTheEdgeOfTheReceiversTypeFitOrAreRefused) {
    RFC_HANDLE h = Open();
    ASSERT_NE(h, RFC_HANDLE_NULL);
    struct Case {
        RFC_TYPEHANDLE from;
        std::string sent;
        RFC_TYPEHANDLE to;
        unsigned leng;
        std::string received;  // empty: refused as too long
    } cases[] = {
        // Character: as many characters as the field has.
        {TYPINT, Le(12345, 4), TYPC, 5, "12345"},
        {TYPINT, Le(123456, 4), TYPC, 5, ""},
        {TYPP, std::string("\x01\x23\x4D", 3), TYPC, 5, "-1234"},
        {TYPP, std::string("\x12\x34\x5D", 3), TYPC, 5, ""},
        // Numeric text: as many digits as the field has; leading zeros are no digits.
        {TYPC, "99999", TYPNUM, 5, "99999"},
        {TYPC, "0099999", TYPNUM, 5, "99999"},
        {TYPC, "100000", TYPNUM, 5, ""},
        {TYPINT, Le(99999, 4), TYPNUM, 5, "99999"},
        {TYPINT, Le(100000, 4), TYPNUM, 5, ""},
        {TYPC, "7", TYPNUM, 1, "7"},
        {TYPC, "17", TYPNUM, 1, ""},
        // Packed: 2 * leng - 1 digits.
        {TYPC, "99999", TYPP, 3, std::string("\x99\x99\x9C", 3)},
        {TYPC, "-99999", TYPP, 3, std::string("\x99\x99\x9D", 3)},
        {TYPC, "100000", TYPP, 3, ""},
        {TYPC, "-100000", TYPP, 3, ""},
        {TYPINT, Le(-9, 4), TYPP, 1, "\x9D"},
        {TYPINT, Le(10, 4), TYPP, 1, ""},
        {TYPINT, Le(2147483647, 4), TYPP, 5, ""},  // ten digits, room for nine
        {TYPINT, Le(2147483647, 4), TYPP, 6, std::string("\x02\x14\x74\x83\x64\x7C", 6)},
        // One byte without sign: 0 to 255.
        {TYPC, "0", TYPINT1, 1, Le(0, 1)},
        {TYPC, "255", TYPINT1, 1, Le(255, 1)},
        {TYPC, "-1", TYPINT1, 1, ""},
        {TYPC, "256", TYPINT1, 1, ""},
        {TYPINT, Le(256, 4), TYPINT1, 1, ""},
        {TYPINT2, Le(-1, 2), TYPINT1, 1, ""},
        // Two bytes with sign.
        {TYPC, "-32768", TYPINT2, 2, Le(-32768, 2)},
        {TYPC, "32767", TYPINT2, 2, Le(32767, 2)},
        {TYPC, "-32769", TYPINT2, 2, ""},
        {TYPC, "32768", TYPINT2, 2, ""},
        {TYPINT, Le(32768, 4), TYPINT2, 2, ""},
        {TYPINT, Le(-32769, 4), TYPINT2, 2, ""},
        // Four bytes with sign.
        {TYPC, "-2147483648", TYPINT, 4, Le(-2147483648LL, 4)},
        {TYPC, "2147483647", TYPINT, 4, Le(2147483647, 4)},
        {TYPC, "-2147483649", TYPINT, 4, ""},
        {TYPC, "2147483648", TYPINT, 4, ""},
        {TYPC, "99999999999999999999", TYPINT, 4, ""},
        {TYPP, std::string("\x02\x14\x74\x83\x64\x8C", 6), TYPINT, 4, ""},
        {TYPP, std::string("\x02\x14\x74\x83\x64\x8D", 6), TYPINT, 4, Le(-2147483648LL, 4)},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.from) + " '" + c.sent + "' to " + std::to_string(c.to) + "(" +
                                 std::to_string(c.leng) + ")";
        const bool fits = !c.received.empty();
        ExpectEcho(h, c.from, c.sent, c.to, c.leng, fits,
                   fits ? c.received : "does not fit into " + std::to_string(c.leng) + " bytes", what);
    }
    RfcClose(h);
}

// The last half-byte of a packed number is its sign: B and D are negative, C and F positive.
TEST_F(Client, PackedSignsAreReadByTheirHalfByte) {
    RFC_HANDLE h = Open();
    ASSERT_NE(h, RFC_HANDLE_NULL);
    const std::pair<char, const char*> signs[] = {{'\x0B', "-123"}, {'\x0D', "-123"}, {'\x0C', "123 "},
                                                  {'\x0F', "123 "}, {'\x0A', "123 "}, {'\x0E', "123 "}};
    for (const auto& [sign, text] : signs) {
        std::string sent{'\x12', static_cast<char>(0x30 | sign)};
        char asText[4];
        RFC_INT asInt = 0;
        RFC_PARAMETER exporting[] = {Param("V", sent.data(), 2, TYPP), Param("W", sent.data(), 2, TYPP), {}};
        RFC_PARAMETER importing[] = {Param("V", asText, 4, TYPC), Param("W", &asInt, 4, TYPINT), {}};
        char* exception = nullptr;
        ASSERT_EQ(RfcCallReceive(h, "Z_ECHO", exporting, importing, nullptr, &exception), RFC_OK) << int(sign);
        EXPECT_EQ(std::string(asText, 4), text) << "sign " << int(sign);
        EXPECT_EQ(asInt, text[0] == '-' ? -123 : 123) << "sign " << int(sign);
    }
    RfcClose(h);
}

// The rows a table has are written over when a call fills it again: nothing of the old rows
// may show through, whether fewer or more rows come back, or narrower ones.
TEST_F(Client, ARefilledTableHoldsOnlyTheNewRows) {
    RFC_HANDLE h = Open();
    ASSERT_NE(h, RFC_HANDLE_NULL);
    ITAB_H table = MakeTable("ROWS", 6, {"AAAAAA", "BBBBBB", "CCCCCC"});
    const void* first = ItGetLine(table, 1);
    struct Case {
        std::vector<std::string> sent;  // three wide; the partner adds "ADDED", cut to "ADD"
        std::vector<std::string> received;
    } cases[] = {
        {{"xxx"}, {"xxx   ", "ADD   "}},
        {{"ppp", "qqq", "rrr", "sss"}, {"ppp   ", "qqq   ", "rrr   ", "sss   ", "ADD   "}},
        {{}, {"ADD   "}},
    };
    for (const Case& c : cases) {
        ITAB_H sent = MakeTable("ROWS", 3, c.sent);
        RFC_TABLE out[] = {{"ROWS", 4, TYPC, 0, sent, 0, 0}, {}};
        ASSERT_EQ(RfcCall(h, "Z_ECHO", nullptr, out), RFC_OK);
        RFC_TABLE in[] = {{"ROWS", 4, TYPC, 0, table, 0, 0}, {}};
        char* exception = nullptr;
        ASSERT_EQ(RfcReceive(h, nullptr, in, &exception), RFC_OK);
        EXPECT_EQ(Rows(table), c.received) << c.sent.size() << " rows";
        ItDelete(sent);
    }
    EXPECT_EQ(ItGetLine(table, 1), first) << "the first row was allocated anew";
    ItDelete(table);
    RfcClose(h);
}

// Wide rows go to the socket from where they live, narrow ones are copied; in one call both
// must arrive whole and in order.
TEST_F(Client, WideAndNarrowRowsOfOneCallArriveInOrder) {
    RFC_HANDLE h = Open();
    ASSERT_NE(h, RFC_HANDLE_NULL);
    std::vector<std::string> wide_rows;
    for (char c : {'a', 'b', 'c'}) wide_rows.push_back(std::string(1062, c) + "|");
    ITAB_H wide = MakeTable("WIDE", 1063, wide_rows);
    ITAB_H narrow = MakeTable("NARROW", 4, {"n1n1", "n2n2"});
    RFC_TABLE tables[] = {{"WIDE", 0, TYPC, 0, wide, 0, 0}, {"NARROW", 0, TYPC, 0, narrow, 0, 0}, {}};
    char* exception = nullptr;
    ASSERT_EQ(RfcCallReceive(h, "Z_ECHO", nullptr, nullptr, tables, &exception), RFC_OK);
    wide_rows.push_back("ADDED" + std::string(1058, ' '));
    EXPECT_EQ(Rows(wide), wide_rows);
    EXPECT_EQ(Rows(narrow), (std::vector<std::string>{"n1n1", "n2n2", "ADDE"}));
    ItDelete(wide);
    ItDelete(narrow);
    RfcClose(h);
}

TEST_F(Client, StructureRowsArePaddedByTheirFields) {
    RFC_HANDLE h = Open();
    RFC_TYPE_ELEMENT fields[] = {{"NAME", TYPC, 3, 0, 0}, {"NUM", TYPINT, 4, 0, 0}, {"TAIL", TYPC, 2, 0, 0}};
    RFC_TYPEHANDLE type = 0;
    ASSERT_EQ(RfcInstallStructure("ROW", fields, 3, &type), RFC_OK);
    ASSERT_EQ(RfcStructureLength(type), 12u);
    ITAB_H shortrows = MakeTable("R", 2, {"ab"});
    ITAB_H wide = ItCreate("R", 12, 0, 0);
    char* exception = nullptr;
    ASSERT_EQ(RfcCall(h, "Z_ECHO", nullptr, std::vector<RFC_TABLE>{{"R", 1, TYPC, 0, shortrows, 0, 0}, {}}.data()), RFC_OK);
    RFC_TABLE receive[] = {{"R", 1, type, 0, wide, 0, 0}, {}};
    ASSERT_EQ(RfcReceive(h, nullptr, receive, &exception), RFC_OK);
    // NAME at 0 and TAIL at 8 are padded with blanks; the gap at 3, NUM at 4 and the end with zeros.
    EXPECT_EQ(Rows(wide).front(), std::string("ab \0\0\0\0\0  \0\0", 12));
    ItDelete(shortrows);
    ItDelete(wide);
    RfcClose(h);
}

TEST_F(Client, AbapExceptionNamesItAndKeepsTheConnection) {
    RFC_HANDLE h = Open();
    char* exception = nullptr;
    ASSERT_EQ(RfcCallReceive(h, "Z_RAISE", nullptr, nullptr, nullptr, &exception), RFC_EXCEPTION);
    ASSERT_NE(exception, nullptr);
    EXPECT_STREQ(exception, "NOT_FOUND");
    RFC_ERROR_INFO_EX e{};
    RfcLastErrorEx(&e);
    EXPECT_EQ(e.group, RFC_ERROR_APPLICATION_EXCEPTION);
    EXPECT_EQ(RfcCallReceive(h, "Z_COUNT", nullptr, nullptr, nullptr, &exception), RFC_OK);
    RfcClose(h);
}

TEST_F(Client, SystemFailureClosesTheHandle) {
    RFC_HANDLE h = Open();
    char* exception = nullptr;
    ASSERT_EQ(RfcCallReceive(h, "Z_FAIL", nullptr, nullptr, nullptr, &exception), RFC_SYS_EXCEPTION);
    EXPECT_STREQ(exception, "SYSTEM_FAILURE");
    RFC_ERROR_INFO_EX e{};
    RfcLastErrorEx(&e);
    EXPECT_EQ(e.group, RFC_ERROR_SYSTEM_FAILURE);
    EXPECT_STREQ(e.key, "SIMULATED");
    EXPECT_STREQ(e.message, "the module broke down");
    EXPECT_EQ(RfcCall(h, "Z_COUNT", nullptr, nullptr), RFC_FAILURE);
    RfcLastErrorEx(&e);
    EXPECT_STREQ(e.key, "RFC_ERROR_INVALID_HANDLE");
    RfcClose(h);  // harmless on a closed handle
}

TEST_F(Client, GatewayGoneMidCallIsACommunicationFailure) {
    RFC_HANDLE h = Open();
    ASSERT_EQ(RfcCall(h, "Z_COUNT", nullptr, nullptr), RFC_OK);
    char* exception = nullptr;
    ASSERT_EQ(RfcReceive(h, nullptr, nullptr, &exception), RFC_OK);
    gateway.Stop();
    RfcCall(h, "Z_COUNT", nullptr, nullptr);  // may fail already while sending
    EXPECT_NE(RfcReceive(h, nullptr, nullptr, &exception), RFC_OK);
    RFC_ERROR_INFO_EX e{};
    RfcLastErrorEx(&e);
    EXPECT_TRUE(e.group == RFC_ERROR_COMMUNICATION || e.group == RFC_ERROR_PROGRAM) << e.group << e.message;
}

TEST_F(Client, InvalidCallsFailLocallyWithoutSending) {
    RFC_HANDLE h = Open();
    char* exception = nullptr;
    char buf[4];
    RFC_PARAMETER long_name[] = {Param("A_PARAMETER_NAME_OF_31_CHARS_XX", buf, 4), {}};
    RFC_TABLE dead_table[] = {{"T", 1, TYPC, 0, reinterpret_cast<ITAB_H>(buf), 0, 0}, {}};
    EXPECT_EQ(RfcCall(h, "A_FUNCTION_NAME_OF_31_CHARACTER", nullptr, nullptr), RFC_FAILURE);
    EXPECT_EQ(RfcCall(h, "Z_ECHO", long_name, nullptr), RFC_FAILURE);
    EXPECT_EQ(RfcCall(h, "Z_ECHO", nullptr, dead_table), RFC_FAILURE);
    RFC_TABLE no_width[] = {{"T", 1, TYPC, 0, ITAB_NULL, 0, 0}, {}};  // would go out as rows of one byte
    EXPECT_EQ(RfcCall(h, "Z_ECHO", nullptr, no_width), RFC_FAILURE);
    RFC_ERROR_INFO_EX e{};
    RfcLastErrorEx(&e);
    EXPECT_STREQ(e.message, "table T has neither an internal table nor a row width");
    ITAB_H big = ItCreate("BIG", 1u << 20, 0, 0);  // 65 rows of 1 MiB: more than a frame takes
    for (int i = 0; i < 65; ++i) ItAppLine(big);
    RFC_TABLE too_big[] = {{"BIG", 3, TYPX, 0, big, 0, 0}, {}};
    EXPECT_EQ(RfcCall(h, "Z_ECHO", nullptr, too_big), RFC_FAILURE);
    ItDelete(big);
    EXPECT_EQ(RfcReceive(h, nullptr, nullptr, &exception), RFC_FAILURE);  // nothing was sent
    EXPECT_EQ(RfcCallReceive(h, "Z_COUNT", nullptr, nullptr, nullptr, &exception), RFC_OK);
    EXPECT_EQ(modules.count, 1);
    EXPECT_EQ(modules.seen.size(), 1u);  // Z_COUNT only
    RfcClose(h);
}

// A second call before the answer of the first is refused with a clear error, sends nothing,
// and the pending answer still arrives.
TEST_F(Client, SecondCallBeforeTheAnswerIsRefused) {
    RFC_HANDLE h = Open();
    char first[5] = {'f', 'i', 'r', 's', 't'};
    char second[6] = {'s', 'e', 'c', 'o', 'n', 'd'};
    RFC_PARAMETER one[] = {Param("TEXT", first, 5), {}};
    RFC_PARAMETER two[] = {Param("TEXT", second, 6), {}};
    ASSERT_EQ(RfcCall(h, "Z_ECHO", one, nullptr), RFC_OK);
    EXPECT_EQ(RfcCall(h, "Z_ECHO", two, nullptr), RFC_FAILURE);
    RFC_ERROR_INFO_EX error{};
    RfcLastErrorEx(&error);
    EXPECT_STREQ(error.message, "the answer of the previous call has not been received");
    char back[6];
    RFC_PARAMETER importing[] = {Param("TEXT", back, 6), {}};
    char* exception = nullptr;
    ASSERT_EQ(RfcReceive(h, importing, nullptr, &exception), RFC_OK);
    EXPECT_EQ(std::string(back, 6), "first ");
    std::lock_guard lock(modules.mutex);
    size_t echoes = 0;
    for (const std::string& s : modules.seen) echoes += s.find("second") != std::string::npos;
    EXPECT_EQ(echoes, 0u);
    RfcClose(h);
}

TEST_F(Client, TransactionIsExecutedOnceUntilConfirmed) {
    RFC_HANDLE h = Open();
    RFC_TID tid;
    ASSERT_EQ(RfcCreateTransID(h, tid), RFC_OK);
    EXPECT_EQ(std::strlen(tid), 24u);
    for (char c : std::string(tid)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c));
    RFC_TID other;
    RfcCreateTransID(h, other);
    EXPECT_STRNE(tid, other);

    EXPECT_EQ(RfcIndirectCallEx(h, "Z_COUNT", nullptr, nullptr, tid), RFC_OK);
    EXPECT_EQ(RfcIndirectCallEx(h, "Z_COUNT", nullptr, nullptr, tid), RFC_OK);  // sent again: not executed again
    EXPECT_EQ(modules.count, 1);
    EXPECT_EQ(RfcConfirmTransID(h, tid), RFC_OK);
    EXPECT_EQ(RfcIndirectCallEx(h, "Z_COUNT", nullptr, nullptr, tid), RFC_OK);  // forgotten after the confirmation
    EXPECT_EQ(modules.count, 2);

    RFC_TID bad = "0123456789abcdef01234567";
    EXPECT_EQ(RfcIndirectCallEx(h, "Z_COUNT", nullptr, nullptr, bad), RFC_FAILURE);
    EXPECT_EQ(RfcConfirmTransID(h, bad), RFC_FAILURE);
    // Without a TID a transactional call runs nothing.
    RFC_TID empty = "";
    for (char* none : {empty, static_cast<char*>(nullptr)}) {
        EXPECT_EQ(RfcIndirectCallEx(h, "Z_COUNT", nullptr, nullptr, none), RFC_FAILURE);
        RFC_ERROR_INFO_EX error{};
        RfcLastErrorEx(&error);
        EXPECT_STREQ(error.key, "RFC_ERROR_INVALID_TID");
    }
    EXPECT_EQ(modules.count, 2);
    RfcClose(h);
}

TEST_F(Client, LostAnswerOfATransactionIsNotExecutedAgainOnRetry) {
    struct Case {
        sapsim::CallFault fault;
        int executions;
    } cases[] = {
        {sapsim::CallFault::DropReply, 1},   // executed, answer lost
        {sapsim::CallFault::FailAfter, 1},   // executed, then failed
        {sapsim::CallFault::Close, 0},       // never executed
        {sapsim::CallFault::FailBefore, 0},
    };
    for (const Case& c : cases) {
        modules.count = 0;
        RFC_HANDLE h = Open();
        RFC_TID tid;
        ASSERT_EQ(RfcCreateTransID(h, tid), RFC_OK);
        hooks.fault = c.fault;
        EXPECT_EQ(RfcIndirectCallEx(h, "Z_COUNT", nullptr, nullptr, tid), RFC_SYS_EXCEPTION) << int(c.fault);
        EXPECT_EQ(modules.count, c.executions) << int(c.fault);
        RfcClose(h);
        // The sender retries under the same TID on a new connection.
        h = Open();
        EXPECT_EQ(RfcIndirectCallEx(h, "Z_COUNT", nullptr, nullptr, tid), RFC_OK) << int(c.fault);
        EXPECT_EQ(modules.count, 1) << int(c.fault);
        EXPECT_EQ(RfcConfirmTransID(h, tid), RFC_OK);
        RfcClose(h);
    }
}

TEST_F(Client, FailedConfirmationIsReported) {
    RFC_HANDLE h = Open();
    RFC_TID tid;
    RfcCreateTransID(h, tid);
    ASSERT_EQ(RfcIndirectCallEx(h, "Z_COUNT", nullptr, nullptr, tid), RFC_OK);
    hooks.fail_confirm = true;
    EXPECT_EQ(RfcConfirmTransID(h, tid), RFC_FAILURE);
    RFC_ERROR_INFO_EX e{};
    RfcLastErrorEx(&e);
    EXPECT_EQ(e.group, RFC_ERROR_SYSTEM_FAILURE);
    hooks.fail_confirm = false;
    EXPECT_EQ(RfcConfirmTransID(h, tid), RFC_OK);  // the connection stays usable
    RfcClose(h);
}

TEST_F(Client, PasswordReachesNeitherModulesNorHooks) {
    RFC_HANDLE h = Open();
    char value[10] = "some data";
    RFC_PARAMETER exporting[] = {Param("V", value, 9), {}};
    char* exception = nullptr;
    ASSERT_EQ(RfcCallReceive(h, "Z_ECHO", exporting, nullptr, nullptr, &exception), RFC_OK);
    RfcClose(h);
    RfcOpenEx(ConnectString("another-secret").c_str(), nullptr);
    std::lock_guard lock(modules.mutex);
    ASSERT_FALSE(modules.seen.empty());
    for (const std::string& s : modules.seen) {
        EXPECT_EQ(s.find(kPassword), std::string::npos) << s;
        EXPECT_EQ(s.find("another-secret"), std::string::npos) << s;
    }
}

TEST_F(Client, HandlesAreSmallAndNotSoonReused) {
    RFC_HANDLE a = Open();
    RfcClose(a);
    RFC_HANDLE b = Open();
    EXPECT_NE(a, b);
    EXPECT_GE(b, 1u);
    EXPECT_LE(b, 10000u);
    RfcClose(b);
}

}  // namespace
