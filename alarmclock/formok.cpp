/*
 * Lets the user choose the alarm either as a time of day in the hour and minute lists or as
 * minutes from now; Check1 toggles between them and the choice is remembered as StartMinutes in
 * the settings file. A one-second timer shows the current time and, in minute mode, the alarm time
 * that would be set. OK and Start both turn the chosen text into a moment through alarmMoment and
 * hand it to the main window. Start also starts the alarm and marks the dialog as started, which
 * closeEvent reads to decide whether the main window is shown again.
 */
#include "formok.h"

#include "clockrules.h"
#include "dateformat.h"
#include "hauptfenster.h"
#include "settingsstore.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace pindral {

namespace {
template <class W>
W* Named(W* w, const char* name) {
    w->setObjectName(QLatin1String(name));
    return w;
}
// Drops the milliseconds so that minute arithmetic starts from the second the clock shows.
QDateTime WholeSeconds(const QDateTime& t) { return t.addMSecs(-t.time().msec()); }
}  // namespace

FormOK::FormOK(Hauptfenster& main)
    : QWidget(&main, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                         Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_main(main) {
    setObjectName(QStringLiteral("FormOK"));
    setWindowTitle(QStringLiteral("Set Alarm Time"));
    setAttribute(Qt::WA_DeleteOnClose);

    Check1 = Named(new QCheckBox(QStringLiteral("in minutes")), "Check1");
    ComboHour = Named(new QComboBox, "ComboHour");
    ComboMin = Named(new QComboBox, "ComboMin");
    ComboInMinutes = Named(new QComboBox, "ComboInMinutes");
    for (QComboBox* c : {ComboHour, ComboMin, ComboInMinutes}) c->setEditable(true);
    Label1 = Named(new QLabel, "Label1");
    ZeitZeigen = Named(new QLabel(QStringLiteral("time")), "ZeitZeigen");
    Label3 = Named(new QLabel, "Label3");
    ok = Named(new QPushButton(QStringLiteral("Config")), "ok");
    Start = Named(new QPushButton(QStringLiteral("Start")), "Start");
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1000);

    auto* g = new QGridLayout(this);
    g->addWidget(ZeitZeigen, 0, 0, 1, 3);
    g->addWidget(Check1, 1, 0, 1, 3);
    auto* lists = new QHBoxLayout;
    lists->addWidget(ComboHour);
    lists->addWidget(ComboMin);
    lists->addWidget(ComboInMinutes);
    g->addLayout(lists, 2, 0, 1, 3);
    g->addWidget(Label1, 3, 0, 1, 3);
    g->addWidget(Label3, 4, 0, 1, 3);
    g->addWidget(ok, 5, 0);
    g->addWidget(Start, 5, 2);

    for (int h = 0; h < 24; ++h) ComboHour->addItem(QStringLiteral("%1").arg(h, 2, 10, QLatin1Char('0')));
    ComboMin->addItems({"00", "15", "30", "45"});
    ComboInMinutes->addItems({"05", "15", "30", "45", "60", "75", "90", "120", "180", "240", "480"});
    // The hour list opens on the next full hour; 23 wraps to "00".
    const int next = (m_main.environment().now().time().hour() + 1) % 24;
    ComboHour->setCurrentText(QStringLiteral("%1").arg(next, 2, 10, QLatin1Char('0')));
    ComboMin->setCurrentText(QStringLiteral("00"));
    ComboInMinutes->setCurrentText(QStringLiteral("30"));
    ComboInMinutes->hide();

    connect(Check1, &QCheckBox::clicked, this, &FormOK::onCheck);
    connect(ok, &QPushButton::clicked, this, &FormOK::onOk);
    connect(Start, &QPushButton::clicked, this, &FormOK::onStart);
    connect(Timer1, &QTimer::timeout, this, &FormOK::timerTick);

    const SettingsStore settings(m_main.environment().settingsPath);
    Check1->setChecked(settings.value(QStringLiteral("StartMinutes"), QStringLiteral("0")).trimmed() == "1");
    // onCheck runs before the first tick so that the lists and labels match the restored mode
    // before anything is shown.
    onCheck();
    timerTick();
    Timer1->start();
}

void FormOK::onCheck() {
    const bool minutes = Check1->isChecked();
    Label1->setText(minutes ? QStringLiteral("                     min") : QStringLiteral("h                    min"));
    ComboHour->setVisible(!minutes);
    ComboMin->setVisible(!minutes);
    ComboInMinutes->setVisible(minutes);
}

void FormOK::timerTick() {
    const Environment& env = m_main.environment();
    const QDateTime now = env.now();
    ZeitZeigen->setText(FormatPattern(now, m_main.line1Pattern(), WeekRule::SundayJan1, env.locale));
    // Only in minute mode; in hour mode the lists already show the time.
    const auto moment = Check1->isChecked() ? alarmMoment() : std::nullopt;
    Label3->setText(moment ? moment->time().toString(QStringLiteral("hh:mm")) : QString());
}

std::optional<QDateTime> FormOK::alarmMoment() const {
    const QDateTime now = WholeSeconds(m_main.environment().now());
    if (Check1->isChecked()) {
        const auto minutes = ParseNumber(ComboInMinutes->currentText());
        if (!minutes || qAbs(*minutes) > 1e8) return std::nullopt;
        // Seconds are dropped: at 10:00:40, "30" minutes give an alarm at 10:30. Rounding sends
        // halves to even, so "2.5" adds 2 minutes.
        const QDateTime at = now.addSecs(std::int64_t(RoundHalfEven(*minutes)) * 60);
        // The alarm keeps the date of the moment, so one past midnight falls on tomorrow.
        return QDateTime(at.date(), QTime(at.time().hour(), at.time().minute()));
    }
    // The two lists are joined as "hh:mm", so an edited entry such as "25" fails in
    // ParseTimeOfDay.
    const auto tod = ParseTimeOfDay(ComboHour->currentText() + QLatin1Char(':') + ComboMin->currentText());
    if (!tod) return std::nullopt;
    // A time of day already past today means tomorrow.
    const QDate date = *tod < now.time() ? now.date().addDays(1) : now.date();
    // A time equal to the current time is not earlier, so it stays today.
    return LocalMoment(date, *tod);
}

bool FormOK::writeAlarm() {
    const auto moment = alarmMoment();
    if (!moment) {
        const QString text = Check1->isChecked()
                                 ? ComboInMinutes->currentText()
                                 : ComboHour->currentText() + QLatin1Char(':') + ComboMin->currentText();
        // The message quotes the raw text of whichever lists are in use.
        m_main.environment().message(windowTitle(), QStringLiteral("\"%1\" is no valid alarm time.").arg(text));
        return false;
    }
    m_main.writeAlarmMoment(*moment);
    return true;
}

void FormOK::onOk() {
    if (!writeAlarm()) return;
    close();
    m_main.showMainWindow();
}

void FormOK::onStart() {
    if (!writeAlarm()) return;
    m_main.setAlarmAndStart();
    // Set before close() so that closeEvent does not show the main window again.
    m_started = true;
    close();
}

// Runs for every close, the title bar's button included: it stops the timer and saves the mode,
// and with WA_DeleteOnClose the dialog is then deleted.
void FormOK::closeEvent(QCloseEvent* e) {
    Timer1->stop();
    if (!m_started) m_main.showMainWindow();
    SettingsStore settings(m_main.environment().settingsPath);
    settings.setValue(QStringLiteral("StartMinutes"), Check1->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    settings.sync();
    e->accept();
}

}  // namespace pindral
