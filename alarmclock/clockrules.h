#pragma once
#include <QColor>
#include <QDateTime>
#include <QLocale>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

// The clock's pure rules: its tables, colours, count-down and layout arithmetic.
namespace pindral {

struct LineFormat {
    QString caption;
    QString pattern;
};

// A packed colour is red + 256 * green + 65536 * blue; -1 means "no colour".
// A value with the top bit set refers to a system colour by index (low byte).
struct ColourRow {
    QString name;
    std::int64_t background;
    std::int64_t text;
};

constexpr std::int64_t kNoColour = -1;
constexpr std::int64_t kButtonFace = -2147483633;  // system colour 15 as a signed 32-bit number
constexpr int kTwipsPerPixel = 15;

const std::vector<LineFormat>& LineFormats();
const std::vector<ColourRow>& Colours();
constexpr int kStartColourRows = 9;  // rows 0..8
constexpr int kAlarmColourRows = 8;  // rows 0..7, no "Black"

bool IsSystemColour(std::int64_t packed);
// The RGB value of a packed colour; system colours take their value from buttonFace.
std::int64_t ResolveColour(std::int64_t packed, const QColor& buttonFace);
QColor ToQColor(std::int64_t packed, const QColor& buttonFace);
std::int64_t Pack(const QColor& c);

// Rounds to the nearest whole number, halves to even.
double RoundHalfEven(double v);

// The number a text box holds, or nothing when it is no number.
std::optional<double> ParseNumber(const QString& text);

// Text of the lead-time box after a change: its value rounded (halves to even), "0" when no
// number of 16-bit range.
QString NormaliseSecsBefore(const QString& text);

// The alarm moment as the label holds it: "dd.MM.yyyy", a blank and "hh:mm[:ss]".
std::optional<QDateTime> ParseAlarmMoment(const QString& text);
QString FormatAlarmDate(const QDate& d);  // dd.MM.yyyy
// The local moment of a date and a time of day. A time that the clocks skip when they jump
// forward (summer time) gives the first moment after the jump; a time that they pass twice
// when they go back gives its first pass.
QDateTime LocalMoment(const QDate& date, const QTime& time);
// A time of day as typed: "h:mm" or "h:mm:ss", blanks around allowed.
std::optional<QTime> ParseTimeOfDay(const QString& text);

// Whole seconds from now to the alarm; now is cut to whole seconds as the clock shows it.
std::int64_t SecondsTo(const QDateTime& now, const QDateTime& alarm);

// ---- colour step of one tick ----
struct ColourInput {
    bool alarmActive = false;
    bool startColours = false;
    std::optional<std::int64_t> secs;  // nothing when the alarm moment is no date and time
    QString secsBefore;                // lead in minutes
    int startRow = -1, preRow = -1, alarmRow = -1;
    bool smooth = false;
    double currentBackground = 0;
    QColor buttonFace;
};
struct ColourResult {
    bool ok = true;                    // false: the step failed and ended early
    double newColour = 0;
    std::optional<std::int64_t> textColour;
    bool alarmActive = false;
    bool fired = false;
};
ColourResult ColourStep(const ColourInput& in);

// ---- count-down step ----
struct CountDown {
    QString yearsText, monthsText, daysText, timeText;
};
CountDown ComputeCountDown(std::int64_t secs, const QString& line1Pattern, const QLocale& locale);

// ---- clock window layout, in twips ----
enum class ClockStyle { NoBorder = 0, Border = 1, Windows = 2 };
ClockStyle StyleFromSelection(int selection);

struct ClockLayout {
    double factor = 1;
    double font1 = 8, font2 = 8;
    double r1 = 1, r2 = 1;
    bool line2Used = false;
    double n = 0;
    double labelWidth = 0;
    double windowWidth = 0, windowHeight = 0;
    double labelLeft = 0, label1Top = 0, label2Top = 0;
};
// The largest font size of the clock, in points: beyond it the window would outgrow any screen
// and the memory needed to paint it.
constexpr double kMaxFontSize = 2160;
// Fails (nothing) when size is no number above 0 and at most kMaxFontSize.
std::optional<ClockLayout> ComputeLayout(ClockStyle style, const QString& size, const LineFormat& line1,
                                         const LineFormat& line2);

// Where a following clock window goes for a cursor at pixel p (twips).
QPoint FollowMouseTwips(const QPoint& cursorPixel);

int TwipsToPixels(double twips);

}  // namespace pindral
