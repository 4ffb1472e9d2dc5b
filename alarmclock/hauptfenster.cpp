/*
 * Runs the settings window of a desktop clock: it builds the Options and Alarm panels, reads saved
 * settings and command-line options in load, and writes them back in exitProgram. The alarm label
 * AnzAlarm, the time box Alarm1, the minutes box plusMin and the calendar keep each other in step
 * through change handlers, signal blockers and the flags m_editingAlarmTime, m_minutesMode and
 * m_inMinutesRule. startClock creates a clock window of the chosen style and starts Timer1, whose
 * tick computes the clock's colours with ColourStep and writes its two lines. load must run once
 * after construction, because it fills the combo boxes.
 */
#include "hauptfenster.h"

#include "dateformat.h"
#include "formok.h"
#include "frmabout.h"
#include "settingsstore.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

namespace pindral {

namespace {

const QString kTitle = QStringLiteral("Pindral");
constexpr double kMaxMinutes = 1e8;  // beyond any clock's use; keeps the arithmetic in range

// Names a widget and hands it back, so creating and naming stay one expression.
template <class W>
W* Named(W* w, const char* name) {
    w->setObjectName(QLatin1String(name));
    return w;
}

QString Bool01(bool v) { return v ? QStringLiteral("1") : QStringLiteral("0"); }

// Empty when the key is absent or its trimmed text is not an integer: " 12 " gives 12, "12a" gives
// nothing.
std::optional<int> IntValue(const SettingsStore& s, const QString& key) {
    const auto v = s.value(key);
    if (!v) return std::nullopt;
    bool ok = false;
    const int i = v->trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
    return i;
}

// Only indexes from -1 to count-1 are taken, -1 meaning no item; unreadable or out-of-range values
// keep the selection chosen beforehand.
void SelectSaved(QComboBox* box, const SettingsStore& s, const QString& key) {
    const auto v = IntValue(s, key);
    if (v && *v >= -1 && *v < box->count()) box->setCurrentIndex(*v);
}

// A focus change that the user made; the program's own moves and a window regaining the focus are not.
bool ByUser(const QEvent* e) {
    // The cast holds only for focus events; each caller checks the event type first.
    const Qt::FocusReason r = static_cast<const QFocusEvent*>(e)->reason();
    return r == Qt::TabFocusReason || r == Qt::BacktabFocusReason || r == Qt::MouseFocusReason;
}

// A time typed so far that may still become one ("", "1", "18:", "18:0", "18:00:").
bool MayBecomeATime(const QString& text) {
    // Up to two digits per field and up to three fields: "123" or "18:000" fail.
    static const QRegularExpression re(QStringLiteral("^\\s*\\d{0,2}(?::\\d{0,2}(?::\\d{0,2})?)?\\s*$"));
    return re.match(text).hasMatch();
}

}  // namespace

void PrepareApplication(QApplication& app) {
    app.setApplicationName(kTitle);
    // Closing or hiding windows never ends the event loop; exitProgram ends it through m_env.quit.
    app.setQuitOnLastWindowClosed(false);
}

// Only builds the widgets; settings and arguments are applied later by load.
Hauptfenster::Hauptfenster(Environment env) : QWidget(nullptr), m_env(std::move(env)) {
    setObjectName(QStringLiteral("Hauptfenster"));
    setWindowTitle(kTitle);
    build();
}

Hauptfenster::~Hauptfenster() = default;

void Hauptfenster::build() {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(255, 255, 192));
    setPalette(pal);
    setAutoFillBackground(true);

    auto* options = Named(new QGroupBox(QStringLiteral("Options")), "Options");
    TabStrip1 = Named(new QTabBar, "TabStrip1");
    TabStrip1->addTab(QStringLiteral("Appearance"));
    TabStrip1->addTab(QStringLiteral("Colors"));
    TabStrip1->addTab(QStringLiteral("Format"));
    // Each tab shows the panel with its index and hides the other two.
    connect(TabStrip1, &QTabBar::currentChanged, this, [this](int i) { showPanel(i); });

    frameApp = Named(new QWidget, "frameApp");
    Reverse = Named(new QCheckBox(QStringLiteral("Count Down")), "Reverse");
    MoveMouse = Named(new QCheckBox(QStringLiteral("Follow Mouse")), "MoveMouse");
    Size = Named(new QLineEdit(QStringLiteral("8")), "Size");
    chkStartTime = Named(new QCheckBox(QStringLiteral("Ask Alarm time when starting")), "chkStartTime");
    ComboType = Named(new QComboBox, "ComboType");
    {
        auto* g = new QGridLayout(frameApp);
        g->addWidget(Reverse, 0, 0);
        g->addWidget(MoveMouse, 1, 0);
        g->addWidget(new QLabel(QStringLiteral("Size")), 0, 1);
        g->addWidget(Size, 0, 2);
        g->addWidget(ComboType, 1, 1, 1, 2);
        g->addWidget(chkStartTime, 2, 0, 1, 3);
    }

    frameColors = Named(new QWidget, "frameColors");
    Combo1 = Named(new QComboBox, "Combo1");
    SecsBefore = Named(new QLineEdit(QStringLiteral("15")), "SecsBefore");
    Combo2 = Named(new QComboBox, "Combo2");
    Combo3 = Named(new QComboBox, "Combo3");
    Smooth = Named(new QCheckBox, "Smooth");
    LabelSmooth = Named(new QLabel(QStringLiteral("smooth")), "LabelSmooth");
    {
        auto* g = new QGridLayout(frameColors);
        g->addWidget(new QLabel(QStringLiteral("Start")), 0, 0);
        g->addWidget(Combo1, 0, 1);
        g->addWidget(SecsBefore, 1, 0);
        g->addWidget(new QLabel(QStringLiteral("min before")), 1, 1);
        g->addWidget(Combo2, 1, 2);
        g->addWidget(new QLabel(QStringLiteral("Alarm")), 2, 0);
        g->addWidget(Combo3, 2, 1);
        g->addWidget(Smooth, 2, 2, Qt::AlignRight);
        g->addWidget(LabelSmooth, 2, 3);
    }
    // These stay hidden unless the command line carries -X1.
    Smooth->hide();
    LabelSmooth->hide();

    frameFormat = Named(new QWidget, "frameFormat");
    combo1st = Named(new QComboBox, "combo1st");
    combo2nd = Named(new QComboBox, "combo2nd");
    {
        auto* g = new QGridLayout(frameFormat);
        g->addWidget(new QLabel(QStringLiteral("Line 1")), 0, 0);
        g->addWidget(combo1st, 0, 1);
        g->addWidget(new QLabel(QStringLiteral("Line 2")), 1, 0);
        g->addWidget(combo2nd, 1, 1);
    }
    {
        // The panels share one place and keep their room while hidden, so switching tabs
        // leaves the window as it is.
        auto* panels = new QGridLayout;
        for (QWidget* panel : {frameApp, frameColors, frameFormat}) {
            QSizePolicy policy = panel->sizePolicy();
            policy.setRetainSizeWhenHidden(true);
            panel->setSizePolicy(policy);
            panels->addWidget(panel, 0, 0, Qt::AlignTop | Qt::AlignLeft);
        }
        auto* v = new QVBoxLayout(options);
        v->addWidget(TabStrip1);
        v->addLayout(panels);
        v->addStretch();
    }

    auto* alarm = Named(new QGroupBox(QStringLiteral("Alarm")), "Alarm");
    AnzAlarm = Named(new QLabel, "AnzAlarm");
    AnzAlarm->setAutoFillBackground(true);
    {
        QPalette p = AnzAlarm->palette();
        p.setColor(QPalette::Window, QColor(255, 192, 128));
        AnzAlarm->setPalette(p);
    }
    AnzAlarm->setAlignment(Qt::AlignCenter);
    SetUhr = Named(new QPushButton(QStringLiteral("Alarm time")), "SetUhr");
    Command1 = Named(new QPushButton(QStringLiteral("Set Alarm and start")), "Command1");
    Kalender = Named(new QCalendarWidget, "Kalender");
    Alarm1 = Named(new QLineEdit, "Alarm1");
    plusMin = Named(new QLineEdit(QStringLiteral("0")), "plusMin");
    {
        auto* v = new QVBoxLayout(alarm);
        v->addWidget(AnzAlarm);
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(SetUhr);
        buttons->addWidget(Command1);
        v->addLayout(buttons);
        v->addWidget(Kalender);
        auto* entry = new QHBoxLayout;
        entry->addWidget(new QLabel(QStringLiteral("at")));
        entry->addWidget(Alarm1);
        entry->addWidget(new QLabel(QStringLiteral("in")));
        entry->addWidget(plusMin);
        entry->addWidget(new QLabel(QStringLiteral("min")));
        v->addLayout(entry);
    }

    Command2 = Named(new QPushButton(QStringLiteral("Start w/o alarm")), "Command2");
    Command3 = Named(new QPushButton(QStringLiteral("Exit")), "Command3");
    Command4 = Named(new QPushButton(QStringLiteral("About")), "Command4");
    Command5 = Named(new QPushButton(QStringLiteral("Hide Config")), "Command5");
    ResetButton = Named(new QPushButton(QStringLiteral("Reset")), "Reset");
    // Shown only while a clock runs, by setRunning.
    Command5->hide();

    auto* top = new QVBoxLayout(this);
    auto* frames = new QHBoxLayout;
    frames->addWidget(options);
    frames->addWidget(alarm);
    top->addLayout(frames);
    auto* row = new QHBoxLayout;
    for (QPushButton* b : {Command2, Command5, ResetButton, Command4, Command3}) row->addWidget(b);
    top->addLayout(row);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // One second by default; startClock changes it to 10 ms when the clock follows the mouse.
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &Hauptfenster::tick);

    connect(Command1, &QPushButton::clicked, this, &Hauptfenster::setAlarmAndStart);
    connect(Command2, &QPushButton::clicked, this, &Hauptfenster::startClock);
    connect(Command3, &QPushButton::clicked, this, &Hauptfenster::exitProgram);
    connect(Command4, &QPushButton::clicked, this, &Hauptfenster::about);
    connect(Command5, &QPushButton::clicked, this, &Hauptfenster::hideConfig);
    connect(ResetButton, &QPushButton::clicked, this, &Hauptfenster::reset);
    connect(SetUhr, &QPushButton::clicked, this, &Hauptfenster::openAlarmDialog);
    connect(Alarm1, &QLineEdit::textChanged, this, &Hauptfenster::onAlarm1Changed);
    connect(plusMin, &QLineEdit::textChanged, this, &Hauptfenster::onPlusMinChanged);
    connect(SecsBefore, &QLineEdit::textChanged, this, &Hauptfenster::onSecsBeforeChanged);
    connect(Kalender, &QCalendarWidget::selectionChanged, this, &Hauptfenster::onCalendarChanged);
    // The example carries -R and -M: it follows their boxes.
    for (QCheckBox* box : {Reverse, MoveMouse}) connect(box, &QCheckBox::toggled, this, &Hauptfenster::buildCommandoZeile);
    // The filter stops the tick on some focus moves and switches between time and minutes entry.
    for (QObject* o : {static_cast<QObject*>(Command5), static_cast<QObject*>(ResetButton),
                       static_cast<QObject*>(Alarm1), static_cast<QObject*>(plusMin)})
        o->installEventFilter(this);
}

// All time reads go through the environment, so the clock source is set by whoever builds the
// window.
QDateTime Hauptfenster::now() const { return m_env.now(); }

QColor Hauptfenster::buttonFace() const { return QApplication::palette().color(QPalette::Button); }

const LineFormat& Hauptfenster::lineRow(int index) const {
    const auto& rows = LineFormats();
    // Any index out of range, such as -1 for an empty combo, falls back to row 6, so LineFormats
    // needs at least seven rows.
    return index >= 0 && size_t(index) < rows.size() ? rows[size_t(index)] : rows[6];
}

QString Hauptfenster::line1Pattern() const { return lineRow(combo1st->currentIndex()).pattern; }

void Hauptfenster::showPanel(int tab) {
    frameApp->setVisible(tab == 0);
    frameColors->setVisible(tab == 1);
    frameFormat->setVisible(tab == 2);
}

void Hauptfenster::load() {
    const QString joined = m_env.arguments.join(QLatin1Char(' '));
    const bool withArguments = !joined.isEmpty();
    // A trailing blank lets every option be matched as "-X " even when it is last: arguments -R -M
    // -S 30 give "-R -M -S 30 ".
    const QString commandLine = joined + QLatin1Char(' ');
    const SettingsStore settings(m_env.settingsPath);

    showPanel(0);
    TabStrip1->setCurrentIndex(0);
    if (!commandLine.contains(QLatin1String("-0 "))) {
        const auto left = IntValue(settings, QStringLiteral("Left"));
        const auto topv = IntValue(settings, QStringLiteral("Top"));
        // Left and Top are stored in twips; a missing value keeps that coordinate where it is.
        move(left ? TwipsToPixels(*left) : x(), topv ? TwipsToPixels(*topv) : y());
    }
    chkStartTime->setChecked(IntValue(settings, QStringLiteral("StartTime")).value_or(0) != 0);
    MoveMouse->setChecked(IntValue(settings, QStringLiteral("MoveMouse")).value_or(0) != 0);
    Reverse->setChecked(IntValue(settings, QStringLiteral("Revers")).value_or(0) != 0);
    Command5->hide();

    for (const LineFormat& f : LineFormats()) {
        combo1st->addItem(f.caption);
        combo2nd->addItem(f.caption);
    }
    combo1st->setCurrentIndex(0);
    combo2nd->setCurrentIndex(2);
    SelectSaved(combo1st, settings, QStringLiteral("Line1"));
    SelectSaved(combo2nd, settings, QStringLiteral("Line2"));

    const auto& colours = Colours();
    for (int i = 0; i < kStartColourRows; ++i) Combo1->addItem(colours[size_t(i)].name);
    for (int i = 0; i < kAlarmColourRows; ++i) {
        Combo2->addItem(colours[size_t(i)].name);
        Combo3->addItem(colours[size_t(i)].name);
    }
    // Colour combos start with no row chosen, so a missing saved value leaves that colour unset.
    for (QComboBox* c : {Combo1, Combo2, Combo3}) c->setCurrentIndex(-1);
    SelectSaved(Combo1, settings, QStringLiteral("Col1"));
    SelectSaved(Combo2, settings, QStringLiteral("Col2"));
    SelectSaved(Combo3, settings, QStringLiteral("Col3"));

    ComboType->addItems({QStringLiteral("No Border"), QStringLiteral("Border"), QStringLiteral("Windows")});
    ComboType->setCurrentIndex(1);
    SelectSaved(ComboType, settings, QStringLiteral("FType"));

    SecsBefore->setText(settings.value(QStringLiteral("SecsBef"), QStringLiteral("15")));
    Size->setText(settings.value(QStringLiteral("Size"), QStringLiteral("8")));
    Smooth->setChecked(IntValue(settings, QStringLiteral("Smooth")).value_or(0) != 0);

    const auto uzLeft = IntValue(settings, QStringLiteral("UzLeft"));
    const auto uzTop = IntValue(settings, QStringLiteral("UzTop"));
    // The last clock position is kept only when both coordinates were readable.
    if (uzLeft && uzTop) m_lastClockTwips = QPoint(*uzLeft, *uzTop);

    // reset sets the label to now and closes any clock before the command line can start a new
    // one.
    reset();
    m_lastMinutes = QStringLiteral("0");

    bool hidden = false;
    if (withArguments) {
        // With arguments the -R and -M flags decide the boxes, so a flag left out unchecks the
        // saved choice.
        Reverse->setChecked(commandLine.contains(QLatin1String("-R ")));
        MoveMouse->setChecked(commandLine.contains(QLatin1String("-M ")));
        if (commandLine.contains(QLatin1String("-F "))) hidden = true;
        if (commandLine.contains(QLatin1String("-X1 "))) {
            Smooth->show();
            LabelSmooth->show();
        }
        applyOptions(commandLine);
    }
    // Hidden settings come back by a right click on the clock: without one they stay shown.
    setVisible(!(hidden && m_clock));
    if (chkStartTime->isChecked()) {
        // The main window is hidden at once; the alarm dialog opened here stays on screen.
        openAlarmDialog();
        hide();
    }
}

void Hauptfenster::applyOptions(const QString& commandLine) {
    // Returns everything after the option up to the end, later options included: for "-S 30 -M "
    // it gives "30 -M ".
    auto after = [&](const char* option) -> std::optional<QString> {
        const qsizetype at = commandLine.indexOf(QLatin1String(option));
        if (at < 0) return std::nullopt;
        return commandLine.mid(at + qsizetype(qstrlen(option)));
    };
    // Each of -T, -S and -U starts a clock; a later one replaces the clock of an earlier one,
    // because startClock closes it first.
    if (const auto text = after("-T ")) {
        setAlarmLabel(*text);
        setAlarmAndStart();
    }
    if (const auto text = after("-S ")) {
        plusMin->setText(*text);
        setAlarmAndStart();
    }
    if (const auto text = after("-U ")) {
        // -U takes a time only: today's date is put before it.
        setAlarmLabel(FormatAlarmDate(now().date()) + QLatin1Char(' ') + *text);
        setAlarmAndStart();
    }
}

// ---- alarm entry ----

void Hauptfenster::setAlarm1(const QString& text) {
    // Setting the box always counts as a change, even to the text it already holds.
    if (Alarm1->text() == text) onAlarm1Changed(text);
    else Alarm1->setText(text);
}

void Hauptfenster::setAlarmDate(const QDate& date) {
    const QString current = AnzAlarm->text().trimmed();
    const qsizetype blank = current.indexOf(QLatin1Char(' '));
    // Only the date changes: the text after the first blank is kept, or midnight when the label
    // has no blank.
    const QString time = blank < 0 ? QStringLiteral("00:00:00") : current.mid(blank + 1);
    AnzAlarm->setText(FormatAlarmDate(date) + QLatin1Char(' ') + time);
}

void Hauptfenster::setAlarmLabel(const QString& text) {
    AnzAlarm->setText(text);
    // The label takes the text as given even when it does not parse; only a parsed moment updates
    // the other boxes.
    if (const auto alarm = ParseAlarmMoment(text)) {
        {
            // The time as given goes into "at" without rewriting the label.
            const QSignalBlocker block(Alarm1);
            // The time is the text after the first blank: "<date> 18:00" gives "18:00".
            Alarm1->setText(text.trimmed().section(QLatin1Char(' '), 1).trimmed());
        }
        showAlarm(*alarm);
    } else {
        buildCommandoZeile();
    }
}

void Hauptfenster::onAlarm1Changed(const QString& text) {
    // While this flag is set, changes to the minutes box do not recompute the alarm moment.
    m_editingAlarmTime = true;
    updateAlarm(text);
}

// Three cases: a valid time with a valid label date rewrites the label and the other boxes; a
// partial time such as "18:" leaves the label as it is; anything else resets the label to now.
void Hauptfenster::updateAlarm(const QString& timeText) {
    const auto tod = ParseTimeOfDay(timeText);
    const auto moment = ParseAlarmMoment(AnzAlarm->text());
    if (!tod && moment && MayBecomeATime(timeText)) return;  // still being typed: the date stays
    if (!tod || !moment) {
        AnzAlarm->setText(now().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")));
        return;
    }
    const QDate date = moment->date();
    AnzAlarm->setText(FormatAlarmDate(date) + QLatin1Char(' ') + timeText.trimmed());
    showAlarm(LocalMoment(date, *tod));
}

// The minutes box gets the seconds to the alarm divided by 60: 90 seconds show as 1.5. Blocking
// its signal keeps onPlusMinChanged from rounding that back into a new moment.
void Hauptfenster::showAlarm(const QDateTime& alarm) {
    if (!m_inMinutesRule) {
        // Not while the minutes box itself is being typed in: it would eat a typed "2." on its way to "2.5".
        const QSignalBlocker block(plusMin);
        plusMin->setText(QString::number(double(SecondsTo(now(), alarm)) / 60.0));
    }
    {
        // Blocked so onCalendarChanged does not run and switch to time entry.
        const QSignalBlocker block(Kalender);
        Kalender->setSelectedDate(alarm.date());
    }
    buildCommandoZeile();
}

void Hauptfenster::buildCommandoZeile() {
    // The example must run as typed here: the program is installed as "pindral".
    m_commandoZeile = QStringLiteral("pindral");
    if (Reverse->isChecked()) m_commandoZeile += QStringLiteral(" -R ");
    if (MoveMouse->isChecked()) m_commandoZeile += QStringLiteral(" -M ");
    m_commandoZeile += m_minutesMode ? QStringLiteral(" -S ") + plusMin->text()
                                     : QStringLiteral(" -T ") + AnzAlarm->text();
}

void Hauptfenster::writeAlarmMoment(const QDateTime& moment) {
    // The date goes first, because setAlarm1 reads the date back from the label.
    setAlarmDate(moment.date());
    setAlarm1(moment.time().toString(QStringLiteral("hh:mm")));
}

void Hauptfenster::onPlusMinChanged(const QString& text) {
    const auto minutes = ParseNumber(text);
    // Text that is no number or lies beyond kMaxMinutes in size leaves the alarm as it is.
    if (!minutes || qAbs(*minutes) > kMaxMinutes) return;
    if (!m_editingAlarmTime) {
        const QDateTime base = now();
        const QDateTime whole = base.addMSecs(-base.time().msec());
        // The current minute plus the number is what gets rounded. Minutes count from now, date
        // included: an alarm past midnight belongs to tomorrow.
        const double minute = whole.time().minute();
        // Half-even rounding of minute plus offset: at 10:20:40 an entry of 2.5 rounds 22.5 to 22,
        // an alarm at 10:22:40; at 10:21:40 it rounds 23.5 to 24, an alarm at 10:24:40. Seconds
        // are kept.
        const auto offset = std::int64_t(RoundHalfEven(minute + *minutes) - minute);
        const QDateTime alarm = whole.addSecs(offset * 60);
        setAlarmDate(alarm.date());
        // While set, showAlarm leaves the minutes box with the text the user typed.
        m_inMinutesRule = true;
        setAlarm1(alarm.time().toString(QStringLiteral("hh:mm:ss")));
        m_inMinutesRule = false;
    }
    m_lastMinutes = text;
}

void Hauptfenster::onSecsBeforeChanged(const QString& text) {
    const QString normal = NormaliseSecsBefore(text);
    // Writing the box calls this handler again; it stops once NormaliseSecsBefore returns its
    // input unchanged.
    if (normal != text) SecsBefore->setText(normal);
}

void Hauptfenster::onCalendarChanged() {
    const auto moment = ParseAlarmMoment(AnzAlarm->text());
    // The label's time is kept, or midnight when the label does not parse.
    const QTime time = moment ? moment->time() : QTime(0, 0);
    const QDate date = Kalender->selectedDate();
    AnzAlarm->setText(FormatAlarmDate(date) + QLatin1Char(' ') + time.toString(QStringLiteral("hh:mm:ss")));
    // Picking a date switches to time entry, so the example uses -T.
    m_minutesMode = false;
    showAlarm(LocalMoment(date, time));
}

bool Hauptfenster::eventFilter(QObject* watched, QEvent* e) {
    if (watched == Command5 && e->type() == QEvent::FocusIn) {
        // A Tab or click onto Hide Config stops the tick; focus moves made by the program, as in
        // setRunning, do not.
        if (ByUser(e)) Timer1->stop();
    } else if (watched == ResetButton && e->type() == QEvent::FocusIn) {
        // Reset stops the tick the same way, but only after more than five ticks since the last
        // start.
        if (ByUser(e) && m_tickCount > 5) Timer1->stop();
    } else if (watched == Alarm1 && e->type() == QEvent::FocusOut) {
        m_editingAlarmTime = false;
        m_minutesMode = false;
    } else if (watched == plusMin && (e->type() == QEvent::KeyPress || e->type() == QEvent::FocusOut)) {
        m_minutesMode = true;
        m_editingAlarmTime = false;
    }
    // Events are never swallowed: the base class decides.
    return QWidget::eventFilter(watched, e);
}

// ---- buttons ----

void Hauptfenster::setAlarmAndStart() {
    // An alarm run turns off the start colours and arms the alarm for ColourStep.
    m_startColours = false;
    m_alarmActive = true;
    startClock();
}

void Hauptfenster::closeClock() {
    if (!m_clock) return;
    // The position is kept before the window goes, so exitProgram can save it.
    m_lastClockTwips = m_clock->positionTwips();
    m_clock->hide();
    m_clock.reset();
}

void Hauptfenster::startClock() {
    const ClockStyle style = StyleFromSelection(ComboType->currentIndex());
    const auto layout = ComputeLayout(style, Size->text(), lineRow(combo1st->currentIndex()),
                                      lineRow(combo2nd->currentIndex()));
    // A bad size shows a message and leaves any running clock as it is.
    if (!layout) {
        m_env.message(kTitle, QStringLiteral("The size \"%1\" is no number above 0 and at most %2.")
                                  .arg(Size->text())
                                  .arg(kMaxFontSize));
        return;
    }
    // A clock window already open is closed first: none is left behind on top.
    closeClock();
    auto show = [this] { showMainWindow(); };
    switch (style) {
    // Border and Windows styles get their own classes; every other style gets MausZeiger.
    case ClockStyle::Border: m_clock = std::make_unique<MausZeiger2>(show); break;
    case ClockStyle::Windows: m_clock = std::make_unique<MausZeiger3>(show); break;
    default: m_clock = std::make_unique<MausZeiger>(show); break;
    }
    m_clock->applyLayout(*layout);
    const SettingsStore settings(m_env.settingsPath);
    const auto uzLeft = IntValue(settings, QStringLiteral("uzLeft"));
    const auto uzTop = IntValue(settings, QStringLiteral("uzTop"));
    // The clock moves to a saved position only when both coordinates are readable.
    if (uzLeft && uzTop) m_clock->moveTwips(QPoint(*uzLeft, *uzTop));
    m_line2Used = layout->line2Used;
    m_clock->setLine1(QStringLiteral(" Pindral "));
    // Following the mouse needs a 10 ms tick; a plain clock updates every second.
    Timer1->setInterval(MoveMouse->isChecked() ? 10 : 1000);
    m_clock->show();
    Timer1->start();
    setRunning(true);
    // Counting restarts so the first ticks make the new clock topmost.
    m_tickCount = 0;
}

void Hauptfenster::setRunning(bool running) {
    // These buttons are hidden while a clock runs and Hide Config is shown in their place.
    const QList<QWidget*> configuring{Command1, Command2, Command3, SetUhr};
    Command5->setVisible(running);
    if (!running)
        for (QWidget* b : configuring) b->show();
    // Hiding the focused button would pass the focus on as if by Tab, and a "Hide Config" that
    // gets it that way stops the clock. So the focus moves first, by the program.
    QWidget* focus = focusWidget();
    if (running && configuring.contains(focus)) Command5->setFocus(Qt::OtherFocusReason);
    if (!running && focus == Command5) Command2->setFocus(Qt::OtherFocusReason);
    if (running)
        for (QWidget* b : configuring) b->hide();
}

void Hauptfenster::reset() {
    const QDateTime current = now();
    AnzAlarm->setText(current.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")));
    // setAlarm1 sets m_editingAlarmTime, so the "0" written to the minutes box below does not
    // recompute the alarm; the flag is cleared after.
    setAlarm1(current.toString(QStringLiteral("hh:mm")));
    m_alarmActive = false;
    Timer1->stop();
    plusMin->setText(QStringLiteral("0"));
    m_editingAlarmTime = false;
    closeClock();
    setRunning(false);
    // Without an alarm the clock uses the start colours.
    m_startColours = true;
    m_tickCount = 0;
}

void Hauptfenster::hideConfig() {
    Timer1->stop();
    // The tick pauses while the window hides and starts again a full interval later.
    hide();
    Timer1->start();
}

void Hauptfenster::showMainWindow() {
    showNormal();
    raise();
    activateWindow();
}

void Hauptfenster::about() {
    // The window is the about box's parent and must outlive it.
    auto* box = new frmAbout(*this);
    box->LetCommandoZeile(m_commandoZeile);
    box->show();
}

void Hauptfenster::openAlarmDialog() {
    auto* dialog = new FormOK(*this);
    dialog->show();
}

void Hauptfenster::exitProgram() {
    // closeEvent also calls this, so the guard keeps settings from being written twice.
    if (m_exiting) return;
    m_exiting = true;
    SettingsStore s(m_env.settingsPath);
    // Positions are written in twips and read back through TwipsToPixels in load.
    s.setValue(QStringLiteral("Left"), QString::number(x() * kTwipsPerPixel));
    s.setValue(QStringLiteral("Top"), QString::number(y() * kTwipsPerPixel));
    s.setValue(QStringLiteral("Col1"), QString::number(Combo1->currentIndex()));
    s.setValue(QStringLiteral("Col2"), QString::number(Combo2->currentIndex()));
    s.setValue(QStringLiteral("Col3"), QString::number(Combo3->currentIndex()));
    s.setValue(QStringLiteral("Line1"), QString::number(combo1st->currentIndex()));
    s.setValue(QStringLiteral("Line2"), QString::number(combo2nd->currentIndex()));
    s.setValue(QStringLiteral("FType"), QString::number(ComboType->currentIndex()));
    s.setValue(QStringLiteral("SecsBef"), SecsBefore->text());
    s.setValue(QStringLiteral("StartTime"), Bool01(chkStartTime->isChecked()));
    s.setValue(QStringLiteral("MoveMouse"), Bool01(MoveMouse->isChecked()));
    s.setValue(QStringLiteral("Revers"), Bool01(Reverse->isChecked()));
    s.setValue(QStringLiteral("Size"), Size->text());
    // Without a clock window in this run, the last known clock position is written back.
    const std::optional<QPoint> clockPos = m_clock ? std::optional<QPoint>(m_clock->positionTwips()) : m_lastClockTwips;
    if (clockPos) {
        s.setValue(QStringLiteral("UzLeft"), QString::number(clockPos->x()));
        s.setValue(QStringLiteral("UzTop"), QString::number(clockPos->y()));
    }
    s.setValue(QStringLiteral("Smooth"), Bool01(Smooth->isChecked()));
    if (!s.sync())
        m_env.message(kTitle, QStringLiteral("The settings could not be saved to %1.").arg(m_env.settingsPath));
    Timer1->stop();
    if (m_clock) m_clock->hide();
    m_env.quit();
}

void Hauptfenster::closeEvent(QCloseEvent* e) {
    exitProgram();
    // Closing the settings window ends the program.
    e->accept();
}

// ---- the tick ----

void Hauptfenster::tick() {
    // The count stops at 32767 and runs even without a clock.
    if (m_tickCount < 32767) ++m_tickCount;
    if (!m_clock) return;
    const QDateTime current = now();
    const QColor face = buttonFace();

    std::optional<std::int64_t> secs;
    std::int64_t wholeDays = 0;
    // secs and wholeDays stay unset when the label holds no valid moment.
    if (const auto alarm = ParseAlarmMoment(AnzAlarm->text())) {
        secs = SecondsTo(current, *alarm);
        wholeDays = current.date().daysTo(alarm->date());
    }

    ColourInput in;
    in.alarmActive = m_alarmActive;
    in.startColours = m_startColours;
    in.secs = secs;
    in.secsBefore = SecsBefore->text();
    in.startRow = Combo1->currentIndex();
    in.preRow = Combo2->currentIndex();
    in.alarmRow = Combo3->currentIndex();
    in.smooth = Smooth->isChecked();
    in.currentBackground = m_clock->backColour();
    in.buttonFace = face;
    const ColourResult colour = ColourStep(in);
    // ColourStep may disarm the alarm; its answer is kept for the next tick.
    m_alarmActive = colour.alarmActive;
    if (colour.textColour) m_clock->setTextColour(*colour.textColour, face);
    if (colour.ok && colour.newColour != m_clock->backColour()) {
        // The kNoColour value hides the clock and ends the tick: lines are not written and the
        // mouse is not followed.
        if (colour.newColour == double(kNoColour)) {
            m_clock->hide();
            return;
        }
        // The colour is rounded half-even to a whole value before use.
        m_clock->setBackColour(RoundHalfEven(colour.newColour), face);
        m_clock->show();
    }

    // The count-down needs only the alarm moment; a colour list left empty does not stop it.
    CountDown count;
    if (secs) count = ComputeCountDown(*secs, line1Pattern(), m_env.locale);

    // m_tickCount is 1 and 2 on the first two ticks after a start, so the clock is made topmost
    // twice.
    if (m_tickCount < 3) m_clock->makeTopmost();
    // With no time text the day part becomes the calendar days up to the alarm date: two days
    // ahead gives "2 days ".
    if (count.timeText.isEmpty()) count.daysText = QString::number(wholeDays) + QStringLiteral(" days ");
    QString line1;
    if (Reverse->isChecked()) {
        if (m_line2Used) {
            line1 = count.timeText;
            m_clock->setLine2(count.yearsText + count.monthsText + count.daysText);
        } else {
            line1 = count.yearsText + count.monthsText + count.daysText + count.timeText;
        }
    } else {
        // Without count-down both lines show the current time in their chosen patterns.
        const QString p2 = lineRow(combo2nd->currentIndex()).pattern;
        line1 = FormatPattern(current, line1Pattern(), WeekRule::MondayFirstFourDays, m_env.locale);
        m_clock->setLine2(FormatPattern(current, p2, WeekRule::MondayFirstFourDays, m_env.locale));
    }
    m_clock->setLine1(QLatin1Char(' ') + line1 + QLatin1Char(' '));
    // Mouse following runs after the lines are written, once per tick.
    if (MoveMouse->isChecked()) m_clock->moveTwips(FollowMouseTwips(m_env.cursorPos()));
}

}  // namespace pindral
