#pragma once
// Live traffic of the running core: the once-a-second poll of its statistics
// controller, the panel with the two totals, the one-minute rate chart and the
// byte format.

#include <QLineF>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"
#include "utils/context.h"
#include "utils/error.h"

#include <QLabel>

namespace gui {

// "%d B", "%.1f KB", "%.2f MB", "%.2f GB" in steps of 1024; negatives stay bytes.
// In the current language's digits and units (figures.h).
QString formatBytes(int64_t v);

// The controller's replies; only these keys are read.
struct trafficResp {
    int64_t up = 0;    // bytes per second
    int64_t down = 0;
};
struct connectionsResp {
    int64_t downloadTotal = 0;  // bytes since the core started
    int64_t uploadTotal = 0;
};

// GETs url with "Authorization: Bearer <secret>" and decodes the first JSON
// value of the body into dest ("/traffic" streams one object a second: the
// request ends after the first). A status outside 2xx fails with "http <status line>".
utils::Status fetchJSON(const utils::Context& ctx, const net::Client& client, const std::string& url,
                        const std::string& secret, trafficResp& dest);
utils::Status fetchJSON(const utils::Context& ctx, const net::Client& client, const std::string& url,
                        const std::string& secret, connectionsResp& dest);

struct TrafficStats {
    int64_t up = 0, down = 0;             // rates
    int64_t upTotal = 0, downTotal = 0;   // totals
};
// "/traffic" then "/connections" of the controller at addr ("127.0.0.1:<port>"),
// each within 1.5 s.
utils::Result<TrafficStats> fetchTrafficStats(const utils::Context& ctx, const std::string& addr,
                                              const std::string& secret);

// Where every object of the chart lies at one size; the vectors keep their
// length (and their objects) across layouts.
struct ChartGeometry {
    QRectF bg;
    std::vector<QLineF> grid;  // 12: six vertical, then six horizontal
    std::vector<QLineF> up;    // history − 1 segments
    std::vector<QLineF> down;
};
// Moves the objects of g (sized for the series) to their places at size.
void layoutTrafficChart(ChartGeometry& g, const std::vector<double>& up, const std::vector<double>& down, QSizeF size);

inline constexpr QColor kChartBackground{18, 20, 22, 50};
inline constexpr QColor kChartGrid{44, 48, 54, 200};
inline constexpr QColor kChartUp{44, 230, 111, 255};
inline constexpr QColor kChartDown{248, 82, 82, 255};

class TrafficChart : public QWidget {
    Q_OBJECT
public:
    // Two series of history zero samples (at least 2).
    explicit TrafficChart(int history, QWidget* parent = nullptr);

    // Any thread; applied on the UI thread.
    void Push(double up, double down);
    void Reset();

    const std::vector<double>& upSamples() const { return up_; }
    const std::vector<double>& downSamples() const { return down_; }
    // What is drawn now (laid out at the current size on every refresh).
    const ChartGeometry& geometry() const { return geo_; }

    QSize minimumSizeHint() const override { return {100, 140}; }
    QSize sizeHint() const override { return minimumSizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void refresh();

    std::vector<double> up_, down_;
    ChartGeometry geo_;
};

TrafficChart* NewTrafficChart(int history);

// Captions and values of the two totals above the chart. Reset, Update and
// ApplyTranslations may be called from any thread.
class TrafficPanel : public QWidget {
    Q_OBJECT
public:
    explicit TrafficPanel(QWidget* parent = nullptr);

    void Reset();
    void Update(int64_t upRate, int64_t downRate, int64_t upTotal, int64_t downTotal);
    void ApplyTranslations();

    QLabel* downTotalLabel() const { return downTotalLabel_; }
    QLabel* upTotalLabel() const { return upTotalLabel_; }
    QLabel* downTotalTitle() const { return downTotalTitle_; }
    QLabel* upTotalTitle() const { return upTotalTitle_; }
    TrafficChart* chart() const { return chart_; }
    // The two totals' boxes in the grid's left-to-right order.
    std::vector<QWidget*> totalsInOrder() const;

private:
    void applyAlignment();

    QPointer<QLabel> downTotalLabel_, upTotalLabel_, downTotalTitle_, upTotalTitle_;
    QPointer<TrafficChart> chart_;
    QPointer<QWidget> downBox_, upBox_;
};

// The panel the dashboard places in a fixed 300 × 180 cell.
TrafficPanel* NewTrafficPanel(QWidget* parent = nullptr);

// The dashboard's poll. cancel is the record's statsCancel; panel is asked on
// the UI thread at every tick (the language rebuild replaces the panel while
// the poll runs) and may return null. UI thread.
using TrafficPanelFn = std::function<TrafficPanel*()>;
// Told on the UI thread when the core stops answering (false: several polls
// in a row went unanswered) and when it answers again (true); only changes.
using CoreHealthFn = std::function<void(bool answering)>;
// Polls in a row without an answer before the core counts as stalled.
inline constexpr int kStalledAfter = 3;
// Stops any poll and resets the panel; then, with addr not empty, polls
// addr with secret every second until stopped or the program ends.
void startTrafficLoop(std::optional<utils::Context>& cancel, const TrafficPanelFn& panel, const std::string& addr,
                      const std::string& secret, CoreHealthFn onHealth = nullptr);
// Stops the poll and resets the panel.
void stopTrafficLoop(std::optional<utils::Context>& cancel, const TrafficPanelFn& panel);

}  // namespace gui
