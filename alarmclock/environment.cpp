/*
 * Builds the Environment the clock runs with on a real desktop, each member bound to the matching
 * Qt call. The settings file is the path in PINDRAL_SETTINGS when that variable is set and not
 * empty; otherwise it is QSettings' per-user INI file for the program. readKey finds nothing, so
 * key lookups built on it fail.
 */
#include "environment.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QUrl>

namespace pindral {

Environment Environment::Desktop(const QStringList& arguments) {
    Environment env;
    env.now = [] { return QDateTime::currentDateTime(); };
    env.cursorPos = [] { return QCursor::pos(); };
    env.message = [](const QString& title, const QString& text) {
        QMessageBox::information(nullptr, title, text);
    };
    env.openDocument = [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    env.startProgram = [](const QString& program) { return QProcess::startDetached(program, {}); };
    // Linux has no machine-wide key store for the system-information program: nothing is found.
    env.readKey = [](const QString&, const QString&, const QString&, std::uint32_t) {
        return std::optional<KeyStoreValue>();
    };
    env.quit = [] { QCoreApplication::quit(); };
    const QByteArray custom = qgetenv("PINDRAL_SETTINGS");
    env.settingsPath = custom.isEmpty()
                           ? QSettings(QSettings::IniFormat, QSettings::UserScope, "Pindral", "Pindral").fileName()
                           : QString::fromLocal8Bit(custom);
    env.programDir = QCoreApplication::applicationDirPath();
    env.arguments = arguments;
    env.locale = QLocale::system();
    return env;
}

}  // namespace pindral
