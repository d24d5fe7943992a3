#pragma once
// Every figure the user reads, written the way the UI language writes numbers.
//
// Digits and decimal sign come from the language's QLocale:
//   fa  Persian digits ۰–۹ and the Persian decimal sign "٫"  (۴۷٫۰۰ گیگابایت)
//   ar  Arabic-Indic digits ٠–٩ and "٫", as Qt's Arabic locale writes them
//   de, ru  Latin digits with a decimal comma  (47,00)
//   en, zh  Latin digits with a decimal point  (47.00)
// One screen never mixes: the catalogue's own Persian and Arabic texts carry
// their numbers in the same digits. Figures have no thousands separators
// (none here grows past four digits, and "1024.0 KB" reads cleaner).
// Addresses, ports, version tags and log lines keep Latin digits: they are
// typed, copied or searched exactly as they are.

#include <QLocale>
#include <QString>
#include <cstdint>
#include <initializer_list>

#include "gui/i18n.h"

namespace gui {

// The locale whose digits and separators lang's figures use.
QLocale figureLocale(const Language& lang = currentLanguage());

QString formatInteger(long long n, const Language& lang = currentLanguage());
// Exactly places decimals, rounded as printf rounds.
QString formatDecimal(double v, int places, const Language& lang = currentLanguage());

// One value for a placeholder: a count, a decimal number or a text.
struct FigureArg {
    enum Kind { Integer, Decimal, Text };
    Kind kind;
    long long i = 0;
    double d = 0;
    QString s;
    FigureArg(int v) : kind(Integer), i(v) {}
    FigureArg(long v) : kind(Integer), i(v) {}
    FigureArg(long long v) : kind(Integer), i(v) {}
    FigureArg(double v) : kind(Decimal), d(v) {}
    FigureArg(const QString& v) : kind(Text), s(v) {}
    FigureArg(const char* v) : kind(Text), s(QString::fromUtf8(v)) {}
};

// format with its printf-style placeholders (%d, %s, %.Nf or %0.Nf, and %%)
// filled in order from args, figures in lang's digits; the decimals come from
// the placeholder. A placeholder without an argument stays as it is.
QString fillFigures(const QString& format, std::initializer_list<FigureArg> args,
                    const Language& lang = currentLanguage());
// The catalogue text of key in lang, filled.
QString TrFigures(const char* key, std::initializer_list<FigureArg> args, const Language& lang = currentLanguage());

// A byte count in steps of 1024: "%d B", "%.1f KB", "%.2f MB", "%.2f GB" in
// lang's units; negatives stay bytes.
QString bytesFigure(int64_t v, const Language& lang = currentLanguage());
// Milliseconds with places decimals (0 or 1) and lang's unit.
QString millisecondsFigure(double ms, int places, const Language& lang = currentLanguage());
QString daysFigure(int n, const Language& lang = currentLanguage());
QString gibFigure(double v, const Language& lang = currentLanguage());

}  // namespace gui
