/*
 * Shows one of two HTML pages built into the program in a window of its own. navigate shows the
 * product page when the address equals kProductPage and a not-available page for any other
 * address, then sets the caption to that page's title. StartingAddress must be set before load,
 * which shows the window, starts a 5 ms timer that sets the caption once more and stops itself,
 * and navigates. Resizing keeps the browser's height and fits its width to the window.
 */
#include "frmbrowser.h"

#include "clockrules.h"
#include "frmabout.h"

#include <QResizeEvent>
#include <QTextBrowser>
#include <QTimer>

namespace pindral {

namespace {

// Design size of the window; the browser starts 10 pixels shorter than the window.
constexpr int kDesignWidth = 640;
constexpr int kDesignHeight = 480;
constexpr int kBrowserHeight = 470;

const char* const kProductHtml = R"(<html><head><title>Pindral</title></head><body>
<h1>Pindral</h1>
<p>A desktop clock that can ride along with the mouse cursor and change its colour
before and at an alarm moment.</p>
<h2>Quick start</h2>
<ul>
<li><b>Set Alarm and start</b> arms the alarm given under <i>at</i> or <i>in ... min</i>.</li>
<li><b>Start w/o alarm</b> shows the clock only.</li>
<li>Right-click the clock to bring back the settings; <b>Reset</b> stops it.</li>
</ul>
<p>Command line: <tt>pindral -R -M -S 30</tt> starts a count-down that follows the mouse,
with the alarm 30 minutes from now.</p>
</body></html>)";

const char* const kUnavailableHtml = R"(<html><head><title>Pindral</title></head><body>
<p>This page is not available here.</p></body></html>)";

}  // namespace

frmBrowser::frmBrowser(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("frmBrowser"));
    // The window deletes itself when closed, so a pointer to it is stale after closing.
    setAttribute(Qt::WA_DeleteOnClose);
    brwWebBrowser = new QTextBrowser(this);
    brwWebBrowser->setObjectName(QStringLiteral("brwWebBrowser"));
    // Links are not followed: the window shows built-in pages only.
    brwWebBrowser->setOpenLinks(false);
    brwWebBrowser->setOpenExternalLinks(false);
    brwWebBrowser->setGeometry(0, 0, kDesignWidth, kBrowserHeight);
    timTimer = new QTimer(this);
    timTimer->setObjectName(QStringLiteral("timTimer"));
    timTimer->setInterval(5);
    connect(timTimer, &QTimer::timeout, this, &frmBrowser::timerTick);
    resize(kDesignWidth, kDesignHeight);
}

void frmBrowser::load() {
    show();
    // With no address the window opens empty and the timer never runs.
    if (!StartingAddress.isEmpty()) {
        timTimer->start();
        navigate(StartingAddress);
    }
}

void frmBrowser::navigate(const QString& address) {
    // Any address other than kProductPage, including an empty one, gets the not-available page.
    brwWebBrowser->setHtml(QString::fromUtf8(address == kProductPage ? kProductHtml : kUnavailableHtml));
    setWindowTitle(brwWebBrowser->documentTitle());
}

void frmBrowser::timerTick() {
    // Built-in pages are never busy loading: the caption is the page's title at once.
    timTimer->stop();
    setWindowTitle(brwWebBrowser->documentTitle());
}

void frmBrowser::resizeEvent(QResizeEvent* e) {
    // The browser is narrower than the window by TwipsToPixels(100); qMax keeps the width at 0 for
    // a window narrower than that margin.
    const int width = e->size().width() - TwipsToPixels(100);
    brwWebBrowser->resize(qMax(width, 0), brwWebBrowser->height());
    QWidget::resizeEvent(e);
}

}  // namespace pindral
