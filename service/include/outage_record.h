#pragma once
// What a service that ended on a database outage leaves in its working directory, so that the
// process its unit starts next can say, once connected, that the database is connected again:
// the outage was written by a process that is gone, and the answer belongs to its successor.
// One small file per registry key ("<key>.dboutage"), so that services sharing a folder keep
// apart; written through a temporary file and a rename (mode 0600), so that a crash leaves the
// old record or the new one, never a torn one.
#include <filesystem>
#include <optional>
#include <string>

struct DatabaseOutage {
    std::string dsn;   // as shown in the protocol (ShownDataSource): no password
    char level = 'E';  // the widest level at which the outage was written
};

class CDatabaseOutageRecord {
public:
    static constexpr const char* kSuffix = ".dboutage";

    // The record of the service that reads registry key `key`, in `folder`. A key given as a
    // path (a "-run" without a key reads the one named as the program was called) counts by its
    // last part; characters outside A-Z a-z 0-9 _ . - are written as %XX.
    CDatabaseOutageRecord(const std::filesystem::path& folder, const std::string& key);

    static std::string FileName(const std::string& key);
    const std::filesystem::path& Path() const { return m_path; }

    // The record; none when there is no file or it is not one of these records (damaged, cut,
    // too long, no regular file): such a file is ignored, never trusted.
    std::optional<DatabaseOutage> Read() const;
    bool Exists() const;
    // Adds an end on an outage of `dsn` written at `level`: a record of the same DSN keeps the
    // wider of both levels, anything else in the file is replaced. Empty on success, else why
    // the file could not be written.
    std::string Add(const std::string& dsn, char level) const;
    // Empty on success (also when there was no file), else why it could not be removed.
    std::string Remove() const;

private:
    std::filesystem::path m_path;
};
