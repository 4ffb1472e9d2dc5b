// Connection settings in the registry store, and the scrambling of the stored password.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "crfcconn.h"
#include "sap_fixture.h"
#include "velk/registry.h"
#include "velktest/tempdir.h"

namespace {

// Key under HKEY_LOCAL_MACHINE that holds the DEMO connection.
constexpr const char* kKey = "SOFTWARE\\Velk\\Connections\\DEMO";

class RfcRegistry : public testing::Test {
protected:
    // Points the velk registry at a file in the test's temporary directory; TearDown unsets the
    // variable again.
    void SetUp() override { setenv("VELK_REGISTRY_FILE", Store().c_str(), 1); }
    void TearDown() override { unsetenv("VELK_REGISTRY_FILE"); }
    std::string Store() const { return (m_dir / "registry.reg").string(); }
    // A store written by hand, readable by its owner only.
    void WriteStore(const std::string& values) {
        // The .reg header and the key section let the store parse the values that follow.
        m_dir.write("registry.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" + std::string(kKey) +
                                        "]\n" + values);
        // Owner read and write only, the mode the round-trip test expects WriteRegistry to leave.
        chmod(Store().c_str(), 0600);
    }

    velktest::TempDir m_dir;
};

// Sets every logon and connect field to a known value, so the read tests can tell a kept field
// from an overwritten one.
CRfcConnection& Filled(CRfcConnection& c) {
    CRfcLogonData logon;
    logon.m_rstrClient = "100";
    logon.m_rstrUser = "DEMO";
    // Includes $, ~ and bytes above 127, so scrambling is checked beyond plain letters.
    logon.m_rstrPassword = "Pa$$w0rd~\xc3\xa9";
    logon.m_rstrLanguage = "E";
    CRfcConnectData d;
    d.m_nMode = 5;
    d.m_nInteractive = 2;
    d.m_cType = 'E';
    d.m_rstrProgramID = "PROG";
    d.m_rstrRelease = "46C";
    d.m_rstrDestination = "DEMO";
    d.m_rstrHost = "as1";
    d.m_rstrGatewayHost = "gw1";
    d.m_rstrGatewayService = "sapgw01";
    d.m_nSystemNumber = 7;
    d.m_rstrSystemName = "VK1";
    d.m_rstrMessageServer = "ms1";
    d.m_rstrGroup = "PUBLIC";
    c.SetLogonData(logon);
    c.SetConnectData(d);
    return c;
}

}  // namespace

TEST_F(RfcRegistry, RoundTripKeepsThePasswordPlainInMemoryAndScrambledInTheStore) {
    CRfcConnection written;
    // The store receives the scrambled password, while the object keeps the plain one.
    Filled(written).WriteRegistry(velk::HKEY_LOCAL_MACHINE, kKey);
    EXPECT_STREQ(written.GetLogonData().m_rstrPassword, "Pa$$w0rd~\xc3\xa9");

    struct stat st{};
    ASSERT_EQ(stat(Store().c_str(), &st), 0);
    // The store file is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string store = velktest::ReadFile(Store());
    // The plain text never appears, and a flag value marks the password as scrambled.
    EXPECT_EQ(store.find("Pa$$w0rd"), std::string::npos) << store;
    EXPECT_NE(store.find("\"Password Encryption\"=dword:00000001"), std::string::npos) << store;

    // A fresh object reads every stored field back.
    CRfcConnection read;
    EXPECT_TRUE(read.ReadRegistry(velk::HKEY_LOCAL_MACHINE, kKey));
    const CRfcLogonData& l = read.GetLogonData();
    const CRfcConnectData& d = read.GetConnectData();
    EXPECT_STREQ(l.m_rstrPassword, "Pa$$w0rd~\xc3\xa9");
    EXPECT_STREQ(l.m_rstrClient, "100");
    EXPECT_STREQ(l.m_rstrUser, "DEMO");
    EXPECT_STREQ(l.m_rstrLanguage, "E");
    EXPECT_STREQ(d.m_rstrDestination, "DEMO");
    EXPECT_STREQ(d.m_rstrHost, "as1");
    EXPECT_STREQ(d.m_rstrGatewayHost, "gw1");
    EXPECT_STREQ(d.m_rstrGatewayService, "sapgw01");
    EXPECT_STREQ(d.m_rstrGroup, "PUBLIC");
    EXPECT_STREQ(d.m_rstrMessageServer, "ms1");
    EXPECT_STREQ(d.m_rstrSystemName, "VK1");
    EXPECT_EQ(d.m_nSystemNumber, 7);
    EXPECT_EQ(d.m_nInteractive, 2);
    EXPECT_EQ(d.m_nMode, 5);
    EXPECT_EQ(d.m_cType, '3') << "the type is not stored";
    EXPECT_STREQ(d.m_rstrRelease, RELEASE_UNKNOWN) << "nor the release";
    EXPECT_STREQ(d.m_rstrProgramID, "") << "nor the program ID";
}

TEST_F(RfcRegistry, MissingAndOverlongValuesKeepTheirFields) {
    const std::string k99(99, 'h'), k100(100, 'g');
    // The store holds User, a Password without the encryption flag, a 99-character host and a
    // 100-character gateway host, but no RFC Mode value.
    WriteStore("\"User\"=\"STORED\"\n\"Password\"=\"as-stored\"\n\"Host Name\"=\"" + k99 + "\"\n\"Gateway Host\"=\"" +
               k100 + "\"\n");
    CRfcConnection c;
    Filled(c);
    // A missing RFC Mode makes ReadRegistry answer false, but the values present are still taken.
    EXPECT_FALSE(c.ReadRegistry(velk::HKEY_LOCAL_MACHINE, kKey)) << "no RFC Mode value";
    EXPECT_STREQ(c.GetLogonData().m_rstrUser, "STORED");
    EXPECT_STREQ(c.GetLogonData().m_rstrPassword, "as-stored") << "without Password Encryption: as stored";
    EXPECT_STREQ(c.GetLogonData().m_rstrClient, "100") << "missing: kept";
    EXPECT_EQ(c.GetConnectData().m_nSystemNumber, 7);
    // A value of 100 characters or more is not taken, and the field keeps its earlier value.
    EXPECT_STREQ(c.GetConnectData().m_rstrHost, k99.c_str()) << "99 characters fit";
    EXPECT_STREQ(c.GetConnectData().m_rstrGatewayHost, "gw1") << "100 characters do not";
}

TEST_F(RfcRegistry, AMissingKeyThrowsAndWriteCreatesIt) {
    WriteStore("");
    CRfcConnection c;
    // A key that does not exist makes ReadRegistry throw with the name of the registry call that
    // failed.
    EXPECT_EQ(saptest::ThrownText([&] { c.ReadRegistry(velk::HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\Nothing"); }),
              "In CRfcConnection::ReadRegistry, error from functional call RegOpenKeyEx");
    // WriteRegistry creates the key, so a later read succeeds.
    c.WriteRegistry(velk::HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\Nothing");
    EXPECT_TRUE(c.ReadRegistry(velk::HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\Nothing"));
}

// Every byte a password can hold comes back; the blank, which separates the keywords of a
// connect string and so never is part of a password, is the one byte that scrambles to NUL.
TEST(RfcPasswordScrambling, RestoresEveryByteAPasswordCanHold) {
    // All byte values from 1 to 255 except the blank; NUL cannot be part of a C string.
    std::string all;
    for (int b = 1; b < 256; ++b)
        if (b != ' ') all += static_cast<char>(b);
    CRfcConnection c;
    CRfcString text(all.c_str());
    // Encrypt works on the string in place.
    c.Encrypt(text);
    // A byte that scrambled to NUL would shorten the string.
    ASSERT_EQ(text.GetLength(), static_cast<int>(all.size())) << "a scrambled byte became NUL";
    EXPECT_NE(std::string(text), all);
    // Decrypt restores every byte.
    c.Decrypt(text);
    EXPECT_EQ(std::string(text), all);
}
