// Toasts against a recording org.freedesktop.Notifications service on a
// private session bus, and the files a toast leaves behind.

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/assets.h"
#include "helpers/dbus.h"
#include "helpers/testutil.h"
#include "notify/notify.h"
#include "notify/platform.h"
#include "utils/paths.h"
#include "utils/process.h"

namespace {

// Runs the notify functions against a fake notification server inside the test process. A typical
// test starts a private bus, registers a Recorder on it through NotificationService, calls
// notify::Connected or notify::Disconnected, then compares the captured Toast records and the
// files under a temporary data folder. The bus must exist before the service, which connects to
// its address. Calls arrive on the service's thread while the test thread waits, so the recorded
// list is shared under a mutex. The last tests need no bus and check only how strings and the
// PowerShell command line are built.
struct Toast {
    QString appName;
    uint replacesId;
    QString icon, title, body;
    QStringList actions;
    QVariantMap hints;
    int expire;
};

// Answers Notify like a notification server and keeps what it was sent.
class Recorder : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    std::vector<Toast> toasts() {
        // Notify runs on the service thread while tests read from their own. The result is a copy,
        // so a caller can inspect it after the lock is gone.
        std::lock_guard lk(mu_);
        return toasts_;
    }

public Q_SLOTS:
    // Qt derives the D-Bus signature susssasa{sv}i from these parameter types, so changing one
    // makes real calls miss the slot. Q_SCRIPTABLE is needed because the object is registered with
    // ExportScriptableSlots.
    Q_SCRIPTABLE uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& title,
                             const QString& body, const QStringList& actions, const QVariantMap& hints, int expire) {
        std::lock_guard lk(mu_);
        toasts_.push_back({appName, replacesId, icon, title, body, actions, hints, expire});
        // The size after the push serves as the id, so ids run 1, 2, 3 and never 0, which the
        // notification protocol does not allow as an id.
        return static_cast<uint>(toasts_.size());
    }

private:
    std::mutex mu_;
    std::vector<Toast> toasts_;
};

using testutil::PrivateBus;

// The recorder, served from its own thread so a blocking call from the test
// thread gets its answer.
class NotificationService {
public:
    explicit NotificationService(const std::string& address) {
        // Created without a parent because moveToThread refuses an object that has one; stop()
        // deletes it.
        recorder_ = new Recorder;
        recorder_->moveToThread(&thread_);
        thread_.start();
        // A named connection stays apart from the default session bus connection. Qt hands back
        // the existing connection when a name is already in use, so only one NotificationService
        // may live at a time.
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), kName);
        // The object goes up before the service name, so a client that sees the name also finds
        // something to call.
        if (!bus.registerObject("/org/freedesktop/Notifications", recorder_, QDBusConnection::ExportScriptableSlots) ||
            !bus.registerService("org.freedesktop.Notifications")) {
            // The destructor does not run when a constructor throws, so the thread and the
            // recorder are released here by hand. The error text is taken before the connection is
            // dropped.
            std::string err = bus.lastError().message().toStdString();
            stop();
            throw std::runtime_error("cannot register the recorder: " + err);
        }
    }
    ~NotificationService() { stop(); }
    std::vector<Toast> toasts() { return recorder_->toasts(); }

private:
    // The order matters: disconnecting ends new calls, quit and wait let the thread finish, and
    // only then can the recorder be deleted without a slot still running in it.
    void stop() {
        QDBusConnection::disconnectFromBus(kName);
        thread_.quit();
        thread_.wait();
        delete recorder_;
    }
    static inline const QString kName = QStringLiteral("recorder");
    QThread thread_;
    Recorder* recorder_;
};

// Tells whether a file was touched between two moments: replacing it by a new file changes the
// inode, rewriting it in place changes the modification time.
struct FileId {
    ino_t inode;
    timespec mtime;
    bool operator==(const FileId& o) const {
        // Nanoseconds count because two toasts can easily fall within the same second.
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};
FileId fileId(const std::string& p) {
    struct stat st{};
    // A failed stat marks the test as failed but does not stop it; the caller then gets an id made
    // of zeros.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {st.st_ino, st.st_mtim};
}
unsigned modeOf(const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
    // becomes 0644. A missing file gives 0, which no expected mode equals.
    return st.st_mode & 07777;
}

std::string payload(const char* name) {
    auto b = assets::GetAsset(name);
    EXPECT_TRUE(b) << name;
    // A missing asset has already failed the test above; the empty string only avoids
    // dereferencing nothing.
    return b ? *b : std::string();
}

class Notify : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QCoreApplication keeps references to argc and argv, so they must live as long as it
        // does. It is never deleted and serves every suite in the process.
        static int argc = 1;
        static char arg0[] = "test_notify";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    // A fixed mask makes the expected modes independent of the caller's shell: 0666 becomes 0644
    // and 0777 becomes 0755.
    void SetUp() override { oldMask_ = ::umask(022); }
    void TearDown() override { ::umask(oldMask_); }

    std::string iconPath(const char* file) const { return data_.path() + "/Tunvora/ico/" + file; }
    std::string entryPath() const { return data_.path() + "/applications/" + notify::AppID + ".desktop"; }

    // Must stay above dataEnv_, whose initializer reads its path. Destruction runs the other way,
    // so the variable guard goes before the folder.
    testutil::TempDir data_;
    testutil::ScopedEnv dataEnv_{"XDG_DATA_HOME", data_.path()};
    mode_t oldMask_ = 0;
};

TEST_F(Notify, ToastCarriesTitleBodyIconAndId) {
    PrivateBus bus;
    NotificationService service(bus.address());

    ASSERT_TRUE(notify::Connected("Proxy: HTTP 127.0.0.1:8080 | SOCKS 127.0.0.1:1080"));
    ASSERT_TRUE(notify::Disconnected("Stopped"));

    auto toasts = service.toasts();
    // Fatal, because the loop below indexes both entries.
    ASSERT_EQ(toasts.size(), 2u);
    struct Want {
        const char* title;
        const char* body;
        std::string icon;
    };
    const Want want[] = {
        {"Tunvora Connected", "Proxy: HTTP 127.0.0.1:8080 | SOCKS 127.0.0.1:1080", iconPath("connected.ico")},
        {"Tunvora Disconnected", "Stopped", iconPath("disconnect.ico")},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(want[i].title);
        const Toast& t = toasts[i];
        EXPECT_EQ(t.appName, "Tunvora");
        // Zero asks for a new notification instead of replacing an earlier one; the expiry of -1
        // below leaves the duration to the server.
        EXPECT_EQ(t.replacesId, 0u);
        EXPECT_EQ(t.title.toStdString(), want[i].title);
        EXPECT_EQ(t.body.toStdString(), want[i].body);
        EXPECT_EQ(t.icon.toStdString(), want[i].icon);
        EXPECT_TRUE(t.actions.isEmpty());
        // The hint carries the same id that names the .desktop file in entryPath().
        EXPECT_EQ(t.hints.value("desktop-entry").toString().toStdString(), notify::AppID);
        EXPECT_EQ(t.expire, -1);
    }
    EXPECT_EQ(testutil::ReadFile(want[1].icon), payload("ico/disconnect.ico"));
}

TEST_F(Notify, IconAndEntryWrittenOnceAndRepaired) {
    PrivateBus bus;
    NotificationService service(bus.address());
    const std::string icon = iconPath("connected.ico");

    // First toast: folder, icon and desktop entry appear.
    ASSERT_TRUE(notify::Connected("TUN mode active"));
    ASSERT_EQ(testutil::ReadFile(icon), payload("ico/connected.ico"));
    EXPECT_EQ(modeOf(icon), 0644u);
    EXPECT_EQ(modeOf(data_.path() + "/Tunvora/ico"), 0755u);
    ASSERT_TRUE(std::filesystem::exists(entryPath()));
    std::string entry = testutil::ReadFile(entryPath());
    auto exe = utils::ExecutablePath();
    ASSERT_TRUE(exe);
    // Symbolic links are resolved first, as the entry is expected to hold the real path. The
    // newlines around the searched text make it match a whole line.
    std::string program = std::filesystem::canonical(*exe).string();
    EXPECT_NE(entry.find("\nExec=\"" + program + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=" + icon + "\n"), std::string::npos) << entry;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_EQ(modeOf(entryPath()), 0644u);

    // Second toast: the unchanged icon is left alone, the entry rewritten.
    FileId iconBefore = fileId(icon);
    ino_t entryBefore = fileId(entryPath()).inode;
    ASSERT_TRUE(notify::Connected("TUN mode active"));
    EXPECT_TRUE(fileId(icon) == iconBefore);
    // A new inode shows that another file took the old one's place, rather than the old one being
    // overwritten.
    EXPECT_NE(fileId(entryPath()).inode, entryBefore);

    // An altered icon (same size, different bytes) is replaced.
    std::string altered = payload("ico/connected.ico");
    ASSERT_FALSE(altered.empty());
    // XOR with a nonzero value always changes the byte and keeps the length, so a comparison by
    // size alone would miss it. Mode 0600 lets the later check show that the permissions are
    // restored too.
    altered[altered.size() / 2] ^= 0x5a;
    testutil::WriteFile(icon, altered, 0600);
    ASSERT_TRUE(notify::Connected("App VPN mode active"));
    EXPECT_EQ(testutil::ReadFile(icon), payload("ico/connected.ico"));
    EXPECT_EQ(modeOf(icon), 0644u);
    EXPECT_EQ(service.toasts().size(), 3u);
}

TEST_F(Notify, IconFailureStillShowsTheToast) {
    PrivateBus bus;
    NotificationService service(bus.address());
    // A file where the icon folder should be.
    testutil::WriteFile(data_.path() + "/Tunvora", "not a folder");

    // With a plain file at that path, the ico folder cannot be created beneath it.
    EXPECT_FALSE(notify::ensureIcon("ico/connected.ico"));
    ASSERT_TRUE(notify::Connected("Stopped"));
    auto toasts = service.toasts();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].icon, "");
    EXPECT_EQ(toasts[0].title, "Tunvora Connected");
    // The entry is still written, only without an icon.
    std::string entry = testutil::ReadFile(entryPath());
    EXPECT_NE(entry.find("\nExec="), std::string::npos);
    EXPECT_EQ(entry.find("\nIcon="), std::string::npos);
}

TEST_F(Notify, MissingServiceIsAnErrorNotAHang) {
    PrivateBus bus;  // nobody owns org.freedesktop.Notifications
    auto st = notify::Disconnected("Stopped");
    ASSERT_FALSE(st);
    // The bus daemon itself answers with this error when a name has no owner and cannot be
    // activated, so no timeout is involved.
    EXPECT_NE(st.error().message().find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
        << st.error().message();
    EXPECT_TRUE(std::filesystem::exists(iconPath("disconnect.ico")));
}

TEST_F(Notify, NoSessionBusIsAnError) {
    // A dead address, and no address at all (nothing may be autolaunched).
    for (const std::string& address : {"unix:path=" + data_.path() + "/no-bus", std::string()}) {
        testutil::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
        // Without an address, the D-Bus library may look for a socket named bus in this folder.
        // Pointing it at the temporary folder keeps the developer's real session out of reach.
        testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", data_.path());
        auto st = notify::Connected("Stopped");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message().rfind("session bus: ", 0), 0u) << st.error().message();
    }
}

// Two layers of escaping apply in turn: first the Exec quoting, then the escaping of entry values.
// For a quote in the path, the first turns a"b into a\"b and the second doubles the backslash,
// giving a\\"b. A backslash in the path therefore ends up as four, and % becomes %% since a single
// one starts a field code.
TEST(DesktopEntry, ExecQuoting) {
    struct Case {
        const char* path;
        const char* want;  // the Exec value as written to the file
    };
    const Case cases[] = {
        {"/usr/bin/tunvora", R"("/usr/bin/tunvora")"},
        {"/opt/My Apps/tunvora", R"("/opt/My Apps/tunvora")"},
        {"/opt/a\"b/t", R"("/opt/a\\"b/t")"},
        {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
        {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
        {"/opt/100%/t", R"("/opt/100%%/t")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(notify::detail::desktopEntryValue(notify::detail::desktopExecArg(c.path)), c.want) << c.path;
    }
    // Only the leading space becomes \s; the space in "My Apps" above stays as it is.
    EXPECT_EQ(notify::detail::desktopEntryValue(" a\tb\nc"), "\\sa\\tb\\nc");
}

}  // namespace

#include "notify_test.moc"

// The Windows toast's PowerShell run, checked here where PowerShell is not.
TEST(WindowsToast, PowerShellEncoding) {
    // PowerShell expects base64 over UTF-16LE. "ab" becomes the bytes 61 00 62 00 and so YQBiAA==,
    // while the surrogate pair D83D DE00 becomes 3D D8 00 DE and so PdgA3g==.
    struct Case {
        std::string script, base64;
    } cases[] = {
        {"", ""},
        {"ab", "YQBiAA=="},                    // a\0 b\0
        {"\xc3\xa9", "6QA="},                  // U+00E9
        {"\xf0\x9f\x98\x80", "PdgA3g=="},      // U+1F600 as the pair D83D DE00
        {"\xff", "/f8="},                      // ill-formed: U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(notify::detail::encodePowerShellCommand(c.script), c.base64) << c.script;
}

TEST(WindowsToast, TextsTravelInTheEnvironmentOnly) {
    // The body is full of characters PowerShell would interpret. It must appear unchanged in the
    // environment and nowhere in the arguments.
    const std::string title = "Tunvora Connected", body = "$(Remove-Item C:\\) '\"; `n";
    auto c = notify::detail::toastCommand("C:\\Windows", notify::AppID, title, body, "C:\\icons\\connected.ico");
    EXPECT_EQ(c.program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    ASSERT_EQ(c.args.size(), 6u);
    // The last argument, the encoded script, is left out here and compared on its own below.
    EXPECT_EQ(std::vector<std::string>(c.args.begin(), c.args.end() - 1),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand"}));
    EXPECT_EQ(c.args.back(), notify::detail::encodePowerShellCommand(notify::detail::kToastScript));
    EXPECT_EQ(c.env, (std::map<std::string, std::string>{{"TUNVORA_TOAST_APPID", notify::AppID},
                                                         {"TUNVORA_TOAST_TITLE", title},
                                                         {"TUNVORA_TOAST_BODY", body},
                                                         {"TUNVORA_TOAST_ICON", "C:\\icons\\connected.ico"}}));
    EXPECT_EQ(notify::detail::toastCommand("", notify::AppID, title, body, "").program, "powershell.exe");

    // The toast of the documented kind: generic template, short, default sound,
    // protocol activation without arguments, the icon as the app logo.
    const std::string script = notify::detail::kToastScript;
    // The script cannot run here, so the test only looks for the fragments that decide the toast's
    // form.
    for (const char* part : {"'template', 'ToastGeneric'", "'duration', 'short'", "'activationType', 'protocol'",
                             "'launch', ''", "ms-winsoundevent:Notification.Default", "'placement', 'appLogoOverride'",
                             "CreateToastNotifier($env:TUNVORA_TOAST_APPID)"})
        EXPECT_NE(script.find(part), std::string::npos) << part;
}
