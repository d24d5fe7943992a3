// Every screen, dialog and menu in each of the six languages: rendered to
// build/screenshots/lang-<code>-<screen>.png for a person to look at, every
// character drawn from a face that has it, no text area left blank, and
// right-to-left figures that read from their number.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QRawFont>
#include <QGlyphRun>
#include <QTextLayout>
#include <gtest/gtest.h>
#include <map>

#include "gui/appvpn.h"
#include "gui/custom/button.h"
#include "gui/custom/fancylabel.h"
#include "gui/dialogs.h"
#include "gui/gui.h"
#include "gui/i18n.h"
#include "gui/subscriptions.h"
#include "gui_main.h"
#include "quiet_effects.h"

using namespace gui;
using guitest::spin;
using guitest::waitUntil;

namespace {

const Language kLanguages[] = {"fa", "en", "de", "ar", "zh", "ru"};

// The face that draws c: the first of the font's families that has it, as
// Qt's own fallback walks the list; empty when none has it.
QString faceFor(QChar c, const QFont& font) {
    static std::map<QString, QRawFont> raw;
    for (const QString& family : font.families()) {
        auto it = raw.find(family);
        if (it == raw.end()) {
            QFont f(family);
            f.setPixelSize(20);
            it = raw.emplace(family, QRawFont::fromFont(f)).first;
        }
        // Qt hands another face when the family is not installed at all.
        if (it->second.familyName() == family && it->second.supportsCharacter(c)) return family;
    }
    return {};
}

// Characters of text no listed face has ("" when all are covered).
QString uncovered(const QString& text, const QFont& font) {
    QString missing;
    for (QChar c : text) {
        if (c.isSpace() || c.category() == QChar::Other_Format || c.category() == QChar::Other_Control) continue;
        if (faceFor(c, font).isEmpty()) missing += c;
    }
    return missing;
}

// Pixels unlike the image's most common colour: the ink of its text.
int ink(const QImage& img) {
    std::map<QRgb, int> count;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) ++count[img.pixel(x, y)];
    int most = 0;
    for (auto& [rgb, n] : count) most = std::max(most, n);
    return img.width() * img.height() - most;
}

struct TextWidget {
    QWidget* w;
    QString text;
    QFont font;
};

// The visible widgets of root that show text of their own.
std::vector<TextWidget> texts(QWidget* root) {
    std::vector<TextWidget> out;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->width() < 4 || w->height() < 4) continue;
        if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty()) out.push_back({w, l->text(), l->font()});
        if (auto* b = qobject_cast<custom::ButtonBase*>(w); b && !b->Text.isEmpty())
            out.push_back({w, b->Text, theme().font(int(theme().size("text")))});
        if (auto* f = qobject_cast<custom::FancyLabel*>(w); f && !f->title().isEmpty()) {
            out.push_back({w, f->title(), f->titleFont()});
            if (!f->text().isEmpty()) out.push_back({w, f->text(), f->valueFont()});
        }
        if (auto* e = qobject_cast<QLineEdit*>(w); e && e->text().isEmpty() && !e->placeholderText().isEmpty())
            out.push_back({w, e->placeholderText(), e->font()});
    }
    return out;
}

void checkTexts(QWidget* root, const std::string& where) {
    for (const TextWidget& t : texts(root)) {
        SCOPED_TRACE(where + ": \"" + t.text.toStdString() + "\"");
        EXPECT_EQ(uncovered(t.text, t.font), "") << "characters no face draws";
        EXPECT_GT(ink(t.w->grab().toImage()), 8) << "a text area drawn empty";
    }
}

void save(QWidget* w, const Language& lang, const char* screen) {
    ASSERT_TRUE(w->grab().save(guitest::screenshotDir() + "/lang-" + QString::fromStdString(lang) + "-" + screen + ".png"));
}

api::InboundsResponse subscriptions() {
    api::InboundsResponse reply;
    reply.Success = true;
    reply.Data.Inbounds.push_back({.Remark = "DE-1",
                                   .Config = "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:443?type=tcp#DE-1",
                                   .ExpireDate = "30",
                                   .TotalTraffic = 50LL << 30,
                                   .TrafficUsage = 3LL << 30});
    return reply;
}

void closeDialogs() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w)) delete box;
}

TEST(Languages, EveryScreenDialogAndMenuReads) {
    for (const Language& lang : kLanguages) {
        SCOPED_TRACE(lang);
        setPreference("ui.language", QString::fromStdString(lang));
        auto g = CommonGUI::New();
        g->setTrayAvailable([] { return true; });
        g->setEngine(std::make_unique<engine::Manager>(testutil::QuietEffects()));
        g->prepare();
        g->showWindow();
        ASSERT_EQ(currentLanguage(), lang);
        spin(50);
        checkTexts(g->window(), lang + " login");
        save(g->window(), lang, "login");

        g->fadeTo(g->registerScreen(), g->loginScreen());
        ASSERT_TRUE(waitUntil([&] { return !g->animating(); }));
        g->signup().usernameEntry()->setText("bo");
        spin(50);  // the reason's line takes its height
        checkTexts(g->window(), lang + " signup");
        save(g->window(), lang, "signup");

        g->applyInitialSubscriptions(prepareChoices(subscriptions()));
        g->fadeTo(g->mainScreen(), g->registerScreen());
        ASSERT_TRUE(waitUntil([&] { return !g->animating() && g->mainScreen()->isVisible(); }));
        g->dashboard().setSidePanelVisible(true);
        spin(300);
        checkTexts(g->window(), lang + " dashboard");
        save(g->window(), lang, "dashboard");
        g->dashboard().setSidePanelVisible(false);

        CustomIconButton* langBtn = g->dashboard().languageBtn();
        langBtn->Tapped();
        QMenu* menu = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (menu = langBtn->findChild<QMenu*>()) && menu->isVisible(); }));
        // Inside the window, whichever side it opens on.
        QRect win(g->window()->mapToGlobal(QPoint(0, 0)), g->window()->size());
        EXPECT_TRUE(win.contains(QRect(menu->pos(), menu->size()).topLeft()));
        EXPECT_LE(menu->pos().x() + menu->width(), win.right() + 1);
        for (QAction* a : menu->actions()) EXPECT_EQ(uncovered(a->text(), menu->font()), "") << a->text().toStdString();
        save(menu, lang, "language-menu");
        menu->close();

        for (auto [kind, name, text] : {std::tuple{DialogKind::Info, "info", Tr("dialog.select_or_enter")},
                                        std::tuple{DialogKind::Error, "error", Tr("dialog.connect.link")},
                                        std::tuple{DialogKind::Error, "wintun", Tr("dialog.connect.wintun")},
                                        std::tuple{DialogKind::Question, "question", Tr("update.dialog.title")}}) {
            QMessageBox* box = openDialog(g->window(), kind, text);
            ASSERT_TRUE(waitUntil([&] { return box->isVisible(); }));
            EXPECT_EQ(box->layoutDirection(), IsRTL() ? Qt::RightToLeft : Qt::LeftToRight);
            for (QAbstractButton* b : box->buttons())
                EXPECT_TRUE(b->text() == Tr("dialog.ok") || b->text() == Tr("dialog.yes") || b->text() == Tr("dialog.no"))
                    << b->text().toStdString();
            checkTexts(box, lang + " dialog " + name);
            save(box, lang, (std::string("dialog-") + name).c_str());
            delete box;
        }

        // The kill switch's block left behind: its question and its three answers.
        {
            const QStringList answers{Tr("dialog.killswitch.unblock"), Tr("dialog.killswitch.reconnect")};
            QMessageBox* box = openChoiceDialog(g->window(), DialogKind::Warning, Tr("dialog.killswitch.blocked"),
                                                answers, [](int) {});
            ASSERT_TRUE(waitUntil([&] { return box->isVisible(); }));
            EXPECT_EQ(box->layoutDirection(), IsRTL() ? Qt::RightToLeft : Qt::LeftToRight);
            QStringList shown;
            for (QAbstractButton* b : box->buttons()) shown << b->text();
            for (const QString& a : answers) EXPECT_TRUE(shown.contains(a)) << lang << ": " << a.toStdString();
            checkTexts(box, lang + " dialog killswitch");
            save(box, lang, "dialog-killswitch-blocked");
            delete box;
        }

        AppVPNWindow apps(g->engine(), g->window());
        apps.open();
        ASSERT_TRUE(waitUntil([&] { return apps.window() && apps.window()->isVisible() && !apps.animating(); }));
        checkTexts(apps.window(), lang + " app list");
        save(apps.window(), lang, "app-list");
        closeDialogs();
    }
    setCurrentLanguage("en");
}

// Laid out as the program lays text out (left to right at the base), a
// Persian or Arabic figure must put its number at the reading start, the right.
TEST(Languages, RightToLeftFiguresReadFromTheirNumber) {
    for (const Language lang : {"fa", "ar"}) {
        setCurrentLanguage(lang);
        for (const QString& text : {FormatGiB(47), FormatDays(30),
                                    QString::asprintf(TrPlural("ui.uptime.updated.seconds", 0).toUtf8().constData(), 0)}) {
            SCOPED_TRACE(lang + ": " + text.toStdString());
            QTextLayout layout(text, theme().font(14));
            QTextOption ltr;
            ltr.setTextDirection(Qt::LeftToRight);
            layout.setTextOption(ltr);
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            int digit = -1, letter = -1;
            for (int i = 0; i < text.size(); ++i) {
                if (digit < 0 && text[i].isDigit()) digit = i;
                if (letter < 0 && text[i].isLetter() && (text[i].direction() == QChar::DirAL || text[i].direction() == QChar::DirR))
                    letter = i;
            }
            ASSERT_GE(digit, 0);
            ASSERT_GE(letter, 0);
            // Where the glyphs of the number and of the first word land on the line.
            auto centre = [&](int from) {
                QRectF r;
                for (const QGlyphRun& run : layout.glyphRuns(from, 1)) r |= run.boundingRect();
                return r.center().x();
            };
            // Read from the right: what comes first in the text stands further right.
            EXPECT_EQ(digit < letter, centre(digit) > centre(letter)) << centre(digit) << " " << centre(letter);
        }
    }
    setCurrentLanguage("en");
}

TEST(Languages, CountsTakeTheirLanguagesForm) {
    struct {
        Language lang;
        long long n;
        QString want;
    } cases[] = {
        {"en", 1, "Updated 1 minute ago"},         {"en", 2, "Updated 2 minutes ago"},
        {"de", 1, "Vor 1 Minute aktualisiert"},    {"de", 5, "Vor 5 Minuten aktualisiert"},
        {"ar", 3, "تم التحديث قبل 3 دقائق"},    {"ar", 11, "تم التحديث قبل 11 دقيقة"},
    };
    for (const auto& c : cases) {
        setCurrentLanguage(c.lang);
        EXPECT_EQ(QString::asprintf(TrPlural("ui.uptime.updated.minutes", c.n).toUtf8().constData(), int(c.n)).remove(QChar(0x200F)),
                  c.want);
    }
    setCurrentLanguage("en");
}

}  // namespace
