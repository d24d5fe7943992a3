#pragma once
// The six-language catalogue, the lookup with its fallbacks, and the small
// helpers that lay rows out by reading direction.
//
// The application's own layout direction stays left-to-right: these helpers
// mirror exactly where a screen asks for it (Qt's automatic mirroring on top
// would mirror twice).

#include <QList>
#include <QString>
#include <Qt>
#include <functional>
#include <string>
#include <vector>

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QWidget;

namespace gui {

using Language = std::string;  // "fa", "en", "de", "ar", "zh", "ru"

// The six codes in the order of the language menu: fa, ar, en, de, ru, zh.
const std::vector<Language>& menuLanguages();
// The stored preference as a language: anything but the six exact codes is "fa".
Language normalizeLanguage(const QString& stored);

Language currentLanguage();
// Written only on the UI thread (the language switch, start-up).
void setCurrentLanguage(const Language& lang);

// The text of key in the current language, with the documented fallbacks;
// the key itself when no table knows it. Safe from any thread.
QString Tr(const char* key);
QString Tr(const char* key, const Language& lang);
// A Persian or Arabic text whose first strong letter is not right-to-left (a
// number first, or a Latin word) gets a right-to-left mark in front, so that
// it reads from the right like the rest ("۴۷٫۰۰ گیگابایت", not the reverse).
// Tr does this for every text.
QString inReadingDirection(QString text, const Language& lang);

// The text of key for the count n: key + ".one", ".few" or ".many" where the
// language has that form, otherwise key itself.
QString TrPlural(const char* key, long long n, const Language& lang = currentLanguage());

// In the language's digits (figures.h).
QString FormatDays(int n);
QString FormatGiB(double v);

bool IsRTL();
Qt::Alignment textAlignForLanguage();

// Side-by-side objects are listed in right-to-left reading order; this gives
// them in the order to add to a left-to-right row.
template <typename T>
std::vector<T> orderForDirection(std::vector<T> objects) {
    if (!IsRTL()) std::reverse(objects.begin(), objects.end());
    return objects;
}

// Side-by-side objects given from left to right, in the order a reader of the
// language meets them: the order Tab should visit them in.
template <typename T>
std::vector<T> readingOrder(std::vector<T> leftToRight) {
    if (IsRTL()) std::reverse(leftToRight.begin(), leftToRight.end());
    return leftToRight;
}

// For the few widgets that mirror as a whole (a selector's arrow and list, a
// switch's knob); the application itself stays left-to-right.
Qt::LayoutDirection readingDirection();

// A row of a flexible spacer and the object: the object at the right edge in
// right-to-left languages, at the left edge otherwise.
QWidget* alignTrailingBox(QWidget* object, QWidget* parent = nullptr);
QWidget* directionalRow(QWidget* object, QWidget* parent = nullptr);
void applyDirectionalRow(QWidget* row, QWidget* object);
void applyDirectionalLabel(QLabel* label);

// Names for assistive technology that the catalogue has no key for
// ("a11y.language", ...), in the current language.
QString accessibleText(const char* key);

// Every key of the catalogue, for checks over the tables.
std::vector<const char*> catalogueKeys();
// The text of key in lang's own table only (null when the table lacks it).
const char* ownText(const char* key, const Language& lang);

}  // namespace gui
