#pragma once
// The "Server Status" panel: the status service's Prometheus metrics fetched
// with Basic authorisation, parsed into one row per monitor, and polled once
// a minute.

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace gui {

struct UptimeEntry {
    std::string Name;
    int Status = 0;         // 0 down, 1 up, 2 pending, 3 maintenance, other unknown
    double ResponseMs = 0;  // 0: unknown
    bool operator==(const UptimeEntry&) const = default;
};

// Where the metrics live and the scrambled password (settings [status]).
struct StatusService {
    std::string url;
    std::string credential;  // Base64 of the password XOR-ed with key
    std::string key;         // 7 bytes
    static StatusService fromSettings();
};

// The password: Base64-decoded credential, byte i XOR key[i mod 7]. Fails
// when either is not configured: no request is sent without a real credential.
utils::Result<std::string> decryptUptimeKey(const std::string& credential, const std::string& key);
utils::Result<std::string> decryptUptimeKey();

// GET of the metrics with Basic authorisation (empty user), within 10 s; a
// status outside 2xx fails with "uptime status: <status line>".
utils::Result<std::vector<UptimeEntry>> fetchUptimeEntries(const utils::Context& ctx, const StatusService& service);
utils::Result<std::vector<UptimeEntry>> fetchUptimeEntries(const utils::Context& ctx);

// The monitor_status and monitor_response_time lines of a metrics text, one
// entry per monitor_name, sorted by name. A line over 64 KiB is an error.
utils::Result<std::vector<UptimeEntry>> parseUptimeMetrics(std::istream& in);
struct MetricLine {
    std::string name;
    double value = 0;
};
// name from the monitor_name label, and the value after the labels; nothing
// when the braces or the value (e.g. followed by a timestamp) do not read.
std::optional<MetricLine> parseMetricLine(std::string_view line);
// The value of key="..." in a label text up to the next quote; empty when absent.
std::string parseLabel(std::string_view labels, std::string_view key);

// The state's text in the current language and its badge colour.
std::pair<QString, QColor> uptimeStatus(int code);
QString formatResponse(double ms);
using WallClock = std::chrono::system_clock;
// "Updated N seconds/minutes/hours ago", whole units truncated.
QString formatAgo(WallClock::time_point t, WallClock::time_point now = WallClock::now());

// One row: name and response time beside the coloured state badge, mirrored
// for right-to-left languages; 280 wide.
QWidget* buildUptimeRow(const QString& name, int status, double responseMs);

// The most rows the panel shows; a line says how many more there are.
inline constexpr size_t kMaxUptimeRows = 100;

class UptimePanel : public QWidget {
    Q_OBJECT
public:
    explicit UptimePanel(QWidget* parent = nullptr);

    // Any thread; applied on the UI thread.
    void SetEntries(std::vector<UptimeEntry> entries, WallClock::time_point fetched);
    void SetError(std::optional<utils::Error> err);
    void ApplyTranslations();
    // What Retry does: the loop's own fetch, at once. UI thread.
    void setRetry(std::function<void()> retry) { retry_ = std::move(retry); }
    // Back to the loading line and fetch again. UI thread.
    void Retry();

    QLabel* title() const { return title_; }
    // Loading and error stand in the list's place: one line, and on an error
    // the time of the last good answer and a Retry button.
    QWidget* noticeBox() const { return noticeBox_; }
    QLabel* notice() const { return notice_; }
    QLabel* lastSuccessLine() const { return lastSuccessLine_; }
    QWidget* retryButton() const { return retryBtn_; }
    QLabel* state() const { return state_; }
    QScrollArea* scroll() const { return scroll_; }
    // The rows (or the one empty/error line) in the list, in order.
    std::vector<QWidget*> listItems() const;
    bool hasError() const { return hasError_; }
    std::optional<WallClock::time_point> lastUpdated() const { return lastUpdated_; }

private:
    void newList();
    void showRows();  // shown_ into a new list
    void showLine(const QString& text, const QColor& color);
    enum class Showing { Loading, Error, Rows };
    void setShowing(Showing what);

    QPointer<QLabel> title_, state_, notice_, lastSuccessLine_;
    QPointer<QWidget> noticeBox_, retryBtn_;
    std::function<void()> retry_;
    Showing showing_ = Showing::Loading;
    // Unlike lastUpdated_, kept through errors: "Last updated at".
    std::optional<WallClock::time_point> lastSuccess_;
    QPointer<QScrollArea> scroll_;
    QPointer<QVBoxLayout> list_;
    std::optional<WallClock::time_point> lastUpdated_;
    bool hasError_ = false;
    std::vector<UptimeEntry> shown_;  // the rows on screen, for an unchanged poll
    size_t shownTotal_ = SIZE_MAX;  // SIZE_MAX: no rows shown yet
    const char* errorKey_ = "ui.uptime.error";
};

UptimePanel* NewUptimePanel(QWidget* parent = nullptr);

// The dashboard's minute poll. cancel is the record's uptimeCancel; panel is
// asked on the UI thread (it may return null). UI thread.
using UptimePanelFn = std::function<UptimePanel*()>;
using UptimeFetchFn = std::function<utils::Result<std::vector<UptimeEntry>>(const utils::Context&)>;
// Does nothing without a panel or while a loop runs; otherwise refreshes at
// once and every 60 s until cancel is cancelled or the program ends. A result
// that arrives after cancel is dropped. fetch defaults to the settings' service.
void startUptimeLoop(std::optional<utils::Context>& cancel, const UptimePanelFn& panel,
                     UptimeFetchFn fetch = nullptr);
// One fetch, shown on the panel unless ctx ended meanwhile. Blocks; not on the UI thread.
void refreshUptimeOnce(const utils::Context& ctx, const UptimePanelFn& panel, const UptimeFetchFn& fetch);

}  // namespace gui
