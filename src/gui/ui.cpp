#include "gui/ui.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFocusEvent>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#ifndef TUNVORA_SVG_AS_PNG
#include <QSvgRenderer>
#else
// No Qt SVG in this build: its SVGs are PNGs, and no renderer is ever made.
class QSvgRenderer {
public:
    void render(QPainter*, const QRectF&) {}
};
#endif
#include <QThreadPool>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <QWidget>
#include <algorithm>
#include <exception>
#include <map>
#include <shared_mutex>

#include "assets/assets.h"
#include "utils/log.h"

#ifdef __linux__
#include <execinfo.h>
#endif

namespace gui {
namespace {

std::string stackTrace() {
#ifdef __linux__
    void* frames[48];
    int n = backtrace(frames, 48);
    std::string out;
    if (char** names = backtrace_symbols(frames, n)) {
        for (int i = 0; i < n; ++i) (out += names[i]) += '\n';
        free(names);
    }
    return out;
#else
    return "(no stack trace on this platform)\n";
#endif
}

QThreadPool& pool() {
    // Background tasks block on the network and the keyring: they must not
    // wait for a core-count-sized pool.
    static QThreadPool* p = [] {
        auto* tp = new QThreadPool;
        tp->setMaxThreadCount(32);
        tp->setExpiryTimeout(30000);
        return tp;
    }();
    return *p;
}

std::mutex g_ctxMu;
utils::Context& rootContext() {
    static utils::Context ctx = utils::Context::background().withCancel();
    return ctx;
}

std::shared_mutex g_fontMu;
std::map<QString, FontRef> g_fonts;

int weightForKey(const QString& key) {
    static const std::pair<const char*, int> table[] = {
        {"-THIN", QFont::Thin},   {"-EXTRABOLD", QFont::ExtraBold}, {"-EXTRABLACK", QFont::Black},
        {"-LIGHT", QFont::Light}, {"-MEDIUM", QFont::Medium},       {"-BOLD", QFont::Bold},
        {"-BLACK", QFont::Black},
    };
    for (const auto& [suffix, weight] : table)
        if (key.endsWith(QLatin1String(suffix))) return weight;
    return QFont::Normal;
}

}  // namespace

void postTo(const QObject* receiver, std::function<void()> action) {
    if (!receiver || !qApp) return;
    // Widgets belong to the UI thread; a receiver elsewhere is a mistake.
    Q_ASSERT_X(receiver->thread() == qApp->thread(), "postTo", "the receiver lives off the UI thread");
    // Queued on the application, which outlives every receiver, and checked
    // there: the receiver may go while the call waits.
    QPointer<QObject> guard(const_cast<QObject*>(receiver));
    QMetaObject::invokeMethod(
        qApp,
        [guard, action = std::move(action)] {
            if (!guard) return;
            try {
                action();
            } catch (const std::exception& e) {
                TLOGF("[ui panic] %s\n%s", e.what(), stackTrace().c_str());
            } catch (...) {
                TLOGF("[ui panic] %s\n%s", "unknown exception", stackTrace().c_str());
            }
        },
        Qt::QueuedConnection);
}

void Go(std::function<void()> action) { pool().start(std::move(action)); }

utils::Context appContext() {
    std::lock_guard lock(g_ctxMu);
    return rootContext();
}

bool stopBackgroundTasks(std::chrono::milliseconds limit) {
    utils::Context ending = utils::Context::background();
    {
        // Tasks started from now on belong to the next window's life.
        std::lock_guard lock(g_ctxMu);
        ending = rootContext();
        rootContext() = utils::Context::background().withCancel();
    }
    ending.cancel();
    return pool().waitForDone(int(limit.count()));
}

struct Debouncer::State {
    std::mutex mu;
    quint64 generation = 0;
};

Debouncer::Debouncer() : s_(std::make_shared<State>()) {}

void Debouncer::Do(std::chrono::milliseconds delay, std::function<void()> action) {
    std::lock_guard lock(s_->mu);
    // A newer call replaces the pending one; a timer that already fired still runs.
    quint64 gen = ++s_->generation;
    auto due = std::chrono::steady_clock::now() + delay;
    postTo(qApp, [s = s_, gen, due, action = std::move(action)]() mutable {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        QTimer::singleShot(std::max<qint64>(0, left.count()), qApp, [s, gen, action = std::move(action)] {
            {
                std::lock_guard l(s->mu);
                if (s->generation != gen) return;
            }
            postTo(qApp, action);
        });
    });
}

FontRef getStaticResource(const QString& key) {
    {
        std::shared_lock lock(g_fontMu);
        if (auto it = g_fonts.find(key); it != g_fonts.end()) return it->second;
    }
    auto bytes = assets::FontView(key.toStdString());
    if (!bytes) {
        TLOGF("failed to load font %s: %s", key.toUtf8().constData(), bytes.error().message().c_str());
        return nullptr;
    }
    std::unique_lock lock(g_fontMu);
    if (auto it = g_fonts.find(key); it != g_fonts.end()) return it->second;
    int id = QFontDatabase::addApplicationFontFromData(QByteArray::fromRawData(bytes->data(), qsizetype(bytes->size())));
    QStringList families = id < 0 ? QStringList{} : QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
        TLOGF("failed to load font %s: %s", key.toUtf8().constData(), "not a usable font file");
        return nullptr;
    }
    auto res = std::make_shared<const FontResource>(FontResource{key, families.front(), weightForKey(key)});
    g_fonts.emplace(key, res);
    return res;
}

QFont fontFor(const FontRef& res, int pixelSize) {
    QFont f = theme().font(pixelSize);
    if (res) {
        f.setFamilies(QStringList{res->family} + fallbackFamilies());
        f.setWeight(QFont::Weight(res->weight));
    }
    return f;
}

Image::Image(QString name, QByteArray bytes) : name_(std::move(name)), bytes_(std::move(bytes)) {
    if (name_.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
#ifdef TUNVORA_SVG_AS_PNG
        bitmap_.loadFromData(bytes_, "PNG");
        natural_ = bitmap_.size();
        drawnLarge_ = true;
#else
        svg_ = std::make_unique<QSvgRenderer>(bytes_);
        if (svg_->isValid()) natural_ = svg_->defaultSize();
        else svg_.reset();
#endif
    } else {
        // The format named up front: probing would load every image plugin.
        QByteArray fmt = name_.section('.', -1).toUpper().toLatin1();
        bitmap_.loadFromData(bytes_, fmt.isEmpty() ? nullptr : fmt.constData());
        natural_ = bitmap_.size();
    }
}

Image::~Image() = default;

QRectF Image::fitRect(const QRectF& r) const {
    if (natural_.isEmpty() || r.isEmpty()) return r;
    QSizeF s = natural_.scaled(r.size(), Qt::KeepAspectRatio);
    return QRectF(r.x() + (r.width() - s.width()) / 2, r.y() + (r.height() - s.height()) / 2, s.width(), s.height());
}

void Image::paint(QPainter& p, const QRectF& r) const {
    QRectF target = fitRect(r);
    if (svg_) {
        svg_->render(&p, target);
    } else if (drawnLarge_ && !bitmap_.isNull()) {
        // Drawn far larger than shown: scaled once per size with a proper
        // filter, which a painter's bilinear sampling is not.
        const QSize px = (target.size() * p.device()->devicePixelRatioF()).toSize();
        if (scaled_.size() != px) scaled_ = bitmap_.scaled(px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        p.save();
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, scaled_);
        p.restore();
    } else if (!bitmap_.isNull()) {
        p.save();
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, bitmap_);
        p.restore();
    }
}

ImageRef loadImage(const QString& name) {
    auto view = assets::AssetView(name.toStdString());
    if (!view) {
        TLOGF("failed to load image %s: %s", name.toUtf8().constData(), view.error().message().c_str());
        return std::make_shared<const Image>();
    }
    return std::make_shared<const Image>(name, QByteArray::fromRawData(view->data(), qsizetype(view->size())));
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

void nameControl(QWidget* control, const QString& name) {
    if (!control) return;
    control->setAccessibleName(name);
    control->setToolTip(name);
    showTipOnKeyboardFocus(control);
}

namespace {

// Qt puts a tip where a mouse pointer would not hide it; with the keyboard it
// goes centred above the control (a caption under it stays readable), or
// under it when the window's top is too close.
void placeTipAt(QWidget* control) {
    for (QWidget* tip : QApplication::topLevelWidgets()) {
        if (!tip->inherits("QTipLabel") || !tip->isVisible()) continue;
        QRect c(control->mapToGlobal(QPoint(0, 0)), control->size());
        QRect win = control->window()->geometry();
        int x = c.center().x() + 1 - tip->width() / 2;
        x = std::max(win.left(), std::min(x, win.right() + 1 - tip->width()));
        int y = c.top() - 4 - tip->height();
        if (y < win.top()) y = c.bottom() + 5;
        tip->move(x, y);
    }
}

class FocusTip : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        auto* w = qobject_cast<QWidget*>(o);
        if (!w) return false;
        if (e->type() == QEvent::FocusIn) {
            Qt::FocusReason why = static_cast<QFocusEvent*>(e)->reason();
            if (why != Qt::TabFocusReason && why != Qt::BacktabFocusReason && why != Qt::ShortcutFocusReason)
                return false;
            // After the focus change has run its course: Qt hides any tooltip on
            // the focus events themselves.
            QPointer<QWidget> guard(w);
            QTimer::singleShot(0, w, [guard] {
                if (!guard || !guard->hasFocus() || guard->toolTip().isEmpty() || !guard->isVisible()) return;
                QToolTip::showText(guard->mapToGlobal(QPoint(0, guard->height())), guard->toolTip(), guard, QRect(), -1);
                placeTipAt(guard);
            });
        } else if (e->type() == QEvent::FocusOut && QToolTip::isVisible() && QToolTip::text() == w->toolTip()) {
            QToolTip::hideText();
        }
        return false;
    }
};

}  // namespace

void showTipOnKeyboardFocus(QWidget* control) {
    if (!control) return;
    // One filter for the whole program; installing it again changes nothing.
    static QPointer<FocusTip> filter;
    if (!filter) filter = new FocusTip(QCoreApplication::instance());
    control->installEventFilter(filter);
}

QFrame* separatorLine(QWidget* parent) {
    auto* f = new QFrame(parent);
    f->setFixedHeight(1);
    f->setAutoFillBackground(true);
    QPalette pal = f->palette();
    pal.setColor(QPalette::Window, theme().color("separator"));
    f->setPalette(pal);
    return f;
}

QString upperFirst(QString s) {
    if (!s.isEmpty()) s[0] = s[0].toUpper();
    return s;
}

void openURL(const QString& address) {
    QUrl url(address, QUrl::StrictMode);
    if (!url.isValid()) {
        TLOGF("invalid url: %s", url.errorString().toUtf8().constData());
        return;
    }
    // Only web links: the address comes from a settings file, and the desktop
    // would run whatever a file: or custom scheme names.
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) {
        TLOGF("invalid url: %s", ("unsupported scheme \"" + url.scheme() + "\"").toUtf8().constData());
        return;
    }
    if (!QDesktopServices::openUrl(url)) TLOGF("failed to open url: %s", "no handler could open it");
}

}  // namespace gui
