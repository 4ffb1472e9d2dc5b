#pragma once
#include <QDateTime>
#include <QWidget>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

namespace pindral {

class Hauptfenster;

// "Set Alarm Time": the alarm as a time of day or as minutes from now. Deletes itself when closed.
class FormOK : public QWidget {
    Q_OBJECT
public:
    // main must outlive the dialog (it is also its parent).
    explicit FormOK(Hauptfenster& main);

    bool started() const { return m_started; }
    void timerTick();
    // The alarm moment the dialog stands for, or nothing when its text is no time.
    std::optional<QDateTime> alarmMoment() const;

    void onOk();
    void onStart();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void onCheck();
    bool writeAlarm();

    Hauptfenster& m_main;
    bool m_started = false;
    QCheckBox* Check1;
    QComboBox* ComboHour;
    QComboBox* ComboMin;
    QComboBox* ComboInMinutes;
    QLabel* Label1;
    QLabel* ZeitZeigen;
    QLabel* Label3;
    QPushButton* ok;
    QPushButton* Start;
    QTimer* Timer1;
};

}  // namespace pindral
