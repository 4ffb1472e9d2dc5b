/*
 * Tests the registry emulation, which keeps keys and values in one text file of the .reg form,
 * named by VELK_REGISTRY_FILE. The fixture points that variable at a fresh temporary folder, and
 * Get reads one value through the open, query and close calls. The tests cover case-blind lookup,
 * the text syntax, short buffers, writes that rewrite the file, and concurrent writers. They also
 * cover the refusal of stores that others can write or that are damaged, and of key names that
 * would break a line.
 */
#include "velk/registry.h"
#include "velk/winerror.h"
#include "velktest/tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace {

constexpr const char* kVelk = "SYSTEM\\CurrentControlSet\\Services\\VELK";

class Registry : public testing::Test {
protected:
    // Gives each fixture test its own store; the last argument, 1, replaces any earlier value of
    // the variable.
    void SetUp() override { setenv("VELK_REGISTRY_FILE", store().c_str(), 1); }
    std::string store() const { return (dir / "registry.reg").string(); }

    // The text value of `name` under `path`, or the error number as text.
    std::string Get(const char* path, const char* name) {
        velk::HKEY key = nullptr;
        long rc = velk::RegOpenKeyExA(velk::HKEY_LOCAL_MACHINE, path, 0, velk::KEY_READ, &key);
        // Errors come back as text, for example "error 2" for a key or value that is not there.
        if (rc) return "error " + std::to_string(rc);
        char data[256] = {};
        uint32_t size = sizeof data, type = 0;
        rc = velk::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<unsigned char*>(data), &size);
        velk::RegCloseKey(key);
        if (rc) return "error " + std::to_string(rc);
        // For REG_SZ the size counts the terminating zero, which is dropped here; other types
        // return all `size` bytes.
        return std::string(data, size > 0 && type == velk::REG_SZ ? size - 1 : size);
    }

    velktest::TempDir dir;
};

}  // namespace

TEST_F(Registry, ReadsTheTextFormWithoutRegardToCase) {
    dir.write("registry.reg",
              "Windows Registry Editor Version 5.00\n\n"
              "; the shared key\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELK]\n"
              "\"DSN\"=\"velk\"\n"
              "\"ARGS\"=\"-P \\\"C:\\\\prot files\\\\p.txt\\\"\"\r\n"
              "\"Count\"=dword:00000064\n"
              "\"Blob\"=hex:01,ff,\\\n  7f\n");
    // Only the owner may read and write the store; other modes warn or are refused, as later tests
    // show.
    chmod(store().c_str(), 0600);
    EXPECT_EQ(Get(kVelk, "DSN"), "velk");
    EXPECT_EQ(Get("system\\currentcontrolset\\services\\velk", "dsn"), "velk");
    // Quotes and backslashes are escaped in the file, and a line that ends in CR LF is accepted.
    EXPECT_EQ(Get(kVelk, "ARGS"), "-P \"C:\\prot files\\p.txt\"");
    // dword:00000064 comes back as four bytes, least significant first.
    EXPECT_EQ(Get(kVelk, "Count"), std::string("\x64\0\0\0", 4));
    // hex: bytes may go on to the next line after a trailing backslash.
    EXPECT_EQ(Get(kVelk, "Blob"), "\x01\xff\x7f");
    EXPECT_EQ(Get("SYSTEM\\CurrentControlSet\\Services", "x"), "error 2");  // parent key exists, value not
    EXPECT_EQ(Get("SYSTEM\\CurrentControlSet\\Services\\ORDVIK", "DSN"), "error 2");
    EXPECT_EQ(Get(kVelk, "USER"), "error 2");
}

TEST_F(Registry, SizesAndShortBuffers) {
    velk::HKEY key = nullptr;
    ASSERT_EQ(velk::RegCreateKeyExA(velk::HKEY_LOCAL_MACHINE, kVelk, 0, nullptr, 0, velk::KEY_ALL_ACCESS, nullptr, &key,
                                    nullptr),
              0);
    ASSERT_EQ(velk::RegSetValueExA(key, "DSN", 0, velk::REG_SZ, reinterpret_cast<const unsigned char*>("abcdef"), 7), 0);
    uint32_t size = 0, type = 0;
    // A null data pointer asks only for the size, which counts the terminating zero: 7 for
    // "abcdef".
    EXPECT_EQ(velk::RegQueryValueExA(key, "DSN", nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(type, velk::REG_SZ);
    unsigned char small[4];
    size = sizeof small;
    // A 4-byte buffer for 7 bytes gives ERROR_MORE_DATA and still reports the 7 needed.
    EXPECT_EQ(velk::RegQueryValueExA(key, "DSN", nullptr, &type, small, &size), static_cast<long>(velk::ERROR_MORE_DATA));
    EXPECT_EQ(size, 7u);
    velk::RegCloseKey(key);
}

TEST_F(Registry, WritesRoundTripThroughAPrivateStore) {
    velk::HKEY key = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(velk::RegCreateKeyExA(velk::HKEY_LOCAL_MACHINE, kVelk, 0, nullptr, 0, velk::KEY_ALL_ACCESS, nullptr, &key,
                                    &disposition),
              0);
    EXPECT_EQ(disposition, velk::REG_CREATED_NEW_KEY);
    // A quote, a backslash and a newline must survive being written to the text file and read
    // back.
    const char* tricky = "quote \" backslash \\ line\nend";
    ASSERT_EQ(velk::RegSetValueExA(key, "Text", 0, velk::REG_SZ, reinterpret_cast<const unsigned char*>(tricky),
                                   static_cast<uint32_t>(std::strlen(tricky) + 1)),
              0);
    uint32_t d = 0x12345678;
    ASSERT_EQ(velk::RegSetValueExA(key, "D", 0, velk::REG_DWORD, reinterpret_cast<unsigned char*>(&d), 4), 0);
    // Differs from "Text" only in case, so it replaces that value.
    ASSERT_EQ(velk::RegSetValueExA(key, "text", 0, velk::REG_SZ, reinterpret_cast<const unsigned char*>("again"), 6), 0);
    velk::RegCloseKey(key);
    EXPECT_EQ(Get(kVelk, "TEXT"), "again");  // one value, names match without case
    // A DWORD is stored as its bytes in memory; this order assumes a little-endian host.
    EXPECT_EQ(Get(kVelk, "D"), std::string("\x78\x56\x34\x12", 4));

    struct stat st{};
    ASSERT_EQ(stat(store().c_str(), &st), 0);
    // The store that the write created is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) ++files, (void)e;
    EXPECT_EQ(files, 1u) << "temporary file left behind";

    ASSERT_EQ(velk::RegOpenKeyExA(velk::HKEY_LOCAL_MACHINE, kVelk, 0, velk::KEY_ALL_ACCESS, &key), 0);
    EXPECT_EQ(velk::RegDeleteValueA(key, "d"), 0);
    // Name matching ignores case, so "d" removed "D", and a second delete finds nothing.
    EXPECT_EQ(velk::RegDeleteValueA(key, "d"), static_cast<long>(velk::ERROR_FILE_NOT_FOUND));
    velk::RegCloseKey(key);
    EXPECT_EQ(Get(kVelk, "D"), "error 2");
}

TEST_F(Registry, ConcurrentWritersLoseNothing) {
    auto writer = [](int id) {
        // Each thread writes 20 values under its own subkey. A failed create ends that thread
        // early, which then shows as missing values below.
        for (int i = 0; i < 20; ++i) {
            velk::HKEY key = nullptr;
            std::string path = std::string(kVelk) + "\\W" + std::to_string(id);
            if (velk::RegCreateKeyExA(velk::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, velk::KEY_ALL_ACCESS,
                                      nullptr, &key, nullptr) != 0)
                return;
            std::string name = "V" + std::to_string(i);
            velk::RegSetValueExA(key, name.c_str(), 0, velk::REG_SZ, reinterpret_cast<const unsigned char*>("x"), 2);
            velk::RegCloseKey(key);
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id) threads.emplace_back(writer, id);
    for (auto& t : threads) t.join();
    // All 80 values must be present, so no writer may rewrite the file from a copy that lacks
    // another thread's values.
    for (int id = 0; id < 4; ++id)
        for (int i = 0; i < 20; ++i) {
            std::string path = std::string(kVelk) + "\\W" + std::to_string(id);
            EXPECT_EQ(Get(path.c_str(), ("V" + std::to_string(i)).c_str()), "x") << path << " V" << i;
        }
}

TEST_F(Registry, StoreThatOthersCanWriteIsRefused) {
    dir.write("registry.reg", "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELK]\n\"DSN\"=\"x\"\n");
    // A group-writable 0620 and an other-writable 0602 are both refused with error 5 and a
    // message.
    for (mode_t mode : {0620, 0602}) {
        chmod(store().c_str(), mode);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Get(kVelk, "DSN"), "error 5");
        EXPECT_NE(testing::internal::GetCapturedStderr().find("can be written by others"), std::string::npos);
    }
    chmod(store().c_str(), 0600);
    // With the file back at 0600, a folder anyone can write is refused too; setting it back to
    // 0700 makes the same file readable again.
    chmod(dir.path().c_str(), 0777);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Get(kVelk, "DSN"), "error 5");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("folder"), std::string::npos);
    chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(Get(kVelk, "DSN"), "x");
}

TEST_F(Registry, DamagedStoreIsAnErrorAndIsNotOverwritten) {
    // The texts are a value outside a key, an unclosed key line, an unterminated string, a
    // three-digit dword, a bad hex digit and an unknown root.
    const char* damaged[] = {
        "\"DSN\"=\"outside a key\"\n",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\n",
        "[HKEY_LOCAL_MACHINE\\X]\n\"DSN\"=\"unterminated\n",
        "[HKEY_LOCAL_MACHINE\\X]\n\"N\"=dword:123\n",
        "[HKEY_LOCAL_MACHINE\\X]\n\"B\"=hex:0g\n",
        "[HKEY_NOWHERE\\X]\n",
    };
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        dir.write("registry.reg", text);
        chmod(store().c_str(), 0600);
        testing::internal::CaptureStderr();
        // error 13 equals ERROR_INVALID_DATA. Reading and writing both refuse, and the refused
        // write must leave the damaged text as it was.
        EXPECT_EQ(Get("X", "DSN"), "error 13");
        velk::HKEY key = nullptr;
        EXPECT_EQ(velk::RegCreateKeyExA(velk::HKEY_LOCAL_MACHINE, "Y", 0, nullptr, 0, velk::KEY_ALL_ACCESS, nullptr,
                                        &key, nullptr),
                  static_cast<long>(velk::ERROR_INVALID_DATA));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("unreadable: line"), std::string::npos);
        EXPECT_EQ(dir.read("registry.reg"), text);
    }
}

// A key name is written on a line of its own between brackets: one that would break that
// line is refused, and the store stays readable for every other key.
TEST_F(Registry, KeyNamesThatWouldBreakTheStoreAreRefused) {
    dir.write("registry.reg", "[HKEY_LOCAL_MACHINE\\X]\n\"DSN\"=\"kept\"\n");
    chmod(store().c_str(), 0600);
    const std::string before = dir.read("registry.reg");
    // Line breaks, ']', a tab and DEL in a key name are refused, with no handle and no change to
    // the file.
    for (const char* name : {"A\nB", "A]B", "A\rB", "A\tB", "A\x7f", "SYSTEM\\new\nline"}) {
        SCOPED_TRACE(name);
        velk::HKEY key = nullptr;
        EXPECT_EQ(velk::RegCreateKeyExA(velk::HKEY_LOCAL_MACHINE, name, 0, nullptr, 0, velk::KEY_ALL_ACCESS, nullptr,
                                        &key, nullptr),
                  static_cast<long>(velk::ERROR_INVALID_NAME));
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(dir.read("registry.reg"), before);
        EXPECT_EQ(Get("X", "DSN"), "kept");
    }
    velk::HKEY key = nullptr;
    // Blanks and an opening bracket are accepted in a key name.
    ASSERT_EQ(velk::RegCreateKeyExA(velk::HKEY_LOCAL_MACHINE, "A [b c", 0, nullptr, 0, velk::KEY_ALL_ACCESS, nullptr,
                                    &key, nullptr),
              0);
    velk::RegCloseKey(key);
    EXPECT_EQ(Get("X", "DSN"), "kept");
}

TEST_F(Registry, StoreThatOthersCanReadGivesAWarning) {
    dir.write("registry.reg", "[HKEY_LOCAL_MACHINE\\X]\n\"DSN\"=\"x\"\n");
    chmod(store().c_str(), 0600);
    testing::internal::CaptureStderr();
    // Mode 0600 reads without a message; 0644 still reads but warns.
    EXPECT_EQ(Get("X", "DSN"), "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    chmod(store().c_str(), 0644);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Get("X", "DSN"), "x");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("can be read by others, and it holds passwords"),
              std::string::npos);
}

TEST(SystemErrorText, EndsLikeThePlatformText) {
    // The text ends in CR LF; an unknown number gives an empty text.
    EXPECT_EQ(velk::SystemErrorText(velk::ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.\r\n");
    EXPECT_EQ(velk::SystemErrorText(99999), "");
    velk::SetLastError(velk::ERROR_ACCESS_DENIED);
    EXPECT_EQ(velk::GetLastError(), velk::ERROR_ACCESS_DENIED);
    // The last error is kept per thread, so a new thread sees 0.
    std::thread([] { EXPECT_EQ(velk::GetLastError(), 0u); }).join();
}
