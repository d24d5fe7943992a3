/*
 * Polls a metrics page for the state and response time of monitors and shows them as a scrolling
 * list. A background task fetches and parses the page into entries sorted by name, then posts the
 * result to the UI thread, where the panel is looked up and given either entries or an error. The
 * panel shows one of three states, loading, rows or error, and setShowing keeps its widgets in
 * step with that state. The poll's context ties it together: once it ends, the loop stops, late
 * answers are dropped and the retry button fetches nothing.
 */
#include "gui/uptime.h"

#include <QByteArray>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <charconv>
#include <cmath>
#include <map>
#include <spanstream>

#include "gui/custom/button.h"
#include "gui/figures.h"
#include "gui/i18n.h"
#include "gui/theme.h"
#include "gui/ui.h"
#include "net/http.h"
#include "settings/settings.h"
#include "utils/strings.h"

namespace gui {
namespace {

constexpr auto kFetchLimit = std::chrono::seconds(10);
constexpr auto kPollPeriod = std::chrono::seconds(60);
// Counts the characters before the line feed, so a line of exactly 65536 passes and one more
// character ends the read.
constexpr size_t kMaxLine = 64 * 1024;
// 20,000 monitors take about 2 MB of metrics.
constexpr size_t kMaxMetricsBody = 8u << 20;

const QColor kTextColor(230, 232, 236);
const QColor kMutedColor(160, 165, 170);
// Readable on the panel (about 7:1), in the status lines' red.
const QColor kErrorColor(255, 138, 138);
const QColor kResponseColor(255, 255, 255, 150);
const QColor kRowColor(16, 18, 18);

// Go-style float text: an optional sign, decimal or inf/nan; the whole text.
std::optional<double> parseFloat(std::string_view s) {
    // from_chars takes no leading plus, so one is removed. "+1.5" gives 1.5, while "+-1" keeps its
    // plus and is refused.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Stopping before the end counts as failure, so "12ms" gives nothing rather than 12; a number
    // too large for a double is refused too.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Truncated toward zero; what no int holds is an unknown state.
int statusCode(double v) {
    // Converting a double that does not fit is undefined behaviour in C++, so the range is tested
    // first. The bounds are exclusive by one because the fraction is cut off: 2147483647.5 still
    // fits. The -1 ends up as the unknown state in uptimeStatus.
    if (!std::isfinite(v) || v <= double(INT32_MIN) - 1 || v >= double(INT32_MAX) + 1) return -1;
    return int(v);
}

enum class LineRead { Line, End, TooLong, Failed };

// One line without its line feed (and a carriage return before it).
LineRead readLine(std::istream& in, std::string& line, std::string& failure) {
    line.clear();
    // Reading from the buffer directly leaves the stream's own state flags alone, so the end of
    // input is reported through the return value.
    std::streambuf* sb = in.rdbuf();
    if (!sb || in.bad()) {
        failure = "read metrics: stream unreadable";
        return LineRead::Failed;
    }
    bool any = false;
    try {
        for (;;) {
            int c = sb->sbumpc();
            if (c == std::char_traits<char>::eof()) {
                // The end counts only when nothing was read before it: a last line without a line
                // feed is still returned, and the next call reports End. A blank line sets any and
                // comes back as an empty Line.
                if (!any) return LineRead::End;
                break;
            }
            any = true;
            if (c == '\n') break;
            line.push_back(char(c));
            // The rest of the long line stays unread, so the caller must give up here; another
            // call would start in the middle of it.
            if (line.size() > kMaxLine) return LineRead::TooLong;
        }
    } catch (const std::exception& e) {
        failure = std::string("read metrics: ") + e.what();
        return LineRead::Failed;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return LineRead::Line;
}

QLabel* styledLabel(const QString& text, const QColor& color, const char* fontKey, int px) {
    auto* l = plainLabel(text);
    l->setFont(fontFor(getStaticResource(fontKey), px));
    // The colour goes into a copy of the label's own palette, so its other roles keep their
    // values. The label has no parent until a layout installed on a widget takes it.
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
    return l;
}

// The returned widget owns the inner layout but has no parent itself; the caller must place it in
// a layout or scroll area.
QWidget* padded(QLayout* inner) {
    auto* w = new QWidget;
    auto* box = new QVBoxLayout(w);
    int p = int(theme().size("padding"));
    box->setContentsMargins(p, p, p, p);
    box->setSpacing(p);
    box->addLayout(inner);
    return w;
}

// A rounded rectangle behind whatever the widget's layout holds.
class RoundedBox : public QWidget {
public:
    RoundedBox(QColor fill, double radius) : fill_(fill), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        paintBox(p);
    }
    // Kept apart from paintEvent so that Badge can fill the box and then draw its text with the
    // same painter; a widget takes only one active painter at a time.
    void paintBox(QPainter& p) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(fill_);
        p.drawRoundedRect(QRectF(rect()), radius_, radius_);
    }

private:
    QColor fill_;
    double radius_;
};

// The state badge: the state text centred on its colour.
class Badge : public RoundedBox {
public:
    Badge(QString text, QColor fill) : RoundedBox(fill, 8), text_(std::move(text)) {
        setFont(fontFor(getStaticResource("IRANYEKAN-BOLD"), 11));
        setAccessibleName(text_);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize minimumSizeHint() const override {
        // Text 20 pixels wide would need 32 and gets the minimum of 40; text 50 wide gets 62. With
        // the fixed size policy this hint is the badge's actual size.
        QFontMetrics fm(font());
        // A little room on either side keeps the text off the rounded ends.
        return {std::max(40, fm.horizontalAdvance(text_) + 12), std::max(20, fm.height() + 2)};
    }
    QSize sizeHint() const override { return minimumSizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        paintBox(p);
        p.setPen(kTextColor);
        p.drawText(rect(), Qt::AlignCenter, text_);
    }

private:
    QString text_;
};

// Hours and minutes of t on the local clock, in the language's digits.
QString clockFigure(WallClock::time_point t) {
    QTime time = QDateTime::fromSecsSinceEpoch(WallClock::to_time_t(t)).toLocalTime().time();
    QString minutes = formatInteger(time.minute());
    // Minutes keep two places, with the zero in the language's digits as well: five past nine
    // becomes 9:05.
    if (time.minute() < 10) minutes.prepend(formatInteger(0));
    return formatInteger(time.hour()) + ":" + minutes;
}

}  // namespace

StatusService StatusService::fromSettings() {
    const auto& s = settings::Get();
    return {s.statusURL, s.statusCredential, s.statusKey};
}

utils::Result<std::string> decryptUptimeKey(const std::string& credential, const std::string& key) {
    if (credential.empty()) return utils::fail("status credential not configured");
    if (key.size() != 7) return utils::fail("status key must be 7 bytes");
    // The strict option makes a stray character an error; the default would skip it and yield
    // different bytes.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(credential),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return utils::fail("decode status credential: invalid base64");
    std::string out = decoded.decoded.toStdString();
    // The key repeats over the decoded bytes, so byte 7 meets key[0] again. The length check above
    // also keeps the modulo from dividing by zero.
    for (size_t i = 0; i < out.size(); ++i) out[i] = char(out[i] ^ key[i % key.size()]);
    return out;
}

utils::Result<std::string> decryptUptimeKey() {
    auto svc = StatusService::fromSettings();
    return decryptUptimeKey(svc.credential, svc.key);
}

utils::Result<std::vector<UptimeEntry>> fetchUptimeEntries(const utils::Context& ctx, const StatusService& service) {
    auto password = decryptUptimeKey(service.credential, service.key);
    if (!password) return std::unexpected(password.error());
    net::Request req;
    req.url = service.url;
    // The service is given an empty user name; the decoded credential is the password.
    req.basicAuth = net::BasicAuth{"", *password};
    net::Client client;
    client.timeout = kFetchLimit;
    client.maxBody = kMaxMetricsBody;
    auto reply = client.Do(ctx, req);
    if (!reply) return std::unexpected(reply.error());
    if (reply->statusCode < 200 || reply->statusCode > 299) return utils::fail("uptime status: " + reply->status);
    // The stream reads the reply's bytes in place, so reply must stay alive until parsing has
    // returned.
    std::ispanstream body(std::span<const char>(reply->body.data(), reply->body.size()));
    return parseUptimeMetrics(body);
}

utils::Result<std::vector<UptimeEntry>> fetchUptimeEntries(const utils::Context& ctx) {
    return fetchUptimeEntries(ctx, StatusService::fromSettings());
}

std::string parseLabel(std::string_view labels, std::string_view key) {
    // The search includes the equals sign and opening quote, so the value starts right after the
    // match: monitor_name="api" gives api. A missing label and an unclosed quote both give an
    // empty string, which parseUptimeMetrics skips.
    std::string needle = std::string(key) + "=\"";
    size_t at = labels.find(needle);
    if (at == std::string_view::npos) return {};
    size_t start = at + needle.size();
    size_t end = labels.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(labels.substr(start, end - start));
}

std::optional<MetricLine> parseMetricLine(std::string_view line) {
    // Takes the labels from between the braces and the value from what follows:
    // monitor_status{monitor_name="api"} 1 gives api and 1. A line without both braces in order,
    // or with an unreadable number, gives nothing.
    size_t open = line.find('{'), close = line.find('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    auto value = parseFloat(utils::trimSpace(line.substr(close + 1)));
    if (!value) return std::nullopt;
    return MetricLine{parseLabel(line.substr(open + 1, close - open - 1), "monitor_name"), *value};
}

utils::Result<std::vector<UptimeEntry>> parseUptimeMetrics(std::istream& in) {
    // State and response time arrive on separate lines, so the map joins them under the monitor's
    // name; a repeated line overwrites the earlier value. Its order also makes equal data compare
    // equal in SetEntries, however the lines were arranged.
    std::map<std::string, UptimeEntry> byName;  // sorted by bytes
    std::string raw, failure;
    for (;;) {
        LineRead r = readLine(in, raw, failure);
        if (r == LineRead::End) break;
        if (r == LineRead::TooLong) return utils::fail("read metrics: line longer than 64 KiB");
        if (r == LineRead::Failed) return utils::fail(failure);
        std::string line = utils::trimSpace(raw);
        // The brace is part of the prefix, so another metric whose name merely begins the same way
        // is not taken for this one.
        bool status = line.starts_with("monitor_status{");
        if (!status && !line.starts_with("monitor_response_time{")) continue;
        auto m = parseMetricLine(line);
        // A malformed line costs only itself, whereas a read failure or an overlong line above
        // rejects the whole list.
        if (!m || m->name.empty()) continue;
        UptimeEntry& e = byName[m->name];
        e.Name = m->name;
        if (status) e.Status = statusCode(m->value);
        else e.ResponseMs = m->value;
    }
    std::vector<UptimeEntry> out;
    out.reserve(byName.size());
    for (auto& [name, e] : byName) out.push_back(std::move(e));
    return out;
}

std::pair<QString, QColor> uptimeStatus(int code) {
    switch (code) {
        case 0: return {Tr("ui.uptime.status.down"), QColor(170, 60, 55)};
        case 1: return {Tr("ui.uptime.status.up"), QColor(26, 120, 64)};
        case 2: return {Tr("ui.uptime.status.pending"), QColor(170, 130, 40)};
        case 3: return {Tr("ui.uptime.status.maint"), QColor(90, 92, 96)};
        default: return {Tr("ui.uptime.status.unknown"), QColor(90, 92, 96)};
    }
}

QString formatResponse(double ms) {
    // NaN is no response time either.
    if (!(ms > 0)) return Tr("ui.uptime.response.na");
    return millisecondsFigure(ms, 1);
}

QString formatAgo(WallClock::time_point t, WallClock::time_point now) {
    using namespace std::chrono;
    // A time ahead of now, as after the clock was set back, counts as zero and reads as just
    // updated.
    auto d = std::max(now - t, WallClock::duration::zero());
    // "0 seconds ago" reads like a fault; a few seconds are simply now.
    if (d < seconds(5)) return Tr("ui.uptime.updated.now");
    const char* key = "ui.uptime.updated.minutes";
    // Minutes are the starting assumption, and the branches replace both key and count. Each count
    // is cut down: 59.9 seconds gives 59 seconds, 119 seconds gives 1 minute and 7199 seconds
    // gives 1 hour.
    long long n = duration_cast<minutes>(d).count();
    if (d < seconds(60)) {
        key = "ui.uptime.updated.seconds";
        n = duration_cast<seconds>(d).count();
    } else if (d >= hours(1)) {
        key = "ui.uptime.updated.hours";
        n = duration_cast<hours>(d).count();
    }
    return fillFigures(TrPlural(key, n), {n});
}

QWidget* buildUptimeRow(const QString& name, int status, double responseMs) {
    auto [stateText, stateColor] = uptimeStatus(status);
    QString response = formatResponse(responseMs);

    auto* nameLbl = styledLabel(name, kTextColor, "IRANYEKAN-MEDIUM", 12);
    auto* respLbl = styledLabel(response, kResponseColor, "IRANYEKAN-MEDIUM", 11);
    auto* text = new QVBoxLayout;
    text->setSpacing(0);
    for (QLabel* l : {nameLbl, respLbl}) {
        l->setAlignment(textAlignForLanguage() | Qt::AlignVCenter);
        text->addWidget(l);
    }

    auto* badgeCol = new QVBoxLayout;
    badgeCol->addWidget(new Badge(stateText, stateColor));
    badgeCol->addStretch(1);

    auto* row = new RoundedBox(kRowColor, 12);
    // Screen readers get name, state and response as one phrase on the row.
    row->setAccessibleName(name + ", " + stateText + ", " + response);
    auto* line = new QHBoxLayout(row);
    int p = int(theme().size("padding"));
    line->setContentsMargins(p, p, p, p);
    line->setSpacing(p);
    if (IsRTL()) {
        line->addLayout(badgeCol);
        line->addStretch(1);
        line->addLayout(text);
    } else {
        line->addLayout(text);
        line->addStretch(1);
        line->addLayout(badgeCol);
    }
    // Must come after the layout is filled, because the height is taken from what the layout then
    // needs.
    row->setFixedSize(280, row->minimumSizeHint().height());
    return row;
}

UptimePanel::UptimePanel(QWidget* parent) : QWidget(parent) {
    title_ = styledLabel(Tr("ui.uptime.title"), kTextColor, "IRANYEKAN-BLACK", 20);
    title_->setAlignment(Qt::AlignCenter);
    setAccessibleName(title_->text());
    state_ = styledLabel(QString(), kMutedColor, "IRANYEKAN-MEDIUM", 12);
    state_->setAlignment(textAlignForLanguage() | Qt::AlignVCenter);

    auto* separator = new QWidget(this);
    separator->setFixedHeight(1);
    separator->setAutoFillBackground(true);
    QPalette sp = separator->palette();
    sp.setColor(QPalette::Window, theme().color("separator"));
    separator->setPalette(sp);

    auto* header = new QVBoxLayout;
    header->addWidget(title_, 0, Qt::AlignHCenter);
    header->addWidget(separator);
    header->addWidget(state_, 0, Qt::AlignHCenter);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setMinimumSize(200, 330);
    // Needs scroll_, which receives the new content, so it cannot move above the scroll area's
    // creation.
    newList();

    // Without rows the list's box would stand empty: the line stands centred
    // in its place instead.
    noticeBox_ = new QWidget(this);
    notice_ = styledLabel(QString(), kMutedColor, "IRANYEKAN", 13);
    lastSuccessLine_ = styledLabel(QString(), kMutedColor, "IRANYEKAN-MEDIUM", 12);
    for (QLabel* l : {notice_.data(), lastSuccessLine_.data()}) {
        l->setAlignment(Qt::AlignCenter);
        l->setWordWrap(true);
    }
    auto* retry = custom::NewCustomButton(Tr("ui.uptime.retry"), QColor(0, 0, 0, 0), theme().color("menuBackground"),
                                          theme().color("foreground"),
                                          [this] { postTo(this, [this] { Retry(); }); }, noticeBox_);
    retry->SetOutline(theme().color("outline"), 1);
    retryBtn_ = retry;
    auto* nv = new QVBoxLayout(noticeBox_);
    int p = int(theme().size("padding"));
    nv->setContentsMargins(p, p, p, p);
    nv->addStretch(1);
    nv->addWidget(notice_);
    nv->addWidget(lastSuccessLine_);
    nv->addWidget(retry, 0, Qt::AlignHCenter);
    nv->addStretch(1);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->addWidget(padded(header));
    root->addWidget(scroll_, 1);
    root->addWidget(noticeBox_, 1);
    // Comes last because setShowing touches the scroll area, both notice labels and the button.
    setShowing(Showing::Loading);
}

// The list and the notice box share one place, so exactly one of them is made visible. Set
// errorKey_ before asking for Error, and the text of state_ after asking for Rows.
void UptimePanel::setShowing(Showing what) {
    showing_ = what;
    bool rows = what == Showing::Rows, error = what == Showing::Error;
    scroll_->setVisible(rows);
    noticeBox_->setVisible(!rows);
    if (!rows) state_->clear();  // the notice says it; once is enough
    state_->setVisible(rows);
    QPalette pal = notice_->palette();
    pal.setColor(QPalette::WindowText, error ? kErrorColor : kMutedColor);
    notice_->setPalette(pal);
    if (what == Showing::Loading) notice_->setText(Tr("ui.uptime.loading"));
    if (error) notice_->setText(Tr(errorKey_));
    // lastSuccess_ outlives a failure, so the error can still name the time of the last good list;
    // before any success the line stays hidden.
    lastSuccessLine_->setVisible(error && lastSuccess_);
    if (error && lastSuccess_) lastSuccessLine_->setText(TrFigures("ui.uptime.lastupdated", {clockFigure(*lastSuccess_)}));
    retryBtn_->setVisible(error);
    // Set on every call, so a language change also reaches the button.
    if (auto* b = qobject_cast<custom::Button*>(retryBtn_.data())) b->SetText(Tr("ui.uptime.retry"));
}

void UptimePanel::Retry() {
    // Until startUptimeLoop has supplied a callback, this does nothing and the present state
    // stays.
    if (!retry_) return;
    hasError_ = false;
    setShowing(Showing::Loading);
    retry_();
}

UptimePanel* NewUptimePanel(QWidget* parent) { return new UptimePanel(parent); }

std::vector<QWidget*> UptimePanel::listItems() const {
    std::vector<QWidget*> out;
    for (int i = 0; list_ && i < list_->count(); ++i)
        if (QWidget* w = list_->itemAt(i)->widget(); w && !w->property("uptimeSpacer").toBool()) out.push_back(w);
    return out;
}

void UptimePanel::newList() {
    // A fresh list replaces the old one whole: taking rows out one by one
    // makes the layout look at every remaining row each time.
    list_ = new QVBoxLayout;
    list_->setSpacing(int(theme().size("padding")));
    auto* listBox = new QVBoxLayout;
    listBox->setContentsMargins(0, 0, 0, 0);
    listBox->addLayout(list_);
    listBox->addStretch(1);
    QWidget* content = padded(listBox);
    content->setAutoFillBackground(false);
    // takeWidget hands ownership back, so the old content must be deleted here. deleteLater waits
    // for the event loop, in case one of its widgets is still handling an event.
    if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    scroll_->setWidget(content);
}

void UptimePanel::showLine(const QString& text, const QColor& color) {
    QLabel* l = styledLabel(text, color, "IRANYEKAN", 13);
    list_->addWidget(alignTrailingBox(l));
}

void UptimePanel::SetEntries(std::vector<UptimeEntry> entries, WallClock::time_point fetched) {
    // Cut before the hand-over: the UI thread only ever sees what it shows.
    size_t total = entries.size();
    if (entries.size() > kMaxUptimeRows) entries.resize(kMaxUptimeRows);
    postTo(this, [this, entries = std::move(entries), total, fetched] {
        // Compared before setShowing overwrites showing_. The total is part of the test because
        // the hidden entries can change in number while the visible ones stay the same.
        bool same = showing_ == Showing::Rows && shownTotal_ == total && shown_ == entries;
        lastUpdated_ = lastSuccess_ = fetched;
        setShowing(Showing::Rows);
        state_->setText(formatAgo(fetched));
        // The same list as shown (the usual minute poll): only the time changes.
        if (same) return;
        hasError_ = false;
        shown_ = entries;
        shownTotal_ = total;
        showRows();
    });
}

void UptimePanel::showRows() {
    newList();
    if (shown_.empty()) showLine(Tr("ui.uptime.empty"), kMutedColor);
    for (size_t i = 0; i < shown_.size(); ++i) {
        if (i > 0) {
            auto* gap = new QWidget;
            gap->setMinimumHeight(2);
            // Marks the gap for listItems, which tells gaps from content by this property.
            gap->setProperty("uptimeSpacer", true);
            list_->addWidget(gap);
        }
        const UptimeEntry& e = shown_[i];
        list_->addWidget(buildUptimeRow(QString::fromStdString(e.Name), e.Status, e.ResponseMs), 0, Qt::AlignHCenter);
    }
    if (shownTotal_ > shown_.size())
        showLine(TrFigures("ui.uptime.more", {static_cast<long long>(shownTotal_ - shown_.size())}),
                 kMutedColor);
    // Lays the new rows out now instead of waiting for the next layout event.
    list_->activate();
    update();
}

void UptimePanel::SetError(std::optional<utils::Error> err) {
    if (!err) return;
    // A string literal lives as long as the program, so the bare pointer may cross to the UI
    // thread and stay in errorKey_.
    const char* line = err->find<net::BodyTooLarge>() ? "ui.uptime.toolarge" : "ui.uptime.error";
    postTo(this, [this, line] {
        lastUpdated_.reset();
        hasError_ = true;
        // With the rows forgotten and the state no longer Rows, the next success rebuilds the list
        // even if its data is the same as before.
        shown_.clear();
        errorKey_ = line;
        newList();
        setShowing(Showing::Error);
        update();
    });
}

void UptimePanel::ApplyTranslations() {
    postTo(this, [this] {
        title_->setText(Tr("ui.uptime.title"));
        setAccessibleName(title_->text());
        applyDirectionalLabel(state_);
        // The rows carry words of the language too.
        if (showing_ != Showing::Rows) {
            // Asking for the present state again refetches its texts in the new language; rows are
            // instead rebuilt from shown_, without a new fetch.
            setShowing(showing_);
        } else if (lastUpdated_) {
            state_->setText(formatAgo(*lastUpdated_));
            showRows();
        }
    });
}

// ---- poll ----

void refreshUptimeOnce(const utils::Context& ctx, const UptimePanelFn& panel, const UptimeFetchFn& fetch) {
    auto result = fetch(ctx);
    // Taken as soon as the fetch returns, so time spent queued for the UI thread does not make the
    // data look newer.
    auto fetched = WallClock::now();
    // Posted to qApp because the panel is only looked up inside, on the UI thread, where it may
    // turn out to be gone.
    postTo(qApp, [ctx, panel, result = std::move(result), fetched] {
        // A cancelled loop's answer belongs to a panel that may be gone or replaced.
        if (ctx.done()) return;
        UptimePanel* p = panel ? panel() : nullptr;
        if (!p) return;
        if (result) p->SetEntries(*result, fetched);
        else p->SetError(result.error());
    });
}

void startUptimeLoop(std::optional<utils::Context>& cancel, const UptimePanelFn& panel, UptimeFetchFn fetch) {
    // A filled cancel means a loop was already started, so a second call does nothing; the owner
    // must empty it before starting again.
    if (!panel || !panel() || cancel) return;
    if (!fetch) fetch = [](const utils::Context& ctx) { return fetchUptimeEntries(ctx); };
    utils::Context ctx = appContext().withCancel();
    cancel = ctx;
    panel()->setRetry([ctx, panel, fetch] {
        if (!ctx.done()) Go([ctx, panel, fetch] { refreshUptimeOnce(ctx, panel, fetch); });
    });
    // The first fetch is its own task, so rows do not wait a minute for the loop, whose first turn
    // comes one period after its start.
    Go([ctx, panel, fetch] { refreshUptimeOnce(ctx, panel, fetch); });
    Go([ctx, panel, fetch] {
        auto next = utils::Context::Clock::now();
        for (;;) {
            // Moves to the next future multiple of the period, dropping missed turns instead of
            // catching up. If the refresh due at 60 s returns at 130 s, next goes past 120 to 180.
            for (auto now = utils::Context::Clock::now(); next <= now;) next += kPollPeriod;
            // The wait ends early with true when the context ends, so a stopped loop does not
            // sleep out its minute.
            if (ctx.waitFor(next - utils::Context::Clock::now())) return;
            refreshUptimeOnce(ctx, panel, fetch);
        }
    });
}

}  // namespace gui
