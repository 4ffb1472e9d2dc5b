/*
 * Test support for the alarm clock: one shared offscreen QApplication, a fake desktop that hands
 * the main window its clock, cursor, messages, launches and key store, and a check for control
 * texts that do not fit. FakeDesktop::environment wires each environment callback to the desktop's
 * fields. PindralTest::start builds and loads a window on that environment, and TearDown closes
 * what a test left open. Settings pass through a pindral.ini in the desktop's temporary directory.
 */
#include "fixture.h"

#include "settingsstore.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>

#include <cstdlib>
#include <ctime>

namespace pindraltest {

// Every test of the clock runs where the clocks jump for summer time (CI runs in UTC, which
// hides such faults). Set before Qt or the C library first reads the zone.
[[maybe_unused]] const bool kSummerTimeZone = [] {
    // This runs during static initialisation, so the zone is in place before any test body runs.
    // tzset makes the C library reread TZ.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
}();

QApplication& App() {
    // argc and argv are static because QApplication keeps referring to them for its whole
    // lifetime.
    static int argc = 1;
    static char name[] = "alarmclock_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        // The offscreen platform is used unless the caller chose one, so the tests need no
        // display. The application is created once and never deleted.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

pindral::Environment FakeDesktop::environment(const QStringList& arguments) {
    pindral::Environment env;
    // The lambdas capture this and read the fields at call time. A test can therefore move the
    // clock or cursor after start, and the desktop must outlive the window.
    env.now = [this] { return now; };
    env.cursorPos = [this] { return cursor; };
    env.message = [this](const QString& title, const QString& text) { messages << title + ": " + text; };
    env.openDocument = [this](const QString& path) { documents << path; };
    env.startProgram = [this](const QString& program) {
        programs << program;
        return programStarts;
    };
    env.readKey = [this](const QString&, const QString& key, const QString& name, std::uint32_t access)
        -> std::optional<pindral::KeyStoreValue> {
        // Every requested access mask is recorded, even when the lookup fails. Values are found
        // under "key|name".
        keyAccess.push_back(access);
        const auto it = keys.find(key + "|" + name);
        if (it == keys.end()) return std::nullopt;
        return it->second;
    };
    env.quit = [this] { ++quits; };
    env.settingsPath = settingsPath();
    env.programDir = programDir();
    env.arguments = arguments;
    env.locale = QLocale(QLocale::English, QLocale::UnitedStates);
    return env;
}

void PindralTest::TearDown() {
    // Closing every top-level widget keeps windows opened by one test from reaching the next.
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
}

std::unique_ptr<pindral::Hauptfenster> PindralTest::start(const QStringList& arguments) {
    auto w = std::make_unique<pindral::Hauptfenster>(desk.environment(arguments));
    w->load();
    return w;
}

void PindralTest::writeSettings(const QString& ini) { desk.dir.write("pindral.ini", ini.toStdString()); }

QString PindralTest::setting(const QString& key) {
    // The "<missing>" default lets a test tell an absent key from an empty value.
    return pindral::SettingsStore(desk.settingsPath()).value(key, "<missing>");
}

QStringList ClippedTexts(QWidget* window) {
    QStringList clipped;
    const QRect inside = window->rect();
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // isVisibleTo works before the window is shown. Child windows are skipped because they
        // have their own geometry.
        if (!w->isVisibleTo(window) || w->isWindow()) continue;
        QString text;
        int need = 0;
        if (auto* l = qobject_cast<QLabel*>(w)) {
            // Labels without text, or showing a pixmap, are skipped. A label is also reported when
            // its text, laid out with its alignment, is wider than its contents rect, and once
            // more if the width check below fails.
            if (l->text().isEmpty() || l->pixmap().isNull() == false) continue;
            text = l->text();
            need = l->sizeHint().width();
            if (l->fontMetrics().boundingRect(l->contentsRect(), int(l->alignment()), text).width() >
                l->contentsRect().width())
                clipped << text;
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            text = b->text();
            need = b->sizeHint().width();
        } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
            text = e->text();
            // Line edits are not measured by size hint but by the text's advance plus 8 pixels.
            need = e->fontMetrics().horizontalAdvance(text) + 8;
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            text = c->currentText();
            need = c->minimumSizeHint().width();
        } else {
            continue;
        }
        if (text.isEmpty()) continue;
        if (need > w->width()) clipped << text + QStringLiteral(" (needs %1, has %2)").arg(need).arg(w->width());
        // This is the widget's rectangle in window coordinates. A widget only partly inside the
        // window is reported as outside.
        const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
        if (!inside.contains(r)) clipped << text + QStringLiteral(" (outside the window)");
    }
    return clipped;
}

}  // namespace pindraltest
