/*
 * Builds the small clock window in three styles that differ only in window flags, object name and
 * the border painted for the Border style. The main window sets its layout in twips, its colours
 * as packed values and its two lines, and the window widens or lengthens to fit them. A left-drag
 * moves it, a right button or closing it calls back to show the main window, and every mouse move
 * raises it and adds to topmostCount.
 */
#include "mauszeiger.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>

namespace pindral {

namespace {

// Every style stays on top; the two tool styles have no title, and Windows is a normal window with
// a title. The return after the switch covers a value outside the three enumerators.
Qt::WindowFlags FlagsFor(ClockStyle style) {
    switch (style) {
    case ClockStyle::NoBorder:
        return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    case ClockStyle::Border:
        return Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint;
    case ClockStyle::Windows:
        return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint;
    }
    return Qt::Tool;
}

// NoBorder and any other value get the plain name.
const char* NameFor(ClockStyle style) {
    switch (style) {
    case ClockStyle::Border: return "MausZeiger2";
    case ClockStyle::Windows: return "MausZeiger3";
    default: return "MausZeiger";
    }
}

}  // namespace

ClockWindow::ClockWindow(ClockStyle style, std::function<void()> showMainWindow)
    : QWidget(nullptr, FlagsFor(style)), m_style(style), m_showMainWindow(std::move(showMainWindow)) {
    setObjectName(NameFor(style));
    setWindowTitle(QStringLiteral("Pindral"));
    setAutoFillBackground(true);
    // Tracking makes mouseMoveEvent arrive without a button held, so any pass of the mouse raises
    // the window.
    setMouseTracking(true);
    resize(TwipsToPixels(2490), TwipsToPixels(1425));

    m_label1 = new QLabel(QStringLiteral("Label1"), this);
    m_label1->setObjectName(QStringLiteral("Label1"));
    m_label2 = new QLabel(this);
    m_label2->setObjectName(QStringLiteral("Label2"));
    for (QLabel* l : {m_label1, m_label2}) {
        l->setAlignment(Qt::AlignCenter);
        l->setAttribute(Qt::WA_TranslucentBackground);
        l->setAutoFillBackground(false);
        // Mouse actions on a line are the window's own.
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    m_label1->move(TwipsToPixels(480), TwipsToPixels(120));
    m_label2->move(TwipsToPixels(750), TwipsToPixels(360));
    m_label1->adjustSize();
    // Only the width follows Label1's placeholder text plus 120 twips; applyLayout later replaces
    // this whole geometry.
    resize(m_label1->width() + TwipsToPixels(120), height());
}

void ClockWindow::applyLayout(const ClockLayout& l) {
    QFont f1 = m_label1->font();
    f1.setPointSizeF(l.font1);
    m_label1->setFont(f1);
    QFont f2 = m_label2->font();
    f2.setPointSizeF(l.font2);
    m_label2->setFont(f2);
    m_labelLeft = TwipsToPixels(l.labelLeft);
    const int labelWidth = TwipsToPixels(l.labelWidth);
    // Room right of the lines, in pixels, never negative; fitLabel adds it whenever it widens the
    // window.
    m_labelRight = qMax(0, TwipsToPixels(l.windowWidth) - m_labelLeft - labelWidth);
    m_label1->setGeometry(m_labelLeft, TwipsToPixels(l.label1Top), labelWidth, m_label1->sizeHint().height());
    m_label2->setGeometry(m_labelLeft, TwipsToPixels(l.label2Top), labelWidth, m_label2->sizeHint().height());
    m_label2->setVisible(l.line2Used);
    resize(TwipsToPixels(l.windowWidth), TwipsToPixels(l.windowHeight));
}

void ClockWindow::setBackColour(double packed, const QColor& buttonFace) {
    m_backColour = packed;
    // m_backColour keeps the unrounded value for backColour(); only the painted colour is rounded
    // to a whole packed value and resolved by ToQColor.
    const auto whole = std::int64_t(RoundHalfEven(packed));
    QPalette p = palette();
    p.setColor(QPalette::Window, ToQColor(whole, buttonFace));
    setPalette(p);
}

void ClockWindow::setTextColour(std::int64_t packed, const QColor& buttonFace) {
    m_textColour = ToQColor(packed, buttonFace);
    for (QLabel* l : {m_label1, m_label2}) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, m_textColour);
        l->setPalette(p);
    }
    // Only the Border style paints with the text colour, so only it needs a repaint.
    if (m_style == ClockStyle::Border) update();
}

void ClockWindow::paintEvent(QPaintEvent* e) {
    QWidget::paintEvent(e);
    // Window managers draw no border around a tool window without a title: the single border
    // is drawn here, in the text colour, which stands out from every background.
    if (m_style != ClockStyle::Border) return;
    QPainter p(this);
    p.setPen(m_textColour);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void ClockWindow::fitLabel(QLabel* label) {
    // The label follows its text; the window grows rather than cut a line off. Both lines keep
    // one width so that they stay centred on each other.
    const QSize hint = label->sizeHint();
    // The height grows to the hint and never shrinks.
    label->resize(label->width(), qMax(label->height(), hint.height()));
    // A wider text widens both lines to the same width; a narrower one leaves them as they are.
    if (hint.width() > label->width())
        for (QLabel* l : {m_label1, m_label2}) l->resize(hint.width(), l->height());
    const int needWidth = label->x() + label->width() + m_labelRight;
    const int needHeight = label->y() + label->height();
    // E.g. a 200-pixel window, label at x 40, m_labelRight 10: a 150-wide label needs 200, no
    // change; widened to 170 it needs 220 and the window grows to 220.
    if (needWidth > this->width() || (label->isVisibleTo(this) && needHeight > this->height()))
        resize(qMax(this->width(), needWidth), qMax(this->height(), label->isVisibleTo(this) ? needHeight : 0));
}

void ClockWindow::setLine1(const QString& text) {
    m_label1->setText(text);
    fitLabel(m_label1);
}

void ClockWindow::setLine2(const QString& text) {
    m_label2->setText(text);
    fitLabel(m_label2);
}

void ClockWindow::makeTopmost() {
    raise();
    // Counts every raise, including the one made on each mouse move.
    ++m_topmostCount;
}

QPoint ClockWindow::positionTwips() const { return pos() * kTwipsPerPixel; }

void ClockWindow::moveTwips(const QPoint& twips) {
    move(TwipsToPixels(twips.x()), TwipsToPixels(twips.y()));
}

void ClockWindow::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::RightButton && m_showMainWindow) m_showMainWindow();
}

void ClockWindow::mouseMoveEvent(QMouseEvent* e) {
    // The window's top-left corner is placed at the cursor's screen position.
    if (e->buttons() & Qt::LeftButton) move(e->globalPosition().toPoint());
    else if ((e->buttons() & Qt::RightButton) && m_showMainWindow) m_showMainWindow();
    makeTopmost();
}

void ClockWindow::closeEvent(QCloseEvent* e) {
    // Closed by the user (the task-bar style can be): the settings come back, so the program
    // is never left running without a window.
    if (m_showMainWindow) m_showMainWindow();
    QWidget::closeEvent(e);
}

// The three subclasses only fix the style.
MausZeiger::MausZeiger(std::function<void()> s) : ClockWindow(ClockStyle::NoBorder, std::move(s)) {}
MausZeiger2::MausZeiger2(std::function<void()> s) : ClockWindow(ClockStyle::Border, std::move(s)) {}
MausZeiger3::MausZeiger3(std::function<void()> s) : ClockWindow(ClockStyle::Windows, std::move(s)) {}

}  // namespace pindral
