#pragma once
#include <QSettings>
#include <QString>
#include <optional>

namespace pindral {

// The per-user settings of the clock: text values in the section "Settings" of an INI file.
// Key names compare without regard to case.
class SettingsStore {
public:
    explicit SettingsStore(const QString& path);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    std::optional<QString> value(const QString& key) const;
    QString value(const QString& key, const QString& fallback) const;
    void setValue(const QString& key, const QString& text);
    bool sync();  // false when the file could not be written

private:
    std::optional<QString> storedName(const QString& key) const;
    mutable QSettings m_settings;
};

}  // namespace pindral
