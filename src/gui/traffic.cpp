/*
 * Polls a controller over HTTP for traffic rates and totals and draws them as a line chart below
 * two labelled sums. startTrafficLoop runs a background task that reads two endpoints, cuts out
 * and decodes the first JSON value of each reply, and posts the figures to the UI thread. There
 * the panel sets its labels and pushes the rates into the chart, which works out its geometry
 * ahead of painting. Stopping cancels a shared context before the panel is reset, and posted
 * results check that context first. Repeated misses, and the recovery after them, go to a health
 * callback.
 */
#include "gui/traffic.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/figures.h"
#include "gui/i18n.h"
#include "gui/theme.h"
#include "gui/ui.h"
#include "utils/json.h"

namespace gui {
namespace {

// Longer than one tick: a slow fetch makes the loop skip beats, since it fetches and waits in a
// single task.
constexpr auto kFetchLimit = std::chrono::milliseconds(1500);
constexpr auto kTick = std::chrono::seconds(1);
// One sample per successful poll, so at a tick of one second the chart spans about a minute, or
// more when polls were missed.
constexpr int kHistory = 60;
// A reply this large is not the controller's: give up instead of buffering it.
constexpr size_t kMaxReply = 8u << 20;
const QColor kCaptionColor(230, 232, 236, 200);

// Finds where the first JSON object or array of a stream ends, fed the text
// received so far; it keeps its place so each byte is looked at once.
class FirstValueEnd {
public:
    // Returns the offset just past the closing bracket: {"up":1} gives 8, and whatever follows is
    // left out. Nothing is returned while the value is still open or when it is not an object or
    // array.
    std::optional<size_t> feed(std::string_view text) {
        for (; pos_ < text.size(); ++pos_) {
            char c = text[pos_];
            // Brackets inside a string do not count, and an escaped quote does not end it: in
            // {"a":"}\""} the last bracket alone closes the value.
            if (inString_) {
                if (escape_) escape_ = false;
                else if (c == '\\') escape_ = true;
                else if (c == '"') inString_ = false;
            } else if (c == '"') {
                inString_ = true;
            } else if (c == '{' || c == '[') {
                ++depth_;
            } else if (c == '}' || c == ']') {
                if (--depth_ <= 0) return ++pos_;
            } else if (depth_ == 0 && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                // A bare value on top: only the end of the body tells where it ends.
                pos_ = text.size();
                scalar_ = true;
            }
            if (scalar_) break;
        }
        return std::nullopt;
    }

private:
    // This state lasts between calls, so a chunk may break off inside a string or right after a
    // backslash. pos_ is an offset from the start of the stream, so feed needs the whole text so
    // far and not just the new chunk.
    size_t pos_ = 0;
    int depth_ = 0;
    bool inString_ = false, escape_ = false, scalar_ = false;
};

// A missing or null key is no error and leaves out at the value it had. A fraction, a string or
// another type fails with the key's name in the message.
utils::Status readInt(const nlohmann::ordered_json& doc, const char* key, int64_t& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    // The JSON library keeps large positive numbers as unsigned, and those count as integers too.
    // 9223372036854775808 is one above INT64_MAX and would turn negative in the conversion, so it
    // is refused.
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
        out = it->get<int64_t>();
        return {};
    }
    return utils::fail(std::string("decode: \"") + key + "\" is not a 64-bit integer");
}

// A null document counts as an empty record and leaves r untouched. When the second key fails, the
// first may already be written, so r is of use after success only.
utils::Status decode(const nlohmann::ordered_json& doc, trafficResp& r) {
    if (doc.is_null()) return {};
    if (!doc.is_object()) return utils::fail("decode: not a JSON object");
    if (auto s = readInt(doc, "up", r.up); !s) return s;
    return readInt(doc, "down", r.down);
}

utils::Status decode(const nlohmann::ordered_json& doc, connectionsResp& r) {
    if (doc.is_null()) return {};
    if (!doc.is_object()) return utils::fail("decode: not a JSON object");
    if (auto s = readInt(doc, "downloadTotal", r.downloadTotal); !s) return s;
    return readInt(doc, "uploadTotal", r.uploadTotal);
}

// Shared by both record types; the type of dest picks the decode overload. It streams because a
// reply may go on after its first value: the fetch ends once that value is complete and does not
// wait for the connection to close.
template <class Record>
utils::Status fetchInto(const utils::Context& ctx, const net::Client& client, const std::string& url,
                        const std::string& secret, Record& dest) {
    net::Request req;
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + secret}};
    std::string body;
    FirstValueEnd scan;
    std::optional<size_t> end;
    bool tooLarge = false;
    auto reply = client.Stream(ctx, req, [&](const net::Response& head, std::string_view chunk) {
        // Returning false ends the transfer. An error status is given up here without buffering
        // its body, and is turned into a message after the call.
        if (head.statusCode < 200 || head.statusCode > 299) return false;
        body.append(chunk);
        end = scan.feed(body);
        // The limit applies while the value is still open; one that is completed by the chunk that
        // crosses the limit is still accepted.
        tooLarge = !end && body.size() > kMaxReply;
        return !end && !tooLarge;
    });
    if (!reply) return std::unexpected(reply.error());
    if (reply->statusCode < 200 || reply->statusCode > 299) return utils::fail("http " + reply->status);
    if (tooLarge) return utils::fail("decode: reply too large");
    // Without an end mark the whole body is parsed. That covers a bare value such as null, and a
    // body cut short, which then fails as a parse error.
    auto doc = utils::ParseJson(end ? std::string_view(body).substr(0, *end) : std::string_view(body));
    if (!doc) return std::unexpected(doc.error());
    return decode(*doc, dest);
}

QFont captionFont() { return theme().font(int(theme().size("text"))); }

}  // namespace

QString formatBytes(int64_t v) { return bytesFigure(v); }

utils::Status fetchJSON(const utils::Context& ctx, const net::Client& client, const std::string& url,
                        const std::string& secret, trafficResp& dest) {
    return fetchInto(ctx, client, url, secret, dest);
}

utils::Status fetchJSON(const utils::Context& ctx, const net::Client& client, const std::string& url,
                        const std::string& secret, connectionsResp& dest) {
    return fetchInto(ctx, client, url, secret, dest);
}

// Asks for the rates first and the totals second. A failure of either fails the whole, so the
// panel is not given half a set of figures.
utils::Result<TrafficStats> fetchTrafficStats(const utils::Context& ctx, const std::string& addr,
                                              const std::string& secret) {
    net::Client client;
    client.timeout = kFetchLimit;
    trafficResp t;
    if (auto s = fetchJSON(ctx, client, "http://" + addr + "/traffic", secret, t); !s)
        return std::unexpected(s.error());
    connectionsResp c;
    if (auto s = fetchJSON(ctx, client, "http://" + addr + "/connections", secret, c); !s)
        return std::unexpected(s.error());
    return TrafficStats{t.up, t.down, c.uploadTotal, c.downloadTotal};
}

// ---- chart ----

void layoutTrafficChart(ChartGeometry& g, const std::vector<double>& up, const std::vector<double>& down, QSizeF size) {
    // Six vertical and six horizontal lines split the area into five parts each way: at a width of
    // 280 the vertical ones stand at 0, 56, 112, 168, 224 and 280. The first half of grid holds
    // the vertical lines, the second half the horizontal ones.
    double w = size.width(), h = size.height();
    g.bg = QRectF(0, 0, w, h);
    g.grid.resize(12);
    for (int i = 0; i < 6; ++i) {
        g.grid[size_t(i)] = QLineF(i * w / 5, 0, i * w / 5, h);
        g.grid[size_t(6 + i)] = QLineF(0, i * h / 5, w, i * h / 5);
    }
    // Both series share one maximum, so their heights can be compared. When no sample is above 0
    // the maximum becomes 1, which avoids a division by zero and draws flat lines along the
    // bottom.
    double m = 0;
    for (const auto* s : {&up, &down})
        for (double v : *s) m = std::max(m, v);
    if (m <= 0) m = 1;
    auto place = [&](std::vector<QLineF>& lines, const std::vector<double>& s) {
        // Neighbouring samples are joined, so 60 samples give 59 segments, and fewer than two give
        // none. The y axis points down: with h = 100 and m = 200, a value of 50 lies at y = 75.
        size_t n = s.size() < 2 ? 0 : s.size() - 1;
        lines.resize(n);
        double step = n ? w / double(n) : 0;
        // The ratio is narrowed to 32 bits, as the drawing's coordinates are.
        auto y = [&](double v) { return h - double(float(v / m)) * h; };
        for (size_t i = 0; i < n; ++i) lines[i] = QLineF(double(i) * step, y(s[i]), double(i + 1) * step, y(s[i + 1]));
    };
    place(g.up, up);
    place(g.down, down);
}

// At least two samples are kept, enough for one segment and for the rotation in Push. down_ takes
// its length from up_, so up_ has to be declared before it in the class. The size used here is a
// placeholder until the first resize.
TrafficChart::TrafficChart(int history, QWidget* parent)
    : QWidget(parent), up_(size_t(std::max(history, 2)), 0.0), down_(up_.size(), 0.0) {
    setAccessibleName(accessibleText("a11y.trafficChart"));
    layoutTrafficChart(geo_, up_, down_, QSizeF(100, 140));
}

TrafficChart* NewTrafficChart(int history) { return new TrafficChart(history); }

// The geometry has to be rebuilt before the repaint, because paintEvent draws what geo_ holds and
// does not look at the samples.
void TrafficChart::refresh() {
    layoutTrafficChart(geo_, up_, down_, QSizeF(size()));
    update();
}

// Posted to the widget, so the poll's figures change the samples in the same thread that paints
// them. The rotation brings the oldest sample to the back, where the new one overwrites it: 1, 2,
// 3 with a push of 4 becomes 2, 3, 4. The length stays the same.
void TrafficChart::Push(double up, double down) {
    postTo(this, [this, up, down] {
        std::rotate(up_.begin(), up_.begin() + 1, up_.end());
        std::rotate(down_.begin(), down_.begin() + 1, down_.end());
        up_.back() = up;
        down_.back() = down;
        refresh();
    });
}

void TrafficChart::Reset() {
    postTo(this, [this] {
        std::fill(up_.begin(), up_.end(), 0.0);
        std::fill(down_.begin(), down_.end(), 0.0);
        refresh();
    });
}

// Qt repaints a widget after a resize, so new geometry is enough and no update() is needed.
void TrafficChart::resizeEvent(QResizeEvent*) { layoutTrafficChart(geo_, up_, down_, QSizeF(size())); }

void TrafficChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(geo_.bg, kChartBackground);
    p.setPen(QPen(kChartGrid, 1));
    p.drawLines(geo_.grid.data(), int(geo_.grid.size()));
    // Upload on top.
    p.setPen(QPen(kChartDown, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLines(geo_.down.data(), int(geo_.down.size()));
    p.setPen(QPen(kChartUp, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLines(geo_.up.data(), int(geo_.up.size()));
}

// ---- panel ----

namespace {

QLabel* caption(const QString& text, QWidget* parent) {
    auto* l = plainLabel(text, parent);
    l->setFont(captionFont());
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, kCaptionColor);
    l->setPalette(pal);
    return l;
}

// A dot in a line's colour: the chart's legend sits beside each total.
QWidget* swatch(const QColor& c, QWidget* parent) {
    auto* dot = new QWidget(parent);
    // The radius in the style sheet is half of this size, which makes the square a circle; change
    // both together. QColor::name() leaves out the alpha, so the dot is opaque.
    dot->setFixedSize(8, 8);
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(c.name()));
    return dot;
}

// Value then caption after the line's dot, the spacer on the side away from the reading start.
QWidget* totalBox(QLabel* value, QLabel* title, const QColor& line, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(int(theme().size("padding")));
    // The mirroring is done by hand through the order of the parts and the side of the stretch. A
    // right-to-left layoutDirection on the widget would make Qt mirror the row once more.
    if (IsRTL()) row->addStretch(1);
    QWidget* dot = swatch(line, w);
    // The dot opens the row on its reading side; value and caption keep their places.
    std::vector<QWidget*> parts = IsRTL() ? std::vector<QWidget*>{value, title, dot} : std::vector<QWidget*>{dot, value, title};
    for (QWidget* part : parts) row->addWidget(part, 0, Qt::AlignVCenter);
    if (!IsRTL()) row->addStretch(1);
    return w;
}

}  // namespace

TrafficPanel::TrafficPanel(QWidget* parent) : QWidget(parent) {
    setAccessibleName(Tr("ui.downVolume") + " / " + Tr("ui.upVolume"));
    downTotalTitle_ = caption(Tr("ui.downVolume"), this);
    upTotalTitle_ = caption(Tr("ui.upVolume"), this);
    downTotalLabel_ = plainLabel(formatBytes(0), this);
    upTotalLabel_ = plainLabel(formatBytes(0), this);
    for (QLabel* v : {downTotalLabel_.data(), upTotalLabel_.data()}) v->setFont(captionFont());
    // Needs all four labels, so it comes after they are made.
    applyAlignment();
    downTotalLabel_->setAccessibleDescription(Tr("ui.downVolume"));
    upTotalLabel_->setAccessibleDescription(Tr("ui.upVolume"));

    auto* leftPad = new QWidget(this);
    // Adding the labels to a box's row moves them from the panel to that box. The boxes are
    // children of leftPad, where totalsInOrder later finds the grid.
    downBox_ = totalBox(downTotalLabel_, downTotalTitle_, kChartDown, leftPad);
    upBox_ = totalBox(upTotalLabel_, upTotalTitle_, kChartUp, leftPad);
    leftPad->setMinimumSize(100, 40);
    auto* grid = new QGridLayout(leftPad);
    // The totals line up with the edges of the centred chart.
    grid->setContentsMargins(10, 0, 10, 0);
    int col = 0;
    for (QWidget* box : orderForDirection<QWidget*>({downBox_, upBox_})) {
        grid->addWidget(box, 0, col);
        // Equal stretch shares out the spare width evenly, whichever box comes first.
        grid->setColumnStretch(col++, 1);
    }

    // The chart is drawn at its cell's size, below its own minimum height.
    auto* chartBox = new QWidget(this);
    chartBox->setFixedSize(280, 100);
    // chartBox has no layout, so the geometry set by hand stays as it is. It has to match the
    // fixed size of the box.
    chart_ = new TrafficChart(kHistory, chartBox);
    chart_->setGeometry(0, 0, 280, 100);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    // The stretch takes the spare height above, which keeps the totals and the chart at the bottom
    // edge.
    root->addStretch(1);
    root->addWidget(leftPad);
    root->addWidget(chartBox, 0, Qt::AlignHCenter);
}

TrafficPanel* NewTrafficPanel(QWidget* parent) { return new TrafficPanel(parent); }

// Reads the boxes back from the grid by column, so the result is the order on screen and not the
// order in which they were made.
std::vector<QWidget*> TrafficPanel::totalsInOrder() const {
    std::vector<QWidget*> out;
    auto* grid = qobject_cast<QGridLayout*>(downBox_->parentWidget()->layout());
    for (int c = 0; grid && c < grid->columnCount(); ++c)
        if (QLayoutItem* it = grid->itemAtPosition(0, c)) out.push_back(it->widget());
    return out;
}

void TrafficPanel::applyAlignment() {
    for (QLabel* l : {downTotalLabel_.data(), upTotalLabel_.data(), downTotalTitle_.data(), upTotalTitle_.data()}) {
        l->setAlignment(textAlignForLanguage() | Qt::AlignVCenter);
        l->update();
    }
}

void TrafficPanel::Reset() {
    postTo(this, [this] {
        downTotalLabel_->setText(formatBytes(0));
        upTotalLabel_->setText(formatBytes(0));
        chart_->Reset();
    });
}

// Rates go to the chart and totals to the labels. The four arguments have the same type, upload
// before download in each pair, so a swapped pair would compile unnoticed.
void TrafficPanel::Update(int64_t upRate, int64_t downRate, int64_t upTotal, int64_t downTotal) {
    postTo(this, [=, this] {
        downTotalLabel_->setText(formatBytes(downTotal));
        upTotalLabel_->setText(formatBytes(upTotal));
        chart_->Push(double(upRate), double(downRate));
    });
}

void TrafficPanel::ApplyTranslations() {
    postTo(this, [this] {
        downTotalTitle_->setText(Tr("ui.downVolume"));
        upTotalTitle_->setText(Tr("ui.upVolume"));
        // The alignment depends on the language, so it is set again together with the texts.
        applyAlignment();
    });
}

// ---- poll ----

namespace {

// Cancels before it resets: a figure that was posted earlier but runs after the reset finds its
// context done and is dropped. Both the panel function and the panel it returns may be empty.
void stopAndReset(std::optional<utils::Context>& cancel, const TrafficPanelFn& panel) {
    if (cancel) {
        cancel->cancel();
        cancel.reset();
    }
    if (TrafficPanel* p = panel ? panel() : nullptr) p->Reset();
}

}  // namespace

void startTrafficLoop(std::optional<utils::Context>& cancel, const TrafficPanelFn& panel, const std::string& addr,
                      const std::string& secret, CoreHealthFn onHealth) {
    // Runs even for an empty address, so such a call ends the old loop, clears the figures and
    // leaves cancel empty.
    stopAndReset(cancel, panel);
    if (addr.empty()) return;
    utils::Context ctx = appContext().withCancel();
    cancel = ctx;
    // The strings and the panel function are captured by value, because the task outlives this
    // call and its reference parameters. The panel is looked up anew for each result and no
    // pointer to it is kept.
    Go([ctx, panel, addr, secret, onHealth = std::move(onHealth)] {
        auto next = utils::Context::Clock::now();
        int missed = 0;
        bool answering = true;
        // Reports changes only. answering starts as true, so a core that works from the start
        // sends no notice. The posted call checks the context again, as a stop may come while it
        // waits in the queue.
        auto tell = [&](bool now) {
            if (now == answering) return;
            answering = now;
            if (onHealth)
                postTo(qApp, [ctx, onHealth, now] {
                    if (!ctx.done()) onHealth(now);
                });
        };
        for (;;) {
            // Like a ticker: a slow tick drops the beats it missed.
            for (auto now = utils::Context::Clock::now(); next <= now;) next += kTick;
            if (ctx.waitFor(next - utils::Context::Clock::now())) return;
            auto stats = fetchTrafficStats(ctx, addr, secret);
            // Tested before the result: a stop can make the running fetch fail, and that must not
            // count as a miss.
            if (ctx.done()) return;
            if (!stats) {
                // One miss is a busy moment; several in a row, a core that no longer works.
                if (++missed >= kStalledAfter) tell(false);
                continue;
            }
            // One good answer clears the count, so scattered misses do not add up to a stall.
            missed = 0;
            tell(true);
            postTo(qApp, [ctx, panel, s = *stats] {
                // After a stop the panel has been reset: a late figure must not reappear.
                if (ctx.done()) return;
                if (TrafficPanel* p = panel()) p->Update(s.up, s.down, s.upTotal, s.downTotal);
            });
        }
    });
}

void stopTrafficLoop(std::optional<utils::Context>& cancel, const TrafficPanelFn& panel) { stopAndReset(cancel, panel); }

}  // namespace gui
