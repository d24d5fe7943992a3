/*
 * Looks up interface texts by key and language and arranges rows and labels by reading direction.
 * A lookup goes from the key through a hash over the catalogue rows to the language's column, then
 * through the fallback, and gets a direction mark where needed. One atomic index holds the current
 * language. The calls that take no language, the direction test and the layout helpers read it
 * when they run, so a row or label already built keeps its side until it is applied again.
 */
#include "gui/i18n.h"

#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QWidget>
#include <atomic>

#include "gui/figures.h"
#include "gui/i18n_texts.h"
#include "gui/theme.h"

namespace gui {
namespace {

using catalogue::Row;

// The order gives g_current its meaning: its initial 0 is "fa". The menu has its own order, so an
// index must not be carried from one list to the other.
const std::vector<Language>& codes() {
    static const std::vector<Language> c{"fa", "en", "de", "ar", "zh", "ru"};
    return c;
}

// Index into codes(); only the UI thread writes it.
std::atomic<int> g_current{0};

// Built on the first call, which C++ makes thread-safe for a local static, and only read
// afterwards, so lookups need no lock. If a key occurred twice, the later row would win.
const QHash<QByteArray, const Row*>& index() {
    static const QHash<QByteArray, const Row*> idx = [] {
        QHash<QByteArray, const Row*> h;
        for (int i = 0; i < catalogue::kRowCount; ++i) h.insert(QByteArray(catalogue::kRows[i].key), &catalogue::kRows[i]);
        return h;
    }();
    return idx;
}

// Null means either that the row has no text in this language or that the code is not one of the
// six.
const char* column(const Row& r, const Language& lang) {
    if (lang == "fa") return r.fa;
    if (lang == "en") return r.en;
    if (lang == "de") return r.de;
    if (lang == "ar") return r.ar;
    if (lang == "zh") return r.zh;
    if (lang == "ru") return r.ru;
    return nullptr;
}

// Names for assistive technology only; no screen shows them.
const Row kA11y[] = {
    {"a11y.language", "زبان", "Language", "Sprache", "اللغة", "语言", "Язык"},
    {"a11y.menu", "منو", "Menu", "Menü", "القائمة", "菜单", "Меню"},
    {"a11y.connect", "اتصال", "Connect", "Verbinden", "اتصال", "连接", "Подключить"},
    {"a11y.disconnect", "قطع اتصال", "Disconnect", "Trennen", "قطع الاتصال", "断开连接", "Отключить"},
    {"a11y.apps", "برنامه‌ها", "Apps", "Apps", "التطبيقات", "应用", "Приложения"},
    {"a11y.website", "وب‌سایت", "Website", "Webseite", "الموقع", "网站", "Сайт"},
    {"a11y.dns", "سرور نام", "DNS", "DNS", "DNS", "DNS", "DNS"},
    {"a11y.trafficChart", "نمودار ترافیک", "Traffic chart", "Datenverkehrsdiagramm", "مخطط حركة البيانات", "流量图表", "График трафика"},
};

// Appends to the box, so it has to be empty. The stretch takes the spare width and pushes the
// object to the opposite edge.
void fillRow(QHBoxLayout* box, QWidget* object) {
    if (IsRTL()) {
        box->addStretch(1);
        box->addWidget(object);
    } else {
        box->addWidget(object);
        box->addStretch(1);
    }
}

QHBoxLayout* paddedRow(QWidget* owner) {
    auto* box = new QHBoxLayout(owner);
    int p = int(theme().size("padding"));
    box->setContentsMargins(p, p, p, p);
    box->setSpacing(p);
    return box;
}

}  // namespace

const std::vector<Language>& menuLanguages() {
    static const std::vector<Language> m{"fa", "ar", "en", "de", "ru", "zh"};
    return m;
}

// The match is exact: "EN", "de-DE" and an empty string all give "fa".
Language normalizeLanguage(const QString& stored) {
    for (const auto& c : codes())
        if (stored == QLatin1String(c.c_str())) return c;
    return "fa";
}

Language currentLanguage() { return codes()[size_t(g_current.load())]; }

void setCurrentLanguage(const Language& lang) {
    const auto& c = codes();
    // Normalizing first guarantees a hit, so the index is in range for currentLanguage(): "de"
    // stores 2, "xx" stores 0.
    auto it = std::find(c.begin(), c.end(), normalizeLanguage(QString::fromStdString(lang)));
    g_current.store(int(it - c.begin()));
}

// Neutral characters such as spaces and brackets are skipped until one decides. A text of neutrals
// alone gets the mark too, while an empty one stays empty.
QString inReadingDirection(QString text, const Language& lang) {
    if (lang != "fa" && lang != "ar") return text;
    for (QChar c : text) {
        switch (c.direction()) {
            case QChar::DirR:
            case QChar::DirAL: return text;
            // A number first needs the mark too: after a left-to-right start
            // Persian digits would take that direction and stand on the left.
            case QChar::DirL:
            case QChar::DirEN:
            case QChar::DirAN: return QChar(0x200F) + text;
            default: continue;
        }
    }
    return text.isEmpty() ? text : QChar(0x200F) + text;
}

// A missing German text falls back to English, then to Persian; "fa" and "en" have no fallback and
// give an empty text. An unknown key comes back without a direction mark.
QString Tr(const char* key, const Language& lang) {
    const Row* r = index().value(QByteArray(key), nullptr);
    if (!r) return QString::fromUtf8(key);
    const char* own = column(*r, lang);
    if (!own && lang != "fa" && lang != "en") own = r->en ? r->en : r->fa;
    return inReadingDirection(QString::fromUtf8(own ? own : ""), lang);
}

QString Tr(const char* key) { return Tr(key, currentLanguage()); }

// Applies no fallback, which lets TrPlural tell a form the language really has from a borrowed
// one.
const char* ownText(const char* key, const Language& lang) {
    const Row* r = index().value(QByteArray(key), nullptr);
    return r ? column(*r, lang) : nullptr;
}

std::vector<const char*> catalogueKeys() {
    std::vector<const char*> keys;
    for (int i = 0; i < catalogue::kRowCount; ++i) keys.push_back(catalogue::kRows[i].key);
    return keys;
}

// Only chooses the form; n is not written into the text. In Arabic 103 takes ".few" (remainder 3),
// 111 takes ".many" (remainder 11), and 100 to 102 keep the plain key.
QString TrPlural(const char* key, long long n, const Language& lang) {
    const char* form = nullptr;
    if ((lang == "en" || lang == "de") && n == 1) form = ".one";
    // Arabic counts of three to ten take the plural; eleven to ninety-nine the
    // singular in the accusative ("يومًا"), where a table has that form;
    // the rest the plain singular.
    if (lang == "ar" && n % 100 >= 3 && n % 100 <= 10) form = ".few";
    if (lang == "ar" && n % 100 >= 11) form = ".many";
    if (form) {
        std::string k = std::string(key) + form;
        // Asking Tr directly would give the English form or the bare key where the form is
        // missing, instead of the language's own plain text.
        if (ownText(k.c_str(), lang)) return Tr(k.c_str(), lang);
    }
    return Tr(key, lang);
}

// The formats are the catalogue's own, checked by the tests to carry exactly
// the English placeholders; the figures are written in the language's digits.
QString FormatDays(int n) { return daysFigure(n); }
QString FormatGiB(double v) { return gibFigure(v); }

bool IsRTL() {
    Language l = currentLanguage();
    return l == "fa" || l == "ar";
}

Qt::LayoutDirection readingDirection() { return IsRTL() ? Qt::RightToLeft : Qt::LeftToRight; }

// Absolute: Qt would otherwise mirror the side again for right-to-left text.
Qt::Alignment textAlignForLanguage() { return (IsRTL() ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute; }

QWidget* alignTrailingBox(QWidget* object, QWidget* parent) {
    auto* w = new QWidget(parent);
    fillRow(paddedRow(w), object);
    return w;
}

QWidget* directionalRow(QWidget* object, QWidget* parent) {
    auto* w = new QWidget(parent);
    // The layout must exist first: applyDirectionalRow does nothing on a row without a
    // QHBoxLayout.
    paddedRow(w);
    applyDirectionalRow(w, object);
    return w;
}

void applyDirectionalRow(QWidget* row, QWidget* object) {
    if (!row || !object) return;
    auto* box = qobject_cast<QHBoxLayout*>(row->layout());
    if (!box) return;
    while (QLayoutItem* item = box->takeAt(0)) {
        // takeAt hands the item over, so it is deleted here. Any other widget in the row is
        // destroyed with it; the object itself survives and is added again.
        if (item->widget() != object) delete item->widget();
        delete item;
    }
    fillRow(box, object);
    object->show();
    row->update();
}

void applyDirectionalLabel(QLabel* label) {
    if (!label) return;
    // The horizontal mask includes AlignAbsolute, so repeated calls leave no old bits behind, and
    // the vertical alignment is kept.
    label->setAlignment((label->alignment() & ~Qt::AlignHorizontal_Mask) | textAlignForLanguage());
    label->update();
}

// Each row of kA11y fills all six columns, so the column is not null here. No direction mark is
// added.
QString accessibleText(const char* key) {
    for (const Row& r : kA11y)
        if (std::string_view(r.key) == key) return QString::fromUtf8(column(r, currentLanguage()));
    return QString::fromUtf8(key);
}

}  // namespace gui
