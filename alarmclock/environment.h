#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QLocale>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

namespace pindral {

// A value read from the system's key store: its type (1 = text) and raw bytes.
struct KeyStoreValue {
    std::uint32_t type = 1;
    QByteArray data;
};

// Read-only access mask for opening keys (the store is never written by the clock).
constexpr std::uint32_t kKeyRead = 0x20019;

// Everything the clock takes from its surroundings, so tests can stand in for each.
struct Environment {
    std::function<QDateTime()> now;
    std::function<QPoint()> cursorPos;  // screen pixels
    std::function<void(const QString& title, const QString& text)> message;
    // Opens a document with the desktop's viewer; the outcome is not examined.
    std::function<void(const QString& path)> openDocument;
    // Starts a program directly, without a shell.
    std::function<bool(const QString& program)> startProgram;
    std::function<std::optional<KeyStoreValue>(const QString& root, const QString& key, const QString& name,
                                               std::uint32_t access)>
        readKey;
    std::function<void()> quit;
    QString settingsPath;
    QString programDir;  // the folder of the program, where the build puts its documentation
    QStringList arguments;  // without the program name
    QLocale locale;

    // The real desktop: system clock, cursor, message boxes, the per-user settings file.
    static Environment Desktop(const QStringList& arguments);
};

}  // namespace pindral
