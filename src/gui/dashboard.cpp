// The dashboard: its lasting widgets, the containers built around them for
// the current language, the side panel and the re-labelling.

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QSettings>
#include <QVBoxLayout>

#include "engine/ports.h"
#include "gui/appvpn.h"
#include "gui/tray.h"
#include "gui/dialogs.h"
#include "gui/gui.h"
#include "gui/imageview.h"
#include "gui/latency.h"
#include "settings/settings.h"
#include "utils/log.h"

namespace gui {
namespace {

const QColor kNeutral(230, 232, 236, 255);
const QColor kHoverRound(45, 47, 49, 120);

// A filled rectangle of one colour; transparent ones only keep a size.
class Fill : public QWidget {
public:
    explicit Fill(std::vector<QColor> layers, QSize minimum = {}) : layers_(std::move(layers)) {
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

CustomIconButton* roundButton(ImageRef icon, std::function<void()> tapped) {
    auto* b = NewCustomIconButton("", std::move(icon), QColor(0, 0, 0, 0), kHoverRound, kNeutral, std::move(tapped));
    b->IconSize = 24;
    b->CornerRadius = 999;
    b->BorderColor = QColor(0, 0, 0, 255);
    b->BorderWidth = 2;
    return b;
}

QWidget* fixedCell(QWidget* content, QSize size) {
    auto* cell = new QWidget;
    cell->setFixedSize(size);
    auto* box = new QVBoxLayout(cell);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(content);
    return cell;
}

QWidget* centred(QWidget* content) {
    auto* w = new QWidget;
    auto* box = new QHBoxLayout(w);
    box->setContentsMargins(0, 0, 0, 0);
    box->addStretch(1);
    box->addWidget(content);
    box->addStretch(1);
    return w;
}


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

QWidget* grid2(QWidget* a, QWidget* b) {
    auto* w = new QWidget;
    auto* g = new QGridLayout(w);
    g->setContentsMargins(0, 0, 0, 0);
    g->addWidget(a, 0, 0);
    g->addWidget(b, 0, 1);
    g->setColumnStretch(0, 1);
    g->setColumnStretch(1, 1);
    return w;
}

}  // namespace

void CommonGUI::setEngine(std::unique_ptr<engine::Manager> m) { mgr_ = std::move(m); }

void CommonGUI::setupMainFormElements() {
    buildIdentityAndSelector();
    pickListenerPorts();
    buildRing();
    buildDnsFallbackToggle();
    buildKillSwitchToggle();
    dashboard_.modeLabel = plainLabel();
    keepUnplaced(dashboard_.modeLabel);
    mgr_->SetTunIncludeApps(parseAppList(preference("appvpn.apps", "").toString().toStdString()));
    buildAccountControls();
    buildSideButtons();
    publishSelection();
    applyAllTranslations();
}

void CommonGUI::buildIdentityAndSelector() {
    DashboardWidgets& m = dashboard_;
    m.appLogo = new ImageView(m.logoRes, QSize(100, 55));

    m.usernameLabel = custom::NewFancyLabel(Tr("ui.username"), "-");
    m.usernameLabel->SetTitleFont(getStaticResource("IRANYEKAN-THIN"));
    m.usernameLabel->SetTextFont(getStaticResource("IRANYEKAN-BOLD"));
    m.usernameLabel->Refresh();

    m.labelStatus = plainLabel(Tr("ui.status.inactive"));
    m.labelStatus->setAlignment(Qt::AlignCenter);
    m.labelStatus->setFont(fontFor(getStaticResource("IRANYEKAN-EXTRABOLD"), 22));
    setStatusLine(nullptr, kNeutral);

    m.configSelector = new QComboBox;
    m.configSelector->setPlaceholderText(Tr("ui.select.placeholder"));
    m.configSelector->setAccessibleName(Tr("ui.select.placeholder"));
    m.configSelector->setMinimumHeight(36);
    QObject::connect(m.configSelector, &QComboBox::currentTextChanged, m.configSelector,
                     [this](const QString& name) { onSubscriptionSelected(name); });
    // Only a pick by the user: the fastest is no longer preselected for them.
    QObject::connect(m.configSelector, &QComboBox::activated, m.configSelector,
                     [this] { dashboard_.userChoseServer = true; });
    m.latencyLabel = plainLabel();
    m.latencyLabel->setFont(fontFor(getStaticResource("IRANYEKAN"), 12));
}

void CommonGUI::pickListenerPorts() {
    DashboardWidgets& m = dashboard_;
    for (auto [port, what] : {std::pair{&m.httpPort, "HTTP"}, std::pair{&m.socksPort, "SOCKS"}}) {
        auto picked = engine::pickFreePort(0);
        if (!picked) {
            QString text = QString("pick free %1 port: %2").arg(what, QString::fromStdString(picked.error().message()));
            TLOG(text.toStdString());
            openDialog(window_, DialogKind::Error, Tr("dialog.connect.port"));
            *port = 0;
        } else {
            *port = *picked;
        }
    }
}

void CommonGUI::buildRing() {
    DashboardWidgets& m = dashboard_;
    m.ringBtn = new RingButton;
    m.ringBtn->SetScale(1);
    QObject::connect(m.ringBtn, &RingButton::tapped, m.ringBtn, [this] { ringTapped(); });
    setConnectButtonState(false);
    m.mode = engine::Mode::Proxy;
}

void CommonGUI::buildDnsFallbackToggle() {
    DashboardWidgets& m = dashboard_;
    bool fallback = preference("tun.dns.iran_fallback", true).toBool();
    mgr_->SetTunDNSFallback(fallback);
    m.dnsFallbackToggle = custom::NewTogglePill(fallback, [this](bool on) {
        setPreference("tun.dns.iran_fallback", on);
        mgr_->SetTunDNSFallback(on);
    });
    m.dnsFallbackToggle->SetTexts(Tr("ui.dns.fallback.on"), Tr("ui.dns.fallback.off"));
    m.dnsFallbackToggle->OnBG = QColor(44, 55, 110, 255);
    m.dnsFallbackToggle->OffBG = QColor(44, 110, 55, 255);
    m.dnsFallbackToggle->OnColor = m.dnsFallbackToggle->OffColor = m.dnsFallbackToggle->Knob = QColor(255, 255, 255);
    m.dnsFallbackToggle->SetPillSize(140, 32);
    nameControl(m.dnsFallbackToggle, accessibleText("a11y.dns"));
    keepUnplaced(m.dnsFallbackToggle);
}

// A control no screen shows (its state still counts): owned by the window,
// hidden, rather than a stray top-level window of its own.
void CommonGUI::keepUnplaced(QWidget* w) {
    w->setParent(window_);
    w->hide();
}

void CommonGUI::buildAccountControls() {
    DashboardWidgets& m = dashboard_;
    m.trafficPanel = NewTrafficPanel();
    m.availableTraffic = custom::NewFancyLabel(Tr("ui.remainingTraffic"), "-");
    m.expireDate = custom::NewFancyLabel(Tr("ui.remainingTime"), "-");
    for (custom::FancyLabel* badge : {m.availableTraffic.data(), m.expireDate.data()}) {
        badge->SetTitleFont(getStaticResource("IRANYEKAN-THIN"));
        badge->SetTextFont(getStaticResource("IRANYEKAN-BOLD"));
        badge->Refresh();
    }

    auto optional = [](const char* name) {
        ImageRef img = loadImage(name);
        return img->empty() ? nullptr : img;
    };
    m.logoutBtn = NewCustomIconButton(Tr("ui.logout"), optional("img/ExitBtnSVG.svg"), QColor(14, 16, 18),
                                      QColor(24, 26, 28), QColor(255, 55, 50), [this] { Logout(); });
    m.buySubBtn = NewCustomIconButton(Tr("ui.buy"), optional("img/AddBtnSVG.svg"), QColor(14, 16, 18),
                                      QColor(24, 26, 28), QColor(64, 249, 155),
                                      [] { openURL(QString::fromStdString(settings::Get().supportURL)); });
}

void CommonGUI::buildSideButtons() {
    DashboardWidgets& m = dashboard_;
    m.menuActiveRes = icon("img/menu-active.svg", "menu active");
    m.menuInactiveRes = icon("img/menu-inactive.svg", "menu inactive");
    ImageRef linkRes = icon("img/website.svg", "link");
    m.vpnOnRes = icon("img/vpn-on.png", "vpn on");
    m.vpnOffRes = icon("img/vpn-proxy.png", "vpn off");
    m.vpnAppRes = icon("img/vpn-app.png", "vpn app");
    m.appManageRes = icon("img/vpn-window.svg", "app manager");

    m.linkBtn = roundButton(linkRes, [] { openURL(QString::fromStdString(settings::Get().websiteURL)); });
    nameControl(m.linkBtn, accessibleText("a11y.website"));
    m.vpnBtn = roundButton(m.vpnOffRes, [this] {
        auto next = engine::Mode((int(dashboard_.mode) + 1) % 3);
        setMode(next);
    });
    m.appVPNBtn = roundButton(m.appManageRes, [this] { openAppVPNManager(); });
    nameControl(m.appVPNBtn, accessibleText("a11y.apps"));
    applyModeIcons();
    applyModeLabel();

    m.sidePanelVisible = false;
    m.latencyBtn = roundButton(icon("img/latency.svg", "latency"), [this] { startLatencyTest(); });
    m.latencyBtn->IconSize = 20;
    applyLatencyState();
    m.menuBtn = roundButton(m.menuActiveRes, [this] { toggleSidePanel(); });
    nameControl(m.menuBtn, accessibleText("a11y.menu"));
    m.languageBtn = languageButton([this](const Language& l) { setLanguage(l); });
}

QWidget* CommonGUI::buildTopRow() {
    DashboardWidgets& m = dashboard_;
    QWidget* lang = nullptr;
    if (m.languageBtn) lang = fixedCell(m.languageBtn, QSize(32, 32));
    auto* langGrid = new QWidget;
    auto* lg = new QVBoxLayout(langGrid);
    lg->setContentsMargins(0, 0, 0, 0);
    lg->addStretch(1);
    if (lang) lg->addWidget(centred(lang));
    lg->addStretch(1);
    QWidget* badge = centred(m.usernameLabel);
    QWidget* logo = centred(m.appLogo);
    QWidget* left = IsRTL() ? badge : langGrid;
    QWidget* right = IsRTL() ? langGrid : badge;
    auto* row = new QWidget;
    auto* g = new QGridLayout(row);
    g->setContentsMargins(0, 0, 0, 0);
    g->addWidget(left, 0, 0);
    g->addWidget(logo, 0, 1);
    g->addWidget(right, 0, 2);
    for (int c = 0; c < 3; ++c) g->setColumnStretch(c, 1);
    return row;
}

QWidget* CommonGUI::buildControlsRow() {
    DashboardWidgets& m = dashboard_;
    auto* row = new QWidget;
    auto* box = new QHBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    auto spacer = [] {
        auto* s = new QWidget;
        s->setFixedSize(12, 1);
        return s;
    };
    box->addWidget(fixedCell(m.linkBtn, QSize(44, 44)));
    box->addWidget(spacer());
    box->addWidget(fixedCell(m.vpnBtn, QSize(44, 44)));
    m.appVPNRowSpacer = spacer();
    box->addWidget(m.appVPNRowSpacer);
    m.appVPNRowSlot = fixedCell(m.appVPNBtn, QSize(44, 44));
    box->addWidget(m.appVPNRowSlot);
    box->addWidget(spacer());
    box->addWidget(fixedCell(m.menuBtn, QSize(44, 44)));
    return row;
}

QWidget* CommonGUI::buildMainLayout(QWidget* controlsRow) {
    DashboardWidgets& m = dashboard_;
    auto* content = new QWidget;
    auto* v = new QVBoxLayout(content);
    int pad = int(theme().size("padding"));
    v->setContentsMargins(pad, pad, pad, pad);
    v->setSpacing(pad);
    v->addWidget(buildTopRow());
    v->addWidget(separatorLine());
    auto* pick = new QWidget;
    auto* pickRow = new QHBoxLayout(pick);
    pickRow->setContentsMargins(0, 0, 0, 0);
    pickRow->setSpacing(pad / 2);
    for (QWidget* w : orderForDirection(std::vector<QWidget*>{fixedCell(m.latencyBtn, QSize(36, 36)), m.configSelector}))
        pickRow->addWidget(w, w == m.configSelector ? 1 : 0);
    v->addWidget(pick);
    v->addWidget(m.latencyLabel);
    v->addStretch(1);
    v->addWidget(centred(m.ringBtn));
    v->addStretch(1);
    v->addWidget(m.labelStatus);
    v->addWidget(separatorLine());
    v->addWidget(centred(controlsRow));
    v->addWidget(separatorLine());

    std::vector<QWidget*> badges = orderForDirection(std::vector<QWidget*>{m.availableTraffic, m.expireDate});
    std::vector<QWidget*> buttons = orderForDirection(std::vector<QWidget*>{m.logoutBtn, m.buySubBtn});
    auto* account = new QWidget;
    auto* av = new QVBoxLayout(account);
    av->setContentsMargins(pad, 0, pad, pad);
    av->addWidget(grid2(badges[0], badges[1]));
    av->addWidget(grid2(buttons[0], buttons[1]));

    auto* stack = new Fill({QColor(16, 18, 20, 255)}, QSize(300, 0));
    auto* border = new QVBoxLayout(stack);
    border->setContentsMargins(0, 0, 0, 0);
    border->setSpacing(0);
    border->addWidget(content, 1);
    border->addWidget(account, 0);
    m.mainLayoutBg = stack;
    m.mainLayoutStack = stack;
    return stack;
}

QWidget* CommonGUI::buildSidePanel() {
    DashboardWidgets& m = dashboard_;
    auto* panel = new Fill({QColor(12, 28, 24, 110), QColor(10, 36, 28, 70)}, QSize(280, 0));
    m.trafficBox = fixedCell(m.trafficPanel, QSize(300, 180));
    if (!m.uptimePanel) m.uptimePanel = NewUptimePanel();
    auto* v = new QVBoxLayout(panel);
    int pad = int(theme().size("padding"));
    v->setContentsMargins(pad, pad, pad, pad);
    v->addWidget(centred(m.killSwitchToggle), 0);
    v->addWidget(m.uptimePanel, 1);
    v->addWidget(m.trafficBox, 0);
    m.sidePanel = panel;
    return panel;
}

QWidget* CommonGUI::GetMainForm() {
    DashboardWidgets& m = dashboard_;
    setStatusLine(nullptr, m.statusColor.value_or(kNeutral));
    QWidget* controls = buildControlsRow();
    QWidget* side = buildSidePanel();
    QWidget* column = buildMainLayout(controls);
    auto* root = new QWidget;
    auto* h = new QHBoxLayout(root);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    h->addWidget(column, 1);
    h->addWidget(side, 0);  // on the right in every language
    m.mainRoot = root;
    startUptimeLoop(m.uptimeCancel, [this] { return dashboard_.uptimePanel.data(); });
    applyModeLabel();
    applyAppVPNButtonVisibility(m.mode, m.appVPNBtn, m.appVPNRowSlot, m.appVPNRowSpacer);
    setSidePanelVisible(m.sidePanelVisible);
    return root;
}

void CommonGUI::detachDashboardWidgets() {
    DashboardWidgets& m = dashboard_;
    QWidget* lasting[] = {m.appLogo, m.usernameLabel, m.configSelector, m.latencyBtn, m.latencyLabel, m.killSwitchToggle, m.ringBtn, m.labelStatus,
                          m.availableTraffic, m.expireDate, m.logoutBtn, m.buySubBtn, m.linkBtn,
                          m.vpnBtn, m.appVPNBtn, m.menuBtn, m.languageBtn};
    for (QWidget* w : lasting)
        if (w) w->setParent(nullptr);
}

void CommonGUI::toggleSidePanel() {
    if (!dashboard_.sidePanel || !window_) return;
    setSidePanelVisible(!dashboard_.sidePanelVisible);
    if (dashboard_.mainRoot) dashboard_.mainRoot->update();
}

void CommonGUI::setSidePanelVisible(bool visible) {
    DashboardWidgets& m = dashboard_;
    if (!m.sidePanel || !window_) return;
    m.sidePanelVisible = visible;
    m.sidePanel->setVisible(visible);
    if (m.menuBtn) m.menuBtn->SetIcon(visible ? m.menuActiveRes : m.menuInactiveRes);
    // The window never gets narrower than what the shown panel needs.
    int width = visible ? 400 : 300;
    if (visible && m.mainLayoutStack)
        width = std::max(width, minimumWidthOf(m.mainLayoutStack) + minimumWidthOf(m.sidePanel));
    setWindowSize(width, 600);
}

void CommonGUI::applyMainTranslations() {
    DashboardWidgets& m = dashboard_;
    if (m.usernameLabel) m.usernameLabel->SetTitle(Tr("ui.username"));
    if (m.availableTraffic) m.availableTraffic->SetTitle(Tr("ui.remainingTraffic"));
    if (m.expireDate) m.expireDate->SetTitle(Tr("ui.remainingTime"));
    if (m.logoutBtn) {
        m.logoutBtn->Text = Tr("ui.logout");
        m.logoutBtn->updateGeometry();
        m.logoutBtn->Refresh();
    }
    if (m.buySubBtn) {
        m.buySubBtn->Text = Tr("ui.buy");
        m.buySubBtn->updateGeometry();
        m.buySubBtn->Refresh();
    }
    if (m.configSelector) {
        m.configSelector->setPlaceholderText(Tr("ui.select.placeholder"));
        m.configSelector->setAccessibleName(Tr("ui.select.placeholder"));
        if (ChoiceModel* model = choiceModel(m.configSelector)) model->refreshTexts();
        m.configSelector->update();
    }
    applyLatencyState();
    applyModeLabel();
    if (appVPN_) appVPN_->refreshTexts();
    if (m.dnsFallbackToggle) m.dnsFallbackToggle->SetTexts(Tr("ui.dns.fallback.on"), Tr("ui.dns.fallback.off"));
    applyKillSwitchTexts();
    if (m.trafficPanel) m.trafficPanel->ApplyTranslations();
    if (m.uptimePanel) m.uptimePanel->ApplyTranslations();
    for (auto [btn, key] : {std::pair<QWidget*, const char*>{m.linkBtn.data(), "a11y.website"},
                            std::pair<QWidget*, const char*>{m.appVPNBtn.data(), "a11y.apps"},
                            std::pair<QWidget*, const char*>{m.menuBtn.data(), "a11y.menu"},
                            std::pair<QWidget*, const char*>{m.languageBtn.data(), "a11y.language"},
                            std::pair<QWidget*, const char*>{m.dnsFallbackToggle.data(), "a11y.dns"}})
        nameControl(btn, accessibleText(key));
    if (m.labelStatus) {
        QLabel* l = m.labelStatus;
        QString key = m.statusKey.isEmpty() ? QString("ui.status.inactive") : m.statusKey;
        postTo(l, [l, key] { l->setText(Tr(key.toUtf8().constData())); });
    }
    applyInboundLabelsLanguage();
    if (tray_) tray_->refreshTrayLanguage();
}

}  // namespace gui
