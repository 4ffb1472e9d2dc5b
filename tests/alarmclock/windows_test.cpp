// The clock's windows, driven as a user would, with a fake desktop (clock, cursor, messages).
#include "fixture.h"
#include "formok.h"
#include "frmabout.h"
#include "frmbrowser.h"
#include "mauszeiger.h"

#include <QCalendarWidget>
#include <QDir>
#include <QImage>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTabBar>
#include <QTextBrowser>
#include <QTimer>

using namespace pindral;
using namespace pindraltest;

namespace {

// Both helpers dereference clockWindow(), so they may only be called while a clock window exists;
// Background reads the window's own palette, not the colour of the label inside it.
QString Line1(Hauptfenster& w) { return w.clockWindow()->label1()->text(); }
QColor Background(Hauptfenster& w) { return w.clockWindow()->palette().color(QPalette::Window); }

// Collects the visible top-level widgets of type T in the order QApplication::topLevelWidgets()
// gives them; a window that is only hidden is skipped, so the count tells how many of that kind
// the user can see.
template <class T>
std::vector<T*> TopLevels() {
    std::vector<T*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) found.push_back(t);
    return found;
}

// Colours: start White, pre-alarm Yellow, alarm Red, lead 15 minutes.
void ChooseColours(Hauptfenster& w, int start = 1, int pre = 4, int alarm = 3) {
    Child<QComboBox>(&w, "Combo1")->setCurrentIndex(start);
    Child<QComboBox>(&w, "Combo2")->setCurrentIndex(pre);
    Child<QComboBox>(&w, "Combo3")->setCurrentIndex(alarm);
    // With 15 here the clock turns to the pre-alarm colour 899 seconds before the alarm but not at
    // 900, as ColoursFollowTheAlarmAndStayRed checks, so the lead is counted in minutes although
    // the box is named for seconds.
    Child<QLineEdit>(&w, "SecsBefore")->setText("15");
}

// The moment that typing "18:00" into Alarm1 gives on the fixture's day, so tick tests can place
// desk.now relative to it with addSecs.
const QDateTime kAlarm(QDate(2026, 12, 12), QTime(18, 0, 0));

// Shows a window and waits until it is the active one, so that mouse clicks move the focus.
void Activate(QWidget* w) {
    w->show();
    w->activateWindow();
    // An ASSERT in a void helper ends only this helper on failure; the calling test goes on and
    // meets its own checks.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w, 5000)) << w->objectName().toStdString() << " never became active";
}

// The working directory for one test, restored afterwards.
class WorkingDirectory {
public:
    // The old path is read in the initialiser, before setCurrent runs, so the destructor can put
    // it back.
    explicit WorkingDirectory(const std::filesystem::path& dir) : m_old(QDir::currentPath()) {
        QDir::setCurrent(QString::fromStdString(dir.string()));
    }
    ~WorkingDirectory() { QDir::setCurrent(m_old); }
    // Copying is deleted so that exactly one object restores the directory; a copy would restore
    // it a second time.
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    QString m_old;
};

}  // namespace

// ---------------------------------------------------------------- options

TEST_F(PindralTest, OptionsWithoutArgumentsKeepSavedChoices) {
    // The settings are written before start() because start() reads them while building the
    // window.
    writeSettings("[Settings]\nRevers=1\nMoveMouse=1\n");
    auto w = start();
    EXPECT_TRUE(Child<QCheckBox>(w.get(), "Reverse")->isChecked());
    EXPECT_TRUE(Child<QCheckBox>(w.get(), "MoveMouse")->isChecked());
    // Without arguments no clock starts, so the saved choices are shown unchanged and the settings
    // window stays visible.
    EXPECT_EQ(w->clockWindow(), nullptr);
    EXPECT_TRUE(w->isVisible());
}

// Every case starts from saved Revers=1 and MoveMouse=1, so an expected false shows that given
// arguments replace the saved check boxes rather than adding to them: "-T 24.12.2004 18:00" alone
// clears both.
TEST_F(PindralTest, OptionTable) {
    struct Case {
        QStringList args;
        bool reverse, follow, running, alarm, hidden, smooth;
        QString anzAlarm;  // empty: not checked
    } cases[] = {
        {{"-T", "24.12.2004", "18:00"}, false, false, true, true, false, false, "24.12.2004 18:00 "},
        {{"-R", "-M", "-T", "24.12.2004", "18:00"}, true, true, true, true, false, false, "24.12.2004 18:00 "},
        {{"-R", "-M", "-S", "30"}, true, true, true, true, false, false, "12.12.2026 15:05:20"},
        {{"-U", "18:30"}, false, false, true, true, false, false, "12.12.2026 18:30 "},
        {{"-X1"}, false, false, false, false, false, true, ""},
        {{"-F", "-S", "30"}, false, false, true, true, true, false, "12.12.2026 15:05:20"},
        // Hidden settings without a clock would leave no window at all.
        {{"-F"}, false, false, false, false, false, false, ""},
        // The text of -T runs to the end of the line: a later option spoils the alarm moment.
        {{"-T", "24.12.2004", "18:00", "-R"}, true, false, true, true, false, false, "24.12.2004 18:00 -R "},
    };
    for (const auto& c : cases) {
        // Rewritten for each case so one case's start cannot leave changed settings for the next.
        writeSettings("[Settings]\nRevers=1\nMoveMouse=1\n");
        auto w = start(c.args);
        const std::string name = c.args.join(' ').toStdString();
        EXPECT_EQ(Child<QCheckBox>(w.get(), "Reverse")->isChecked(), c.reverse) << name;
        EXPECT_EQ(Child<QCheckBox>(w.get(), "MoveMouse")->isChecked(), c.follow) << name;
        // -S 30 at the fixture's 14:35:20 gives the alarm 15:05:20, which is the anzAlarm text in
        // the table.
        EXPECT_EQ(w->clockWindow() != nullptr, c.running) << name;
        EXPECT_EQ(w->alarmActive(), c.alarm) << name;
        EXPECT_EQ(w->isHidden(), c.hidden) << name;
        EXPECT_EQ(!Child<QCheckBox>(w.get(), "Smooth")->isHidden(), c.smooth) << name;
        EXPECT_EQ(!Child<QLabel>(w.get(), "LabelSmooth")->isHidden(), c.smooth) << name;
        if (!c.anzAlarm.isEmpty()) {
            EXPECT_EQ(Child<QLabel>(w.get(), "AnzAlarm")->text(), c.anzAlarm) << name;
        }
        // Only a running clock has a meaningful interval: 10 ms while the clock follows the mouse,
        // 1000 ms otherwise.
        if (c.running) {
            EXPECT_EQ(Child<QTimer>(w.get(), "Timer1")->interval(), c.follow ? 10 : 1000) << name;
        }
    }
}

TEST_F(PindralTest, CountDownFollowingClockFromTheCommandLine) {
    // -S 30 from 14:35:20 sets the alarm to 15:05:20; one minute later 29:00 remain, which the
    // reversed clock shows on its first line.
    auto w = start({"-R", "-M", "-S", "30"});
    ChooseColours(*w);
    desk.now = desk.now.addSecs(60);
    w->tick();
    EXPECT_EQ(Line1(*w), " 00:29:00 ");
    // With a count-down the second line stays empty here, unlike
    // CountDownOnTwoLinesAndWithoutColours where days remain.
    EXPECT_EQ(w->clockWindow()->label2()->text(), "");
    EXPECT_EQ(w->clockWindow()->pos(), QPoint(101, 230));
}

TEST_F(PindralTest, HiddenSettingsComeBackWhenTheClockCannotStart) {
    // A size that is no number stops the clock from starting, which is what brings the hidden
    // settings back despite -F.
    writeSettings("[Settings]\nSize=abc\n");
    auto w = start({"-F", "-S", "30"});
    EXPECT_EQ(w->clockWindow(), nullptr);
    // Exactly one message tells the user why the clock did not start.
    EXPECT_EQ(desk.messages.size(), 1);
    EXPECT_TRUE(w->isVisible());
}

TEST_F(PindralTest, SavedWindowPositionUnlessZeroOption) {
    // The stored values are fifteen times the pixel position: Left=1500 and Top=3000 place the
    // window at 100,200.
    writeSettings("[Settings]\nLeft=1500\nTop=3000\n");
    auto placed = start();
    EXPECT_EQ(placed->pos(), QPoint(100, 200));
    // -0 ignores the saved place, so the window must land anywhere but 100,200.
    auto unplaced = start({"-0"});
    EXPECT_NE(unplaced->pos(), QPoint(100, 200));
}

// ---------------------------------------------------------------- alarm entry

TEST_F(PindralTest, MinutesBoxSetsTheAlarmFromNow) {
    // desk.now is set before start() so both the alarm text and the minutes box are computed from
    // 14:55:20.
    desk.now = QDateTime(QDate(2026, 12, 12), QTime(14, 55, 20));
    auto w = start();
    auto* plusMin = Child<QLineEdit>(w.get(), "plusMin");
    auto* anz = Child<QLabel>(w.get(), "AnzAlarm");
    // selectAll makes the typed keys replace the box's text instead of being appended to it.
    plusMin->selectAll();
    QTest::keyClicks(plusMin, "10");
    EXPECT_EQ(Child<QLineEdit>(w.get(), "Alarm1")->text(), "15:05:20");
    EXPECT_EQ(anz->text(), "12.12.2026 15:05:20");
    // The command-line example keeps the minutes as typed, not the computed moment.
    EXPECT_EQ(w->commandoZeile(), "pindral -S 10");

    // The current minute plus the number is rounded, halves to even.
    struct Case {
        const char* typed;
        const char* alarm;
    } cases[] = {
        {"2.5", "12.12.2026 14:58:20"},   // 57.5 -> 58
        {"1.5", "12.12.2026 14:56:20"},   // 56.5 -> 56
        {"0.4", "12.12.2026 14:55:20"},
        {"-2.5", "12.12.2026 14:52:20"},  // 52.5 -> 52
        {"5.5", "12.12.2026 15:00:20"},   // 60.5 -> 60, carried into the hour
    };
    // Each case replaces the box again, so every result is measured from 14:55:20, not from the
    // previous case.
    for (const auto& c : cases) {
        plusMin->selectAll();
        QTest::keyClicks(plusMin, c.typed);
        EXPECT_EQ(anz->text(), c.alarm) << c.typed;
    }
    plusMin->selectAll();
    // Letters give no number, so the last good alarm, from "5.5", stays in place.
    QTest::keyClicks(plusMin, "abc");  // no number: nothing changes
    EXPECT_EQ(anz->text(), "12.12.2026 15:00:20");
}

TEST_F(PindralTest, MinutesPastMidnightFallOnTomorrow) {
    // 23:50 plus 20 minutes crosses both midnight and the year end, so date, calendar and time
    // must all move together.
    desk.now = QDateTime(QDate(2026, 12, 31), QTime(23, 50, 0));
    auto w = start();
    ChooseColours(*w);
    Child<QLineEdit>(w.get(), "plusMin")->setText("20");
    EXPECT_EQ(Child<QLabel>(w.get(), "AnzAlarm")->text(), "01.01.2027 00:10:00");
    EXPECT_EQ(Child<QCalendarWidget>(w.get(), "Kalender")->selectedDate(), QDate(2027, 1, 1));
    // The first tick right after starting must not fire an alarm that lies in the next day; with a
    // 15-minute lead 20 minutes away the colour is still the white start colour.
    w->setAlarmAndStart();
    w->tick();
    EXPECT_TRUE(w->alarmActive()) << "the alarm must not fire before its moment";
    EXPECT_EQ(Background(*w), QColor(Qt::white));
}

TEST_F(PindralTest, AlarmTimeTextAndCommandLineExample) {
    auto w = start();
    // Both boxes are checked before the time is typed so the example gains "-R " and "-M ", each
    // followed by two spaces.
    Child<QCheckBox>(w.get(), "Reverse")->setChecked(true);
    Child<QCheckBox>(w.get(), "MoveMouse")->setChecked(true);
    auto* alarm1 = Child<QLineEdit>(w.get(), "Alarm1");
    alarm1->setText("18:00");
    EXPECT_EQ(Child<QLabel>(w.get(), "AnzAlarm")->text(), "12.12.2026 18:00");
    EXPECT_EQ(w->commandoZeile(), "pindral -R  -M  -T 12.12.2026 18:00");
    // The minutes box holds the distance to the alarm as a plain decimal: 18:00 is 64800 s,
    // 14:35:20 is 52520 s, and 12280/60 is about 204.67, formatted as QString::number does.
    EXPECT_EQ(Child<QLineEdit>(w.get(), "plusMin")->text(), QString::number((18 * 3600 - (14 * 3600 + 35 * 60 + 20)) / 60.0));

    // A text that is no time puts the alarm back to the current moment.
    alarm1->setText("no time");
    EXPECT_EQ(Child<QLabel>(w.get(), "AnzAlarm")->text(), "12.12.2026 14:35:20");
}

TEST_F(PindralTest, AnAlarmInTheSpringGapFiresWhenTheClocksHaveJumped) {
    // In Berlin the clocks go from 02:00 to 03:00 on 28.03.2027: 02:30 does not exist that day.
    const QDate spring(2027, 3, 28);
    // The same gap alarm is set in four ways: typed into Alarm1, -T, -U and the alarm-time dialog;
    // every way must end at the same behaviour.
    for (const char* how : {"at", "-T", "-U", "dialog"}) {
        desk.now = QDateTime(spring, QTime(1, 50));
        const QString way(how);
        std::unique_ptr<Hauptfenster> w;
        if (way == "-T") {
            // The command-line ways start the clock inside start(), before ChooseColours could
            // run, so the same colours are saved beforehand.
            writeSettings("[Settings]\nCol1=1\nCol2=4\nCol3=3\n");
            w = start({"-T", "28.03.2027", "02:30"});
        } else if (way == "-U") {
            writeSettings("[Settings]\nCol1=1\nCol2=4\nCol3=3\n");
            w = start({"-U", "02:30"});
        } else {
            w = start();
            ChooseColours(*w);
        }
        if (way == "at") {
            auto* alarm1 = Child<QLineEdit>(w.get(), "Alarm1");
            alarm1->selectAll();
            QTest::keyClicks(alarm1, "02:30");
            w->setAlarmAndStart();
        } else if (way == "dialog") {
            auto* dialog = new FormOK(*w);
            dialog->show();
            Child<QComboBox>(dialog, "ComboHour")->setCurrentText("02");
            Child<QComboBox>(dialog, "ComboMin")->setCurrentText("30");
            // The dialog reports the first existing moment after the gap, 03:00, instead of the
            // missing 02:30.
            EXPECT_EQ(dialog->alarmMoment(), QDateTime(spring, QTime(3, 0)));
            Child<QPushButton>(dialog, "Start")->click();
        }
        ASSERT_NE(w->clockWindow(), nullptr) << how;
        // From 01:50 to the jump at 02:00 only ten real minutes pass, so the minutes box says 10,
        // not 40.
        EXPECT_EQ(Child<QLineEdit>(w.get(), "plusMin")->text(), "10") << how << ": minutes to the alarm";
        // One second before the jump the alarm is ten seconds away in real time, inside the
        // 15-minute lead: yellow, not yet fired.
        desk.now = QDateTime(spring, QTime(1, 59, 59));
        w->tick();
        EXPECT_TRUE(w->alarmActive()) << how << ": fired before its moment";
        EXPECT_EQ(Background(*w), QColor(Qt::yellow)) << how;
        // One second after the jump the alarm has fired and the window stays red.
        desk.now = QDateTime(spring, QTime(3, 0, 1));
        w->tick();
        EXPECT_FALSE(w->alarmActive()) << how << ": never fired";
        EXPECT_EQ(Background(*w), QColor(Qt::red)) << how;
    }
}

TEST_F(PindralTest, ACalendarDateSurvivesTypingATime) {
    auto w = start();
    auto* anz = Child<QLabel>(w.get(), "AnzAlarm");
    auto* alarm1 = Child<QLineEdit>(w.get(), "Alarm1");
    auto* cal = Child<QCalendarWidget>(w.get(), "Kalender");
    // The calendar is set first; typing a time afterwards must keep its date instead of going back
    // to today.
    cal->setSelectedDate(QDate(2026, 12, 24));
    alarm1->selectAll();
    QTest::keyClicks(alarm1, "18:00");
    EXPECT_EQ(anz->text(), "24.12.2026 18:00");
    EXPECT_EQ(cal->selectedDate(), QDate(2026, 12, 24));
    EXPECT_EQ(w->commandoZeile(), "pindral -T 24.12.2026 18:00");

    // A text that can no longer become a time still puts the alarm back to now.
    QTest::keyClicks(alarm1, "x");
    EXPECT_EQ(anz->text(), "12.12.2026 14:35:20");
}

// The example copies the alarm text as given: for -T and -U it ends with the same trailing space
// as OptionTable's anzAlarm, -U is written as -T on today's date, and -S 30 as -T with the
// computed 15:05:20.
TEST_F(PindralTest, TheAlarmViewsAndTheExampleFollowEveryChange) {
    struct Case {
        QStringList args;
        const char* at;
        QDate calendar;
        const char* example;
    } cases[] = {
        {{"-T", "24.12.2027", "18:00"}, "18:00", QDate(2027, 12, 24), "pindral -T 24.12.2027 18:00 "},
        {{"-R", "-M", "-T", "24.12.2027", "18:00:30"}, "18:00:30", QDate(2027, 12, 24),
         "pindral -R  -M  -T 24.12.2027 18:00:30 "},
        {{"-U", "18:30"}, "18:30", QDate(2026, 12, 12), "pindral -T 12.12.2026 18:30 "},
        {{"-S", "30"}, "15:05:20", QDate(2026, 12, 12), "pindral -T 12.12.2026 15:05:20"},
    };
    for (const auto& c : cases) {
        const std::string name = c.args.join(' ').toStdString();
        auto w = start(c.args);
        EXPECT_EQ(Child<QLineEdit>(w.get(), "Alarm1")->text(), c.at) << name;
        EXPECT_EQ(Child<QCalendarWidget>(w.get(), "Kalender")->selectedDate(), c.calendar) << name;
        EXPECT_EQ(w->commandoZeile(), c.example) << name;
        // A started alarm must leave a real distance in the minutes box, never "0".
        EXPECT_NE(Child<QLineEdit>(w.get(), "plusMin")->text(), "0") << name;
    }

    auto w = start();
    // The window is made active so the mouse clicks below move focus and toggle the boxes as a
    // user's clicks would.
    Activate(w.get());
    Child<QLineEdit>(w.get(), "Alarm1")->setText("18:00");
    Child<QCalendarWidget>(w.get(), "Kalender")->setSelectedDate(QDate(2026, 12, 13));
    // After a calendar change the example carries the time with seconds, "18:00:00".
    EXPECT_EQ(w->commandoZeile(), "pindral -T 13.12.2026 18:00:00");
    // Tomorrow's 18:00 lies 86400 + 64800 - 52520 = 98680 s ahead, about 1644.67 minutes.
    EXPECT_EQ(Child<QLineEdit>(w.get(), "plusMin")->text(), QString::number((24 * 3600 + 18 * 3600 - (14 * 3600 + 35 * 60 + 20)) / 60.0));
    QTest::mouseClick(Child<QCheckBox>(w.get(), "Reverse"), Qt::LeftButton);
    EXPECT_EQ(w->commandoZeile(), "pindral -R  -T 13.12.2026 18:00:00");
    QTest::mouseClick(Child<QCheckBox>(w.get(), "MoveMouse"), Qt::LeftButton);
    EXPECT_EQ(w->commandoZeile(), "pindral -R  -M  -T 13.12.2026 18:00:00");
    QTest::mouseClick(Child<QCheckBox>(w.get(), "Reverse"), Qt::LeftButton);
    EXPECT_EQ(w->commandoZeile(), "pindral -M  -T 13.12.2026 18:00:00");

    // Command4 opens the about box, which must receive the example as it stands at that moment.
    QTest::mouseClick(Child<QPushButton>(w.get(), "Command4"), Qt::LeftButton);
    const auto boxes = TopLevels<frmAbout>();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(Child<QLineEdit>(boxes[0], "Text1")->text(), "pindral -M  -T 13.12.2026 18:00:00");
}

TEST_F(PindralTest, CalendarWritesFourDigitYears) {
    auto w = start();
    Child<QLineEdit>(w.get(), "Alarm1")->setText("07:08:09");
    auto* cal = Child<QCalendarWidget>(w.get(), "Kalender");
    // Two years whose last two digits could be read as other centuries; the label must write all
    // four digits and ParseAlarmMoment must read them back to the same moment.
    for (const QDate d : {QDate(2087, 3, 5), QDate(2031, 1, 2)}) {
        cal->setSelectedDate(d);
        const QString text = Child<QLabel>(w.get(), "AnzAlarm")->text();
        EXPECT_EQ(text, d.toString("dd.MM.yyyy") + " 07:08:09");
        EXPECT_EQ(ParseAlarmMoment(text), QDateTime(d, QTime(7, 8, 9)));
    }
}

TEST_F(PindralTest, LeadTimeBoxKeepsWholeNumbers) {
    auto w = start();
    auto* box = Child<QLineEdit>(w.get(), "SecsBefore");
    EXPECT_EQ(box->text(), "15");
    // Halves round to even: 12.5 becomes 12 and 13.5 becomes 14.
    box->setText("12.5");
    EXPECT_EQ(box->text(), "12");
    box->setText("13.5");
    EXPECT_EQ(box->text(), "14");
    // Text with no number becomes 0, not the old value.
    box->setText("abc");
    EXPECT_EQ(box->text(), "0");
}

// ---------------------------------------------------------------- clock tick

TEST_F(PindralTest, ColoursFollowTheAlarmAndStayRed) {
    auto w = start();
    ChooseColours(*w);
    Child<QLineEdit>(w.get(), "Alarm1")->setText("18:00");
    w->setAlarmAndStart();
    // Each step places now secs seconds before the alarm plus half a second, so step 0 is
    // 18:00:00.5.
    struct Step {
        int secs;
        QColor colour;
        QColor text;
        bool active;
    } steps[] = {
        {900, Qt::white, Qt::black, true},
        {899, Qt::yellow, Qt::black, true},
        {0, Qt::yellow, Qt::black, true},
        {-1, Qt::red, Qt::white, false},
        {500, Qt::red, Qt::white, false},  // fired once; the alarm colour stays
    };
    for (const auto& s : steps) {
        desk.now = kAlarm.addSecs(-s.secs).addMSecs(500);
        w->tick();
        EXPECT_EQ(Background(*w), s.colour) << s.secs;
        EXPECT_EQ(w->clockWindow()->label1()->palette().color(QPalette::WindowText), s.text) << s.secs;
        EXPECT_EQ(w->alarmActive(), s.active) << s.secs;
        // None of the colours, including the alarm, hides the clock window.
        EXPECT_TRUE(w->clockWindow()->isVisible());
    }
}

TEST_F(PindralTest, SmoothAndLongLeadAndGreyOnTheWindow) {
    // -X1 is what makes the Smooth box visible and usable here.
    auto w = start({"-X1"});
    ChooseColours(*w);
    Child<QCheckBox>(w.get(), "Smooth")->setChecked(true);
    Child<QLineEdit>(w.get(), "Alarm1")->setText("18:00");
    w->setAlarmAndStart();
    // 450 s before the alarm with a 900 s lead is halfway through the lead, so the smooth colour
    // is a blend rather than white or yellow.
    desk.now = kAlarm.addSecs(-450);
    w->tick();
    EXPECT_EQ(Pack(Background(*w)), 32895);

    Child<QCheckBox>(w.get(), "Smooth")->setChecked(false);
    Child<QLineEdit>(w.get(), "SecsBefore")->setText("600");
    desk.now = kAlarm.addSecs(-30000);
    w->tick();
    // SecsBefore is read as minutes: 600 minutes are 36000 s, so 30000 s before the alarm already
    // lies inside the lead.
    EXPECT_EQ(Background(*w), QColor(Qt::yellow)) << "a lead of 600 minutes";

    Child<QCheckBox>(w.get(), "Smooth")->setChecked(true);
    Child<QComboBox>(w.get(), "Combo2")->setCurrentIndex(7);  // Grey
    // 18000 of 36000 s remain, again halfway, so with Smooth on the packed colour lies halfway
    // between 255 and the packed button-face colour, rounded half to even.
    desk.now = kAlarm.addSecs(-18000);
    w->tick();
    const QColor face = w->buttonFace();
    const double expected = 255 + (double(Pack(face)) - 255) / 2;
    EXPECT_EQ(Pack(Background(*w)), std::int64_t(RoundHalfEven(expected)));
    EXPECT_TRUE(w->clockWindow()->isVisible());
}

TEST_F(PindralTest, StartColourNoneHidesTheClockUntilTheLeadTime) {
    auto w = start();
    // Start colour index 0 is "none": the clock window stays hidden until the pre-alarm colour
    // takes over.
    ChooseColours(*w, 0);
    Child<QLineEdit>(w.get(), "Alarm1")->setText("18:00");
    w->setAlarmAndStart();
    desk.now = kAlarm.addSecs(-1000);
    w->tick();
    EXPECT_FALSE(w->clockWindow()->isVisible());
    // 899 s before the alarm is the first whole second inside the 15-minute lead.
    desk.now = kAlarm.addSecs(-899);
    w->tick();
    EXPECT_TRUE(w->clockWindow()->isVisible());
    EXPECT_EQ(Background(*w), QColor(Qt::yellow));
}

TEST_F(PindralTest, CountDownTexts) {
    auto w = start();
    ChooseColours(*w);
    Child<QCheckBox>(w.get(), "Reverse")->setChecked(true);
    Child<QComboBox>(w.get(), "combo2nd")->setCurrentIndex(6);  // second line "none"
    // A fixed alarm at the end of January so the long cases count back across month boundaries.
    const QDateTime alarm(QDate(2027, 1, 31), QTime(12, 0, 0));
    struct Case {
        std::int64_t before;
        const char* line1;
    } cases[] = {
        {3723, " 01:02:03 "},
        {3 * 86400 + 4 * 3600, " 3d 04:00:00 "},
        {40 * 86400, " 1m 9d 00:00:00 "},
        {-300, " 00:05:00 "},
    };
    for (const auto& c : cases) {
        // reset() stops the previous clock so each case starts a fresh one from the AnzAlarm text
        // set next.
        w->reset();
        Child<QLabel>(w.get(), "AnzAlarm")->setText(alarm.toString("dd.MM.yyyy hh:mm:ss"));
        w->setAlarmAndStart();
        desk.now = alarm.addSecs(-c.before);
        w->tick();
        EXPECT_EQ(Line1(*w), QString(c.line1)) << c.before;
    }
}

TEST_F(PindralTest, CountDownOnTwoLinesAndWithoutColours) {
    // With no colour chosen the clock still starts; the days move to the second line while the
    // first keeps the hours.
    auto w = start();  // first start: no colour chosen
    Child<QCheckBox>(w.get(), "Reverse")->setChecked(true);
    Child<QLabel>(w.get(), "AnzAlarm")->setText(kAlarm.toString("dd.MM.yyyy hh:mm:ss"));
    w->setAlarmAndStart();
    desk.now = kAlarm.addSecs(-(3 * 86400 + 4 * 3600));
    w->tick();
    EXPECT_EQ(Line1(*w), " 04:00:00 ");
    EXPECT_EQ(w->clockWindow()->label2()->text(), "3d ");
    EXPECT_TRUE(w->alarmActive());
}

TEST_F(PindralTest, PlainClockFollowsTheMouseAndIsTopmostAtFirst) {
    desk.now = QDateTime(QDate(2026, 12, 12), QTime(14, 5, 9));
    auto w = start();
    ChooseColours(*w);
    Child<QCheckBox>(w.get(), "MoveMouse")->setChecked(true);
    // startClock without a set alarm runs a plain clock showing the time and date, at the 10 ms
    // interval of mouse following.
    w->startClock();
    EXPECT_EQ(Child<QTimer>(w.get(), "Timer1")->interval(), 10);
    // Four ticks let the window follow the fake cursor; the topmost request is counted twice over
    // these ticks.
    for (int i = 0; i < 4; ++i) w->tick();
    EXPECT_EQ(Line1(*w), " 14:05:09 ");
    EXPECT_EQ(w->clockWindow()->label2()->text(), "12.12.2026");
    EXPECT_EQ(w->clockWindow()->positionTwips(), QPoint(1515, 3450));
    EXPECT_EQ(w->clockWindow()->topmostCount(), 2);
    EXPECT_EQ(Background(*w), QColor(Qt::white));
}

// Only focus changes a user makes, by tab, back-tab or mouse, stop the timer; focus set by the
// program, window activation or a popup leaves it running.
TEST_F(PindralTest, OnlyTheUsersFocusStopsTheClock) {
    auto w = start();
    Activate(w.get());
    auto* timer = Child<QTimer>(w.get(), "Timer1");
    auto* reset = Child<QPushButton>(w.get(), "Reset");
    auto* hideConfig = Child<QPushButton>(w.get(), "Command5");
    auto* about = Child<QPushButton>(w.get(), "Command4");
    w->startClock();
    struct Case {
        Qt::FocusReason reason;
        bool stops;
    } cases[] = {{Qt::TabFocusReason, true},           {Qt::BacktabFocusReason, true},
                 {Qt::MouseFocusReason, true},         {Qt::OtherFocusReason, false},
                 {Qt::ActiveWindowFocusReason, false}, {Qt::PopupFocusReason, false}};
    for (const auto& c : cases) {
        // Focus moves to the about button first so the next setFocus is a real change of focus,
        // and the timer is restarted so each case starts from a running clock.
        about->setFocus(Qt::OtherFocusReason);
        timer->start();
        hideConfig->setFocus(c.reason);
        ASSERT_TRUE(hideConfig->hasFocus()) << c.reason;
        EXPECT_EQ(timer->isActive(), !c.stops) << "Hide Config, focus reason " << c.reason;
    }

    // After five ticks Reset's focus still leaves the timer running; after the sixth it stops it.
    for (int i = 0; i < 5; ++i) w->tick();
    about->setFocus(Qt::OtherFocusReason);
    timer->start();
    reset->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(timer->isActive()) << "five ticks: Reset's focus leaves the timer on";
    w->tick();
    about->setFocus(Qt::OtherFocusReason);
    reset->setFocus(Qt::TabFocusReason);
    EXPECT_FALSE(timer->isActive());

    // A click on Hide Config: its focus stops the timer, the click hides the settings and starts it again.
    about->setFocus(Qt::OtherFocusReason);
    timer->start();
    // The click first gives focus, which stops the timer, and the click itself then hides the
    // settings and restarts it, so the timer must be running afterwards.
    QTest::mouseClick(hideConfig, Qt::LeftButton);
    EXPECT_TRUE(timer->isActive());
    EXPECT_TRUE(w->isHidden());
    // A right click on the clock brings the settings back; the button that regains the focus with
    // the window stops nothing.
    QTest::mouseClick(w->clockWindow(), Qt::RightButton);
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get(), 5000)) << "the settings did not come back";
    EXPECT_TRUE(timer->isActive());
}

TEST_F(PindralTest, StartingTheClockWithTheMouseKeepsItTicking) {
    // Every button that starts a clock, clicked on the active window; the dialog's "Start" too.
    for (const char* button : {"Command1", "Command2", "Start"}) {
        auto w = start();
        ChooseColours(*w);
        Activate(w.get());
        auto* timer = Child<QTimer>(w.get(), "Timer1");
        // "Start" is reached through SetUhr and the alarm-time dialog, which must be made active
        // itself before its button is clicked.
        if (QByteArray(button) == "Start") {
            QTest::mouseClick(Child<QPushButton>(w.get(), "SetUhr"), Qt::LeftButton);
            const auto dialogs = TopLevels<FormOK>();
            ASSERT_EQ(dialogs.size(), 1u);
            Activate(dialogs[0]);
            QTest::mouseClick(Child<QPushButton>(dialogs[0], "Start"), Qt::LeftButton);
        } else {
            QTest::mouseClick(Child<QPushButton>(w.get(), button), Qt::LeftButton);
        }
        ASSERT_NE(w->clockWindow(), nullptr) << button;
        EXPECT_TRUE(timer->isActive()) << button << ": the clock stands still";
        QWidget* focus = w->focusWidget();
        // The buttons that start a clock are hidden while it runs, so focus must not remain on one
        // of them.
        EXPECT_TRUE(focus == nullptr || focus->isVisibleTo(w.get())) << button << ": the focus stayed on a hidden button";

        QTest::mouseClick(w->clockWindow(), Qt::RightButton);
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get(), 5000)) << button << ": the settings did not come back";
        EXPECT_TRUE(timer->isActive()) << button << ": the clock stopped when the settings came back";
        // reset() removes the clock so the next button starts from a stopped state.
        w->reset();
    }
}

TEST_F(PindralTest, TabsShowOnePanelEach) {
    auto w = start();
    const char* panels[] = {"frameApp", "frameColors", "frameFormat"};
    // Each tab index shows exactly its own panel and hides the other two.
    for (int tab = 0; tab < 3; ++tab) {
        Child<QTabBar>(w.get(), "TabStrip1")->setCurrentIndex(tab);
        for (int p = 0; p < 3; ++p) EXPECT_EQ(!Child<QWidget>(w.get(), panels[p])->isHidden(), p == tab) << panels[p];
    }
}

TEST_F(PindralTest, SwitchingTabsKeepsTheWindowStill) {
    auto w = start();
    w->show();
    // Events are processed so the window has its laid-out size before it is measured.
    QApplication::processEvents();
    const QSize size = w->size();
    const QRect options = Child<QWidget>(w.get(), "Options")->geometry();
    for (int tab : {1, 2, 0}) {
        Child<QTabBar>(w.get(), "TabStrip1")->setCurrentIndex(tab);
        QApplication::processEvents();
        EXPECT_EQ(w->size(), size) << "tab " << tab;
        EXPECT_EQ(Child<QWidget>(w.get(), "Options")->geometry(), options) << "tab " << tab;
    }
}

// ---------------------------------------------------------------- clock windows

TEST_F(PindralTest, StylesAndOneClockWindowAtATime) {
    auto w = start();
    auto* type = Child<QComboBox>(w.get(), "ComboType");
    const char* names[] = {"MausZeiger", "MausZeiger2", "MausZeiger3"};
    for (int style = 0; style < 3; ++style) {
        type->setCurrentIndex(style);
        // The second startClock replaces the first window, so exactly one ClockWindow is visible
        // afterwards.
        w->startClock();
        w->startClock();  // a second start replaces the window
        ASSERT_NE(w->clockWindow(), nullptr);
        EXPECT_EQ(w->clockWindow()->objectName(), names[style]);
        EXPECT_EQ(TopLevels<ClockWindow>().size(), 1u) << names[style];
        // While a clock runs Command5 (hide the settings) is shown and Command1 hidden; reset()
        // swaps them back.
        EXPECT_TRUE(Child<QPushButton>(w.get(), "Command5")->isVisibleTo(w.get()));
        EXPECT_FALSE(Child<QPushButton>(w.get(), "Command1")->isVisibleTo(w.get()));
        w->reset();
        EXPECT_EQ(w->clockWindow(), nullptr);
        EXPECT_TRUE(TopLevels<ClockWindow>().empty());
        EXPECT_TRUE(Child<QPushButton>(w.get(), "Command1")->isVisibleTo(w.get()));
    }
}

TEST_F(PindralTest, SizeThatIsNoNumberLeavesTheClockStopped) {
    // A font far too big would need a window no screen holds and memory to paint it.
    for (const char* size : {"abc", "100000"}) {
        // desk lives through the whole test, so its messages are cleared for each size to count
        // only this start's message.
        desk.messages.clear();
        auto w = start();
        Child<QLineEdit>(w.get(), "Size")->setText(size);
        w->startClock();
        EXPECT_EQ(w->clockWindow(), nullptr) << size;
        ASSERT_EQ(desk.messages.size(), 1) << size;
        EXPECT_TRUE(desk.messages[0].startsWith("Pindral: ")) << desk.messages[0].toStdString();
        EXPECT_FALSE(Child<QTimer>(w.get(), "Timer1")->isActive()) << size;
    }
}

TEST_F(PindralTest, BothLinesStayCentredWhenALineOutgrowsTheWindow) {
    desk.now = QDateTime(QDate(2026, 9, 30), QTime(23, 59, 58));
    auto w = start();
    ChooseColours(*w);
    Child<QLineEdit>(w.get(), "Size")->setText("16");
    // The first line's text is wider than its label would be alone, so both labels must widen
    // together to keep the two lines centred.
    Child<QComboBox>(w.get(), "combo1st")->setCurrentIndex(8);   // "Wednesday, 30. Sep 2026" outgrows its caption
    Child<QComboBox>(w.get(), "combo2nd")->setCurrentIndex(13);
    for (int style = 0; style < 3; ++style) {
        Child<QComboBox>(w.get(), "ComboType")->setCurrentIndex(style);
        w->startClock();
        w->tick();
        ClockWindow* clock = w->clockWindow();
        const QRect l1 = clock->label1()->geometry();
        const QRect l2 = clock->label2()->geometry();
        // Both labels share left edge and width, the first is at least as wide as its text needs,
        // and it stays inside the window.
        EXPECT_EQ(l1.left(), l2.left()) << style;
        EXPECT_EQ(l1.width(), l2.width()) << style;
        EXPECT_GE(l1.width(), clock->label1()->sizeHint().width()) << style;
        EXPECT_TRUE(clock->rect().contains(l1)) << style;
    }
}

TEST_F(PindralTest, TheBorderStyleDrawsItsOwnFrame) {
    // Window managers give a tool window without a title no border, so the clock draws one.
    auto w = start();
    // Two start colours with different text colours, so the frame colour can be told apart from
    // the background in either case.
    for (int start : {1, 3}) {  // White with black text, Red with white text
        ChooseColours(*w, start);
        for (int style = 0; style < 3; ++style) {
            Child<QComboBox>(w.get(), "ComboType")->setCurrentIndex(style);
            w->startClock();
            w->tick();
            ClockWindow* clock = w->clockWindow();
            const QImage shot = clock->grab().toImage();
            const QColor back = Background(*w);
            const QColor text = clock->label1()->palette().color(QPalette::WindowText);
            ASSERT_NE(back, text);
            const int right = shot.width() - 1, bottom = shot.height() - 1;
            // Points on each edge and one pixel in from the left; the frame drawn by style 1 is
            // exactly one pixel wide, so that inner point must show the background.
            for (const QPoint p : {QPoint(0, 0), QPoint(0, bottom / 2), QPoint(right, bottom / 2),
                                   QPoint(right / 2, bottom), QPoint(right, bottom), QPoint(1, bottom / 2)}) {
                // Only style 1 (MausZeiger2) draws a frame, in the text colour; the other styles
                // show the background at every checked point.
                const bool frame = style == 1 && (p.x() == 0 || p.x() == right || p.y() == 0 || p.y() == bottom);
                EXPECT_EQ(shot.pixelColor(p), frame ? text : back)
                    << clock->objectName().toStdString() << " at " << p.x() << "," << p.y();
            }
        }
    }
}

TEST_F(PindralTest, ClockWindowMouseActions) {
    auto w = start();
    // hideConfig runs before the clock starts, and the settings are hidden again so the right
    // press has something to bring back.
    w->hideConfig();
    w->startClock();
    ClockWindow* clock = w->clockWindow();
    w->hide();
    QMouseEvent right(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::RightButton, Qt::RightButton,
                      Qt::NoModifier);
    QApplication::sendEvent(clock, &right);
    EXPECT_TRUE(w->isVisible());
    // A move with the left button held drags the clock; it must end at the move event's global
    // point.
    QMouseEvent drag(QEvent::MouseMove, QPointF(5, 5), QPointF(300, 400), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(clock, &drag);
    EXPECT_EQ(clock->pos(), QPoint(300, 400));
}

// ---------------------------------------------------------------- settings

TEST_F(PindralTest, ExitSavesAndANewInstanceReadsBack) {
    {
        auto w = start();
        // Start, pre-alarm and alarm colours 2, 5 and 6, saved as Col1 to Col3.
        ChooseColours(*w, 2, 5, 6);
        Child<QComboBox>(w.get(), "combo1st")->setCurrentIndex(4);
        Child<QComboBox>(w.get(), "combo2nd")->setCurrentIndex(11);
        Child<QComboBox>(w.get(), "ComboType")->setCurrentIndex(2);
        Child<QLineEdit>(w.get(), "SecsBefore")->setText("20");
        Child<QLineEdit>(w.get(), "Size")->setText("12");
        Child<QCheckBox>(w.get(), "Reverse")->setChecked(true);
        Child<QCheckBox>(w.get(), "chkStartTime")->setChecked(false);
        // The stored positions are fifteen times the pixels: 40,60 becomes 600,900 and the clock's
        // 70,80 becomes 1050,1200.
        w->move(40, 60);
        w->startClock();
        w->clockWindow()->move(70, 80);
        // exitProgram saves the settings before asking the desk to quit once.
        w->exitProgram();
        EXPECT_EQ(desk.quits, 1);
    }
    const std::pair<const char*, const char*> saved[] = {
        {"Left", "600"}, {"Top", "900"}, {"Col1", "2"}, {"Col2", "5"}, {"Col3", "6"}, {"Line1", "4"},
        {"Line2", "11"}, {"FType", "2"}, {"SecsBef", "20"}, {"StartTime", "0"}, {"MoveMouse", "0"},
        {"Revers", "1"}, {"Size", "12"}, {"uzleft", "1050"}, {"UZTOP", "1200"}, {"Smooth", "0"}};
    for (const auto& [key, value] : saved) EXPECT_EQ(setting(key), value) << key;

    auto again = start();
    EXPECT_EQ(Child<QComboBox>(again.get(), "Combo2")->currentIndex(), 5);
    EXPECT_EQ(Child<QComboBox>(again.get(), "combo2nd")->currentIndex(), 11);
    EXPECT_EQ(Child<QComboBox>(again.get(), "ComboType")->currentIndex(), 2);
    EXPECT_EQ(Child<QLineEdit>(again.get(), "Size")->text(), "12");
    EXPECT_TRUE(Child<QCheckBox>(again.get(), "Reverse")->isChecked());
    // The reread clock position is applied when the next clock starts.
    again->startClock();
    EXPECT_EQ(again->clockWindow()->pos(), QPoint(70, 80));
}

TEST_F(PindralTest, KeysInAnyCaseAndExitWithoutClockWindow) {
    // Keys in any mixture of case are read; -X1 as an argument still clears the saved revers=1.
    writeSettings("[Settings]\nrevers=1\nLINE1=7\ncol1=3\nuzleft=3000\nUzTop=1500\nsize=10\n");
    auto w = start({"-X1"});
    EXPECT_TRUE(Child<QCheckBox>(w.get(), "Reverse")->isChecked() == false) << "-X1 given: -R absent";
    EXPECT_EQ(Child<QComboBox>(w.get(), "combo1st")->currentIndex(), 7);
    EXPECT_EQ(Child<QComboBox>(w.get(), "Combo1")->currentIndex(), 3);
    Child<QCheckBox>(w.get(), "Smooth")->setChecked(true);
    // Without a clock window the saved clock position must be kept as it was read.
    w->exitProgram();  // no clock window in this run
    EXPECT_EQ(setting("UzLeft"), "3000");
    EXPECT_EQ(setting("UzTop"), "1500");
    EXPECT_EQ(setting("Smooth"), "1");
    EXPECT_EQ(setting("Size"), "10");
    const QString ini = QString::fromStdString(desk.dir.read("pindral.ini"));
    // Writing back keeps a single clock-position key whatever case it was read in, instead of
    // adding a second spelling.
    EXPECT_EQ(ini.count("uzleft", Qt::CaseInsensitive), 1) << ini.toStdString();
}

TEST_F(PindralTest, ClosingTheMainWindowExits) {
    auto w = start();
    // Closing the settings window exits like Exit: one quit and saved settings, FType with its
    // default 1.
    w->close();
    EXPECT_EQ(desk.quits, 1);
    EXPECT_EQ(setting("FType"), "1");
}

// ---------------------------------------------------------------- alarm-time dialog

TEST_F(PindralTest, DialogProposesTheNextHourAndMinutesPastMidnight) {
    // At 23:40 the next full hour is 00 of the next day, which the dialog proposes.
    desk.now = QDateTime(QDate(2026, 12, 12), QTime(23, 40, 0));
    auto w = start();
    ChooseColours(*w);
    w->hide();
    auto* dialog = new FormOK(*w);
    dialog->show();
    EXPECT_EQ(Child<QComboBox>(dialog, "ComboHour")->currentText(), "00");
    EXPECT_EQ(Child<QLabel>(dialog, "Label1")->text(), "h                    min");
    // Check1 switches to minutes from now: the hour box is hidden and the label loses its "h".
    Child<QCheckBox>(dialog, "Check1")->click();
    EXPECT_EQ(Child<QLabel>(dialog, "Label1")->text(), "                     min");
    EXPECT_FALSE(Child<QComboBox>(dialog, "ComboHour")->isVisibleTo(dialog));
    // One dialog tick shows the resulting alarm time in Label3 and the current time in ZeitZeigen.
    dialog->timerTick();
    EXPECT_EQ(Child<QLabel>(dialog, "Label3")->text(), "00:10");
    EXPECT_EQ(Child<QLabel>(dialog, "ZeitZeigen")->text(), "23:40:00");
    // Start turns the dialog's 00:10 into the next day's date and starts the clock while the main
    // window stays hidden.
    Child<QPushButton>(dialog, "Start")->click();
    EXPECT_EQ(Child<QLabel>(w.get(), "AnzAlarm")->text(), "13.12.2026 00:10");
    ASSERT_NE(w->clockWindow(), nullptr);
    EXPECT_TRUE(w->isHidden()) << "Start keeps the main window hidden";
    w->tick();
    // The alarm lies 30 minutes ahead, so the first tick must not fire it; the minutes mode is
    // saved as StartMinutes=1.
    EXPECT_TRUE(w->alarmActive());
    EXPECT_EQ(setting("StartMinutes"), "1");
}

TEST_F(PindralTest, DialogTimeOfDayBeforeNowMeansTomorrow) {
    desk.now = QDateTime(QDate(2026, 12, 12), QTime(23, 40, 0));
    // StartTime=1 opens the alarm-time dialog at start and keeps the settings hidden.
    writeSettings("[Settings]\nStartMinutes=0\nStartTime=1\n");
    auto w = start();
    EXPECT_TRUE(w->isHidden()) << "asked for the alarm time at start";
    auto dialogs = TopLevels<FormOK>();
    ASSERT_EQ(dialogs.size(), 1u);
    FormOK* dialog = dialogs[0];
    struct Case {
        const char* hour;
        const char* minute;
        const char* anzAlarm;
    } cases[] = {{"00", "00", "13.12.2026 00:00"}, {"23", "45", "12.12.2026 23:45"}, {"23", "30", "13.12.2026 23:30"}};
    for (const auto& c : cases) {
        Child<QComboBox>(dialog, "ComboHour")->setCurrentText(c.hour);
        Child<QComboBox>(dialog, "ComboMin")->setCurrentText(c.minute);
        const auto moment = dialog->alarmMoment();
        ASSERT_TRUE(moment);
        w->writeAlarmMoment(*moment);
        EXPECT_EQ(Child<QLabel>(w.get(), "AnzAlarm")->text(), c.anzAlarm);
    }
    // An hour that is no number is refused with one message and the dialog stays open.
    Child<QComboBox>(dialog, "ComboHour")->setCurrentText("xx");
    Child<QPushButton>(dialog, "ok")->click();
    EXPECT_EQ(desk.messages.size(), 1) << "no time: the dialog says so and stays";
    EXPECT_TRUE(dialog->isVisible());
    Child<QComboBox>(dialog, "ComboHour")->setCurrentText("07");
    Child<QPushButton>(dialog, "ok")->click();
    // ok with a valid time shows the settings with the alarm entered but starts no clock, and
    // saves StartMinutes=0.
    EXPECT_TRUE(w->isVisible()) << "Config shows the main window";
    EXPECT_EQ(w->clockWindow(), nullptr);
    EXPECT_EQ(setting("StartMinutes"), "0");
}

TEST_F(PindralTest, ClosingWindowsWithTheMainWindowHiddenKeepsRunning) {
    // This test runs a real event loop, so the application is prepared first.
    PrepareApplication(App());
    writeSettings("[Settings]\nFType=2\nStartTime=1\n");  // a clock window in the task bar
    auto w = start();
    ASSERT_TRUE(w->isHidden());
    auto dialogs = TopLevels<FormOK>();
    ASSERT_EQ(dialogs.size(), 1u);
    FormOK* dialog = dialogs[0];
    // The timers run in order inside the loop: Start at once, the clock closed after 20 ms, and
    // the loop ended with 42 after 200 ms.
    QTimer::singleShot(0, dialog, [dialog] { Child<QPushButton>(dialog, "Start")->click(); });
    QTimer::singleShot(20, w.get(), [&w] {
        EXPECT_TRUE(w->isHidden()) << "Start keeps the settings hidden";
        ASSERT_NE(w->clockWindow(), nullptr);
        w->clockWindow()->close();  // as the user can in the task-bar style
    });
    QTimer::singleShot(200, [] { QCoreApplication::exit(42); });
    // Only the last timer returns 42, so any other code that quit the loop earlier would give
    // another value.
    EXPECT_EQ(QCoreApplication::exec(), 42) << "the program ended before Exit";
    EXPECT_TRUE(w->isVisible()) << "closing the clock brings back the settings";
    // Closing the clock shows the settings again and must not end the program.
    EXPECT_EQ(desk.quits, 0);
}

// ---------------------------------------------------------------- about box and browser

TEST_F(PindralTest, AboutShowsTheExampleAndOpensTheWebPageOncePerUser) {
    auto w = start();
    Child<QLineEdit>(w.get(), "Alarm1")->setText("18:00");
    auto* about = new frmAbout(*w);
    // The example is handed over before the box is shown, as the main window does for Command4.
    about->LetCommandoZeile(w->commandoZeile());
    about->show();
    EXPECT_EQ(Child<QLineEdit>(about, "Text1")->text(), "pindral -T 12.12.2026 18:00");
    EXPECT_FALSE(Child<QPushButton>(about, "cmdSysInfo")->isVisibleTo(about));
    EXPECT_FALSE(Child<QPushButton>(about, "cmdSysInfo")->isEnabled());

    auto* link = Child<QLabel>(about, "Label1");
    // QTest moves the cursor onto the link, then a move event is sent directly so the label sees a
    // pass over it.
    QTest::mouseMove(link, QPoint(2, 2));
    QMouseEvent move(QEvent::MouseMove, QPointF(3, 3), link->mapToGlobal(QPointF(3, 3)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(link, &move);
    auto browsers = TopLevels<frmBrowser>();
    ASSERT_EQ(browsers.size(), 1u);
    EXPECT_EQ(browsers[0]->windowTitle(), "Pindral");
    EXPECT_TRUE(browsers[0]->browser()->toPlainText().contains("Quick start"));
    // The first pass opens the product page and records in velk that the user has seen it.
    EXPECT_EQ(setting("velk"), "True");
    QApplication::sendEvent(link, &move);
    EXPECT_EQ(TopLevels<frmBrowser>().size(), 1u) << "only the first pass opens the page";
    about->close();

    // A new about box reads that record, so passing over its link opens nothing; only a click
    // opens another browser.
    auto* second = new frmAbout(*w);
    second->show();
    auto* link2 = Child<QLabel>(second, "Label1");
    QApplication::sendEvent(link2, &move);
    EXPECT_EQ(TopLevels<frmBrowser>().size(), 1u) << "a later about box remembers the user saw it";
    QTest::mouseClick(link2, Qt::LeftButton);
    EXPECT_EQ(TopLevels<frmBrowser>().size(), 2u) << "a click always opens it";
}

TEST_F(PindralTest, BrowserStaysWithBuiltInPages) {
    auto w = start();
    auto* browser = new frmBrowser(w.get());
    // An address that is not built in must yield the built-in "not available" page instead of a
    // network fetch.
    browser->StartingAddress = "http://example.invalid/";
    browser->load();
    EXPECT_TRUE(browser->browser()->toPlainText().contains("not available"));
    browser->resize(600, 400);
    // The text view follows a resize and stays 7 pixels narrower than the window.
    EXPECT_EQ(browser->browser()->width(), 600 - 7);
}

TEST_F(PindralTest, DocumentationOpensTheShippedPdfOrSaysItIsMissing) {
    velktest::TempDir work;
    const WorkingDirectory cwd(work.path());
    const QString here = QDir::current().absoluteFilePath("pindral.pdf");
    const QString beside = QDir(desk.programDir()).absoluteFilePath("pindral.pdf");
    // An installation: <prefix>/bin/pindral and <prefix>/share/doc/velk/pindral.pdf.
    const QString installed = QString::fromStdString((desk.dir / "share/doc/velk/pindral.pdf").string());
    // desk.dir/bin stands for the program's folder and share/doc/velk for the installed
    // documentation folder.
    std::filesystem::create_directories(desk.dir / "bin");
    std::filesystem::create_directories(desk.dir / "share/doc/velk");
    struct Case {
        bool inWorkingDir, besideProgram, inDocDir;
        QString opened;  // empty: a message says it is missing
    } cases[] = {{false, false, false, ""},
                 {false, false, true, installed},
                 {false, true, true, beside},
                 {true, true, true, here}};
    for (const auto& c : cases) {
        // Removing files that are absent is allowed, so every case starts from its own set of
        // files.
        std::filesystem::remove(work / "pindral.pdf");
        std::filesystem::remove(desk.dir / "bin" / "pindral.pdf");
        std::filesystem::remove(desk.dir / "share/doc/velk/pindral.pdf");
        if (c.inWorkingDir) work.write("pindral.pdf", "%PDF-1.4\n");
        if (c.besideProgram) desk.dir.write("bin/pindral.pdf", "%PDF-1.4\n");
        if (c.inDocDir) desk.dir.write("share/doc/velk/pindral.pdf", "%PDF-1.4\n");
        desk.documents.clear();
        desk.messages.clear();
        auto w = start();
        auto* about = new frmAbout(*w);
        Activate(about);
        EXPECT_TRUE(Child<QPushButton>(about, "Command1")->isDefault());
        QTest::mouseClick(Child<QPushButton>(about, "Command1"), Qt::LeftButton);
        if (c.opened.isEmpty()) {
            EXPECT_TRUE(desk.documents.isEmpty());
            ASSERT_EQ(desk.messages.size(), 1);
            // With no file the message names the file and the program folder where it was
            // expected.
            EXPECT_TRUE(desk.messages[0].contains("pindral.pdf")) << desk.messages[0].toStdString();
            EXPECT_TRUE(desk.messages[0].contains(desk.programDir())) << desk.messages[0].toStdString();
        } else {
            EXPECT_EQ(desk.documents, QStringList{c.opened});
            EXPECT_TRUE(desk.messages.isEmpty());
        }
    }
}

// Checks the build output itself: a PDF with its header and end marker beside the program binary.
TEST(PindralBuild, ThePdfIsShippedBesideTheProgram) {
    const std::filesystem::path pdf = velktest::BinDir() / "pindral.pdf";
    const std::string content = velktest::ReadFile(pdf);
    ASSERT_GT(content.size(), 1000u) << pdf << " is missing or empty";
    EXPECT_EQ(content.substr(0, 5), "%PDF-");
    EXPECT_NE(content.find("%%EOF"), std::string::npos) << "the PDF is cut short";
    EXPECT_TRUE(std::filesystem::exists(velktest::BinDir() / "pindral"));
}

TEST_F(PindralTest, SystemInformationFromTheKeyStoreReadOnly) {
    auto w = start();
    auto* about = new frmAbout(*w);
    // The key path is only a name inside the fake key store; no real registry is read.
    const QString key = "SOFTWARE\\Microsoft\\Shared Tools\\MSINFO";

    // With no stored value the user gets exactly one message and no program is started.
    about->StartSysInfo();
    EXPECT_EQ(desk.messages, QStringList{"Pindral: System Information Is Unavailable At This Time"});
    EXPECT_TRUE(desk.programs.isEmpty());
    ASSERT_FALSE(desk.keyAccess.empty());
    // Every key opening asks for read access only.
    for (std::uint32_t access : desk.keyAccess) EXPECT_EQ(access, kKeyRead);

    const QByteArray long1023(1023, 'p');
    struct Case {
        QByteArray stored;
        bool found;
        QString value;
    } cases[] = {
        {long1023, true, QString(long1023)},
        {QByteArray("/usr/bin/sysinfo\0", 17), true, "/usr/bin/sysinfo"},
        {QByteArray("a\0\0", 3), true, QString::fromLatin1("a\0", 2)},  // only the last NUL goes
        {QByteArray(1025, 'p'), false, ""},
    };
    for (const auto& c : cases) {
        desk.keys[key + "|PATH"] = KeyStoreValue{1, c.stored};
        QString value = "old";
        EXPECT_EQ(about->GetKeyValue("HKEY_LOCAL_MACHINE", key, "PATH", value), c.found);
        EXPECT_EQ(value, c.value);
    }

    desk.messages.clear();
    // With a valid path stored, StartSysInfo starts that program once and shows no message.
    desk.keys[key + "|PATH"] = KeyStoreValue{1, QByteArray("/usr/bin/sysinfo\0", 17)};
    about->StartSysInfo();
    EXPECT_EQ(desk.programs, QStringList{"/usr/bin/sysinfo"});
    EXPECT_TRUE(desk.messages.isEmpty());
}

// ---------------------------------------------------------------- rendering

// Renders every window offscreen, checks it for clipped texts and saves it as a PNG file: into the
// folder that PINDRAL_SHOTS names (the screenshots of the documentation), else into a temporary one.
TEST_F(PindralTest, EveryWindowRendersWithoutClippedTexts) {
    velktest::TempDir temp;
    // An empty or unset PINDRAL_SHOTS selects the temporary folder, which is removed with temp at
    // the end.
    const QString shots = qEnvironmentVariableIsEmpty("PINDRAL_SHOTS")
                              ? QString::fromStdString(temp.path().string())
                              : qEnvironmentVariable("PINDRAL_SHOTS");
    ASSERT_TRUE(QDir().mkpath(shots)) << shots.toStdString();
    QStringList saved;
    // Each shot must render, be saved as a PNG file, and be remembered for the final reload check.
    auto shoot = [&](QWidget* win, const QString& name) {
        const QPixmap shot = win->grab();
        EXPECT_FALSE(shot.isNull()) << name.toStdString();
        const QString file = QDir(shots).filePath(name + ".png");
        EXPECT_TRUE(shot.save(file)) << file.toStdString();
        saved << file;
    };

    // A day and time whose long names give the widest texts the window formats can show.
    desk.now = QDateTime(QDate(2026, 9, 30), QTime(23, 59, 58));
    auto w = start();
    ChooseColours(*w);
    w->show();
    for (int tab = 0; tab < 3; ++tab) {
        Child<QTabBar>(w.get(), "TabStrip1")->setCurrentIndex(tab);
        QApplication::processEvents();
        shoot(w.get(), QStringLiteral("main-tab%1").arg(tab + 1));
        EXPECT_EQ(ClippedTexts(w.get()), QStringList()) << "tab " << tab;
    }
    for (int style = 0; style < 3; ++style) {
        // Three sizes, each with its own pair of line formats, are rendered for every clock style.
        for (const auto& [size, line1, line2] : {std::tuple{"8", 0, 2}, {"16", 8, 13}, {"10", 7, 6}}) {
            Child<QComboBox>(w.get(), "ComboType")->setCurrentIndex(style);
            Child<QLineEdit>(w.get(), "Size")->setText(size);
            Child<QComboBox>(w.get(), "combo1st")->setCurrentIndex(line1);
            Child<QComboBox>(w.get(), "combo2nd")->setCurrentIndex(line2);
            w->startClock();
            w->tick();
            ClockWindow* clock = w->clockWindow();
            // The file name holds style, size and first-line format, so each of the nine shots
            // gets its own file.
            shoot(clock, QStringLiteral("%1-size%2-line%3").arg(clock->objectName(), size).arg(line1));
            EXPECT_EQ(ClippedTexts(clock), QStringList()) << clock->objectName().toStdString() << " size " << size;
        }
    }
    // reset() removes the last clock before the dialogs are opened and shot.
    w->reset();
    auto* dialog = new FormOK(*w);
    dialog->show();
    auto* about = new frmAbout(*w);
    about->LetCommandoZeile("pindral -R  -M  -T 30.09.2026 23:59:58");
    about->show();
    auto* browser = new frmBrowser(w.get());
    browser->StartingAddress = kProductPage;
    browser->load();
    // Events are processed once so all three windows are laid out before they are grabbed.
    QApplication::processEvents();
    for (QWidget* win : {static_cast<QWidget*>(dialog), static_cast<QWidget*>(about), static_cast<QWidget*>(browser)}) {
        shoot(win, win->objectName());
        EXPECT_EQ(ClippedTexts(win), QStringList()) << win->objectName().toStdString();
    }
    // Reloading each saved file proves it is a readable image, not just a file that save()
    // reported.
    for (const QString& file : saved) {
        const QImage image(file);
        EXPECT_FALSE(image.isNull()) << file.toStdString() << " is no image";
    }
}
