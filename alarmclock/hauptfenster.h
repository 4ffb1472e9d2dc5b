#pragma once
#include "clockrules.h"
#include "environment.h"
#include "mauszeiger.h"

#include <QWidget>
#include <memory>
#include <optional>

class QCalendarWidget;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabBar;
class QApplication;
class QTimer;

namespace pindral {

// Application-wide settings of the clock program: only Exit ends it, so closing a dialog
// while the main window is hidden keeps the clock running.
void PrepareApplication(QApplication& app);

// The main window: settings, alarm entry, and the tick that drives the clock window.
class Hauptfenster : public QWidget {
    Q_OBJECT
public:
    explicit Hauptfenster(Environment env);
    ~Hauptfenster() override;

    // Start-up: settings, reset, command-line options. Shows the window unless an option hides it.
    void load();

    // Button actions.
    void setAlarmAndStart();  // "Set Alarm and start"
    void startClock();        // "Start w/o alarm"
    void exitProgram();       // "Exit", also closing the window
    void about();
    void hideConfig();
    void reset();
    void openAlarmDialog();   // "Alarm time"

    // One tick of the clock timer.
    void tick();

    void updateAlarm(const QString& timeText);
    void showMainWindow();
    // Writes an alarm moment given by the dialog: its date into the alarm label, its time into "at".
    void writeAlarmMoment(const QDateTime& moment);

    ClockWindow* clockWindow() const { return m_clock.get(); }
    bool alarmActive() const { return m_alarmActive; }
    bool startColours() const { return m_startColours; }
    bool minutesMode() const { return m_minutesMode; }
    int tickCount() const { return m_tickCount; }
    QString commandoZeile() const { return m_commandoZeile; }
    QString line1Pattern() const;
    const Environment& environment() const { return m_env; }
    QColor buttonFace() const;

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void build();
    void showPanel(int tab);
    void onAlarm1Changed(const QString& text);
    void onPlusMinChanged(const QString& text);
    void onSecsBeforeChanged(const QString& text);
    void onCalendarChanged();
    void setAlarm1(const QString& text);
    // Sets the alarm label as an option gives it; "at", the minutes, the calendar and the example follow.
    void setAlarmLabel(const QString& text);
    // The views of an alarm moment: minutes from now, calendar, command-line example.
    void showAlarm(const QDateTime& alarm);
    void buildCommandoZeile();
    void setAlarmDate(const QDate& date);
    void setRunning(bool running);
    void closeClock();
    void applyOptions(const QString& commandLine);
    QDateTime now() const;
    const LineFormat& lineRow(int index) const;

    Environment m_env;
    std::unique_ptr<ClockWindow> m_clock;
    std::optional<QPoint> m_lastClockTwips;  // kept for saving when no clock window is open
    bool m_alarmActive = false;
    bool m_startColours = true;
    bool m_editingAlarmTime = false;
    bool m_minutesMode = false;
    bool m_exiting = false;
    bool m_inMinutesRule = false;
    QString m_lastMinutes;
    qint16 m_tickCount = 0;
    bool m_line2Used = false;
    QString m_commandoZeile;

    QTabBar* TabStrip1 = nullptr;
    QWidget* frameApp = nullptr;
    QWidget* frameColors = nullptr;
    QWidget* frameFormat = nullptr;
    QCheckBox* Reverse = nullptr;
    QCheckBox* MoveMouse = nullptr;
    QLineEdit* Size = nullptr;
    QCheckBox* chkStartTime = nullptr;
    QComboBox* ComboType = nullptr;
    QComboBox* Combo1 = nullptr;
    QLineEdit* SecsBefore = nullptr;
    QComboBox* Combo2 = nullptr;
    QComboBox* Combo3 = nullptr;
    QCheckBox* Smooth = nullptr;
    QLabel* LabelSmooth = nullptr;
    QComboBox* combo1st = nullptr;
    QComboBox* combo2nd = nullptr;
    QLabel* AnzAlarm = nullptr;
    QPushButton* SetUhr = nullptr;
    QPushButton* Command1 = nullptr;
    QCalendarWidget* Kalender = nullptr;
    QLineEdit* Alarm1 = nullptr;
    QLineEdit* plusMin = nullptr;
    QPushButton* Command2 = nullptr;
    QPushButton* Command3 = nullptr;
    QPushButton* Command4 = nullptr;
    QPushButton* Command5 = nullptr;
    QPushButton* ResetButton = nullptr;
    QTimer* Timer1 = nullptr;
};

}  // namespace pindral
