/*
 * Switches the current language and compares what the catalogue, the figure formatters, the
 * direction helpers and the update failure texts then return. Tr, FormatDays, IsRTL and the widget
 * helpers take no language argument, so setCurrentLanguage has to run before each of them, and
 * what it sets outlives the test unless a guard puts it back. ownText is asked for a language by
 * name and gives null where that table lacks the key, so the table checks see the gaps that Tr
 * fills from English.
 */
#include <QLabel>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

#include "gui/gui.h"
#include "gui/i18n.h"
#include "gui_main.h"

using namespace gui;

namespace {

// Declare it before the first setCurrentLanguage: the language to restore is read when the guard
// is constructed.
struct LangGuard {
    Language saved = currentLanguage();
    ~LangGuard() { setCurrentLanguage(saved); }
};

TEST(Catalogue, Fallbacks) {
    LangGuard g;
    struct Case {
        Language lang;
        const char* key;
        QString want;
    } cases[] = {
        {"de", "ui.uptime.updated.minutes.few", "Updated %d minutes ago"},  // missing from the German table: English
        {"de", "ui.mode.tun", "Modus: Vollständiger Tunnel"},
        {"de", "ui.login.title", "Anmelden"},
        {"fa", "ui.login.title", "ورود به سیستم"},
        {"ar", "ui.login.title", "تسجيل الدخول"},
        {"zh", "ui.login.title", "登录"},
        {"ru", "ui.login.title", "Вход"},
        {"en", "ui.login.title", "Sign in"},
        {"fa", "ui.mode.tun", "حالت: تونل کامل"},
        {"en", "lang.native.ru", "Russian"},
        {"ru", "lang.native.ru", "Русский"},
        {"zh", "no.such.key", "no.such.key"},
        {"fa", "no.such.key", "no.such.key"},
    };
    for (const auto& c : cases) {
        setCurrentLanguage(c.lang);
        EXPECT_EQ(Tr(c.key), c.want) << c.lang << " " << c.key;
    }
}

TEST(Catalogue, EveryLanguageCarriesTheEnglishPlaceholders) {
    // Matches %d, %s, %.2f and %0.2f. The matches are compared as ordered lists, so a translation
    // that swaps two placeholders fails as surely as one that drops one.
    QRegularExpression ph("%(?:0?\\.\\df|d|s)");
    auto placeholders = [&](const QString& s) {
        QStringList out;
        // %0.2f and %.2f count as the same placeholder.
        for (auto it = ph.globalMatch(s); it.hasNext();) out << it.next().captured().replace("%0.", "%.");
        return out;
    };
    auto keys = catalogueKeys();
    // 182 keys less the 177 German texts below leaves five gaps. A new key with a German text
    // raises both figures, one without raises only this.
    EXPECT_EQ(keys.size(), 182u);
    int ownTables = 0;
    for (const char* key : keys) {
        QString en = QString::fromUtf8(ownText(key, "en"));
        for (const Language lang : {"fa", "de", "ar", "zh", "ru"}) {
            const char* own = ownText(key, lang);
            if (!own) continue;
            if (lang == "de") ++ownTables;
            EXPECT_EQ(placeholders(QString::fromUtf8(own)), placeholders(en)) << lang << " " << key;
        }
        // Stands before the skip below, so Persian must hold the count forms too.
        EXPECT_TRUE(ownText(key, "fa")) << key;
        // Only count forms belong to some languages alone; every other text is in all six.
        if (QByteArray(key).endsWith(".one") || QByteArray(key).endsWith(".few") || QByteArray(key).endsWith(".many"))
            continue;
        for (const Language lang : {"en", "de", "ar", "zh", "ru"}) EXPECT_TRUE(ownText(key, lang)) << lang << " " << key;
    }
    EXPECT_EQ(ownTables, 177) << "the German table lacks exactly the Arabic count forms";
}

TEST(Catalogue, Formatters) {
    LangGuard g;
    setCurrentLanguage("en");
    EXPECT_EQ(FormatGiB(1.5), "1.50 GiB");
    EXPECT_EQ(FormatDays(0), "0 days");
    setCurrentLanguage("fa");
    EXPECT_EQ(FormatGiB(1.5), QString::fromUtf8("\u200F۱٫۵۰ گیگابایت"));
    // A right-to-left mark in front: the line reads from the right, number first.
    EXPECT_EQ(FormatDays(3), QString::fromUtf8("\u200F۳ روز"));
    EXPECT_EQ(Tr("ui.login.title"), "ورود به سیستم") << "a text that starts right to left needs no mark";
    EXPECT_EQ(inReadingDirection("DNS", "ar"), QString::fromUtf8("\u200FDNS"));
    EXPECT_EQ(inReadingDirection("DNS", "de"), "DNS");
}

TEST(Direction, PersianAndArabicAreRightToLeft) {
    LangGuard g;
    for (const auto& [lang, rtl] : std::vector<std::pair<Language, bool>>{
             {"fa", true}, {"ar", true}, {"en", false}, {"de", false}, {"zh", false}, {"ru", false}}) {
        setCurrentLanguage(lang);
        EXPECT_EQ(IsRTL(), rtl) << lang;
        // Without AlignAbsolute, Qt itself swaps left and right in a right-to-left widget, and the
        // side chosen here would be turned round again.
        EXPECT_EQ(textAlignForLanguage(), (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute);
        // Right-to-left languages keep the order given; the others get it reversed.
        std::vector<int> want = rtl ? std::vector<int>{1, 2, 3} : std::vector<int>{3, 2, 1};
        EXPECT_EQ(orderForDirection(std::vector<int>{1, 2, 3}), want);
    }
    // Case is folded, and a code outside the six, such as "es", becomes Persian.
    EXPECT_EQ(normalizeLanguage("FA"), "fa");
    EXPECT_EQ(normalizeLanguage("es"), "fa");
    EXPECT_EQ(normalizeLanguage("de"), "de");
}

// The boxes are 300 wide and the label 32, so x can reach 268 at the right edge: above 250 means
// the right end, below 20 the left, with some room for margins.
TEST(Direction, TrailingBoxAndRowFollowTheLanguage) {
    LangGuard g;
    auto placed = [](const Language& lang) {
        setCurrentLanguage(lang);
        auto* object = new QLabel("x");
        object->setFixedSize(32, 32);
        std::unique_ptr<QWidget> box(alignTrailingBox(object));
        box->resize(300, 44);
        box->show();
        guitest::spin(20);
        return object->geometry().x();
    };
    EXPECT_LT(placed("en"), 20);
    EXPECT_GT(placed("fa"), 250);

    setCurrentLanguage("en");
    auto* object = new QLabel("x");
    object->setFixedSize(32, 32);
    std::unique_ptr<QWidget> row(directionalRow(object));
    row->resize(300, 44);
    row->show();
    guitest::spin(20);
    EXPECT_LT(object->geometry().x(), 20);
    setCurrentLanguage("ar");
    // The row built in English is turned round in place. Qt posts layout requests as events, so
    // the loop turns again before the new position is read.
    applyDirectionalRow(row.get(), object);
    guitest::spin(20);
    EXPECT_GT(object->geometry().x(), 250);

    QLabel status("status");
    // Arabic is still current here, hence the right side.
    applyDirectionalLabel(&status);
    EXPECT_TRUE(status.alignment() & Qt::AlignRight);
}

}  // namespace

// A failed update says what happened, each kind in its own words.
TEST(Catalogue, UpdateFailuresSayWhatHappened) {
    using updater::Failure;
    for (const Language lang : {"en", "fa", "de", "ar", "zh", "ru"}) {
        setCurrentLanguage(lang);
        QSet<QString> said;
        for (Failure kind : {Failure::Download, Failure::NotGenuine, Failure::NoSpace, Failure::NotInstallable}) {
            // Each tagged error carries the same "x", so any difference in wording comes from the
            // kind alone.
            QString text = updateFailureText(utils::Error::tagged(utils::Error("x"), kind));
            EXPECT_FALSE(text.isEmpty()) << lang;
            said << text;
        }
        said << updateFailureText(utils::Error("untagged"));
        // Four kinds and the untagged error make five; the set drops repeats, so a smaller size
        // means shared wording.
        EXPECT_EQ(said.size(), 5) << lang << ": two kinds share their words";
    }
    setCurrentLanguage("en");
    EXPECT_TRUE(updateFailureText(utils::Error::tagged(utils::Error("x"), Failure::NotGenuine))
                    .contains("not a genuine Tunvora release"));
}
