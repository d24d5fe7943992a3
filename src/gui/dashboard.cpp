// The dashboard: its lasting widgets, the containers built around them for
// the current language, the side panel and the re-labelling.

#include "gui/dashboard.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "gui/appvpn.h"
#include "gui/figures.h"
#include "gui/gui.h"
#include "gui/imageview.h"
#include "gui/latency.h"
#include "gui/subscriptions.h"
#include "settings/settings.h"
#include "utils/log.h"

namespace gui {
namespace {

const QColor kNeutral(230, 232, 236, 255);
const QColor kHoverRound(45, 47, 49, 120);

// A filled rectangle of one colour; transparent ones only keep a size.
class Fill : public QWidget {
public:
    // The layers are painted in list order over the whole rectangle, so a translucent later colour
    // tints the ones before it. The minimum set here is part of what minimumWidthOf reports to
    // setSidePanelVisible.
    Fill(std::vector<QColor> layers, QSize minimum, QWidget* parent) : QWidget(parent), layers_(std::move(layers)) {
        setMinimumSize(minimum);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        for (const QColor& c : layers_) p.fillRect(rect(), c);
    }

private:
    std::vector<QColor> layers_;
};

// The button is made without text. Its name comes later from nameControl, called in
// applyTranslations, applyModeLook or showLatency, so that it follows the language.
CustomIconButton* roundButton(ImageRef icon, std::function<void()> tapped, QWidget* parent) {
    auto* b = NewCustomIconButton("", std::move(icon), QColor(0, 0, 0, 0), kHoverRound, kNeutral, std::move(tapped), parent);
    b->IconSize = 24;
    b->CornerRadius = 999;
    b->BorderColor = QColor(0, 0, 0, 255);
    b->BorderWidth = 2;
    return b;
}

// Adding the content to the cell's layout also reparents it to the cell. The lasting widgets move
// from old containers to new ones this way, and a container that is deleted takes along whatever
// it still holds.
QWidget* fixedCell(QWidget* content, QSize size, QWidget* parent) {
    auto* cell = new QWidget(parent);
    cell->setFixedSize(size);
    auto* box = new QVBoxLayout(cell);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(content);
    return cell;
}

QWidget* centred(QWidget* content, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* box = new QHBoxLayout(w);
    box->setContentsMargins(0, 0, 0, 0);
    box->addStretch(1);
    box->addWidget(content);
    box->addStretch(1);
    return w;
}

// A missing asset comes back as null instead of an empty image, so callers can choose a fallback
// with a plain pointer test, as applyModeLook does. A null warning keeps the log quiet.
ImageRef icon(const char* name, const char* warning) {
    ImageRef img = loadImage(name);
    if (img->empty()) {
        if (warning) TLOGF("[WARN] failed to load %s icon: asset not found: %s", warning, name);
        return nullptr;
    }
    return img;
}

// What a layout will give the widget at the least.
int minimumWidthOf(const QWidget* w) { return std::max(w->minimumWidth(), w->minimumSizeHint().width()); }

// Equal stretches keep both halves the same width whatever the length of their captions, as long
// as neither needs more than its half.
QWidget* grid2(QWidget* a, QWidget* b, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* g = new QGridLayout(w);
    g->setContentsMargins(0, 0, 0, 0);
    g->addWidget(a, 0, 0);
    g->addWidget(b, 0, 1);
    g->setColumnStretch(0, 1);
    g->setColumnStretch(1, 1);
    return w;
}

}  // namespace

// A line under a row of buttons whose one caption stays centred under its
// button (as far as the line allows) while the row's buttons come and go.
class CaptionLane : public QWidget {
public:
    CaptionLane(QWidget* anchor, QLabel* caption, QWidget* parent) : QWidget(parent), anchor_(anchor), caption_(caption) {
        // The lane becomes the caption's parent. At a rebuild this takes the lasting caption out
        // of the previous lane before that one is deleted.
        caption_->setParent(this);
        // setParent hides a widget, so the caption has to be shown again.
        caption_->show();
        // The height is taken once, so the caption's font must be set before the lane is built. A
        // caption needing more than this one height would be cut off.
        setFixedHeight(caption_->sizeHint().height());
        anchor_->installEventFilter(this);
    }
    void place() {
        if (!anchor_ || !caption_) return;
        caption_->adjustSize();
        int w = std::min(caption_->width(), width());
        // mapTo needs an ancestor of the anchor: buildControlsRow puts the mode cell and the lane
        // in the same row, and subtracting pos() turns row coordinates into lane coordinates.
        QPoint centre = anchor_->mapTo(parentWidget(), anchor_->rect().center()) - pos();
        // QRect::center() of a 44 px cell is 21, so the + 1 gives the true middle, 22. With the
        // cell at 100 and a caption of 60 px, x is 121 + 1 - 30 = 92 and the caption spans 92 to
        // 152. Near an edge the clamp holds it inside the lane, off centre.
        int x = std::clamp(centre.x() + 1 - w / 2, 0, std::max(0, width() - w));
        caption_->setGeometry(x, 0, w, height());
    }

protected:
    // When a neighbour in the centred row is shown or hidden, the anchor shifts and Qt sends it a
    // Move. Returning false lets the anchor still handle each event itself.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o == anchor_ && (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show))
            place();
        return false;
    }
    // The result of place() depends on the lane's own width and position as well, so changes of
    // either place the caption anew.
    void resizeEvent(QResizeEvent*) override { place(); }
    void moveEvent(QMoveEvent*) override { place(); }

private:
    // QPointers turn null when their widget is destroyed, so an event arriving during teardown
    // makes place() return early.
    QPointer<QWidget> anchor_;
    QPointer<QLabel> caption_;
};

namespace {

struct ModeLook {
    QColor bg, hover;
    const char* label;
    const char* name;
};

// Both strings are translation keys, not display text: label names the button, name is the caption
// under it. A mode without a case of its own gets the proxy look.
ModeLook modeLook(engine::Mode m) {
    switch (m) {
        case engine::Mode::Tun:
            return {QColor(0x46, 0x48, 0x4A, 200), QColor(0x50, 0x52, 0x54, 220), "ui.mode.tun", "ui.mode.name.tun"};
        case engine::Mode::AppVPN:
            return {QColor(0x46, 0x48, 0x4A, 200), QColor(0x50, 0x52, 0x54, 220), "ui.mode.appvpn", "ui.mode.name.appvpn"};
        default: return {QColor(0, 0, 0, 0), QColor(0x2D, 0x2F, 0x31, 120), "ui.mode.proxy", "ui.mode.name.proxy"};
    }
}

}  // namespace

// Only the lasting widgets are made here. They have no layout until GetMainForm puts them into
// containers, which it does again at each rebuild.
DashboardScreen::DashboardScreen(ImageRef logo, bool killSwitch, bool dnsFallback, QWidget* parent)
    : QWidget(parent), logoRes_(std::move(logo)) {
    setupMainFormElements(killSwitch, dnsFallback);
}

// The order matters: buildSideButtons calls applyModeLook, which writes to modeLabel_ and
// modeCaption_, so both must exist by then. applyTranslations touches nearly every widget and
// therefore comes last.
void DashboardScreen::setupMainFormElements(bool killSwitch, bool dnsFallback) {
    buildIdentityAndSelector();
    buildRing();
    buildToggles(killSwitch, dnsFallback);
    modeLabel_ = plainLabel({}, this);
    keepUnplaced(modeLabel_);
    // The mode in words under its button: the icon and its colour alone do not say it.
    modeCaption_ = plainLabel({}, this);
    modeCaption_->setFont(fontFor(getStaticResource("IRANYEKAN"), 12));
    modeCaption_->setAlignment(Qt::AlignCenter);
    QPalette captionPal = modeCaption_->palette();
    captionPal.setColor(QPalette::WindowText, kNeutral);
    modeCaption_->setPalette(captionPal);
    buildAccountControls();
    buildSideButtons();
    applyTranslations();
}

DashboardScreen::~DashboardScreen() {
    // The loop's callback captures this and reads uptimePanel_, so the loop is cancelled before
    // the members go.
    if (uptimeCancel_) uptimeCancel_->cancel();
}

void DashboardScreen::buildIdentityAndSelector() {
    appLogo_ = new ImageView(logoRes_, QSize(100, 55), this);

    usernameLabel_ = custom::NewFancyLabel(Tr("ui.username"), "-", this);
    // The thin face at 14 px renders as grey hairlines: the titles take the regular one.
    usernameLabel_->SetTitleFont(getStaticResource("IRANYEKAN"));
    usernameLabel_->SetTextFont(getStaticResource("IRANYEKAN-BOLD"));
    usernameLabel_->Refresh();

    labelStatus_ = plainLabel(Tr("ui.status.inactive"), this);
    labelStatus_->setAlignment(Qt::AlignCenter);
    labelStatus_->setFont(fontFor(getStaticResource("IRANYEKAN-EXTRABOLD"), 22));
    // With a null key only the colour is applied and nothing is remembered, so statusColor_ stays
    // unset and GetMainForm falls back to the neutral colour.
    setStatusLine(nullptr, kNeutral);

    configSelector_ = new QComboBox(this);
    configSelector_->setPlaceholderText(Tr("ui.select.placeholder"));
    configSelector_->setAccessibleName(Tr("ui.select.placeholder"));
    configSelector_->setMinimumHeight(36);
    // currentTextChanged also fires when code changes the selection, while activated fires only
    // for a choice made by the user. Hence the two separate signals.
    connect(configSelector_, &QComboBox::currentTextChanged, this, &DashboardScreen::serverSelected);
    connect(configSelector_, &QComboBox::activated, this, &DashboardScreen::serverPicked);
    latencyLabel_ = plainLabel({}, this);
    latencyLabel_->setFont(fontFor(getStaticResource("IRANYEKAN"), 12));
    latencyLabel_->setWordWrap(true);  // a sentence in some languages, wider than the panel
}

void DashboardScreen::buildRing() {
    ringBtn_ = new RingButton(this);
    ringBtn_->SetScale(1);
    connect(ringBtn_, &RingButton::tapped, this, &DashboardScreen::ringTapped);
    showTipOnKeyboardFocus(ringBtn_);
    showRingActive(false);
}

void DashboardScreen::buildToggles(bool killSwitch, bool dnsFallback) {
    dnsFallbackToggle_ = custom::NewTogglePill(dnsFallback, [this](bool on) { emit dnsFallbackToggled(on); }, this);
    dnsFallbackToggle_->OnBG = QColor(44, 55, 110, 255);
    dnsFallbackToggle_->OffBG = QColor(44, 110, 55, 255);
    dnsFallbackToggle_->OnColor = dnsFallbackToggle_->OffColor = dnsFallbackToggle_->Knob = QColor(255, 255, 255);
    dnsFallbackToggle_->SetPillSize(140, 32);
    keepUnplaced(dnsFallbackToggle_);

    killSwitchToggle_ = custom::NewTogglePill(killSwitch, [this](bool on) { emit killSwitchToggled(on); }, this);
    // On is protection switched on, not an error: the accent, as every switch.
    killSwitchToggle_->OnBG = theme().color("toggleOn");
    killSwitchToggle_->OffBG = theme().color("toggleOff");
    killSwitchToggle_->OnColor = killSwitchToggle_->OffColor = killSwitchToggle_->Knob = theme().color("toggleText");
    killSwitchToggle_->SetPillSize(210, 32);  // as wide as its neighbour: room for every language's name

    // The pill reports every change, its own showing of a state too (later,
    // from the event loop): only a change away from what was shown is the user's.
    autostartToggle_ = custom::NewTogglePill(false, [this](bool on) {
        if (on == autostartShown_) return;
        autostartShown_ = on;
        emit autostartToggled(on);
    }, this);
    autostartToggle_->OnBG = theme().color("toggleOn");
    autostartToggle_->OffBG = theme().color("toggleOff");
    autostartToggle_->OnColor = autostartToggle_->OffColor = autostartToggle_->Knob = theme().color("toggleText");
    autostartToggle_->SetPillSize(210, 32);  // room for the longest name, Arabic
}

void DashboardScreen::showAutostart(bool on) {
    // The state is noted before the pill is set, because the pill's report is compared with it.
    // From off, showAutostart(true) notes true, the later report of true matches and is dropped. A
    // tap after that reports false, which differs and is emitted.
    autostartShown_ = on;
    autostartToggle_->SetChecked(on);
}

// For widgets that no container takes, such as modeLabel_ and dnsFallbackToggle_. They remain
// children of the dashboard and are still updated, but without a layout they would show at its top
// left corner.
void DashboardScreen::keepUnplaced(QWidget* w) { w->hide(); }

void DashboardScreen::buildAccountControls() {
    availableTraffic_ = custom::NewFancyLabel(Tr("ui.remainingTraffic"), "-", this);
    expireDate_ = custom::NewFancyLabel(Tr("ui.remainingTime"), "-", this);
    for (custom::FancyLabel* badge : {availableTraffic_.data(), expireDate_.data()}) {
        badge->SetTitleFont(getStaticResource("IRANYEKAN"));
        badge->SetTextFont(getStaticResource("IRANYEKAN-BOLD"));
        badge->Refresh();
    }

    // Works like icon(), but a missing image leaves no line in the log.
    auto optional = [](const char* name) {
        ImageRef img = loadImage(name);
        return img->empty() ? nullptr : img;
    };
    logoutBtn_ = NewCustomIconButton(Tr("ui.logout"), optional("img/ExitBtnSVG.svg"), QColor(14, 16, 18),
                                     QColor(24, 26, 28), QColor(255, 55, 50), [this] { emit logoutRequested(); }, this);
    // The address is read from the settings at the tap, not when the button is built, so a changed
    // setting counts without a rebuild. The website button does the same.
    buySubBtn_ = NewCustomIconButton(Tr("ui.buy"), optional("img/AddBtnSVG.svg"), QColor(14, 16, 18), QColor(24, 26, 28),
                                     QColor(64, 249, 155),
                                     [] { openURL(QString::fromStdString(settings::Get().supportURL)); }, this);
}

void DashboardScreen::buildSideButtons() {
    menuActiveRes_ = icon("img/menu-active.svg", "menu active");
    menuInactiveRes_ = icon("img/menu-inactive.svg", "menu inactive");
    ImageRef linkRes = icon("img/website.svg", "link");
    vpnOnRes_ = icon("img/vpn-on.png", "vpn on");
    vpnOffRes_ = icon("img/vpn-proxy.png", "vpn off");
    vpnAppRes_ = icon("img/vpn-app.png", "vpn app");
    appManageRes_ = icon("img/vpn-window.svg", "app manager");

    // Wraps a signal without parameters as a tap handler. A signal is an ordinary member function,
    // so a member pointer and this are all the handler needs.
    auto signal = [this](void (DashboardScreen::*which)()) { return [this, which] { emit(this->*which)(); }; };
    linkBtn_ = roundButton(linkRes, [] { openURL(QString::fromStdString(settings::Get().websiteURL)); }, this);
    vpnBtn_ = roundButton(vpnOffRes_, signal(&DashboardScreen::modeCycleRequested), this);
    appVPNBtn_ = roundButton(appManageRes_, signal(&DashboardScreen::appListRequested), this);
    // Replaces the starting icon with the one for mode_. The mode button must exist by now, while
    // the caption lane does not yet, which is why applyModeLook tests for it.
    applyModeLook();

    latencyBtn_ = roundButton(icon("img/latency.svg", "latency"), signal(&DashboardScreen::latencyTestRequested), this);
    // This button sits in a 36 px cell instead of a 44 px one. 20 of 36 keeps about the same share
    // as 24 of 44.
    latencyBtn_->IconSize = 20;
    menuBtn_ = roundButton(menuActiveRes_, [this] { toggleSidePanel(); }, this);
    languageBtn_ = buildLanguageButton([this](const Language& l) { emit languageChosen(l); }, this);
}

QWidget* DashboardScreen::buildTopRow() {
    auto* langGrid = new QWidget(this);
    auto* lg = new QVBoxLayout(langGrid);
    lg->setContentsMargins(0, 0, 0, 0);
    lg->addStretch(1);
    lg->addWidget(centred(fixedCell(languageBtn_, QSize(32, 32), langGrid), langGrid));
    lg->addStretch(1);
    QWidget* badge = centred(usernameLabel_, this);
    QWidget* logo = centred(appLogo_, this);
    // The sides are chosen while building, so the new language must be in force before GetMainForm
    // runs. A later switch needs a rebuild to swap them.
    QWidget* left = IsRTL() ? badge : langGrid;
    QWidget* right = IsRTL() ? langGrid : badge;
    auto* row = new QWidget(this);
    auto* g = new QGridLayout(row);
    g->setContentsMargins(0, 0, 0, 0);
    g->addWidget(left, 0, 0);
    g->addWidget(logo, 0, 1);
    g->addWidget(right, 0, 2);
    // Three equal columns keep the logo in the middle although the language button and the user
    // name differ in width, provided each fits its third.
    for (int c = 0; c < 3; ++c) g->setColumnStretch(c, 1);
    return row;
}

QWidget* DashboardScreen::buildControlsRow() {
    // The buttons centred, the mode's caption on a line of its own under them.
    auto* row = new QWidget(this);
    auto* lines = new QVBoxLayout(row);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    auto* box = new QHBoxLayout();
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    lines->addLayout(box);
    box->addStretch(1);
    auto spacer = [row] {
        auto* s = new QWidget(row);
        s->setFixedSize(12, 1);
        return s;
    };
    // These buttons keep one left-to-right order in every language. orderFocus lists them in the
    // same order, so a change here has to be made there too.
    box->addWidget(fixedCell(linkBtn_, QSize(44, 44), row));
    box->addWidget(spacer());
    QWidget* modeCell = fixedCell(vpnBtn_, QSize(44, 44), row);
    box->addWidget(modeCell);
    // The gap is kept as a member so that it can go together with the app button's slot. Without
    // those 12 + 44 = 56 px the centred row starts 28 px further right, and the mode button moves
    // with it.
    appVPNRowSpacer_ = spacer();
    box->addWidget(appVPNRowSpacer_);
    appVPNRowSlot_ = fixedCell(appVPNBtn_, QSize(44, 44), row);
    box->addWidget(appVPNRowSlot_);
    box->addWidget(spacer());
    box->addWidget(fixedCell(menuBtn_, QSize(44, 44), row));
    box->addStretch(1);
    // The lane watches the cell, not the button: the button stays put inside its cell, and it is
    // the cell that gets the Move when the row shifts.
    modeCaptionLane_ = new CaptionLane(modeCell, modeCaption_, row);
    lines->addWidget(modeCaptionLane_);
    return row;
}

QWidget* DashboardScreen::buildMainLayout(QWidget* controlsRow) {
    auto* stack = new Fill({theme().color("dashboardBackground")}, QSize(300, 0), this);
    auto* content = new QWidget(stack);
    auto* v = new QVBoxLayout(content);
    int pad = int(theme().size("padding"));
    v->setContentsMargins(pad, pad, pad, pad);
    v->setSpacing(pad);
    v->addWidget(buildTopRow());
    v->addWidget(separatorLine(content));
    auto* pick = new QWidget(content);
    auto* pickRow = new QHBoxLayout(pick);
    pickRow->setContentsMargins(0, 0, 0, 0);
    pickRow->setSpacing(pad / 2);
    QWidget* latencyCell = fixedCell(latencyBtn_, QSize(36, 36), pick);
    // The selector alone has a stretch, so it takes all the width the fixed latency cell leaves,
    // on whichever side it stands.
    for (QWidget* w : orderForDirection(std::vector<QWidget*>{latencyCell, configSelector_.data()}))
        pickRow->addWidget(w, w == configSelector_ ? 1 : 0);
    v->addWidget(pick);
    v->addWidget(latencyLabel_);
    // This stretch and its twin below the ring share the spare height equally, which keeps the
    // ring midway between the latency line and the status.
    v->addStretch(1);
    v->addWidget(centred(ringBtn_, content));
    v->addStretch(1);
    v->addWidget(labelStatus_);
    v->addWidget(separatorLine(content));
    v->addWidget(controlsRow);
    v->addWidget(separatorLine(content));

    std::vector<QWidget*> badges = orderForDirection(std::vector<QWidget*>{availableTraffic_, expireDate_});
    std::vector<QWidget*> buttons = orderForDirection(std::vector<QWidget*>{logoutBtn_, buySubBtn_});
    auto* account = new QWidget(stack);
    auto* av = new QVBoxLayout(account);
    // There is no top margin because the content above already ends with a margin of the same
    // padding.
    av->setContentsMargins(pad, 0, pad, pad);
    av->addWidget(grid2(badges[0], badges[1], account));
    av->addWidget(grid2(buttons[0], buttons[1], account));

    auto* border = new QVBoxLayout(stack);
    border->setContentsMargins(0, 0, 0, 0);
    border->setSpacing(0);
    // Only the content grows with the window. The account block keeps its natural height and so
    // stays at the bottom edge.
    border->addWidget(content, 1);
    border->addWidget(account, 0);
    mainLayoutStack_ = stack;
    return stack;
}

QWidget* DashboardScreen::buildSidePanel() {
    auto* panel = new Fill({QColor(12, 28, 24, 110), QColor(10, 36, 28, 70)}, QSize(280, 0), this);
    // The traffic and uptime panels are made anew at each rebuild and die with the old side panel,
    // unlike the switches below, which are moved over.
    trafficPanel_ = NewTrafficPanel(panel);
    uptimePanel_ = NewUptimePanel(panel);
    auto* v = new QVBoxLayout(panel);
    int pad = int(theme().size("padding"));
    v->setContentsMargins(pad, pad, pad, pad);
    v->addWidget(centred(killSwitchToggle_, panel), 0);
    v->addWidget(centred(autostartToggle_, panel), 0);
    v->addWidget(uptimePanel_, 1);
    // This cell makes the panel need 300 px plus both side margins, more than the 280 given to
    // Fill. With a padding of 12, minimumWidthOf gives 324.
    v->addWidget(fixedCell(trafficPanel_, QSize(300, 180), panel), 0);
    sidePanel_ = panel;
    return panel;
}

QWidget* DashboardScreen::GetMainForm() {
    if (uptimeCancel_) {
        uptimeCancel_->cancel();
        uptimeCancel_.reset();
    }
    // The old containers go once the language menu that asked for this has
    // closed; the lasting widgets move into the new ones first.
    QWidget* oldColumn = column_;
    QWidget* oldSide = sidePanel_;
    // A widget accepts only one layout, so the old one must go before the new QHBoxLayout is
    // installed. Deleting a layout leaves its widgets alive, and on the first call this deletes
    // null, which does nothing.
    delete layout();

    // The null key recolours the label without changing its text or the remembered state.
    setStatusLine(nullptr, statusColor_.value_or(kNeutral));
    QWidget* controls = buildControlsRow();
    QWidget* side = buildSidePanel();
    column_ = buildMainLayout(controls);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    // The panel opens on the side the reading ends: left of the column in
    // Persian and Arabic. The window grows on that side (CommonGUI::setWindowSize).
    if (IsRTL()) h->addWidget(side, 0);
    h->addWidget(column_, 1);
    if (!IsRTL()) h->addWidget(side, 0);
    column_->show();
    side->show();
    // A lasting widget that was not placed again above would still sit in an old container and be
    // destroyed with it. Keep this in mind when adding one.
    for (QWidget* old : {oldColumn, oldSide})
        if (old) {
            // deleteLater leaves the old containers as children of the dashboard until the event
            // loop runs, so they are hidden at once.
            old->hide();
            old->deleteLater();
        }
    // Mirrored as wholes with the reading direction: the selector's arrow and
    // list, the switches' knobs.
    for (QWidget* w : {static_cast<QWidget*>(configSelector_), static_cast<QWidget*>(dnsFallbackToggle_),
                       static_cast<QWidget*>(killSwitchToggle_), static_cast<QWidget*>(autostartToggle_)})
        if (w) w->setLayoutDirection(readingDirection());
    orderFocus();
    // The loop gets a way to ask for the current panel, not the panel itself, because each rebuild
    // replaces it.
    startUptimeLoop(uptimeCancel_, [this] { return uptimePanel_.data(); });
    applyModeLook();
    // The slot and spacer are new and start out visible, so the state belonging to mode_ has to be
    // applied to them again.
    applyAppVPNButtonVisibility(mode_, appVPNBtn_, appVPNRowSlot_, appVPNRowSpacer_);
    // This comes last because it measures the finished column and panel. It also asks for a new
    // window width, as texts in another language may need more room.
    setSidePanelVisible(sidePanelVisible_);
    return this;
}

// This runs at each rebuild, since the uptime panel is new and the sides may have changed. The
// widgets must already be in their containers.
void DashboardScreen::orderFocus() {
    // Tab reads the column row by row, each row from where the language's
    // reading starts (the right in Persian and Arabic), then the side panel.
    std::vector<QWidget*> order{languageBtn_};
    auto row = [&order](std::vector<QWidget*> leftToRight) {
        for (QWidget* w : readingOrder(std::move(leftToRight))) order.push_back(w);
    };
    row(orderForDirection(std::vector<QWidget*>{latencyBtn_, configSelector_}));
    order.push_back(ringBtn_);
    row({linkBtn_, vpnBtn_, appVPNBtn_, menuBtn_});
    row(orderForDirection(std::vector<QWidget*>{logoutBtn_, buySubBtn_}));
    for (QWidget* w : {static_cast<QWidget*>(killSwitchToggle_), static_cast<QWidget*>(autostartToggle_),
                       static_cast<QWidget*>(uptimePanel_)})
        order.push_back(w);
    // The pairs are linked from front to back. setTabOrder puts the second widget right after the
    // first, so each call builds on the one before it.
    for (size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

void DashboardScreen::toggleSidePanel() {
    // Before the first GetMainForm there is no panel, and a tap leaves the remembered state as it
    // is.
    if (!sidePanel_) return;
    setSidePanelVisible(!sidePanelVisible_);
    update();
}

void DashboardScreen::setSidePanelVisible(bool visible) {
    // The wish is stored even without a panel, so that GetMainForm can apply it once the panel
    // exists. In that case no width is asked for.
    sidePanelVisible_ = visible;
    if (!sidePanel_) return;
    sidePanel_->setVisible(visible);
    menuBtn_->SetIcon(visible ? menuActiveRes_ : menuInactiveRes_);
    // The window never gets narrower than what the shown panel needs.
    int width = visible ? 400 : 300;
    // 400 is only a floor. If the column needs 300 and the panel 324, the width asked for is 624.
    if (visible && mainLayoutStack_) width = std::max(width, minimumWidthOf(mainLayoutStack_) + minimumWidthOf(sidePanel_));
    emit widthWanted(width);
}

void DashboardScreen::setStatusLine(const char* key, const QColor& color) {
    // The colour belongs to the state: a rebuilt dashboard shows it again.
    if (key) {
        // The key is remembered, not the translated text, so applyTranslations can show the same
        // state in another language.
        statusKey_ = QString::fromUtf8(key);
        statusColor_ = color;
        labelStatus_->setText(Tr(key));
    }
    QPalette pal = labelStatus_->palette();
    pal.setColor(QPalette::WindowText, color);
    labelStatus_->setPalette(pal);
}

void DashboardScreen::showRingActive(bool active) {
    // The lambda holds a QPointer and not this, so its pointer turns null instead of dangling if
    // the ring is destroyed first.
    QPointer<RingButton> ring = ringBtn_;
    postTo(ring, [ring, active] {
        ring->Active = active;
        ring->Refresh();
    });
}

void DashboardScreen::pulseRing() {
    RingButton* ring = ringBtn_;
    // A running pulse is stopped first, or two animations would set the scale against each other.
    // It then deletes itself, having been started with DeleteWhenStopped.
    if (ring->pulse) ring->pulse->stop();
    auto* a = new QVariantAnimation(ring);
    a->setStartValue(0.0);
    a->setEndValue(1.0);
    a->setDuration(220);
    a->setEasingCurve(QEasingCurve::InOutQuad);
    // Half a sine wave makes the ring dip and return within one run: the scale is 1 at v = 0, 0.92
    // at v = 0.5 and back at 1 at v = 1, so no second animation is needed.
    connect(a, &QVariantAnimation::valueChanged, ring,
            [ring](const QVariant& v) { ring->SetScale(float(1.0 - 0.08 * std::sin(M_PI * v.toDouble()))); });
    ring->pulse = a;
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

void DashboardScreen::showMode(engine::Mode mode) {
    // The mode is stored first because applyModeLook reads it from the member. GetMainForm uses it
    // again for the new containers.
    mode_ = mode;
    applyModeLook();
    applyAppVPNButtonVisibility(mode, appVPNBtn_, appVPNRowSlot_, appVPNRowSpacer_);
}

void DashboardScreen::applyModeLook() {
    // If the app icon could not be loaded, the tunnel icon stands in for it; the caption still
    // tells the two modes apart.
    ImageRef icon = mode_ == engine::Mode::Tun      ? vpnOnRes_
                    : mode_ == engine::Mode::AppVPN ? (vpnAppRes_ ? vpnAppRes_ : vpnOnRes_)
                                                    : vpnOffRes_;
    ModeLook look = modeLook(mode_);
    vpnBtn_->SetIcon(icon);
    vpnBtn_->SetColors(look.bg, look.hover, QColor(0xE6, 0xE8, 0xEC, 255));
    nameControl(vpnBtn_, Tr(look.label));
    modeLabel_->setText(Tr(look.label));
    modeCaption_->setText(Tr(look.name));
    // A new text changes the caption's width without moving or resizing the anchor, so no event
    // would centre it again. The lane is null until the first GetMainForm.
    if (modeCaptionLane_) modeCaptionLane_->place();
}

void DashboardScreen::setModeButtonsEnabled(bool enabled) {
    vpnBtn_->setEnabled(enabled);
    appVPNBtn_->setEnabled(enabled);
    // The pill keeps a disabled flag of its own with the opposite sense, hence the negation.
    killSwitchToggle_->SetDisabled(!enabled);
}

void DashboardScreen::setDnsFallbackEnabled(bool enabled) { dnsFallbackToggle_->SetDisabled(!enabled); }

void DashboardScreen::showUserName(const QString& name) { usernameLabel_->SetText(name); }

void DashboardScreen::showBadges(const BadgeTexts& texts) {
    // An ended quota reads in the warning colour with what to do about it.
    auto show = [](custom::FancyLabel* badge, const QString& text, bool ended) {
        // The colour is set on every call, so a badge returns to its normal colour after a
        // renewal. Each badge is judged by its own flag: ended traffic leaves the time badge as it
        // was.
        badge->SetTextColor(theme().color(ended ? "warning" : "badgeText"));
        badge->SetText(ended ? TrFigures("ui.badge.renew", {text}) : text);
    };
    show(availableTraffic_, texts.remainingTraffic, texts.trafficEnded);
    show(expireDate_, texts.remainingTime, texts.timeEnded);
}

// The tooltip, name and alignment that depend on the language are set here and not in
// applyTranslations, so this must be called again after a language change.
void DashboardScreen::showLatency(bool testable, const QString& text, const QColor& color) {
    latencyBtn_->setEnabled(testable);
    latencyBtn_->setToolTip(Tr("ui.latency.test"));
    nameControl(latencyBtn_, Tr("ui.latency.test"));
    latencyLabel_->setText(text);
    QPalette pal = latencyLabel_->palette();
    pal.setColor(QPalette::WindowText, color);
    latencyLabel_->setPalette(pal);
    latencyLabel_->setAlignment(textAlignForLanguage());
}

void DashboardScreen::applyTranslations() {
    usernameLabel_->SetTitle(Tr("ui.username"));
    availableTraffic_->SetTitle(Tr("ui.remainingTraffic"));
    expireDate_->SetTitle(Tr("ui.remainingTime"));
    for (auto [btn, key] : {std::pair{logoutBtn_.data(), "ui.logout"}, std::pair{buySubBtn_.data(), "ui.buy"}}) {
        btn->Text = Tr(key);
        // The new caption changes the size the button needs, so the layout has to be told to ask
        // for it again.
        btn->updateGeometry();
        btn->Refresh();
    }
    configSelector_->setPlaceholderText(Tr("ui.select.placeholder"));
    configSelector_->setAccessibleName(Tr("ui.select.placeholder"));
    if (ChoiceModel* model = choiceModel(configSelector_)) model->refreshTexts();
    configSelector_->update();
    applyModeLook();
    ringBtn_->Refresh();  // its tooltip speaks the new language
    dnsFallbackToggle_->SetTexts(Tr("ui.dns.fallback.on"), Tr("ui.dns.fallback.off"));
    // Both states carry the same text because it names the switch; the colour and the knob show
    // the state. The DNS pill above has a text for each state instead.
    killSwitchToggle_->SetTexts(Tr("ui.killswitch"), Tr("ui.killswitch"));
    nameControl(killSwitchToggle_, Tr("ui.killswitch"));
    autostartToggle_->SetTexts(Tr("ui.autostart"), Tr("ui.autostart"));
    nameControl(autostartToggle_, Tr("ui.autostart"));
    // Both panels are still null when the constructor calls this, since buildSidePanel creates
    // them later.
    if (trafficPanel_) trafficPanel_->ApplyTranslations();
    if (uptimePanel_) uptimePanel_->ApplyTranslations();
    // The pair type is spelled out because the buttons are of different classes and an initializer
    // list needs one common type.
    for (auto [btn, key] : {std::pair<QWidget*, const char*>{linkBtn_.data(), "a11y.website"},
                            std::pair<QWidget*, const char*>{appVPNBtn_.data(), "a11y.apps"},
                            std::pair<QWidget*, const char*>{menuBtn_.data(), "a11y.menu"},
                            std::pair<QWidget*, const char*>{languageBtn_.data(), "a11y.language"},
                            std::pair<QWidget*, const char*>{dnsFallbackToggle_.data(), "a11y.dns"}})
        nameControl(btn, accessibleText(key));
    QPointer<QLabel> l = labelStatus_;
    // The key is copied now and the lambda captures no this, so it does not depend on the
    // dashboard. The translation is looked up when the lambda runs.
    QString key = statusKey();
    postTo(l, [l, key] { l->setText(Tr(key.toUtf8().constData())); });
}

}  // namespace gui
