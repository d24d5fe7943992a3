#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <filesystem>

#include "notify/notify.h"
#include "notify/platform.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "utils/strings.h"

namespace notify {
namespace detail {
namespace {

// A toast must not hold up a connect or a disconnect for long.
constexpr int kNotifyTimeoutMs = 3000;

// Without a home folder the files land relative to the working folder,
// as they do on Windows without %APPDATA%.
std::string dataDir() {
    auto d = utils::UserDataDir();
    return d ? *d : std::string();
}

std::string joinPath(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

// libdbus reads the session address only once per process, and without one
// it would autolaunch a bus of its own that outlives us. Reading it here
// follows a restarted session and never starts anything.
QString sessionBusAddress() {
    QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty()) return address;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && std::filesystem::exists((runtime + QStringLiteral("/bus")).toStdString()))
        return QStringLiteral("unix:path=") + runtime + QStringLiteral("/bus");
    return {};
}

}  // namespace

std::string iconFolder() { return joinPath(dataDir(), "Tunvora"); }

std::string shortcutPath() { return joinPath(dataDir(), std::string("applications/") + AppID + ".desktop"); }

// The string escapes every value of a desktop entry takes.
std::string desktopEntryValue(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case ' ': out += i == 0 ? "\\s" : " "; break;
            default: out += c;
        }
    }
    return out;
}

// One Exec argument, always quoted; the caller still applies desktopEntryValue.
std::string desktopExecArg(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';  // a lone % would start a field code
        out += c;
    }
    return out + "\"";
}

// The entry's file name is the id, which the "desktop-entry" hint names.
std::string desktopEntry(const std::string& targetPath, const std::string& iconPath) {
    std::string dir = std::filesystem::path(targetPath).parent_path().string();
    std::string e = "[Desktop Entry]\n"
                    "Type=Application\n"
                    "Version=1.5\n"
                    "Name=Tunvora\n"
                    "Comment=Tunvora VPN client\n"
                    "Exec=" + desktopEntryValue(desktopExecArg(targetPath)) + "\n";
    if (!dir.empty()) e += "Path=" + desktopEntryValue(dir) + "\n";
    if (!iconPath.empty()) e += "Icon=" + desktopEntryValue(iconPath) + "\n";
    e += "Terminal=false\n"
         "Categories=Network;\n"
         "X-GNOME-UsesNotifications=true\n";
    return e;
}

utils::Status showToast(const std::string& appID, const std::string& title, const std::string& body,
                        const std::string& iconPath) {
    // A connection of our own per toast: no state survives a session bus
    // restart, and calls from different threads never share a connection.
    const QString address = sessionBusAddress();
    if (address.isEmpty()) return utils::fail("session bus: no address");
    static std::atomic<unsigned> serial{0};
    const QString name = QStringLiteral("tunvora-notify-%1").arg(serial.fetch_add(1));
    QString error;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        if (!bus.isConnected()) {
            error = "session bus: " + bus.lastError().message();
        } else {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
            QVariantMap hints;
            hints.insert(QStringLiteral("desktop-entry"), QString::fromStdString(appID));
            call << QStringLiteral("Tunvora") << 0u << QString::fromStdString(iconPath)
                 << QString::fromStdString(title) << QString::fromStdString(body) << QStringList() << hints
                 << -1;  // the server's default expiry
            QDBusMessage reply = bus.call(call, QDBus::Block, kNotifyTimeoutMs);
            if (reply.type() != QDBusMessage::ReplyMessage)
                error = reply.errorName() + ": " + reply.errorMessage();
        }
    }
    QDBusConnection::disconnectFromBus(name);
    if (!error.isEmpty()) return utils::fail(error.toStdString());
    return {};
}

}  // namespace detail

// The id is the entry's file name, which the caller's path already carries.
utils::Status CreateShortcut(const std::string& shortcutPath, const std::string& targetPath,
                             const std::string& /*appID*/, const std::string& iconPath) {
    if (auto st = utils::MakeDirs(utils::Utf8FromPath(utils::PathFromUtf8(shortcutPath).parent_path())); !st) return st;
    return utils::ReplaceFile(shortcutPath, detail::desktopEntry(targetPath, iconPath), detail::kFilePerms);
}

}  // namespace notify
