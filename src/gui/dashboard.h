#pragma once
// The dashboard screen: the subscription selector, the round connect button,
// the status line, the mode and side buttons, the account badges, and the side
// panel with the kill switch, server status and traffic.

#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "engine/manager.h"
#include "gui/custom/fancylabel.h"
#include "gui/custom/togglepill.h"
#include "gui/i18n.h"
#include "gui/iconbutton.h"
#include "gui/ringbutton.h"
#include "gui/traffic.h"
#include "gui/ui.h"
#include "gui/uptime.h"
#include "utils/context.h"

namespace gui {

struct BadgeTexts;
class CaptionLane;

// Its widgets last as long as the screen; a language switch lays them out
// anew (GetMainForm). What the user asks of it goes out as signals; the
// controller answers through its methods. UI thread.
class DashboardScreen : public QWidget {
    Q_OBJECT
public:
    // The toggles start as the stored preferences say.
    DashboardScreen(ImageRef logo, bool killSwitch, bool dnsFallback, QWidget* parent);
    ~DashboardScreen() override;

    // Lays the widgets out for the current language (again after a language
    // switch): the traffic and server status panels start over, and so does
    // the server status loop. Returns the screen.
    QWidget* GetMainForm();
    void applyTranslations();

    void toggleSidePanel();
    void setSidePanelVisible(bool visible);
    bool sidePanelVisible() const { return sidePanelVisible_; }
    // The status line shows the catalogue key in the state's colour; a null
    // key keeps the text. The last key comes back after a language switch.
    void setStatusLine(const char* key, const QColor& color);
    QString statusKey() const { return statusKey_.isEmpty() ? QStringLiteral("ui.status.inactive") : statusKey_; }
    void showRingActive(bool active);
    // The ring's press: it shrinks and grows back.
    void pulseRing();
    void showMode(engine::Mode mode);
    // Mode buttons and the kill switch: not while the core runs.
    void setModeButtonsEnabled(bool enabled);
    void setDnsFallbackEnabled(bool enabled);
    void showUserName(const QString& name);
    void showBadges(const BadgeTexts& texts);
    // The latency button, and the chosen server's figure (empty: none) under the selector.
    void showLatency(bool testable, const QString& text, const QColor& color);

    QComboBox* configSelector() const { return configSelector_; }
    RingButton* ringBtn() const { return ringBtn_; }
    QLabel* labelStatus() const { return labelStatus_; }
    QLabel* latencyLabel() const { return latencyLabel_; }
    TrafficPanel* trafficPanel() const { return trafficPanel_; }
    UptimePanel* uptimePanel() const { return uptimePanel_; }
    custom::FancyLabel* usernameLabel() const { return usernameLabel_; }
    custom::FancyLabel* availableTraffic() const { return availableTraffic_; }
    custom::FancyLabel* expireDate() const { return expireDate_; }
    custom::TogglePill* killSwitchToggle() const { return killSwitchToggle_; }
    custom::TogglePill* autostartToggle() const { return autostartToggle_; }
    // Shows start at login on or off without asking for it again.
    void showAutostart(bool on);
    custom::TogglePill* dnsFallbackToggle() const { return dnsFallbackToggle_; }
    CustomIconButton* languageBtn() const { return languageBtn_; }
    CustomIconButton* latencyBtn() const { return latencyBtn_; }
    CustomIconButton* vpnBtn() const { return vpnBtn_; }
    CustomIconButton* appVPNBtn() const { return appVPNBtn_; }
    CustomIconButton* menuBtn() const { return menuBtn_; }
    CustomIconButton* linkBtn() const { return linkBtn_; }
    CustomIconButton* logoutBtn() const { return logoutBtn_; }
    CustomIconButton* buySubBtn() const { return buySubBtn_; }
    QWidget* sidePanel() const { return sidePanel_; }
    QWidget* appLogo() const { return appLogo_; }
    QLabel* modeLabel() const { return modeLabel_; }
    // The mode in words, shown under the mode button.
    QLabel* modeCaption() const { return modeCaption_; }
    // The main column (it keeps its place on screen when the panel opens).
    QWidget* mainColumn() const { return column_; }
    QWidget* appVPNRowSpacer() const { return appVPNRowSpacer_; }
    ImageRef menuActiveRes() const { return menuActiveRes_; }
    ImageRef menuInactiveRes() const { return menuInactiveRes_; }

signals:
    void ringTapped();
    void modeCycleRequested();
    void appListRequested();
    void latencyTestRequested();
    void logoutRequested();
    void languageChosen(const Language& code);
    // The selector's current entry changed (by the user or the program).
    void serverSelected(const QString& label);
    // The user picked an entry of the selector themselves.
    void serverPicked();
    void killSwitchToggled(bool on);
    void autostartToggled(bool on);
    void dnsFallbackToggled(bool on);
    // The width the window should take (its height stays).
    void widthWanted(int width);

private:
    // Creates every widget once, with the screen as parent.
    void setupMainFormElements(bool killSwitch, bool dnsFallback);
    void buildIdentityAndSelector();
    void buildRing();
    void buildToggles(bool killSwitch, bool dnsFallback);
    void buildAccountControls();
    void buildSideButtons();
    QWidget* buildTopRow();
    QWidget* buildControlsRow();
    QWidget* buildSidePanel();
    QWidget* buildMainLayout(QWidget* controlsRow);
    void applyModeLook();
    void orderFocus();
    // A control no layout shows (its state still counts): kept hidden.
    void keepUnplaced(QWidget* w);

    ImageRef logoRes_;
    ImageRef menuActiveRes_, menuInactiveRes_, appManageRes_, vpnOnRes_, vpnOffRes_, vpnAppRes_;
    QPointer<QWidget> appLogo_;
    QPointer<custom::FancyLabel> usernameLabel_, availableTraffic_, expireDate_;
    QPointer<QComboBox> configSelector_;
    QPointer<QLabel> modeLabel_, modeCaption_, labelStatus_, latencyLabel_;
    QPointer<RingButton> ringBtn_;
    QPointer<custom::TogglePill> dnsFallbackToggle_, killSwitchToggle_, autostartToggle_;
    bool autostartShown_ = false;
    QPointer<CustomIconButton> logoutBtn_, buySubBtn_, menuBtn_, linkBtn_, vpnBtn_, appVPNBtn_, languageBtn_, latencyBtn_;
    // Built anew for each language.
    QPointer<TrafficPanel> trafficPanel_;
    QPointer<UptimePanel> uptimePanel_;
    QPointer<QWidget> sidePanel_, mainLayoutStack_, appVPNRowSlot_, appVPNRowSpacer_, column_;
    QPointer<CaptionLane> modeCaptionLane_;
    std::optional<utils::Context> uptimeCancel_;
    bool sidePanelVisible_ = false;
    engine::Mode mode_ = engine::Mode::Proxy;
    QString statusKey_;
    // The colour of the status line's state; unset before the first state.
    std::optional<QColor> statusColor_;
};

}  // namespace gui
