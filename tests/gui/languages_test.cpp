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
#include <QAbstractItemView>
#include <QPlainTextEdit>
#include <QStyleOptionComboBox>
#include <QTest>
#include <gtest/gtest.h>
#include <map>

#include "gui/appvpn.h"
#include "gui/custom/button.h"
#include "gui/custom/fancylabel.h"
#include "gui/custom/togglepill.h"
#include "gui/dashboard.h"
#include "gui/login.h"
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

// The program's window as it first shows in lang, with a tray and a quiet engine.
std::unique_ptr<CommonGUI> shownIn(const Language& lang) {
    setPreference("ui.language", QString::fromStdString(lang));
    auto g = CommonGUI::New();
    g->setTrayAvailable([] { return true; });
    g->setEngine(std::make_unique<engine::Manager>(testutil::QuietEffects()));
    g->prepare();
    g->showWindow();
    return g;
}

TEST(Languages, EveryScreenDialogAndMenuReads) {
    for (const Language& lang : kLanguages) {
        SCOPED_TRACE(lang);
        auto g = shownIn(lang);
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
        // A pill's name is drawn centred over the whole pill: it must clear the knob at either end.
        for (custom::TogglePill* pill : {g->dashboard().killSwitchToggle(), g->dashboard().autostartToggle()}) {
            const custom::PillLayout l = custom::layoutPill(pill->size(), 0, 0, 0, pill->Checked());
            const QString name = pill->Checked() ? pill->OnText : pill->OffText;
            const double text = QFontMetricsF(theme().font(int(std::lround(l.captionSize)))).horizontalAdvance(name);
            EXPECT_LE(text, pill->width() - 2 * (l.knob.width() + 5)) << lang << ": " << name.toStdString();
        }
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

// The leftmost and rightmost columns inside r that hold ink (pixels unlike
// r's most common colour), and the mean column of that ink; -1s when none.
struct InkSpan {
    int left = -1, right = -1;
    double mean = -1;
};
InkSpan inkSpan(const QImage& img, QRect r) {
    r &= img.rect();
    std::map<QRgb, int> count;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ++count[img.pixel(x, y)];
    QRgb bg = 0;
    int most = 0;
    for (auto& [rgb, n] : count)
        if (n > most) most = n, bg = rgb;
    InkSpan s;
    long long sum = 0, n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            QRgb px = img.pixel(x, y);
            int d = std::abs(qRed(px) - qRed(bg)) + std::abs(qGreen(px) - qGreen(bg)) + std::abs(qBlue(px) - qBlue(bg));
            if (d < 60) continue;
            if (s.left < 0 || x < s.left) s.left = x;
            s.right = std::max(s.right, x);
            sum += x, ++n;
        }
    if (n) s.mean = double(sum) / n;
    return s;
}

QRect inWindow(QWidget* w) { return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size()); }

std::string nameOf(QWidget* w) {
    return std::string(w->metaObject()->className()) + " \"" + w->accessibleName().toStdString() + "\"";
}

// The widgets Tab visits from first, in order, until one comes round again.
std::vector<QWidget*> tabWalk(QWidget* first) {
    QWidget* win = first->window();
    win->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(win));
    first->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> seen{first};
    for (int i = 0; i < 40 && QApplication::focusWidget(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (!now || std::find(seen.begin(), seen.end(), now) != seen.end()) break;
        seen.push_back(now);
    }
    return seen;
}

// Tab goes down the screen row by row and along each row the way the
// language reads: from the right in Persian and Arabic.
void expectReadingOrder(const std::vector<QWidget*>& walk, const std::string& where) {
    for (size_t i = 1; i < walk.size(); ++i) {
        QRect a = inWindow(walk[i - 1]), b = inWindow(walk[i]);
        SCOPED_TRACE(where + ": " + nameOf(walk[i - 1]) + " then " + nameOf(walk[i]));
        if (std::abs(a.center().y() - b.center().y()) < std::min(a.height(), b.height()) / 2)
            EXPECT_EQ(b.center().x() < a.center().x(), IsRTL()) << "along a row";
        else
            EXPECT_GT(b.center().y(), a.center().y()) << "down the screen";
    }
}

bool visits(const std::vector<QWidget*>& walk, QWidget* w) { return std::find(walk.begin(), walk.end(), w) != walk.end(); }

// Persian and Arabic mirror every control that has a side; the other
// languages keep the left-to-right look.
TEST(Languages, ControlsFollowTheReadingDirection) {
    for (const Language lang : {"en", "fa", "ar"}) {
        SCOPED_TRACE(lang);
        auto g = shownIn(lang);
        const bool rtl = IsRTL();
        ASSERT_EQ(rtl, lang != "en");
        spin(50);

        // An empty entry's cursor waits where reading starts.
        auto cursorAtRight = [](QLineEdit* e) {
            e->clear();
            e->grab();  // the line's scroll is worked out as it is drawn
            return e->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x() > e->width() / 2;
        };
        LoginScreen& login = g->login();
        for (QLineEdit* e : {login.usernameEntry(), login.passwordEntry()})
            EXPECT_EQ(cursorAtRight(e), rtl) << "login " << e->accessibleName().toStdString();
        std::vector<QWidget*> walk = tabWalk(login.languageBtn());
        EXPECT_TRUE(visits(walk, login.usernameEntry()) && visits(walk, login.passwordEntry()));
        expectReadingOrder(walk, "login");

        g->fadeTo(g->registerScreen(), g->loginScreen());
        ASSERT_TRUE(waitUntil([&] { return !g->animating(); }));
        EXPECT_EQ(cursorAtRight(g->signup().usernameEntry()), rtl) << "signup username";

        g->applyInitialSubscriptions(prepareChoices(subscriptions()));
        g->fadeTo(g->mainScreen(), g->registerScreen());
        ASSERT_TRUE(waitUntil([&] { return !g->animating() && g->mainScreen()->isVisible(); }));
        DashboardScreen& d = g->dashboard();
        d.setSidePanelVisible(true);
        spin(300);

        // The selector's arrow at the far end, its list read from the near one.
        QComboBox* sel = d.configSelector();
        QStyleOptionComboBox opt;
        opt.initFrom(sel);
        opt.subControls = QStyle::SC_All;
        QRect arrow = sel->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxArrow, sel);
        EXPECT_EQ(arrow.center().x() < sel->width() / 2, rtl) << "arrow at " << arrow.center().x();
        sel->showPopup();
        QAbstractItemView* view = sel->view();
        ASSERT_TRUE(waitUntil([&] { return view->isVisible(); }));
        spin(50);
        QRect item = view->visualRect(sel->model()->index(0, 0));
        InkSpan text = inkSpan(view->viewport()->grab().toImage(), item);
        ASSERT_GE(text.left, 0) << "an option drawn empty";
        EXPECT_EQ(item.right() - text.right < text.left - item.left(), rtl)
            << "option ink " << text.left << ".." << text.right << " in " << item.left() << ".." << item.right();
        sel->hidePopup();

        // The switch's knob: off at the reading start, on at the far end.
        for (custom::TogglePill* pill : {d.killSwitchToggle(), d.autostartToggle()}) {
            ASSERT_TRUE(pill->isVisible());
            EXPECT_EQ(pill->knobNow().center().x() > pill->width() / 2, pill->Checked() != rtl)
                << pill->accessibleName().toStdString() << " knob at " << pill->knobNow().x();
        }

        d.setSidePanelVisible(false);
        spin(50);
        // The latency button rests while the first measurement runs.
        waitUntil([&] { return d.latencyBtn()->isEnabled(); }, 3000);
        std::vector<QWidget*> reachable;
        for (QWidget* w : std::initializer_list<QWidget*>{sel, d.linkBtn(), d.vpnBtn(), d.menuBtn(), d.logoutBtn(),
                                                          d.buySubBtn(), d.latencyBtn()})
            if (w->isVisible() && w->isEnabled()) reachable.push_back(w);
        walk = tabWalk(d.languageBtn());
        for (QWidget* w : reachable)
            EXPECT_TRUE(visits(walk, w)) << nameOf(w) << " never reached by Tab" << [&] {
                    std::string all;
                    for (QWidget* v : walk) all += "\n  " + nameOf(v);
                    return all;
                }();
        expectReadingOrder(walk, "dashboard");

        // The language menu's entries line up on the reading side.
        CustomIconButton* langBtn = d.languageBtn();
        langBtn->Tapped();
        QMenu* menu = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (menu = langBtn->findChild<QMenu*>()) && menu->isVisible(); }));
        QImage shot = menu->grab().toImage();
        std::vector<int> starts, ends;
        for (QAction* a : menu->actions()) {
            if (a->isChecked()) continue;  // its mark stands beside it
            InkSpan s = inkSpan(shot, menu->actionGeometry(a));
            ASSERT_GE(s.left, 0) << a->text().toStdString();
            starts.push_back(s.left);
            ends.push_back(s.right);
        }
        const std::vector<int>& edge = rtl ? ends : starts;
        EXPECT_LE(*std::max_element(edge.begin(), edge.end()) - *std::min_element(edge.begin(), edge.end()), 2)
            << "entries not lined up on the " << (rtl ? "right" : "left");
        menu->close();

        // The app list: its empty list and its buttons, the picker's the same way round.
        AppVPNWindow apps(g->engine(), g->window());
        apps.setLister([](const utils::Context&) { return utils::Result<std::vector<std::string>>(std::vector<std::string>{"Zoom.exe"}); });
        apps.open();
        ASSERT_TRUE(waitUntil([&] { return apps.window() && apps.window()->isVisible() && !apps.animating(); }));
        QPlainTextEdit* list = apps.entry();
        list->clear();
        spin(50);
        EXPECT_EQ(list->cursorRect().center().x() > list->viewport()->width() / 2, rtl) << "list cursor";
        // The example lines only: the empty list's note below them stands centred.
        QRect examples = list->viewport()->rect();
        if (apps.emptyState() && apps.emptyState()->isVisible()) examples.setBottom(apps.emptyState()->y() - 1);
        InkSpan hint = inkSpan(list->viewport()->grab().toImage(), examples);
        ASSERT_GE(hint.left, 0) << "the list's example drawn empty";
        EXPECT_EQ(hint.mean > list->viewport()->width() / 2, rtl) << "the list's example at " << hint.mean;
        auto addBeforeClose = [&](QWidget* add, QWidget* close, const char* where) {
            SCOPED_TRACE(where);
            EXPECT_EQ(add->geometry().center().x() > close->geometry().center().x(), rtl) << "Add where reading starts";
            std::vector<QWidget*> w = tabWalk(add);
            ASSERT_GE(w.size(), 2u);
            EXPECT_EQ(w[1], close) << "Tab from Add reached " << nameOf(w[1]);
        };
        addBeforeClose(apps.addButton(), apps.closeButton(), "app list");
        apps.pickRunningApp();
        ASSERT_TRUE(waitUntil([&] { return apps.picker() && apps.picker()->isVisible(); }));
        addBeforeClose(apps.pickerAddButton(), apps.pickerCloseButton(), "picker");
        if (lang == "fa") {
            save(apps.window(), lang, "app-list-empty");
            save(apps.picker(), lang, "app-picker");
        }
        apps.picker()->close();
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
