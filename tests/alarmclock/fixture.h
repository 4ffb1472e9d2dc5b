#pragma once
#include "environment.h"
#include "hauptfenster.h"

#include <velktest/tempdir.h>

#include <QApplication>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <vector>

// Readable failure messages for the Qt values the tests compare.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join("|").toStdString() << ']'; }
inline void PrintTo(const QDateTime& t, std::ostream* os) {
    *os << (t.isValid() ? t.toString(Qt::ISODate).toStdString() : std::string("(invalid)"));
}
inline void PrintTo(const QColor& c, std::ostream* os) { *os << c.name().toStdString(); }

namespace pindraltest {

QApplication& App();

// Stands in for the desktop: a settable clock and cursor, recorded messages and launches.
struct FakeDesktop {
    QDateTime now{QDate(2026, 12, 12), QTime(14, 35, 20)};
    QPoint cursor{100, 200};
    QStringList messages;
    QStringList documents;
    QStringList programs;
    bool programStarts = true;
    int quits = 0;
    std::vector<std::uint32_t> keyAccess;
    std::map<QString, pindral::KeyStoreValue> keys;  // "key|name"
    velktest::TempDir dir;

    QString settingsPath() const { return QString::fromStdString((dir / "pindral.ini").string()); }
    QString programDir() const { return QString::fromStdString((dir / "bin").string()); }
    pindral::Environment environment(const QStringList& arguments);
};

class PindralTest : public ::testing::Test {
protected:
    void SetUp() override { App(); }
    void TearDown() override;

    // A main window after start-up with these command-line arguments.
    std::unique_ptr<pindral::Hauptfenster> start(const QStringList& arguments = {});
    void writeSettings(const QString& ini);
    QString setting(const QString& key);

    FakeDesktop desk;
};

template <class T>
T* Child(QObject* parent, const char* name) {
    T* c = parent->findChild<T*>(QLatin1String(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
}

// Texts of visible controls that do not fit their widget or stick out of the window.
QStringList ClippedTexts(QWidget* window);

}  // namespace pindraltest
