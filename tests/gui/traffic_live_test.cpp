// The traffic poll against the real tunvora-core controller while a download
// runs through the core: manager → tunvora-core → v2ray → a loopback page.
#include <QLabel>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "engine/manager.h"
#include "gui/i18n.h"
#include "gui/traffic.h"
#include "gui_main.h"
#include "httpserver.h"
#include "quiet_effects.h"
#include "testutil.h"
#include "utils/process.h"
#include "utils/strings.h"
#include "v2ray.h"

using namespace std::chrono_literals;

namespace {


// Starts the core first, then the panel's poll, then the download, so the poll is already running
// when data begins to flow. The direct fetches below read the same controller as the panel, which
// separates a failing fetch from a panel that does not show the result.
TEST(TrafficLive, RealCoreControllerWhileDataFlows) {
    gui::Language saved = gui::currentLanguage();
    gui::setCurrentLanguage("en");
    // Runs on the early return of a failed ASSERT too. It is declared before the other locals, so
    // it is destroyed after them.
    struct Restore {
        gui::Language lang;
        ~Restore() { gui::setCurrentLanguage(lang); }
    } restore{saved};
    testutil::TempDir dir;
    std::filesystem::create_directories(dir.file("bin"));
    std::filesystem::create_directories(dir.file("tmp"));
    // The core under test goes under the name sing-box into a directory that comes first in PATH,
    // so a lookup by that name finds it before an installed one.
    std::filesystem::create_symlink(std::string(TUNVORA_CORE_EXE), dir.file("bin/sing-box"));
    testutil::ScopedEnv path("PATH", dir.file("bin") + ":/usr/bin:/bin");
    testutil::ScopedEnv cache("XDG_CACHE_HOME", dir.file("cache"));
    testutil::ScopedEnv tmp("TMPDIR", dir.file("tmp"));

    // 64 KiB every 50 ms for about three seconds: a steady download rate.
    constexpr int kPieces = 60;
    testutil::HttpServer web;
    web.server.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
        // The library calls this again and again with offset at the number of bytes already sent.
        // The 60 pieces end at offset 3932160, where done() closes the chunked body.
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= size_t(kPieces) * 65536) {
                sink.done();
                return true;
            }
            std::string piece(65536, 'x');
            if (!sink.write(piece.data(), piece.size())) return false;
            std::this_thread::sleep_for(50ms);
            return true;
        });
    });
    web.start();
    testutil::V2RayOptions vo;
    testutil::V2RayServer v2(vo);

    engine::Manager m(testutil::QuietEffects());
    std::string link = utils::sprintf("vless://%s@127.0.0.1:%d?type=tcp&security=none#live", vo.uuid.c_str(), v2.port());
    auto st = m.Start(utils::Context::background(), link, 0, 0, engine::Mode::Proxy, nullptr);
    ASSERT_TRUE(st) << st.error().message();
    engine::State s = m.Snapshot();
    ASSERT_FALSE(s.statsAddr.empty());
    ASSERT_FALSE(s.statsSecret.empty());
    ASSERT_TRUE(testutil::WaitForPort(s.statsPort, 10000));

    auto denied = gui::fetchTrafficStats(utils::Context::background(), s.statsAddr, "");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "http 401 Unauthorized");

    QPointer<gui::TrafficPanel> panel = gui::NewTrafficPanel();
    std::optional<utils::Context> cancel;
    // The lookup goes through the QPointer, which turns null if the panel is deleted, so the loop
    // never gets a dangling pointer from it.
    gui::startTrafficLoop(cancel, [&] { return panel.data(); }, s.statsAddr, s.statsSecret);

    std::atomic<bool> downloaded{false};
    std::string got;
    std::thread download([&] {
        auto r = utils::RunCollect("/usr/bin/curl", {"-sS", "--max-time", "30", "--noproxy", "", "-x",
                                                     utils::sprintf("http://127.0.0.1:%d", s.httpPort), "-o",
                                                     "/dev/null", "-w", "%{size_download}", web.url() + "/stream"});
        // Holds curl's byte count, or the error text, which then shows up in the comparison below.
        // The main thread reads it after join().
        got = r ? r->output : r.error().message();
        downloaded = true;
    });

    // Rates while the download runs.
    gui::TrafficStats during;
    bool flowing = false;
    // Gives up after 40 tries, and also once the download has ended, since a rate sampled after
    // that proves nothing.
    for (int i = 0; i < 40 && !downloaded && !flowing; ++i) {
        auto stats = gui::fetchTrafficStats(utils::Context::background(), s.statsAddr, s.statsSecret);
        ASSERT_TRUE(stats) << stats.error().message();
        during = *stats;
        flowing = during.down > 0 && during.downTotal > 0;
        if (!flowing) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(flowing) << "no download rate seen while data flowed";
    EXPECT_GT(during.upTotal, 0);

    // The panel follows the totals.
    EXPECT_TRUE(guitest::waitUntil([&] { return panel->downTotalLabel()->text().endsWith(" MB"); }, 10000))
        << panel->downTotalLabel()->text().toStdString();
    download.join();
    EXPECT_EQ(got, std::to_string(kPieces * 65536));
    auto after = gui::fetchTrafficStats(utils::Context::background(), s.statsAddr, s.statsSecret);
    ASSERT_TRUE(after);
    // A lower bound, because the core may count more than the body's 3932160 bytes, such as
    // response headers.
    EXPECT_GE(after->downTotal, int64_t(kPieces) * 65536);
    // Takes the highest sample and not the latest, which may already be back at zero now that the
    // download is over.
    EXPECT_GT(std::ranges::max(panel->chart()->downSamples()), 0);

    gui::stopTrafficLoop(cancel, [&] { return panel.data(); });
    m.Stop();
    delete panel;
}

}  // namespace
