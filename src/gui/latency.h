#pragma once
// Latency figures where the user picks a server: the selector's list draws
// each entry's figure beside its label (the label stays the remark, which the
// tray and the stored choice key on), the text under the selector, the tray.

#include <QColor>
#include <QHash>
#include <QString>
#include <QStringListModel>
#include <QStyledItemDelegate>

#include "engine/latency.h"

class QComboBox;

namespace gui {

// Figures from here on are fair, and from kLatencyPoor on poor: a page opens
// at once below 300 ms; past 800 ms every click waits visibly.
inline constexpr int kLatencyFair = 300;
inline constexpr int kLatencyPoor = 800;
// The most servers one test measures (the selector's first ones).
inline constexpr int kLatencyMaxServers = 256;

// "42 ms", or "timeout", in the current language.
QString latencyText(engine::Latency v);
// Green, amber or red by the thresholds above; a timeout is red.
QColor latencyColor(engine::Latency v);

// The selector's list: its labels, and the figure of each that has one
// (LatencyRole: the milliseconds, -1 for a timeout; the accessible
// description and tool tip: its text).
class ChoiceModel : public QStringListModel {
    Q_OBJECT
public:
    static constexpr int LatencyRole = Qt::UserRole + 1;
    using QStringListModel::QStringListModel;
    QVariant data(const QModelIndex& index, int role) const override;
    void setFigure(const QString& label, engine::Latency v);
    void setFigures(const QHash<QString, engine::Latency>& figures);
    // Texts follow the language.
    void refreshTexts();

private:
    QHash<QString, engine::Latency> figures_;
};

// The selector's model when it is one of ours.
ChoiceModel* choiceModel(QComboBox* sel);

// Draws an entry's figure at its trailing edge, in its colour, and the label
// in the room that is left.
class LatencyDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace gui
