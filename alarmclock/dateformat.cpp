/*
 * Turns a date and time into the clock's display text. FormatPattern walks a lower-cased copy of
 * the pattern, measures each run of one letter with RunLength, maps it to a field and pads it with
 * Two. Characters that are not field letters are copied from the original pattern. WeekOfYear
 * supplies week numbers, and GeneralDateText is the fallback when no pattern is given.
 */
#include "dateformat.h"

namespace pindral {
namespace {

QString Two(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

int RunLength(const QString& s, qsizetype i) {
    int n = 1;
    while (i + n < s.size() && s[i + n] == s[i]) ++n;
    return n;
}

}  // namespace

// The Sunday-based rule shifts by how far 1 January lies past Sunday. Example: when 1 January is a
// Wednesday the shift is 3, so 5 January is week (4 + 3) / 7 + 1 = 2.
int WeekOfYear(const QDate& date, WeekRule rule) {
    if (rule == WeekRule::MondayFirstFourDays) return date.weekNumber();
    const QDate jan1(date.year(), 1, 1);
    const int jan1FromSunday = jan1.dayOfWeek() % 7;  // Sunday 0 .. Saturday 6
    return (date.dayOfYear() - 1 + jan1FromSunday) / 7 + 1;
}

QString FormatPattern(const QDateTime& t, const QString& pattern, WeekRule rule, const QLocale& locale) {
    const QString lower = pattern.toLower();
    // An "ampm" anywhere in the pattern switches every hour field to 1..12.
    const bool twelveHours = lower.contains(QLatin1String("ampm"));
    const QDate d = t.date();
    const QTime tm = t.time();
    QString out;
    // Set by an hour field and cleared by every other field, so "hh:mm" gives minutes while
    // "dd.mm" gives the month; plain separators leave it unchanged.
    bool afterHour = false;
    qsizetype i = 0;
    while (i < lower.size()) {
        // Checked before single letters so that its m's are not taken as a month.
        if (lower.mid(i, 4) == QLatin1String("ampm")) {
            out += tm.hour() < 12 ? locale.amText() : locale.pmText();
            i += 4;
            continue;
        }
        const QChar c = lower[i];
        const int run = RunLength(lower, i);
        int take = 1;
        if (c == u'h') {
            take = qMin(run, 2);
            int hour = tm.hour();
            if (twelveHours) hour = hour % 12 == 0 ? 12 : hour % 12;
            out += take == 2 ? Two(hour) : QString::number(hour);
            afterHour = true;
        } else if (c == u'm') {
            take = qMin(run, 4);
            if (take == 4) {
                out += locale.monthName(d.month(), QLocale::LongFormat);
            } else if (take == 3) {
                out += locale.monthName(d.month(), QLocale::ShortFormat);
            } else {
                const int v = afterHour ? tm.minute() : d.month();
                out += take == 2 ? Two(v) : QString::number(v);
            }
            afterHour = false;
        } else if (c == u's') {
            take = qMin(run, 2);
            out += take == 2 ? Two(tm.second()) : QString::number(tm.second());
            afterHour = false;
        } else if (c == u'd') {
            take = qMin(run, 4);
            if (take == 4) out += locale.dayName(d.dayOfWeek(), QLocale::LongFormat);
            else if (take == 3) out += locale.dayName(d.dayOfWeek(), QLocale::ShortFormat);
            else out += take == 2 ? Two(d.day()) : QString::number(d.day());
            afterHour = false;
        } else if (c == u'y') {
            // A run of three y's takes the two-digit year and then a single y, which is the day of
            // the year.
            take = run >= 4 ? 4 : (run >= 2 ? 2 : 1);
            if (take == 4) out += QStringLiteral("%1").arg(d.year(), 4, 10, QLatin1Char('0'));
            else if (take == 2) out += Two(d.year() % 100);
            else out += QString::number(d.dayOfYear());
            afterHour = false;
        } else if (c == u'w') {
            take = qMin(run, 2);
            out += QString::number(take == 2 ? WeekOfYear(d, rule) : d.dayOfWeek() % 7 + 1);
            afterHour = false;
        } else {
            out += pattern[i];
        }
        i += take;
    }
    return out;
}

QString GeneralDateText(const QDateTime& t) {
    const QString date = Two(t.date().day()) + u'.' + Two(t.date().month()) + u'.' +
                         QString::number(t.date().year());
    if (t.time() == QTime(0, 0)) return date;
    return date + u' ' + Two(t.time().hour()) + u':' + Two(t.time().minute()) + u':' + Two(t.time().second());
}

}  // namespace pindral
