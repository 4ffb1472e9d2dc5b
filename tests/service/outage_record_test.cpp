// The record that an end on a database outage leaves for the next start: its file name per
// registry key, damaged files ignored, and the widest level kept over ends that follow.
#include "outage_record.h"
#include "protocol.h"

#include "velktest/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

// Each key maps to its own file name: a path keeps only its last part, and a space, a leading dot
// and a percent sign are written as percent escapes. Escaping the percent sign keeps "a%b" and
// "a%25b" on different files.
TEST(OutageRecord, FileNamePerRegistryKey) {
    const std::pair<const char*, const char*> cases[] = {
        {"ORDVIK-north", "ORDVIK-north.dboutage"},
        {"TALVEX-north", "TALVEX-north.dboutage"},
        {"/usr/local/bin/ordvik", "ordvik.dboutage"},  // -run without a key
        {"my key", "my%20key.dboutage"},
        {".hidden", "%2Ehidden.dboutage"},
        {"a%b", "a%25b.dboutage"},  // never the name of the key "a%25b"
        {"x.y_z", "x.y_z.dboutage"},
    };
    for (const auto& [key, name] : cases) EXPECT_EQ(CDatabaseOutageRecord::FileName(key), name) << key;
}

// Expected order from the table: D and A win over E, and E wins over W. A NUL or an unknown letter
// loses to any known one, and two NULs give NUL.
TEST(OutageRecord, WiderLevelIsTheOneWrittenAtMoreDebugLevels) {
    const struct {
        char a, b, wider;
    } cases[] = {{'E', 'A', 'A'}, {'A', 'E', 'A'}, {'E', 'W', 'E'}, {'W', 'E', 'E'}, {'D', 'E', 'D'},
                 {'\0', 'E', 'E'}, {'E', '\0', 'E'}, {'?', 'W', 'W'}, {'\0', '\0', '\0'}};
    for (const auto& c : cases) EXPECT_EQ(WiderLevel(c.a, c.b), c.wider) << c.a << " " << c.b;
}

// Each case runs in a fresh folder, so no case sees a file another case left behind.
TEST(OutageRecord, AbsentDamagedAndWidened) {
    // What lies in the file before, what is added, and the record after.
    const struct Case {
        const char* name;
        std::optional<std::string> before;  // the file's bytes; none: no file
        // Reading nothing means the file is damaged, so Add writes the added level and DSN alone
        // instead of widening.
        std::optional<DatabaseOutage> read;  // what Read gives of them
        char added;
        const char* addedDsn;
        // With a different DSN the added level is kept even when it is narrower: the "A" recorded
        // for "old" does not survive.
        DatabaseOutage after;
    } cases[] = {
        {"absent", std::nullopt, std::nullopt, 'E', "velkpg", {"velkpg", 'E'}},
        {"absent, A", std::nullopt, std::nullopt, 'A', "velkpg", {"velkpg", 'A'}},
        {"E widened to A", "velk database outage\nlevel=E\ndsn=velkpg\n", DatabaseOutage{"velkpg", 'E'}, 'A', "velkpg",
         {"velkpg", 'A'}},
        {"A kept over E", "velk database outage\nlevel=A\ndsn=velkpg\n", DatabaseOutage{"velkpg", 'A'}, 'E', "velkpg",
         {"velkpg", 'A'}},
        {"another DSN replaced", "velk database outage\nlevel=A\ndsn=old\n", DatabaseOutage{"old", 'A'}, 'E', "velkpg",
         {"velkpg", 'E'}},
        {"empty DSN", "velk database outage\nlevel=W\ndsn=\n", DatabaseOutage{"", 'W'}, 'E', "", {"", 'E'}},
        {"empty file", "", std::nullopt, 'E', "velkpg", {"velkpg", 'E'}},
        {"other header", "velk database outages\nlevel=A\ndsn=velkpg\n", std::nullopt, 'E', "velkpg",
         {"velkpg", 'E'}},
        {"unknown level", "velk database outage\nlevel=Q\ndsn=velkpg\n", std::nullopt, 'E', "velkpg",
         {"velkpg", 'E'}},
        {"two letters", "velk database outage\nlevel=AE\ndsn=velkpg\n", std::nullopt, 'E', "velkpg",
         {"velkpg", 'E'}},
        {"cut after the level", "velk database outage\nlevel=A", std::nullopt, 'E', "velkpg", {"velkpg", 'E'}},
        {"cut in the DSN", "velk database outage\nlevel=A\ndsn=velk", std::nullopt, 'E', "velkpg", {"velkpg", 'E'}},
        {"a line more", "velk database outage\nlevel=A\ndsn=velkpg\nmore\n", std::nullopt, 'E', "velkpg",
         {"velkpg", 'E'}},
        {"NUL in it", std::string("velk database outage\nlevel=A\ndsn=velk") + '\0' + "pg\n", std::nullopt, 'E', "velkpg",
         {"velkpg", 'E'}},
        {"overlong", "velk database outage\nlevel=A\ndsn=" + std::string(5000, 'x') + "\n", std::nullopt, 'E', "velkpg",
         {"velkpg", 'E'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velktest::TempDir dir;
        // The record is made before the file is written, which shows it does not read the file
        // when it is constructed.
        const CDatabaseOutageRecord record(dir.path(), "ORDVIK-a");
        if (c.before) dir.write("ORDVIK-a.dboutage", *c.before);
        // Exists is true whenever the file is present, even when it is empty or damaged and Read
        // gives nothing.
        EXPECT_EQ(record.Exists(), c.before.has_value());
        const std::optional<DatabaseOutage> read = record.Read();
        // This is an ASSERT so that c.read is only dereferenced below when the expected value is
        // present.
        ASSERT_EQ(read.has_value(), c.read.has_value());
        if (read) {
            EXPECT_EQ(read->dsn, c.read->dsn);
            EXPECT_EQ(read->level, c.read->level);
        }
        // An empty string from Add, as from Remove, means success. Any other string says why it
        // failed.
        EXPECT_EQ(record.Add(c.addedDsn, c.added), "");
        const std::optional<DatabaseOutage> after = record.Read();
        // On failure this prints the bytes Add wrote, to show why they could not be read back.
        ASSERT_TRUE(after.has_value()) << dir.read("ORDVIK-a.dboutage");
        EXPECT_EQ(after->dsn, c.after.dsn);
        EXPECT_EQ(after->level, c.after.level);
        EXPECT_EQ(record.Remove(), "");
        EXPECT_FALSE(record.Exists());
        // Removing a record that is already gone still succeeds.
        EXPECT_EQ(record.Remove(), "") << "no file is no failure";
    }
}

// Adding to or removing one key's record leaves the other key's file in the same folder as it was.
TEST(OutageRecord, TwoKeysInOneFolderKeepApart) {
    velktest::TempDir dir;
    const CDatabaseOutageRecord a(dir.path(), "ORDVIK-a"), b(dir.path(), "TALVEX-a");
    ASSERT_EQ(a.Add("velkpg", 'A'), "");
    EXPECT_FALSE(b.Read().has_value());
    ASSERT_EQ(b.Add("velkpg", 'E'), "");
    EXPECT_EQ(a.Read()->level, 'A');
    EXPECT_EQ(b.Read()->level, 'E');
    EXPECT_EQ(b.Remove(), "");
    EXPECT_EQ(a.Read()->level, 'A') << "the other key's record stays";
}

TEST(OutageRecord, WrittenWholeWithMode0600AndNothingBeside) {
    velktest::TempDir dir;
    const CDatabaseOutageRecord record(dir.path(), "TALVEX-a");
    // A file of the name that others may read gets the record's mode with its new content.
    dir.write("TALVEX-a.dboutage", "junk");
    chmod(record.Path().c_str(), 0644);
    // A umask of 0 shows that the 0600 mode is set by the record itself and not by the process
    // umask.
    const mode_t old = umask(0);
    const std::string why = record.Add("DSN=x;PWD=********", 'E');
    // The umask is restored before the ASSERT, so a failure does not leave the process with a
    // umask of 0.
    umask(old);
    ASSERT_EQ(why, "");
    struct stat st {};
    ASSERT_EQ(stat(record.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file is three lines: a fixed header, the level letter and the DSN exactly as given, each
    // ending in a newline.
    EXPECT_EQ(dir.read("TALVEX-a.dboutage"), "velk database outage\nlevel=E\ndsn=DSN=x;PWD=********\n");
    std::size_t files = 0;
    // Every entry in the folder is counted, and the record's file should be the only one.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u) << "no temporary file left";
}

// Read gives nothing for anything that is not a plain file, and Add reports a failure to write as
// text.
TEST(OutageRecord, WhatIsNoFileIsIgnoredAndAFolderThatCannotBeWrittenIsSaid) {
    velktest::TempDir dir;
    // A folder in the record's place, and a link to a record: neither is read as one.
    const CDatabaseOutageRecord folder(dir.path(), "ORDVIK-a");
    std::filesystem::create_directory(folder.Path());
    EXPECT_FALSE(folder.Read().has_value());
    EXPECT_NE(folder.Add("velkpg", 'E'), "");
    const CDatabaseOutageRecord linked(dir.path(), "ORDVIK-b");
    dir.write("elsewhere", "velk database outage\nlevel=A\ndsn=velkpg\n");
    std::filesystem::create_symlink(dir.path() / "elsewhere", linked.Path());
    // The link points to a valid record, yet Read still gives nothing, so a link is not followed.
    EXPECT_FALSE(linked.Read().has_value());
    // Without write access to the folder (root has it anyway).
    if (geteuid() != 0) {
        velktest::TempDir locked;
        chmod(locked.path().c_str(), 0500);
        const CDatabaseOutageRecord record(locked.path(), "ORDVIK-a");
        EXPECT_EQ(record.Add("velkpg", 'E'), "Permission denied");
        // Write access is given back before the locked folder goes out of scope.
        chmod(locked.path().c_str(), 0700);
    }
}

}  // namespace
