#pragma once
#include "clockrules.h"

#include <QLabel>
#include <QWidget>
#include <functional>

namespace pindral {

// The small clock window: one or two centred lines whose colours the tick sets.
// The three styles differ in border and task-bar presence only.
class ClockWindow : public QWidget {
    Q_OBJECT
public:
    ClockWindow(ClockStyle style, std::function<void()> showMainWindow);

    ClockStyle style() const { return m_style; }
    QLabel* label1() const { return m_label1; }
    QLabel* label2() const { return m_label2; }

    void applyLayout(const ClockLayout& layout);

    // Background as a packed colour (may be a system-colour reference or a blended fraction).
    double backColour() const { return m_backColour; }
    void setBackColour(double packed, const QColor& buttonFace);
    void setTextColour(std::int64_t packed, const QColor& buttonFace);

    void setLine1(const QString& text);
    void setLine2(const QString& text);

    void makeTopmost();
    int topmostCount() const { return m_topmostCount; }

    QPoint positionTwips() const;
    void moveTwips(const QPoint& twips);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void fitLabel(QLabel* label);

    ClockStyle m_style;
    std::function<void()> m_showMainWindow;
    QLabel* m_label1;
    QLabel* m_label2;
    double m_backColour = double(kButtonFace);
    QColor m_textColour = Qt::black;
    int m_topmostCount = 0;
    int m_labelLeft = 3;
    int m_labelRight = 5;  // room right of the lines
};

class MausZeiger : public ClockWindow {
    Q_OBJECT
public:
    explicit MausZeiger(std::function<void()> showMainWindow);
};

class MausZeiger2 : public ClockWindow {
    Q_OBJECT
public:
    explicit MausZeiger2(std::function<void()> showMainWindow);
};

class MausZeiger3 : public ClockWindow {
    Q_OBJECT
public:
    explicit MausZeiger3(std::function<void()> showMainWindow);
};

}  // namespace pindral
