#pragma once
// The notification-area icon and its menu: bring the window back, pick a
// subscription, connect, disconnect, quit. The icon follows the connection.
//
// The tray knows nothing of the dashboard: it reads the state and starts the
// actions through hooks that the controller wires.

#include <QList>
#include <QMap>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "gui/ui.h"
#include "utils/error.h"

class QAction;

namespace gui {

class CommonGUI;

inline constexpr std::chrono::milliseconds kTraySetupDelay{1200};
inline constexpr std::chrono::milliseconds kTrayMenuDelay{200};
inline constexpr std::chrono::milliseconds kTrayIconRetry{350};

inline constexpr const char* kTrayIconConnected = "img/trayConnected.png";
inline constexpr const char* kTrayIconDisconnected = "img/trayDisconnected.png";

// What the menu shows. remarks are the keys of the dashboard's subscription
// map (duplicates count once); selection is empty when nothing is selected.
struct TrayState {
    bool connected = false;
    QString selection;
    QStringList remarks;
    QMap<QString, QString> latencies;  // remark → its figure's text, where it has one
};

struct TrayHooks {
    std::function<TrayState()> state;            // read on the UI thread
    std::function<void()> show;                  // show and focus the window
    std::function<void(const QString&)> select;  // choose a subscription on the dashboard (UI thread)
    std::function<void()> connect, disconnect;   // run on a background task (gui::Go)
    std::function<void()> quit;                  // ends the event loop; Cleanup follows
    // Seams, defaulted when empty: whether the desktop has a tray, and where icons come from.
    std::function<bool()> available;                                                   // QSystemTrayIcon::isSystemTrayAvailable
    std::function<utils::Result<assets::Resource>(std::string_view name)> resource;  // assets::GetResource
};

// The remarks in ascending UTF-8 byte order, each once.
QStringList sortedRemarks(const QStringList& remarks);

// "1"/"0", the selection and the sorted remarks joined with "|", joined with
// "::" (two remarks A and B, B selected, not connected: "0::B::A|B"); a remark
// with a figure carries it after a tab.
QString traySignature(const TrayState& s);

// One subscription entry of the Select submenu, in menu order. label is the
// text shown: the remark, its figure after " · " when it has one, plus " ✓"
// for the selection.
struct TrayEntry {
    QString remark;
    QString label;
    bool enabled;  // false while connected
};
std::vector<TrayEntry> trayEntries(const TrayState& s);

// The hooks of the program's tray: the dashboard's state and actions of g,
// and Quit ending the event loop (Run then cleans up).
TrayHooks trayHooks(CommonGUI& g);

class Tray : public QObject {
public:
    explicit Tray(TrayHooks hooks, QObject* parent = nullptr);
    ~Tray() override;

    // UI thread. Without a system tray nothing happens; otherwise the menu, the
    // disconnected icon and a first rebuild follow kTraySetupDelay later.
    void setupTray();
    // Any thread. Requests a rebuild kTrayMenuDelay after the last request of
    // a burst; the rebuild stops early when the signature is unchanged.
    void updateTrayMenu();
    // Any thread. Shows the matching icon once the tray is ready (retrying
    // every kTrayIconRetry until then); the latest request wins.
    void setTrayConnected(bool connected);
    // UI thread. Re-labels the fixed entries in the current language.
    void refreshTrayLanguage();
    // True once the menu exists.
    bool ready() const { return trayReady_.load(); }
    // Whether the desktop has a tray to keep the program in. UI thread.
    bool hasTray() const { return hooks_.available(); }
    // Takes the icon off the tray (the program is ending). UI thread.
    void hideIcon();

    // For tests and the controller: null until set up.
    QSystemTrayIcon* desk() const { return desk_; }
    QMenu* trayMenu() const { return trayMenu_.get(); }
    QAction* trayShowItem() const { return trayShowItem_; }
    QAction* traySelectItem() const { return traySelectItem_; }
    QAction* trayConnectItem() const { return trayConnectItem_; }
    QAction* trayDisconnectItem() const { return trayDisconnectItem_; }
    QAction* trayQuitItem() const { return trayQuitItem_; }
    // The current Select submenu and its subscription entries.
    QMenu* selectMenu() const { return selectMenu_; }
    QList<QAction*> subscriptionItems() const;
    const QString& lastTraySig() const { return lastTraySig_; }

private:
    void createMenu();
    void rebuild();
    QMenu* newSelectMenu();
    void applyIconWhenReady(bool connected, quint64 generation);
    void applyIcon(bool connected);
    void applyLabels();

    TrayHooks hooks_;
    QPointer<QSystemTrayIcon> desk_;
    std::atomic<bool> trayReady_{false};
    std::unique_ptr<QMenu> trayMenu_;
    QAction* trayShowItem_ = nullptr;
    QAction* traySelectItem_ = nullptr;
    QAction* trayConnectItem_ = nullptr;
    QAction* trayDisconnectItem_ = nullptr;
    QAction* trayQuitItem_ = nullptr;
    QPointer<QMenu> selectMenu_;
    QString lastTraySig_;
    Debouncer trayMenuDeb_;
    std::atomic<quint64> iconRequest_{0};
};

}  // namespace gui
