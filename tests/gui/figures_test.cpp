// Figures in each language's digits, decimal sign and units, and the
// catalogue's own numbers in the same digits.

#include <QRegularExpression>
#include <gtest/gtest.h>

#include "engine/latency.h"
#include "gui/figures.h"
#include "gui/i18n.h"
#include "gui/latency.h"
#include "gui/traffic.h"
#include "gui/uptime.h"
#include "gui_main.h"

using namespace gui;
using namespace std::chrono_literals;

namespace {

struct LangGuard {
    Language saved = currentLanguage();
    ~LangGuard() { setCurrentLanguage(saved); }
};

QString u(const char* s) { return QString::fromUtf8(s); }

// Every place a figure reaches the screen, in every language. Persian and
// Arabic lines that open with their number carry a right-to-left mark.
TEST(Figures, EveryKindInEveryLanguage) {
    LangGuard g;
    const auto now = WallClock::now();
    struct Row {
        Language lang;
        const char *days, *gib, *zero, *kb, *mb, *gb, *latency, *response, *ago;
    } rows[] = {
        {"en", "30 days", "47.00 GiB", "0 B", "1.5 KB", "5.00 MB", "1.00 GB", "42 ms", "87.3 ms", "Updated 5 seconds ago"},
        {"zh", "30 天", "47.00 GiB", "0 B", "1.5 KB", "5.00 MB", "1.00 GB", "42 毫秒", "87.3 毫秒", "5 秒前更新"},
        {"de", "30 Tage", "47,00 GiB", "0 B", "1,5 KB", "5,00 MB", "1,00 GB", "42 ms", "87,3 ms", "Vor 5 Sekunden aktualisiert"},
        {"ru", "30 дн.", "47,00 ГиБ", "0 Б", "1,5 КБ", "5,00 МБ", "1,00 ГБ", "42 мс", "87,3 мс", "Обновлено 5 с назад"},
        {"fa", "\u200F۳۰ روز", "\u200F۴۷٫۰۰ گیگابایت", "\u200F۰ بایت", "\u200F۱٫۵ کیلوبایت", "\u200F۵٫۰۰ مگابایت",
         "\u200F۱٫۰۰ گیگابایت", "\u200F۴۲ میلی\u200Cثانیه", "\u200F۸۷٫۳ میلی\u200Cثانیه",
         "\u200F۵ ثانیه پیش به\u200Cروز شد"},
        {"ar", "\u200F٣٠ يومًا", "\u200F٤٧٫٠٠ غيغابايت", "\u200F٠ بايت", "\u200F١٫٥ كيلوبايت", "\u200F٥٫٠٠ ميغابايت",
         "\u200F١٫٠٠ غيغابايت", "\u200F٤٢ مللي ثانية", "\u200F٨٧٫٣ مللي ثانية",
         "تم التحديث قبل ٥ ثوانٍ"},  // the letters come first: no mark
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.lang);
        setCurrentLanguage(r.lang);
        EXPECT_EQ(FormatDays(30), u(r.days));
        EXPECT_EQ(FormatGiB(47), u(r.gib));
        EXPECT_EQ(formatBytes(0), u(r.zero));
        EXPECT_EQ(formatBytes(1536), u(r.kb));
        EXPECT_EQ(formatBytes(5 * 1048576), u(r.mb));
        EXPECT_EQ(formatBytes(1LL << 30), u(r.gb));
        EXPECT_EQ(latencyText(engine::Latency(42)), u(r.latency));
        EXPECT_EQ(formatResponse(87.26), u(r.response));
        EXPECT_EQ(formatAgo(now - 5s, now), u(r.ago));
    }
}

// Counted days take the count's own form of the noun.
TEST(Figures, DaysAgreeWithTheirCount) {
    LangGuard g;
    struct Case {
        Language lang;
        int n;
        const char* want;
    } cases[] = {
        {"en", 1, "1 day"},          {"en", 2, "2 days"},          {"de", 1, "1 Tag"},
        {"ar", 5, "\u200F٥ أيام"}, {"ar", 30, "\u200F٣٠ يومًا"}, {"ar", 100, "\u200F١٠٠ يوم"},
    };
    for (const Case& c : cases) {
        setCurrentLanguage(c.lang);
        EXPECT_EQ(FormatDays(c.n), u(c.want)) << c.lang << " " << c.n;
    }
}

TEST(Figures, RoundingAndPlaceholders) {
    // Rounded as printf rounds: just under 1024 KiB is still KB.
    EXPECT_EQ(bytesFigure(1048575, "de"), "1024,0 KB");
    EXPECT_EQ(bytesFigure(-5, "en"), "-5 B");
    EXPECT_EQ(formatDecimal(2.675, 2, "en"), QString::asprintf("%.2f", 2.675));
    // The catalogue's forms: %%, %0.2f, a text, and a placeholder with nothing for it.
    EXPECT_EQ(fillFigures("%d%% of %0.2f %s %d", {3, 2.5, "v1.2"}, "de"), "3% of 2,50 v1.2 %d");
    EXPECT_EQ(fillFigures("%lld / %.1f", {7, 9}, "fa"), u("\u200F۷ / ۹٫۰"));
}

// A screen never mixes digits: Persian texts write numbers in Persian digits,
// Arabic ones in Arabic-Indic digits, the others in Latin digits. Latin
// words, file names and addresses ("dota2.exe", "127.0.0.1") keep theirs.
TEST(Figures, CatalogueNumbersInTheLanguagesDigits) {
    const QRegularExpression latinToken("[A-Za-z0-9_.:-]*[A-Za-z.:][A-Za-z0-9_.:-]*");
    const QRegularExpression latin("[0-9]"), persian("[\\x{06F0}-\\x{06F9}]"), arabic("[\\x{0660}-\\x{0669}]");
    for (const char* key : catalogueKeys()) {
        for (const Language lang : {"fa", "en", "de", "ar", "zh", "ru"}) {
            const char* own = ownText(key, lang);
            if (!own) continue;
            QString text = QString::fromUtf8(own);
            SCOPED_TRACE(lang + " " + key + ": " + text.toStdString());
            if (lang != "fa") EXPECT_FALSE(text.contains(persian));
            if (lang != "ar") EXPECT_FALSE(text.contains(arabic));
            if (lang == "fa" || lang == "ar") EXPECT_FALSE(text.remove(latinToken).contains(latin));
        }
    }
}

}  // namespace
