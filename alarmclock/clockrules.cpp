/*
 * Keeps the clock's tables and arithmetic apart from its widgets. Typed text becomes numbers and
 * moments through ParseNumber, ParseTimeOfDay and ParseAlarmMoment, and a local date and time
 * becomes a moment through LocalMoment, which checks the zone offsets around it. On each tick,
 * ColourStep picks rows of the shared Colours table by index and may blend two of them, while
 * ComputeCountDown and ComputeLayout turn seconds and a font size into text and twips. Both tables
 * are built on first use and returned by reference, so row indices stay fixed.
 */
#include "clockrules.h"

#include "dateformat.h"

#include <QRegularExpression>
#include <cmath>
#include <limits>

namespace pindral {

// Caption and pattern for each choice; only "none" has an empty pattern, which ComputeLayout reads
// as an unused second line.
const std::vector<LineFormat>& LineFormats() {
    static const std::vector<LineFormat> rows = {
        {"hh:mm:ss", "hh:mm:ss"},
        {"hh:mm", "hh:mm"},
        {"dd.mm.yyyy", "dd.mm.yyyy"},
        {"dd.mm.", "dd.mm."},
        {"hh:mm:ss dd.mm.yyyy", "hh:mm:ss   dd.mm.yyyy"},
        {"dd.mm.yyyy hh:mm:ss", "dd.mm.yyyy   hh:mm:ss"},
        {"none", ""},
        {"hh:mm:ss AMPM", "hh:mm:ss AMPM"},
        {"dddd, dd. mmm yyyy", "dddd, dd. mmm yyyy"},
        {"dddd, mmm d yyyy", "dddd, mmm d yyyy"},
        {"dd.mm.yyyy - CW", "dd.mm.yyyy - ww"},
        {"CW", "ww"},
        {"day of Year", "y"},
        {"dd.mm.yyyy - CW - d of Y", "dd.mm.yyyy - ww - y"},
        {"CW - d of Y", "ww - y"},
    };
    return rows;
}

// ColourStep reaches all nine rows for start colours but only the first eight, without "Black",
// for pre-alarm and alarm colours. "None" holds kNoColour, and "Grey" holds a system colour that
// is resolved when it is used.
const std::vector<ColourRow>& Colours() {
    static const std::vector<ColourRow> rows = {
        {"None", kNoColour, 0},
        {"White", 16777215, 0},
        {"Green", 65280, 0},
        {"Red", 255, 16777215},
        {"Yellow", 65535, 0},
        {"Blue", 16711680, 16777215},
        {"Magenta", 16711935, 16777215},
        {"Grey", kButtonFace, 0},
        {"Black", 0, 16777215},
    };
    return rows;
}

// -1 also has bit 31 set, so the lower bound keeps kNoColour out; kButtonFace passes both tests.
bool IsSystemColour(std::int64_t packed) { return packed < -1 && (packed & 0x80000000LL) != 0; }

std::int64_t Pack(const QColor& c) {
    return c.red() + 256LL * c.green() + 65536LL * c.blue();
}

std::int64_t ResolveColour(std::int64_t packed, const QColor& buttonFace) {
    return IsSystemColour(packed) ? Pack(buttonFace) : packed;
}

QColor ToQColor(std::int64_t packed, const QColor& buttonFace) {
    const std::int64_t v = ResolveColour(packed, buttonFace);
    return QColor(int(v & 0xff), int((v >> 8) & 0xff), int((v >> 16) & 0xff));
}

double RoundHalfEven(double v) { return std::nearbyint(v); }  // default rounding mode: to even

std::optional<double> ParseNumber(const QString& text) {
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Example: "2.5" gives "2" and "-3.5" gives "-4", while "40000" (beyond 32767) and "abc" both give
// "0".
QString NormaliseSecsBefore(const QString& text) {
    const auto v = ParseNumber(text);
    if (!v) return QStringLiteral("0");
    const double r = RoundHalfEven(*v);
    if (r < std::numeric_limits<std::int16_t>::min() || r > std::numeric_limits<std::int16_t>::max())
        return QStringLiteral("0");
    return QString::number(static_cast<int>(r));
}

// The pattern only limits the digits; QTime rejects values such as "25:00" or "7:60". Missing
// seconds count as 0, so "7:5" gives 07:05:00.
std::optional<QTime> ParseTimeOfDay(const QString& text) {
    static const QRegularExpression re(QStringLiteral("^\\s*(\\d{1,2}):(\\d{1,2})(?::(\\d{1,2}))?\\s*$"));
    const auto m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const QTime t(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).isEmpty() ? 0 : m.captured(3).toInt());
    if (!t.isValid()) return std::nullopt;
    return t;
}

// Without a time the moment is midnight; an impossible date such as 31.02.2024, or a tail that is
// no time, gives nothing.
std::optional<QDateTime> ParseAlarmMoment(const QString& text) {
    static const QRegularExpression re(
        QStringLiteral("^\\s*(\\d{1,2})\\.(\\d{1,2})\\.(\\d{4})(?:\\s+(\\S.*))?$"));
    const auto m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const QDate d(m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt());
    if (!d.isValid()) return std::nullopt;
    QTime t(0, 0);
    if (!m.captured(4).isEmpty()) {
        const auto tod = ParseTimeOfDay(m.captured(4));
        if (!tod) return std::nullopt;
        t = *tod;
    }
    return LocalMoment(d, t);
}

namespace {
// A local moment's wall-clock reading as a number of seconds, comparable across offsets.
std::int64_t WallSeconds(std::int64_t utcSeconds) {
    // Local fields are read back as universal time, so moments compare by what the local clock
    // shows: at an offset of +1 hour, 10:00 universal reads as 11:00.
    const QDateTime local = QDateTime::fromSecsSinceEpoch(utcSeconds);
    return QDateTime(local.date(), local.time(), Qt::UTC).toSecsSinceEpoch();
}
}  // namespace

QDateTime LocalMoment(const QDate& date, const QTime& time) {
    if (!date.isValid() || !time.isValid()) return QDateTime(date, time);
    const std::int64_t wall = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    // The offsets in force around that wall time (it lies within a day of universal time): the
    // earliest moment whose wall clock reads it. Where the clocks go back, that is the first pass.
    std::optional<std::int64_t> first;
    // Each probe's offset, subtracted from the wall reading, gives a candidate that is kept only
    // if its own wall clock reads the same; with an offset of +3600, at = wall − 3600. Probes two
    // days apart catch both offsets around a change.
    for (const std::int64_t probe : {wall - 2 * 86400, wall, wall + 2 * 86400}) {
        const std::int64_t at = wall - QDateTime::fromSecsSinceEpoch(probe).offsetFromUtc();
        if (WallSeconds(at) == wall && (!first || at < *first)) first = at;
    }
    if (first) return QDateTime::fromSecsSinceEpoch(*first).addMSecs(time.msec());
    // In the gap where the clocks jump forward: the first moment whose wall clock reads later.
    // No two jumps come within days of each other.
    std::int64_t before = wall - 2 * 86400, after = wall + 2 * 86400;
    // Bisection needs a reading at or before wall at one end and a later reading at the other;
    // otherwise the plain constructor decides.
    if (WallSeconds(before) > wall || WallSeconds(after) <= wall) return QDateTime(date, time);
    // Keeps WallSeconds(before) <= wall < WallSeconds(after) until the two are one second apart,
    // so after is the first second whose reading lies past wall.
    while (after - before > 1) {
        const std::int64_t mid = before + (after - before) / 2;
        (WallSeconds(mid) > wall ? after : before) = mid;
    }
    return QDateTime::fromSecsSinceEpoch(after);
}

QString FormatAlarmDate(const QDate& d) { return d.toString(QStringLiteral("dd.MM.yyyy")); }

// Example: a now of 12:00:00.900 and an alarm at 12:00:05 give 5, as the display suggests.
std::int64_t SecondsTo(const QDateTime& now, const QDateTime& alarm) {
    const QDateTime whole = now.addMSecs(-now.time().msec());
    return whole.secsTo(alarm);
}

// Starts from "no change": background and alarm state as given. A failed lookup returns at once
// with ok false. Negative secs means the alarm moment has passed, which gives alarm colours, the
// alarm switched off, and fired set. Secs at or beyond the lead shows start colours; secs below it
// shows pre-alarm colours.
ColourResult ColourStep(const ColourInput& in) {
    ColourResult r;
    r.alarmActive = in.alarmActive;
    r.newColour = in.currentBackground;
    const auto& rows = Colours();
    auto row = [&](int index, int count) -> const ColourRow* {
        return index >= 0 && index < count ? &rows[size_t(index)] : nullptr;
    };
    if (in.alarmActive) {
        if (!in.secs) return r.ok = false, r;
        const std::int64_t secs = *in.secs;
        if (secs < 0) {
            const ColourRow* alarm = row(in.alarmRow, kAlarmColourRows);
            if (!alarm) return r.ok = false, r;
            r.newColour = double(alarm->background);
            r.textColour = alarm->text;
            r.alarmActive = false;
            r.fired = true;
        } else {
            // The lead box holds whole minutes of 16-bit range; in seconds they need more than 16 bits.
            const auto minutes = ParseNumber(in.secsBefore);
            if (!minutes || std::fabs(*minutes) > 32768) return r.ok = false, r;
            const std::int64_t lead = std::int64_t(RoundHalfEven(*minutes)) * 60;
            if (secs >= lead) {
                const ColourRow* start = row(in.startRow, kStartColourRows);
                if (!start) return r.ok = false, r;
                r.newColour = double(start->background);
                r.textColour = start->text;
            } else {
                const ColourRow* pre = row(in.preRow, kAlarmColourRows);
                if (!pre) return r.ok = false, r;
                if (!in.smooth) {
                    r.newColour = double(pre->background);
                } else {
                    const ColourRow* alarm = row(in.alarmRow, kAlarmColourRows);
                    if (!alarm) return r.ok = false, r;
                    // System colours are resolved first: their reference value would not blend.
                    const std::int64_t c2 = ResolveColour(pre->background, in.buttonFace);
                    const std::int64_t c3 = ResolveColour(alarm->background, in.buttonFace);
                    if (c2 == kNoColour || c3 == kNoColour) {
                        r.newColour = double(pre->background);
                    } else {
                        // Linear over the packed numbers, from c2 when secs equals the lead to c3
                        // at zero; a lead of 600 and secs of 300 give (c2 + c3) / 2. Here the lead
                        // exceeds secs, which is at least 0, so the lead is never zero.
                        r.newColour = double(c3) + double(secs) * double(c2 - c3) / double(lead);
                    }
                }
                r.textColour = pre->text;
            }
        }
    }
    // Checked last, so it overrides whatever the alarm branch chose, including a fired alarm's
    // colours.
    if (in.startColours) {
        const ColourRow* start = row(in.startRow, kStartColourRows);
        if (!start) return r.ok = false, r;
        r.newColour = double(start->background);
        r.textColour = start->text;
    }
    return r;
}

// Years, months and days are read off base + secs, so months follow the calendar of 2000. 90061
// seconds give 2000-01-02 01:01:01, hence "1d " and, with "hh:mm:ss", "01:01:01"; 31 days give "1m
// " and no days. Negative secs land before 2000 and are made positive before t is recomputed.
CountDown ComputeCountDown(std::int64_t secs, const QString& line1Pattern, const QLocale& locale) {
    CountDown c;
    // Calendar arithmetic on a count of seconds: in universal time, where no day lacks an hour.
    const QDateTime base(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC);
    QDateTime t = base.addSecs(secs);
    const int years = t.date().year() - 2000;
    if (years > 0) c.yearsText = QString::number(years) + QStringLiteral("y ");
    if (years < 0) secs = -secs;
    t = base.addSecs(secs);
    c.timeText = line1Pattern.isEmpty() ? GeneralDateText(t)
                                        : FormatPattern(t, line1Pattern, WeekRule::SundayJan1, locale);
    const int days = t.date().day() - 1;
    if (days > 0) c.daysText = QString::number(days) + QStringLiteral("d ");
    const int months = t.date().month() - 1;
    if (months > 0) c.monthsText = QString::number(months) + QStringLiteral("m ");
    return c;
}

ClockStyle StyleFromSelection(int selection) {
    if (selection == 1) return ClockStyle::Border;
    if (selection == 2) return ClockStyle::Windows;
    return ClockStyle::NoBorder;
}

// Example: NoBorder, size "16", captions of 8 and 10 characters, second line in use: font2 12, r1
// 2, r2 1.5, m = round(7.5) = 8, n = 8, labelWidth 1220, windowWidth 1460, windowHeight (1.5 + 2)
// · 220 = 770. Up to size 13 both lines share one size.
std::optional<ClockLayout> ComputeLayout(ClockStyle style, const QString& size, const LineFormat& line1,
                                         const LineFormat& line2) {
    const auto fontSize = ParseNumber(size);
    if (!fontSize || *fontSize <= 0 || *fontSize > kMaxFontSize) return std::nullopt;
    ClockLayout l;
    l.factor = style == ClockStyle::Windows ? 1.25 : 1.0;
    l.font1 = *fontSize;
    l.font2 = l.font1 <= 13 ? l.font1 : 0.75 * l.font1;
    l.r1 = l.font1 / 8;
    l.r2 = l.font2 / 8;
    l.line2Used = !line2.pattern.isEmpty();
    const double len1 = double(line1.caption.size());
    const double len2 = double(line2.caption.size());
    const double m = l.font1 <= 13 ? len2 : RoundHalfEven(len2 * 0.75);
    l.n = len1 > m ? len1 : m;
    l.labelWidth = l.n * l.factor * l.r1 * 610 / 8;
    l.windowWidth = l.r1 * 120 + l.labelWidth;
    l.labelLeft = l.r1 * 45;
    l.label1Top = 10;
    l.label2Top = l.r1 * 190;
    l.windowHeight = l.line2Used ? (l.r2 + l.factor * l.r1) * 220 : l.factor * l.r1 * 240;
    return l;
}

// At 15 twips per pixel, this places the window one pixel right of the cursor and 30 pixels below
// it.
QPoint FollowMouseTwips(const QPoint& p) {
    return QPoint(p.x() * kTwipsPerPixel + 15, p.y() * kTwipsPerPixel + 450);
}

int TwipsToPixels(double twips) { return int(std::lround(twips / kTwipsPerPixel)); }

}  // namespace pindral
