/*
 * Checks the traffic display from byte formatting and chart geometry up to the poll that feeds the
 * panel. The geometry test works on plain sample vectors, while the widget tests push values and
 * run the event loop until a sample or label shows them, before reading the rest. The poll tests
 * use a local HTTP server as the controller: a fetch combines rates from one endpoint with totals
 * from another, and the loop hands them to whichever panel its lookup returns. The interface
 * language is shared by the whole process, so tests that switch it hold a guard that restores it.
 */
#include <QImage>
#include <QLabel>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "gui/i18n.h"
#include "gui/theme.h"
#include "gui/traffic.h"
#include "gui_main.h"
#include "httpserver.h"

using namespace gui;
using guitest::spin;
using guitest::waitUntil;

namespace {

// Reads the current language when constructed, so it must be declared before the test calls
// setCurrentLanguage.
struct LangGuard {
    Language saved = currentLanguage();
    ~LangGuard() { setCurrentLanguage(saved); }
};

TEST(FormatBytes, Table) {
    LangGuard g;
    setCurrentLanguage("en");
    // The unit is chosen before rounding: 1048575 is still below 1 MB, so it stays in KB and
    // rounds up to 1024.0. Negative values stay in bytes. GB is the largest unit, so INT64_MAX
    // gives 2^63 / 2^30 = 8589934592.
    struct Case {
        int64_t v;
        const char* want;
    } cases[] = {
        {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},   {1048575, "1024.0 KB"},
        {1048576, "1.00 MB"}, {1073741824, "1.00 GB"}, {-5, "-5 B"},       {INT64_MAX, "8589934592.00 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatBytes(c.v), QString(c.want)) << c.v;
}

// Builds n zero samples and overwrites the listed positions, so {{59, 1000}} is a spike at the
// newest end. Indexes are not checked and must be below n.
std::vector<double> series(std::initializer_list<std::pair<size_t, double>> set, size_t n = 60) {
    std::vector<double> s(n, 0.0);
    for (auto [i, v] : set) s[i] = v;
    return s;
}

TEST(ChartGeometry, GridAndSegments) {
    const QSizeF size(280, 100);
    ChartGeometry g;
    layoutTrafficChart(g, series({}), series({}), size);
    // Six vertical lines come first, 280 / 5 = 56 apart, then six horizontal ones, 100 / 5 = 20
    // apart. Index 7 is therefore the second horizontal line, at y = 20.
    ASSERT_EQ(g.grid.size(), 12u);
    EXPECT_EQ(g.bg, QRectF(0, 0, 280, 100));
    EXPECT_EQ(g.grid[1], QLineF(56, 0, 56, 100));
    EXPECT_EQ(g.grid[5], QLineF(280, 0, 280, 100));
    EXPECT_EQ(g.grid[7], QLineF(0, 20, 280, 20));
    // Segments join neighbouring samples, so 60 samples give 59.
    ASSERT_EQ(g.up.size(), 59u);
    ASSERT_EQ(g.down.size(), 59u);
    for (const auto* lines : {&g.up, &g.down})
        for (const QLineF& l : *lines) {
            // Qt's y axis points down, so zero sits at y = 100. With both series at zero there is
            // no maximum to divide by, and the lines must still lie on the bottom edge.
            EXPECT_EQ(l.y1(), 100);
            EXPECT_EQ(l.y2(), 100);
        }
    EXPECT_EQ(g.up.back().p2(), QPointF(280, 100));

    // One sample of 1000 at the end of each series: both end at the top right,
    // flat on the bottom before that.
    const QLineF* firstUp = g.up.data();
    layoutTrafficChart(g, series({{59, 1000}}), series({{59, 1000}}), size);
    EXPECT_EQ(g.up.data(), firstUp) << "the segments are moved, not made anew";
    for (const auto* lines : {&g.up, &g.down}) {
        EXPECT_NEAR(lines->back().x2(), 280, 1e-9);
        EXPECT_EQ(lines->back().y2(), 0);
        // The last segment climbs from sample 58, which is 0, to sample 59, which is the maximum.
        EXPECT_EQ(lines->back().y1(), 100);
        for (size_t i = 0; i + 1 < lines->size(); ++i) EXPECT_EQ((*lines)[i].y2(), 100) << i;
    }

    // The larger series sets the scale for both.
    layoutTrafficChart(g, series({{0, 500}}), series({{0, 2000}}), size);
    // 500 is a quarter of the shared maximum of 2000, so it rises 25 of the 100 pixels and lands
    // at y = 75.
    EXPECT_EQ(g.up[0].y1(), 75);
    EXPECT_EQ(g.down[0].y1(), 0);
}

TEST(TrafficChart, PushKeepsTheLastSixty) {
    TrafficChart chart(60);
    chart.resize(280, 100);
    // 61 pushes into 60 places: the value 1 falls out, leaving 2 to 61 for upload and 20 to 610
    // for download.
    for (int i = 1; i <= 61; ++i) chart.Push(i, 10.0 * i);
    ASSERT_TRUE(waitUntil([&] { return chart.upSamples().back() == 61; }));
    EXPECT_EQ(chart.upSamples().size(), 60u);
    EXPECT_EQ(chart.upSamples().front(), 2) << "the first push has dropped out";
    EXPECT_EQ(chart.downSamples().front(), 20);
    // Both series share the scale of the larger: download ends at the top, upload at a tenth.
    EXPECT_EQ(chart.geometry().down.back().p2(), QPointF(280, 0));
    EXPECT_NEAR(chart.geometry().up.back().y2(), 90, 1e-6);
    chart.Reset();
    ASSERT_TRUE(waitUntil([&] { return chart.upSamples().back() == 0; }));
    for (const QLineF& l : chart.geometry().down) EXPECT_EQ(l.y2(), 100);
}

// Which value label sits in each grid cell, left to right.
std::vector<QLabel*> totalsLeftToRight(TrafficPanel& p) {
    std::vector<QLabel*> out;
    for (QWidget* box : p.totalsInOrder())
        out.push_back(box->isAncestorOf(p.upTotalLabel()) ? p.upTotalLabel() : p.downTotalLabel());
    return out;
}

TEST(TrafficPanel, DirectionAwareTotals) {
    LangGuard g;
    setCurrentLanguage("en");
    TrafficPanel en;
    EXPECT_EQ(en.upTotalTitle()->text(), "Upload");
    EXPECT_EQ(en.downTotalTitle()->text(), "Download");
    EXPECT_EQ(en.upTotalLabel()->text(), "0 B");
    EXPECT_EQ(totalsLeftToRight(en), (std::vector<QLabel*>{en.upTotalLabel(), en.downTotalLabel()}));
    EXPECT_TRUE(en.upTotalTitle()->alignment() & Qt::AlignLeft);
    EXPECT_EQ(en.chart()->accessibleName(), "Traffic chart");
    // Value left of its caption in both directions.
    en.resize(300, 180);
    en.show();
    // Positions are valid only after the layout has run, which needs the event loop.
    spin(20);
    EXPECT_LT(en.upTotalLabel()->mapTo(&en, QPoint()).x(), en.upTotalTitle()->mapTo(&en, QPoint()).x());

    setCurrentLanguage("fa");
    // Built after the switch, so it starts out in Persian, while the panel above keeps its English
    // texts until ApplyTranslations is called.
    TrafficPanel fa;
    EXPECT_EQ(totalsLeftToRight(fa), (std::vector<QLabel*>{fa.downTotalLabel(), fa.upTotalLabel()}));
    EXPECT_TRUE(fa.downTotalLabel()->alignment() & Qt::AlignRight);
    fa.resize(300, 180);
    fa.show();
    spin(20);
    EXPECT_LT(fa.downTotalLabel()->mapTo(&fa, QPoint()).x(), fa.downTotalTitle()->mapTo(&fa, QPoint()).x());
    EXPECT_GT(fa.downTotalTitle()->mapTo(&fa, QPoint()).x(), 100) << "pushed to the trailing edge of its cell";

    // The English panel follows a language change in captions and alignment.
    en.ApplyTranslations();
    ASSERT_TRUE(waitUntil([&] { return en.upTotalTitle()->text() == Tr("ui.upVolume", "fa"); }));
    EXPECT_TRUE(en.upTotalTitle()->alignment() & Qt::AlignRight);
}

TEST(TrafficPanel, UpdateAndReset) {
    LangGuard g;
    setCurrentLanguage("en");
    TrafficPanel p;
    // The arguments are upload rate, download rate, upload total and download total. The rates go
    // to the chart and the totals to the labels: 1536 / 1024 gives 1.5 KB.
    p.Update(100, 2000, 5 * 1048576, 1536);
    ASSERT_TRUE(waitUntil([&] { return p.chart()->downSamples().back() == 2000; }));
    EXPECT_EQ(p.downTotalLabel()->text(), "1.5 KB");
    EXPECT_EQ(p.upTotalLabel()->text(), "5.00 MB");
    EXPECT_EQ(p.chart()->upSamples().back(), 100);
    p.Reset();
    ASSERT_TRUE(waitUntil([&] { return p.chart()->downSamples().back() == 0; }));
    EXPECT_EQ(p.downTotalLabel()->text(), "0 B");
    EXPECT_EQ(p.upTotalLabel()->text(), "0 B");
}

// A stand-in controller: /traffic streams an object every 100 ms and never
// ends by itself, /connections answers once; both want the secret.
struct FakeController {
    testutil::HttpServer http;
    // Atomic because the server's threads count while the test thread reads.
    std::atomic<int> trafficRequests{0};
    std::string connectionsBody = R"({"downloadTotal":4096,"uploadTotal":2048,"connections":[]})";

    FakeController() {
        auto authorized = [](const httplib::Request& req, httplib::Response& res) {
            // On false the 401 reply is already filled in, so the handlers just return.
            if (req.get_header_value("Authorization") == "Bearer s3cret") return true;
            res.status = 401;
            res.set_content(R"({"message":"Unauthorized"})", "application/json");
            return false;
        };
        http.server.Get("/traffic", [this, authorized](const httplib::Request& req, httplib::Response& res) {
            if (!authorized(req, res)) return;
            ++trafficRequests;
            res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
                // The brace inside the string catches a reader that ends the object at the first
                // closing brace instead of following JSON's quoting.
                std::string obj = "{\"up\":300,\"down\":1200,\"note\":\"a } in a string\"}\n";
                if (!sink.write(obj.data(), obj.size())) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // Turns false once the client has gone, which ends the otherwise endless stream
                // and frees the server thread.
                return sink.is_writable();
            });
        });
        http.server.Get("/connections", [this, authorized](const httplib::Request& req, httplib::Response& res) {
            if (authorized(req, res)) res.set_content(connectionsBody, "application/json");
        });
        http.start();
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(http.port()); }
};

TEST(TrafficFetch, FirstValueOfTheStreamAndErrors) {
    FakeController ctl;
    auto t0 = std::chrono::steady_clock::now();
    // The stream has no end of its own, so the fetch must stop reading after one complete object.
    // Waiting for the end of the body would break the time limit below.
    auto stats = fetchTrafficStats(utils::Context::background(), ctl.addr(), "s3cret");
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000)) << "ended after the first object";
    EXPECT_EQ(stats->up, 300);
    EXPECT_EQ(stats->down, 1200);
    EXPECT_EQ(stats->upTotal, 2048);
    EXPECT_EQ(stats->downTotal, 4096);

    auto denied = fetchTrafficStats(utils::Context::background(), ctl.addr(), "wrong");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "http 401 Unauthorized");

    // A bad second reply discards the first one's rates too.
    for (const char* body : {R"({"downloadTotal":"many"})", "{\"downloadTotal\":1", "[]"}) {
        // The bodies are a total of the wrong type, a cut-off object, and valid JSON that is not
        // an object. /traffic still answers properly, so the failure comes from the second
        // request.
        ctl.connectionsBody = body;
        EXPECT_FALSE(fetchTrafficStats(utils::Context::background(), ctl.addr(), "s3cret")) << body;
    }
    EXPECT_FALSE(fetchTrafficStats(utils::Context::background(), "127.0.0.1:9", "s3cret")) << "nobody listening";
}

TEST(TrafficLoop, FeedsThePanelUntilStopped) {
    LangGuard g;
    setCurrentLanguage("en");
    FakeController ctl;
    QPointer<TrafficPanel> panel = new TrafficPanel;
    // Captures the panel variable by reference, so assigning a new panel later redirects the loop
    // without restarting it.
    TrafficPanelFn lookup = [&] { return panel.data(); };
    std::optional<utils::Context> cancel;

    // Puts non-zero totals in the labels first. Without this, the wait for 0 B below would pass
    // even if nothing had been reset.
    panel->Update(1, 1, 1, 1);
    startTrafficLoop(cancel, lookup, "", "");
    EXPECT_FALSE(cancel) << "no address, no poll";
    ASSERT_TRUE(waitUntil([&] { return panel->upTotalLabel()->text() == "0 B"; })) << "but the panel was reset";

    startTrafficLoop(cancel, lookup, ctl.addr(), "s3cret");
    ASSERT_TRUE(cancel);
    ASSERT_TRUE(waitUntil([&] { return panel->downTotalLabel()->text() == "4.0 KB"; }, 4000));
    EXPECT_EQ(panel->upTotalLabel()->text(), "2.0 KB");

    // The language rebuild swaps the panel; the next tick feeds the new one.
    QPointer<TrafficPanel> old = panel;
    panel = new TrafficPanel;
    ASSERT_TRUE(waitUntil([&] { return panel->downTotalLabel()->text() == "4.0 KB"; }, 4000));
    // Deleted only after the new panel has been fed, so for a while both exist, as in a rebuild.
    delete old;

    stopTrafficLoop(cancel, lookup);
    EXPECT_FALSE(cancel);
    // The count is taken after the stop, and the spin then gives a late result time to arrive and
    // wrongly overwrite the reset labels.
    int requests = ctl.trafficRequests;
    spin(1600);
    EXPECT_EQ(panel->downTotalLabel()->text(), "0 B") << "nothing shown after the stop";
    EXPECT_LE(ctl.trafficRequests - requests, 1) << "at most the tick in flight";
    delete panel;
}

TEST(TrafficPanel, RendersWithData) {
    LangGuard g;
    for (const char* lang : {"en", "fa"}) {
        setCurrentLanguage(lang);
        TrafficPanel p;
        p.setAutoFillBackground(true);
        p.resize(300, 180);
        // The remainders make the rates jump about, so the lines have visible peaks: upload starts
        // 20000, 125000, 65000. The front sample turns non-zero only once the updates have pushed
        // out the initial zeros, which is why the wait below looks there.
        for (int i = 0; i < 60; ++i)
            p.Update(20000 + 15000 * ((i * 7) % 11), 80000 + 60000 * ((i * 5) % 13), 3 * 1048576 + i * 4096,
                     48 * 1048576 + i * 65536);
        ASSERT_TRUE(waitUntil([&] { return p.chart()->upSamples().front() != 0; }));
        p.show();
        spin(50);
        QString path = guitest::screenshotDir() + "/traffic-" + lang + ".png";
        ASSERT_TRUE(p.grab().save(path)) << path.toStdString();
    }
}

}  // namespace
