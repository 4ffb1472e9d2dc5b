#pragma once
#include <QString>
#include <QWidget>

class QTextBrowser;
class QTimer;

namespace pindral {

// Shows one page. Pages come from the program itself: the window never goes to the network.
class frmBrowser : public QWidget {
    Q_OBJECT
public:
    explicit frmBrowser(QWidget* parent);

    QString StartingAddress;
    // Shows the window and opens StartingAddress.
    void load();
    void navigate(const QString& address);
    QTextBrowser* browser() const { return brwWebBrowser; }

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void timerTick();

    QTextBrowser* brwWebBrowser;
    QTimer* timTimer;
};

}  // namespace pindral
