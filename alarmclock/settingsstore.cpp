/*
 * Keeps the settings as text in the group "Settings" of an INI file, with keys compared regardless
 * of case. storedName finds the spelling actually in the file, value reads through that spelling,
 * and setValue removes every existing spelling before writing the key as given.
 */
#include "settingsstore.h"

#include <QStringList>

namespace pindral {

namespace {
const QString kSection = QStringLiteral("Settings");
}

SettingsStore::SettingsStore(const QString& path) : m_settings(path, QSettings::IniFormat) {}

std::optional<QString> SettingsStore::storedName(const QString& key) const {
    m_settings.beginGroup(kSection);
    const QStringList keys = m_settings.childKeys();
    m_settings.endGroup();
    for (const QString& k : keys)
        if (k.compare(key, Qt::CaseInsensitive) == 0) return k;
    return std::nullopt;
}

std::optional<QString> SettingsStore::value(const QString& key) const {
    const auto name = storedName(key);
    if (!name) return std::nullopt;
    return m_settings.value(kSection + u'/' + *name).toString();
}

QString SettingsStore::value(const QString& key, const QString& fallback) const {
    return value(key).value_or(fallback);
}

void SettingsStore::setValue(const QString& key, const QString& text) {
    // One entry per key whatever its case: the stored spelling is replaced.
    while (const auto name = storedName(key)) m_settings.remove(kSection + u'/' + *name);
    m_settings.setValue(kSection + u'/' + key, text);
}

bool SettingsStore::sync() {
    m_settings.sync();
    return m_settings.status() == QSettings::NoError;
}

}  // namespace pindral
