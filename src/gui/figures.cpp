/*
 * Turns numbers into text with the digits and decimal sign of the UI language. The figure
 * functions at the end choose a catalogue text by key; fillFigures walks that text, replaces its
 * placeholders in order and formats each number with the locale from figureLocale. The catalogue
 * text thus decides word order and decimals, and the caller gives only values.
 */
#include "gui/figures.h"

#include <cmath>

namespace gui {
namespace {

QLocale localeOf(QLocale::Language language, QLocale::Territory territory) {
    QLocale l(language, territory);
    l.setNumberOptions(QLocale::OmitGroupSeparator);
    return l;
}

QString formatText(const FigureArg& a, const Language& lang) {
    switch (a.kind) {
        case FigureArg::Integer: return formatInteger(a.i, lang);
        case FigureArg::Decimal: return figureLocale(lang).toString(a.d);
        case FigureArg::Text: return a.s;
    }
    return {};
}

}  // namespace

QLocale figureLocale(const Language& lang) {
    // Built once each: Tr's callers format from any thread, and a copied
    // QLocale shares its data safely.
    static const QLocale fa = localeOf(QLocale::Persian, QLocale::Iran);
    static const QLocale ar = localeOf(QLocale::Arabic, QLocale::Egypt);
    static const QLocale de = localeOf(QLocale::German, QLocale::Germany);
    static const QLocale ru = localeOf(QLocale::Russian, QLocale::Russia);
    static const QLocale zh = localeOf(QLocale::Chinese, QLocale::China);
    static const QLocale en = localeOf(QLocale::English, QLocale::UnitedStates);
    if (lang == "fa") return fa;
    if (lang == "ar") return ar;
    if (lang == "de") return de;
    if (lang == "ru") return ru;
    if (lang == "zh") return zh;
    return en;
}

QString formatInteger(long long n, const Language& lang) { return figureLocale(lang).toString(n); }

QString formatDecimal(double v, int places, const Language& lang) {
    return figureLocale(lang).toString(v, 'f', places);
}

QString fillFigures(const QString& format, std::initializer_list<FigureArg> args, const Language& lang) {
    QString out;
    out.reserve(format.size() + 16);
    const FigureArg* next = args.begin();
    for (qsizetype i = 0; i < format.size(); ++i) {
        QChar c = format[i];
        if (c != u'%') {
            out += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == u'%') {
            out += u'%';
            ++i;
            continue;
        }
        // The catalogue's forms only: an optional 0 flag, a precision, a length, the conversion.
        qsizetype j = i + 1;
        // The 0 flag is read but has no effect, as no width is supported: in %05d the 5 is no
        // known conversion, and the text is kept.
        if (j < format.size() && format[j] == u'0') ++j;
        int places = -1;
        if (j < format.size() && format[j] == u'.') {
            places = 0;
            // isDigit also accepts Persian and Arabic digits, whose codes would give a wrong
            // number here, hence the ASCII limit.
            for (++j; j < format.size() && format[j].isDigit() && format[j].unicode() < 128; ++j)
                places = places * 10 + (format[j].unicode() - '0');
        }
        while (j < format.size() && format[j] == u'l') ++j;
        QChar conv = j < format.size() ? format[j] : QChar();
        bool known = conv == u'd' || conv == u'i' || conv == u'f' || conv == u's';
        // Only the percent sign is copied and no argument is used up; the loop then copies the
        // rest of the placeholder as plain characters.
        if (!known || next == args.end()) {
            out += c;
            continue;
        }
        const FigureArg& a = *next++;
        if (conv == u'f' && a.kind != FigureArg::Text) {
            double v = a.kind == FigureArg::Integer ? double(a.i) : a.d;
            out += formatDecimal(v, places < 0 ? 6 : places, lang);
        } else if ((conv == u'd' || conv == u'i') && a.kind == FigureArg::Decimal) {
            // The fraction is cut off, not rounded: 47.9 under %d gives 47.
            out += formatInteger(static_cast<long long>(a.d), lang);
        } else {
            out += formatText(a, lang);
        }
        // On to the conversion letter, which the loop's own step then passes: in "%.2f GB" j ends
        // at 3, and the walk goes on with the space at index 4.
        i = j;
    }
    // The mark Tr put in front of a format that opens with its placeholder is
    // decided again for the figure that stands there now.
    if (out.startsWith(QChar(0x200F))) out.remove(0, 1);
    return inReadingDirection(out, lang);
}

QString TrFigures(const char* key, std::initializer_list<FigureArg> args, const Language& lang) {
    return fillFigures(Tr(key, lang), args, lang);
}

// Each step divides by 1024 and stops at the first value below it: 1536 gives 1.5 for the KB text.
// GB is the last step, so larger amounts just grow there.
QString bytesFigure(int64_t v, const Language& lang) {
    if (v < 1024) return TrFigures("ui.bytes.b", {static_cast<long long>(v)}, lang);
    double k = double(v) / 1024;
    if (k < 1024) return TrFigures("ui.bytes.kb", {k}, lang);
    double m = k / 1024;
    if (m < 1024) return TrFigures("ui.bytes.mb", {m}, lang);
    return TrFigures("ui.bytes.gb", {m / 1024}, lang);
}

QString millisecondsFigure(double ms, int places, const Language& lang) {
    // The whole-number form rounds halves away from zero, 12.5 to 13. For the other form places
    // only selects the text, whose placeholder sets the decimals.
    if (places <= 0) return TrFigures("ui.latency.ms", {std::llround(ms)}, lang);
    return TrFigures("ui.uptime.response.ms", {ms}, lang);
}

QString daysFigure(int n, const Language& lang) { return fillFigures(TrPlural("ui.days.format", n, lang), {n}, lang); }

QString gibFigure(double v, const Language& lang) { return TrFigures("ui.gib.format", {v}, lang); }

}  // namespace gui
