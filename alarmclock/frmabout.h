#pragma once
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace pindral {

class Hauptfenster;

// The address of the product's page; the browser window shows it from a page built into the program.
extern const QString kProductPage;

// The about box: title, version, the command-line example, documentation and the product page.
class frmAbout : public QWidget {
    Q_OBJECT
public:
    // main must outlive the box (it is also its parent).
    explicit frmAbout(Hauptfenster& main);

    void LetCommandoZeile(const QString& text);
    bool webPageShown() const { return m_webPageShown; }

    void openWebPage();      // the link and the icon
    void openDocumentation();
    void StartSysInfo();
    // Reads a text value of the system's key store (read-only); false and empty when absent.
    bool GetKeyValue(const QString& keyRoot, const QString& keyName, const QString& subKeyRef, QString& keyVal) const;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    Hauptfenster& m_main;
    bool m_webPageShown = false;
    QLabel* picIcon;
    QLabel* lblTitle;
    QLabel* lblVersion;
    QLabel* lblDescription;
    QLabel* Label1;
    QLabel* lblDisclaimer;
    QLabel* Label2;
    QLineEdit* Text1;
    QPushButton* cmdOK;
    QPushButton* Command1;
    QPushButton* cmdSysInfo;
};

}  // namespace pindral
