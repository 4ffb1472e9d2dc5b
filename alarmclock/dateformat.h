#pragma once
#include <QDateTime>
#include <QLocale>
#include <QString>

namespace pindral {

// Two ways of numbering the weeks of a year, as the clock uses them.
enum class WeekRule {
    SundayJan1,         // weeks start on Sunday; week 1 holds 1 January
    MondayFirstFourDays // weeks start on Monday; week 1 is the first with four days in the year
};

int WeekOfYear(const QDate& date, WeekRule rule);

// Formats t by a line pattern: hh, h, mm/m (minute after an hour, month otherwise), mmm, mmmm,
// ss, s, dd, d, ddd, dddd, yyyy, yy, y (day of year), ww (week), w (weekday 1 = Sunday), AMPM.
// Letters match in any case; every other character is copied. Names come from locale.
QString FormatPattern(const QDateTime& t, const QString& pattern, WeekRule rule, const QLocale& locale);

// The clock's text for a moment when no pattern is given: date, and the time unless it is midnight.
QString GeneralDateText(const QDateTime& t);

}  // namespace pindral
