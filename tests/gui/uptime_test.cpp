/*
 * Follows the server status panel from raw metrics text to rows on the screen: parsing,
 * formatting, unscrambling the credential, fetching over HTTP, the polling loop and the widget.
 * StatusServer plays the service and hands out settings that fit it; fetchFrom turns them into the
 * function the loop calls, and the panel's accessors show what arrived. The loop reaches its panel
 * through a lookup function, so a test can delete a panel and put a new one in its place. Results
 * reach the panel through the event loop, which is why the tests wait for them. Language is global
 * state, so tests that switch it hold a LangGuard.
 */
#include <QDateTime>
#include <QLabel>
#include <QScrollArea>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <cmath>
#include <sstream>
#include <thread>

#include "gui/custom/button.h"
#include "gui/figures.h"
#include "gui/i18n.h"
#include "gui/uptime.h"
#include "gui_main.h"
#include "httpserver.h"
#include "utils/strings.h"

using namespace gui;
using namespace std::chrono_literals;
using guitest::spin;
using guitest::waitUntil;

namespace {

// Saves the language when constructed and restores it when the test ends, also when an ASSERT
// returns early.
struct LangGuard {
    Language saved = currentLanguage();
    ~LangGuard() { setCurrentLanguage(saved); }
};

// The parser reads from a stream; this lets a test hand it plain text.
utils::Result<std::vector<UptimeEntry>> parse(const std::string& text) {
    std::istringstream in(text);
    return parseUptimeMetrics(in);
}

// Mixes lines that count with lines that must be ignored, and LF with CRLF endings. It also serves
// as StatusServer's default answer, so a change here alters the six rows that the fetch and loop
// tests expect.
const char* kMetrics =
    "# HELP monitor_status Monitor status (1 = UP, 0 = DOWN, 2 = PENDING, 3 = MAINTENANCE)\r\n"
    "# TYPE monitor_status gauge\r\n"
    "monitor_status{monitor_name=\"EU-1\",monitor_type=\"http\",monitor_url=\"https://eu1.example\"} 1\r\n"
    "monitor_response_time{monitor_name=\"EU-1\",monitor_type=\"http\"} 87.26\n"
    "  monitor_status{monitor_name=\"B\"} 2.9  \n"
    "monitor_status{monitor_name=\"A\"} 7\n"
    "monitor_status{monitor_name=\"C\"} -1\n"
    "monitor_response_time{monitor_name=\"C\"} 0\n"
    "monitor_status{monitor_name=\"D\"} 1 1700000000000\n"            // a timestamp: not read
    "monitor_status{monitor_name=\"Q\\\"uote\"} 3\n"                  // cut at the escaped quote
    "monitor_status{monitor_type=\"http\"} 1\n"                        // no name
    "monitor_cert_days_remaining{monitor_name=\"EU-1\"} 30\n"
    "monitor_response_time{monitor_name=\"EU-1\"} not-a-number\n"
    "monitor_status{monitor_name=\"R\"} 1";                            // last line without a line feed

TEST(UptimeMetrics, ParsesTheMonitorLines) {
    auto got = parse(kMetrics);
    ASSERT_TRUE(got) << got.error().message();
    // The result is sorted by name, not in the order of the text. A status is cut to a whole
    // number (2.9 becomes 2), a missing response time is 0, and the unreadable one for EU-1 leaves
    // the earlier 87.26 in place. D is absent because of its timestamp.
    std::vector<UptimeEntry> want{
        {"A", 7, 0}, {"B", 2, 0}, {"C", -1, 0}, {"EU-1", 1, 87.26}, {"Q\\", 3, 0}, {"R", 1, 0},
    };
    EXPECT_EQ(*got, want);

    auto empty = parse("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // One line over the limit fails the whole parse; the good line in front of it isn't returned
    // as a partial result.
    std::string longLine = "monitor_status{monitor_name=\"X\"} 1 #" + std::string(64 * 1024, 'x') + "\n";
    auto tooLong = parse("monitor_status{monitor_name=\"A\"} 1\n" + longLine);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().message(), "read metrics: line longer than 64 KiB");
    // "# " plus 65,534 characters makes 65,536; the line feed doesn't count towards the limit.
    EXPECT_TRUE(parse("# " + std::string(64 * 1024 - 2, 'x') + "\n")) << "exactly 64 KiB is still a line";
}

TEST(UptimeMetrics, LinesAndLabels) {
    struct Case {
        const char* line;
        bool ok;
        const char* name;
        double value;
    } cases[] = {
        {"monitor_status{monitor_name=\"x\"} 1", true, "x", 1},
        {"monitor_status{monitor_name=\"x\"}\t+Inf", true, "x", HUGE_VAL},
        {"monitor_status{a=\"b\"} 0.5", true, "", 0.5},
        {"monitor_status{monitor_name=\"x} 1", true, "", 1},          // no closing quote before the brace
        {"monitor_status{monitor_name=\"x\"} 1 1700000000", false, "", 0},
        {"monitor_status monitor_name=\"x\" 1", false, "", 0},
        {"monitor_status}{monitor_name=\"x\"} 1", false, "", 0},
        {"monitor_status{monitor_name=\"x\"}", false, "", 0},
        {"monitor_status{monitor_name=\"x\"} 1e999", false, "", 0},     // out of range
    };
    for (const auto& c : cases) {
        // A single line is accepted with any label and without a monitor name, which then comes
        // back empty. Dropping nameless monitors is left to parseUptimeMetrics, as the sample's
        // line with only a monitor_type shows.
        auto m = parseMetricLine(c.line);
        ASSERT_EQ(m.has_value(), c.ok) << c.line;
        // For a line that is rightly rejected there is no name or value to compare.
        if (!m) continue;
        EXPECT_EQ(m->name, c.name) << c.line;
        EXPECT_EQ(m->value, c.value) << c.line;
    }
    // The value ends at the first quote, even an escaped one, so the backslash in front of it
    // stays as the last character.
    EXPECT_EQ(parseLabel("job=\"a\",monitor_name=\"EU \\\"1\\\"\"", "monitor_name"), "EU \\");
    // Without a quoted value after the equals sign the result is empty.
    EXPECT_EQ(parseLabel("monitor_name=", "monitor_name"), "");
}

TEST(UptimeFormats, StatesResponseAndAge) {
    LangGuard g;
    setCurrentLanguage("en");
    struct Case {
        int code;
        const char* text;
        QColor color;
    } states[] = {
        {0, "Down", {170, 60, 55}},      {1, "Up", {26, 120, 64}},        {2, "Pending", {170, 130, 40}},
        {3, "Maintenance", {90, 92, 96}}, {7, "Unknown", {90, 92, 96}},   {-1, "Unknown", {90, 92, 96}},
    };
    for (const auto& c : states) {
        // Codes outside 0 to 3 read "Unknown" and share the grey of "Maintenance".
        auto [text, color] = uptimeStatus(c.code);
        EXPECT_EQ(text, c.text) << c.code;
        EXPECT_EQ(color, c.color) << c.code;
    }
    // One decimal, rounded: 87.26 becomes 87.3. Zero and negative values mean that there is no
    // figure.
    EXPECT_EQ(formatResponse(87.26), "87.3 ms");
    EXPECT_EQ(formatResponse(0), "N/A");
    EXPECT_EQ(formatResponse(-3), "N/A");

    // The same instant is used for both arguments of formatAgo, so the ages are exact however long
    // the test takes.
    auto now = WallClock::now();
    struct Age {
        WallClock::duration d;
        const char* want;
    } ages[] = {
        {0s, "Updated just now"},
        {4900ms, "Updated just now"},
        {5s, "Updated 5 seconds ago"},
        {59900ms, "Updated 59 seconds ago"},
        {60s, "Updated 1 minute ago"},
        {59min + 59s, "Updated 59 minutes ago"},
        {1h, "Updated 1 hour ago"},
        {-5s, "Updated just now"},  // a clock step backwards
    };
    // Ages are cut to whole units, never rounded up: 59.9 s is still 59 seconds. Below 5 s, and
    // for a time in the future, the text is "just now".
    for (const auto& a : ages) EXPECT_EQ(formatAgo(now - a.d, now), a.want);
}

TEST(UptimeKey, Unscrambles) {
    const std::string key = "k3y!abc";
    const std::string password = "correct horse battery staple, 44 bytes long";
    std::string scrambled = password;
    // XOR with the repeating key undoes itself, so scrambling here is the same step as
    // unscrambling. The 7 is the key's length.
    for (size_t i = 0; i < scrambled.size(); ++i) scrambled[i] = char(scrambled[i] ^ key[i % 7]);
    std::string credential = utils::base64Encode(scrambled);
    // 43 bytes make 15 groups of three with the last one padded, and 15 times 4 is 60 characters.
    ASSERT_EQ(credential.size(), 60u);

    auto got = decryptUptimeKey(credential, key);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, password);
    // Text that isn't base64, an empty credential and an empty key each give an error, not an
    // empty password.
    EXPECT_FALSE(decryptUptimeKey("not base64!", key));
    EXPECT_FALSE(decryptUptimeKey("", key)) << "nothing made up when the setting is empty";
    EXPECT_FALSE(decryptUptimeKey(credential, ""));
    // The test settings configure no credential.
    EXPECT_FALSE(decryptUptimeKey());
}

// A status service on loopback: /metrics behind Basic authorisation with an
// empty user name; /slow answers after 11 s.
struct StatusServer {
    // Must stay seven characters long, because service() steps through it with i % 7.
    static constexpr const char* kKey = "Zq9!x_2";
    static constexpr const char* kPassword = "metrics-password";
    testutil::HttpServer http;
    // Atomic because the handlers run on the server's threads while the test reads the count.
    std::atomic<int> requests{0};
    std::atomic<bool> release{false};
    // The handlers read this without a lock, so change it only while no request is under way; the
    // tests do so after cancelling the loop.
    std::string body = kMetrics;

    StatusServer() {
        http.server.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
            // Counted before the authorisation check, so refused requests count too.
            ++requests;
            if (req.get_header_value("Authorization") != "Basic " + utils::base64Encode(std::string(":") + kPassword)) {
                res.status = 401;
                return;
            }
            res.set_content(body, "text/plain; version=0.0.4");
        });
        http.server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // Waits at most 300 times 50 ms, which is 15 s and so longer than the 10 s a fetch may
            // take. Setting release ends the wait at the next step.
            for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(50ms);
            res.set_content(body, "text/plain");
        });
        http.start();
    }
    // Runs before the members are destroyed, so a /slow handler that is still waiting can return
    // without using up its full time.
    ~StatusServer() { release = true; }

    // Scrambles the password the way decryptUptimeKey undoes it. Another password thus gives a
    // well-formed credential that the server answers with 401, which keeps a refusal apart from a
    // setting that can't be read.
    StatusService service(const std::string& path = "/metrics", const std::string& password = kPassword) const {
        std::string scrambled = password;
        for (size_t i = 0; i < scrambled.size(); ++i) scrambled[i] = char(scrambled[i] ^ kKey[i % 7]);
        return {http.url() + path, utils::base64Encode(scrambled), kKey};
    }
};

TEST(UptimeFetch, AgainstALoopbackService) {
    StatusServer srv;
    auto ok = fetchUptimeEntries(utils::Context::background(), srv.service());
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_EQ(ok->size(), 6u);
    // Index 3 follows from the sorting: A, B, C, EU-1.
    EXPECT_EQ((*ok)[3], (UptimeEntry{"EU-1", 1, 87.26}));

    auto denied = fetchUptimeEntries(utils::Context::background(), srv.service("/metrics", "guess"));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "uptime status: 401 Unauthorized");

    // The server's count proves that the empty credential is turned down before anything is sent,
    // not by the service.
    int before = srv.requests;
    StatusService unset = srv.service();
    unset.credential.clear();
    EXPECT_FALSE(fetchUptimeEntries(utils::Context::background(), unset));
    EXPECT_EQ(srv.requests, before) << "no request without a configured credential";
}

UptimeFetchFn fetchFrom(const StatusService& svc) {
    // The settings are captured by value, because the returned function is called after the
    // argument may be gone.
    return [svc](const utils::Context& ctx) { return fetchUptimeEntries(ctx, svc); };
}

std::vector<QString> rowNames(UptimePanel& p) {
    std::vector<QString> out;
    // The accessible name reads "EU-1, Up, 87.3 ms"; the part before the first comma is the
    // monitor's name.
    for (QWidget* w : p.listItems()) out.push_back(w->accessibleName().section(',', 0, 0));
    return out;
}

QString listText(UptimePanel& p) {
    auto items = p.listItems();
    // Only a list with exactly one item counts as a message; anything else gives an empty text.
    if (items.size() != 1) return {};
    auto* l = items[0]->findChild<QLabel*>();
    return l ? l->text() : QString();
}

TEST(UptimeLoop, EntriesEmptyAndErrorStates) {
    LangGuard g;
    setCurrentLanguage("en");
    StatusServer srv;
    // Becomes null when the panel is deleted, so the lookup below then returns null and not a
    // dangling pointer.
    QPointer<UptimePanel> panel = NewUptimePanel();
    UptimePanelFn lookup = [&] { return panel.data(); };
    EXPECT_EQ(panel->title()->text(), "Server status");
    EXPECT_EQ(panel->accessibleName(), "Server status");
    // Before the first answer: one loading line where the list goes.
    EXPECT_TRUE(panel->state()->text().isEmpty());
    EXPECT_TRUE(panel->listItems().empty());
    EXPECT_EQ(panel->notice()->text(), "Loading server status…");
    EXPECT_FALSE(panel->noticeBox()->isHidden());
    EXPECT_TRUE(panel->scroll()->isHidden());
    EXPECT_TRUE(panel->retryButton()->isHidden());

    // Runs a loop until its first result, good or bad, and then cancels it. It needs a fresh
    // panel, since an old error or update time would end the wait at once. The 15 s leave room for
    // the fetch that only fails after 10 s.
    auto runOnce = [&](const StatusService& svc) {
        std::optional<utils::Context> cancel;
        startUptimeLoop(cancel, lookup, fetchFrom(svc));
        EXPECT_TRUE(cancel);
        bool shown = waitUntil([&] { return panel->hasError() || panel->lastUpdated(); }, 15000);
        cancel->cancel();
        return shown;
    };

    ASSERT_TRUE(runOnce(srv.service()));
    EXPECT_EQ(panel->state()->text(), "Updated just now");
    EXPECT_EQ(rowNames(*panel), (std::vector<QString>{"A", "B", "C", "EU-1", "Q\\", "R"}));
    EXPECT_EQ(panel->listItems()[3]->accessibleName(), "EU-1, Up, 87.3 ms");
    EXPECT_EQ(panel->listItems()[2]->accessibleName(), "C, Unknown, N/A");
    EXPECT_EQ(panel->listItems()[0]->width(), 280);
    EXPECT_TRUE(panel->noticeBox()->isHidden());
    EXPECT_FALSE(panel->scroll()->isHidden());

    srv.body = "";
    delete panel;
    panel = NewUptimePanel();
    ASSERT_TRUE(runOnce(srv.service()));
    // An empty page is a good answer with nothing in it: the list shows a message, and the error
    // state stays off.
    EXPECT_EQ(listText(*panel), "No services found");
    EXPECT_FALSE(panel->hasError());

    struct ErrorCase {
        const char* what;
        StatusService svc;
    } errors[] = {
        {"401", srv.service("/metrics", "guess")},
        {"slower than 10 s", srv.service("/slow")},
        {"no credential", {srv.http.url() + "/metrics", "", ""}},
    };
    for (const auto& c : errors) {
        delete panel;
        panel = NewUptimePanel();
        ASSERT_TRUE(runOnce(c.svc)) << c.what;
        EXPECT_TRUE(panel->hasError()) << c.what;
        // Said once, in the list's place, with a way to try again.
        EXPECT_EQ(panel->notice()->text(), "Server status could not be loaded") << c.what;
        EXPECT_TRUE(panel->state()->text().isEmpty()) << c.what;
        EXPECT_TRUE(panel->listItems().empty()) << c.what;
        EXPECT_FALSE(panel->retryButton()->isHidden()) << c.what;
        EXPECT_TRUE(panel->lastSuccessLine()->isHidden()) << c.what << ": never loaded";
        EXPECT_FALSE(panel->lastUpdated()) << c.what;
    }

    setCurrentLanguage("fa");
    panel->ApplyTranslations();
    // The new texts arrive through the event loop, so the title is waited for before the others
    // are checked.
    ASSERT_TRUE(waitUntil([&] { return panel->title()->text() == Tr("ui.uptime.title", "fa"); }));
    EXPECT_EQ(panel->notice()->text(), Tr("ui.uptime.error", "fa"));
    EXPECT_EQ(static_cast<custom::Button*>(panel->retryButton())->Text, Tr("ui.uptime.retry", "fa"));
    EXPECT_TRUE(panel->state()->alignment() & Qt::AlignRight);
    delete panel;
}

// Retry fetches at once, shows the loading line meanwhile, and an error after
// a good answer tells when that answer came.
TEST(UptimeLoop, RetryFetchesAgainAndTellsTheLastGoodAnswer) {
    LangGuard g;
    setCurrentLanguage("en");
    std::atomic<int> calls{0};
    std::atomic<bool> hold{false};
    // 1st: refused; 2nd (held until released): rows; 3rd: refused again.
    UptimeFetchFn fetch = [&](const utils::Context&) -> utils::Result<std::vector<UptimeEntry>> {
        // Each call keeps its own number from the increment, so its answer doesn't change when a
        // later call raises the count.
        int n = ++calls;
        while (n == 2 && hold) std::this_thread::sleep_for(5ms);
        if (n == 2) return std::vector<UptimeEntry>{{"DE-1", 1, 40}, {"EU-1", 0, 0}};
        return utils::fail("uptime status: 503 Service Unavailable");
    };
    QPointer<UptimePanel> panel = NewUptimePanel();
    panel->setAutoFillBackground(true);
    panel->resize(300, 470);
    panel->show();
    const QString dir = guitest::screenshotDir();
    // Taken before the loop starts, while the panel still shows its loading line.
    ASSERT_TRUE(panel->grab().save(dir + "/uptime-en-loading.png"));
    std::optional<utils::Context> cancel;
    startUptimeLoop(cancel, [&] { return panel.data(); }, fetch);
    ASSERT_TRUE(waitUntil([&] { return panel->hasError(); }));
    EXPECT_EQ(calls, 1);

    // Set before the tap; otherwise the second fetch could finish before the loading line is
    // checked.
    hold = true;
    static_cast<custom::Button*>(panel->retryButton())->Tapped();
    ASSERT_TRUE(waitUntil([&] { return calls == 2; }));
    // The count only shows that the fetch has begun; this lets the panel process its own events as
    // well.
    spin(20);
    EXPECT_EQ(panel->notice()->text(), "Loading server status…") << "while the new fetch runs";
    EXPECT_TRUE(panel->retryButton()->isHidden());
    hold = false;
    ASSERT_TRUE(waitUntil([&] { return panel->listItems().size() == 2; }));
    EXPECT_EQ(panel->state()->text(), "Updated just now");
    // Kept here because the next error clears lastUpdated(), and the line about the last good
    // answer is checked against this time.
    auto good = panel->lastUpdated();
    ASSERT_TRUE(good);

    panel->Retry();
    ASSERT_TRUE(waitUntil([&] { return panel->hasError(); }));
    // Exactly one fetch per request so far: the loop hasn't polled by itself in between.
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(panel->lastUpdated());
    EXPECT_TRUE(panel->listItems().empty());
    EXPECT_FALSE(panel->lastSuccessLine()->isHidden());
    QTime at = QDateTime::fromSecsSinceEpoch(WallClock::to_time_t(*good)).time();
    // The hour is written as it is and the minute padded to two digits, so five past nine reads
    // 9:05.
    EXPECT_EQ(panel->lastSuccessLine()->text(), QString("Last updated at %1:%2").arg(at.hour()).arg(at.minute(), 2, 10, QChar('0')));
    spin(50);
    ASSERT_TRUE(panel->grab().save(dir + "/uptime-en-error.png"));

    // Persian digits, as every figure of the language.
    setCurrentLanguage("fa");
    panel->ApplyTranslations();
    ASSERT_TRUE(waitUntil([&] { return panel->notice()->text() == Tr("ui.uptime.error"); }));
    EXPECT_TRUE(panel->lastSuccessLine()->text().contains(formatInteger(at.hour())));
    // No Latin digit may be left: at 17 o'clock the line must not contain a "7".
    EXPECT_FALSE(panel->lastSuccessLine()->text().contains(QString::number(at.hour() % 10)));
    spin(50);
    ASSERT_TRUE(panel->grab().save(dir + "/uptime-fa-error.png"));

    cancel->cancel();
    // Read after the cancel; nothing may raise it from here on.
    int before = calls;
    panel->Retry();  // an ended loop fetches nothing more
    spin(100);
    EXPECT_EQ(calls, before);
    delete panel;
}

TEST(UptimeLoop, LateResultOfACancelledLoopIsDropped) {
    std::atomic<bool> go{false};
    std::atomic<int> calls{0};
    // Pays no heed to its context, so cancelling doesn't end it: it still delivers a row after its
    // loop is over.
    UptimeFetchFn blocked = [&](const utils::Context&) -> utils::Result<std::vector<UptimeEntry>> {
        ++calls;
        while (!go) std::this_thread::sleep_for(5ms);
        return std::vector<UptimeEntry>{{"late", 1, 10}};
    };
    QPointer<UptimePanel> panel = NewUptimePanel();
    UptimePanelFn lookup = [&] { return panel.data(); };
    std::optional<utils::Context> cancel;

    // When the lookup finds no panel, nothing starts and cancel stays empty.
    startUptimeLoop(cancel, [] { return nullptr; }, blocked);
    EXPECT_FALSE(cancel) << "no panel, no loop";

    startUptimeLoop(cancel, lookup, blocked);
    ASSERT_TRUE(cancel);
    // A second handle on the same context, since cancel is reset below and the first loop's end is
    // checked through this one.
    auto running = *cancel;
    startUptimeLoop(cancel, lookup, blocked);  // already running: nothing more
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    spin(50);
    EXPECT_EQ(calls, 1);

    // The rebuild cancels the loop and puts a new panel in place.
    cancel->cancel();
    // An empty cancel is what allows a next loop to be started; while it is set, startUptimeLoop
    // does nothing.
    cancel.reset();
    delete panel;
    // The lookup finds a live panel again before the fetch is let go. The late row must therefore
    // be dropped because its loop was cancelled, not because there was no panel to show it.
    panel = NewUptimePanel();
    go = true;
    // Gives the late result time to arrive, as its absence can't be waited for.
    spin(300);
    EXPECT_TRUE(panel->listItems().empty());
    EXPECT_FALSE(panel->lastUpdated());
    EXPECT_TRUE(running.done());
    delete panel;
}

TEST(UptimePanel, RowsMirrorInPersianAndRender) {
    LangGuard g;
    std::vector<UptimeEntry> entries{
        {"DE-Frankfurt", 1, 42.5}, {"EU-1", 0, 0}, {"NL-Amsterdam", 2, 230.04}, {"TR-Istanbul", 3, 0}, {"US-East", 9, 120},
    };
    for (const char* lang : {"en", "fa"}) {
        setCurrentLanguage(lang);
        UptimePanel p;
        p.setAutoFillBackground(true);
        p.resize(300, 470);
        // 75 s is cut to whole minutes, which gives "1 minute ago".
        p.SetEntries(entries, WallClock::now() - 75s);
        ASSERT_TRUE(waitUntil([&] { return p.listItems().size() == entries.size(); }));
        p.show();
        spin(50);
        EXPECT_EQ(p.state()->text(), QString::fromUtf8(lang == std::string("en") ? "Updated 1 minute ago"
                                                                              : "\u200F۱ دقیقه پیش به\u200Cروز شد"));
        QWidget* row = p.listItems()[0];
        auto labels = row->findChildren<QLabel*>();
        ASSERT_FALSE(labels.empty());
        QWidget* badge = nullptr;
        // The first row has status 1, so its badge is the child whose accessible name is the text
        // for "Up" in the current language.
        for (QWidget* w : row->findChildren<QWidget*>())
            if (w->accessibleName() == uptimeStatus(1).first) badge = w;
        ASSERT_TRUE(badge);
        // Compares positions on the screen: the badge stands to the right of the name in English
        // and to the left of it in Persian.
        bool badgeLeft = badge->x() < labels[0]->x();
        EXPECT_EQ(badgeLeft, IsRTL()) << lang;
        EXPECT_EQ(bool(labels[0]->alignment() & Qt::AlignRight), IsRTL()) << lang;
        QString path = guitest::screenshotDir() + "/uptime-" + lang + ".png";
        ASSERT_TRUE(p.grab().save(path)) << path.toStdString();
    }
}

}  // namespace

namespace {

// A monitor's name is the service's text: shown as written, never as markup
// (a heading, or a link that would hand file:///etc/passwd to the desktop).
TEST(UptimePanel, NamesFromTheServiceAreShownAsWritten) {
    const std::string hostile = "<h1>UPDATE REQUIRED</h1><a href='file:///etc/passwd'>click</a>";
    UptimePanel p;
    p.SetEntries({{hostile, 1, 42}}, WallClock::now());
    ASSERT_TRUE(waitUntil([&] { return p.listItems().size() == 1; }));
    bool shown = false;
    // Every label in the row must be plain text, and one of them must hold the whole name, tags
    // included.
    for (QLabel* l : p.listItems()[0]->findChildren<QLabel*>()) {
        EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
        shown = shown || l->text() == QString::fromStdString(hostile);
    }
    EXPECT_TRUE(shown);
}

}  // namespace

// A status page of 20,000 monitors: the panel shows the first rows and says
// how many more there are; the next unchanged poll builds nothing again, and
// a page past the body limit says it is too large instead of taking it in.
TEST(UptimePanel, ALargeStatusPageIsCutAndItsPollsStayCheap) {
    LangGuard g;
    setCurrentLanguage("en");
    StatusServer srv;
    std::string page;
    // The padded numbers make the sorted order equal to the counting order, so node-00000 comes
    // first. Its response time is 0 % 300 = 0, hence the "N/A" expected below.
    for (int i = 0; i < 20000; ++i)
        page += utils::sprintf("monitor_status{monitor_name=\"node-%05d\"} 1\nmonitor_response_time{monitor_name=\"node-%05d\"} %d\n", i, i, i % 300);
    srv.body = page;
    QPointer<UptimePanel> panel = NewUptimePanel();
    UptimePanelFn lookup = [&] { return panel.data(); };
    // Runs a new loop on the same panel each time, so it waits for an update time that differs
    // from the one before, or for an error.
    auto pollOnce = [&] {
        std::optional<utils::Context> cancel;
        auto before = panel->lastUpdated();
        startUptimeLoop(cancel, lookup, fetchFrom(srv.service()));
        bool done = waitUntil([&] { return panel->hasError() || (panel->lastUpdated() && panel->lastUpdated() != before); }, 15000);
        cancel->cancel();
        return done;
    };
    ASSERT_TRUE(pollOnce());
    auto items = panel->listItems();
    // The extra item is the line that says how many monitors were left out.
    ASSERT_EQ(items.size(), kMaxUptimeRows + 1);
    EXPECT_EQ(items[0]->accessibleName(), "node-00000, Up, N/A");
    auto* more = items.back()->findChild<QLabel*>();
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(more->text(), QString("%1 more not shown").arg(20000 - kMaxUptimeRows));

    std::this_thread::sleep_for(1100ms);  // a later "updated" time
    ASSERT_TRUE(pollOnce());
    // Compares widget pointers: the rows must be the same objects as after the first poll, while
    // the update time has moved on.
    EXPECT_EQ(panel->listItems(), items) << "an unchanged page rebuilt its rows";

    // 9 MiB without a line feed also breaks the 64 KiB line rule, so the text expected below shows
    // that the body limit is what gets reported.
    srv.body = std::string(9u << 20, '#');
    ASSERT_TRUE(pollOnce());
    EXPECT_TRUE(panel->hasError());
    EXPECT_EQ(panel->notice()->text(), "The status page is too large to show");
    delete panel;
}
