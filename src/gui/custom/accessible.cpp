// Roles, names and actions for the custom-painted widgets, so screen readers
// (and tests driving the window through AT-SPI) find them by what they say.

#include <QAccessible>
#include <QAccessibleWidget>

#include "gui/custom/button.h"
#include "gui/custom/fancylabel.h"
#include "gui/custom/togglepill.h"
#include "gui/i18n.h"
#include "gui/ringbutton.h"

namespace custom {
namespace {

// Presents a ButtonBase as a push button with a single action, press. What is not overridden here,
// such as geometry and parentage, comes from QAccessibleWidget.
class ButtonAccessible : public QAccessibleWidget {
public:
    explicit ButtonAccessible(ButtonBase* b) : QAccessibleWidget(b, QAccessible::Button) {}
    QString text(QAccessible::Text t) const override {
        // The unchecked cast holds because the factory below creates this interface only after
        // qobject_cast has confirmed the type.
        auto* b = static_cast<ButtonBase*>(widget());
        // A name set on the widget wins over the caption. A button with an empty Text, such as an
        // icon alone, therefore needs an accessibleName or it is announced without a name.
        if (t == QAccessible::Name) return b->accessibleName().isEmpty() ? b->Text : b->accessibleName();
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // Going through Tapped gives the same disabled check, flash and delayed handler as a
        // click. Other action names are ignored.
        if (name == pressAction()) static_cast<ButtonBase*>(widget())->Tapped();
    }
};

class PillAccessible : public QAccessibleWidget {
public:
    explicit PillAccessible(TogglePill* p) : QAccessibleWidget(p, QAccessible::CheckBox) {}
    QString text(QAccessible::Text t) const override {
        auto* p = static_cast<TogglePill*>(widget());
        if (t == QAccessible::Name) return p->accessibleName().isEmpty() ? p->captionNow() : p->accessibleName();
        if (t == QAccessible::Value) return p->Checked() ? p->OnText : p->OffText;
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // The base class knows nothing of the pill's own on/off state, so both flags are filled in
        // here; checked has meaning to a client only together with checkable.
        s.checkable = true;
        s.checked = static_cast<TogglePill*>(widget())->Checked();
        return s;
    }
    QStringList actionNames() const override { return {toggleAction()}; }
    void doAction(const QString& name) override {
        // Tapped queues the change through SetChecked, so the new state is not in place yet when
        // this call returns.
        if (name == toggleAction()) static_cast<TogglePill*>(widget())->Tapped();
    }
};

class LabelAccessible : public QAccessibleWidget {
public:
    explicit LabelAccessible(FancyLabel* l) : QAccessibleWidget(l, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override {
        auto* l = static_cast<FancyLabel*>(widget());
        if (t == QAccessible::Name) return l->accessibleName().isEmpty() ? l->title() : l->accessibleName();
        // The title already serves as the name, so the value line answers both other queries and
        // is found whichever one a client asks for.
        if (t == QAccessible::Value || t == QAccessible::Description) return l->text();
        return QAccessibleWidget::text(t);
    }
};

// Named after what a press does now: connect while idle, disconnect while connected.
class RingAccessible : public QAccessibleWidget {
public:
    explicit RingAccessible(gui::RingButton* b) : QAccessibleWidget(b, QAccessible::Button) {}
    QString text(QAccessible::Text t) const override {
        auto* b = static_cast<gui::RingButton*>(widget());
        // Worked out from Active at each query, so no stored name has to be kept in step with the
        // connection.
        if (t == QAccessible::Name) return gui::accessibleText(b->Active ? "a11y.disconnect" : "a11y.connect");
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction()) static_cast<gui::RingButton*>(widget())->press();
    }
};

// The casts decide, not the class name Qt passes, so subclasses such as Button are matched too.
// The first match wins, which makes the order matter for a type that fits two casts. Null tells Qt
// to go on looking for another interface.
QAccessibleInterface* factory(const QString&, QObject* o) {
    if (auto* r = qobject_cast<gui::RingButton*>(o)) return new RingAccessible(r);
    if (auto* b = qobject_cast<ButtonBase*>(o)) return new ButtonAccessible(b);
    if (auto* p = qobject_cast<TogglePill*>(o)) return new PillAccessible(p);
    if (auto* l = qobject_cast<FancyLabel*>(o)) return new LabelAccessible(l);
    return nullptr;
}

}  // namespace

void installAccessibility() {
    static bool done = false;
    if (done) return;
    done = true;
    QAccessible::installFactory(factory);
}

}  // namespace custom
