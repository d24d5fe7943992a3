/*
 * Turns raw app list text into trimmed entries, and shows a button with its slot and spacer in
 * AppVPN mode only.
 */
#include "gui/pending.h"

#include <QRegularExpression>
#include <QString>

namespace gui {

std::vector<std::string> parseAppList(std::string_view raw) {
    std::vector<std::string> out;
    // "a, ;b" gives "a" and "b": the blank piece between the separators is dropped.
    for (const QString& f : QString::fromUtf8(raw.data(), qsizetype(raw.size())).split(QRegularExpression("[\r\n,;]+"), Qt::SkipEmptyParts))
        if (!f.trimmed().isEmpty()) out.push_back(f.trimmed().toStdString());
    return out;
}

void applyAppVPNButtonVisibility(engine::Mode mode, QWidget* button, QWidget* slot, QWidget* spacer) {
    bool show = mode == engine::Mode::AppVPN;
    for (QWidget* w : {button, slot, spacer})
        if (w) w->setVisible(show);
}

}  // namespace gui
