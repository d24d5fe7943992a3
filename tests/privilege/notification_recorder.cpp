// A notification server for tests that run as another user: owns
// org.freedesktop.Notifications on the session bus and appends each toast as
// "<app>|<title>|<body>" to the file given as its only argument.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>

class Recorder : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit Recorder(QString path) : path_(std::move(path)) {}

public Q_SLOTS:
    Q_SCRIPTABLE uint Notify(const QString& appName, uint, const QString&, const QString& title, const QString& body,
                             const QStringList&, const QVariantMap&, int) {
        QFile f(path_);
        if (f.open(QIODevice::Append)) f.write((appName + "|" + title + "|" + body + "\n").toUtf8());
        return ++count_;
    }

private:
    QString path_;
    uint count_ = 0;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) return 2;
    Recorder rec(QString::fromLocal8Bit(argv[1]));
    auto bus = QDBusConnection::sessionBus();
    if (!bus.registerObject("/org/freedesktop/Notifications", &rec, QDBusConnection::ExportScriptableSlots) ||
        !bus.registerService("org.freedesktop.Notifications")) {
        std::fputs("recorder: cannot register on the session bus\n", stderr);
        return 1;
    }
    return app.exec();
}

#include "notification_recorder.moc"
