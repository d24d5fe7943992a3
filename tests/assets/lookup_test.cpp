#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "assets/assets.h"
#include "testutil.h"

namespace {

uint32_t be32(std::string_view b, size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint32_t(uint8_t(b[at + 3]));
}
uint16_t be16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); }

struct Size {
    uint32_t w = 0, h = 0;
    bool operator==(const Size&) const = default;
};

// Width and height from a PNG's IHDR chunk; {0,0} when the bytes are no PNG.
Size pngSize(std::string_view b) {
    if (b.size() < 24 || b.substr(0, 8) != "\x89PNG\r\n\x1a\n" || b.substr(12, 4) != "IHDR") return {};
    return {be32(b, 16), be32(b, 20)};
}

// The single image of an .ico: its directory entry size and the embedded PNG's size.
Size icoSize(std::string_view b) {
    if (b.size() < 22 || b.substr(0, 6) != std::string_view("\0\0\1\0\1\0", 6)) return {};
    const uint32_t size = uint8_t(b[14]) | uint8_t(b[15]) << 8 | uint8_t(b[16]) << 16 | uint32_t(uint8_t(b[17])) << 24;
    const uint32_t offset = uint8_t(b[18]) | uint8_t(b[19]) << 8 | uint8_t(b[20]) << 16 | uint32_t(uint8_t(b[21])) << 24;
    if (offset + size != b.size()) return {};
    const Size entry{uint8_t(b[6]) ? uint8_t(b[6]) : 256u, uint8_t(b[7]) ? uint8_t(b[7]) : 256u};
    return pngSize(b.substr(offset)) == entry ? entry : Size{};
}

struct ImageCase {
    const char* name;
    uint32_t w, h;  // PNG and ICO
    const char* mustContain;  // SVG: fill colour and view box
    const char* viewBox;
};

const ImageCase kImages[] = {
    {"img/app.png", 512, 512, nullptr, nullptr},
    {"img/inAppLogo.png", 400, 219, nullptr, nullptr},
    {"img/vpn-on.png", 500, 500, nullptr, nullptr},
    {"img/vpn-proxy.png", 500, 500, nullptr, nullptr},
    {"img/vpn-app.png", 500, 500, nullptr, nullptr},
    {"img/trayConnected.png", 32, 32, nullptr, nullptr},
    {"img/trayDisconnected.png", 32, 32, nullptr, nullptr},
    {"img/World_Map_Transparent_2638x_1387.png", 843, 700, nullptr, nullptr},
    {"img/powerSVGActive.svg", 0, 0, "#2CE66F", "0 0 512 512"},
    {"img/powerSVGInactive.svg", 0, 0, "#E6E8EC", "0 0 512 512"},
    {"img/AddBtnSVG.svg", 0, 0, "#40f99b", nullptr},
    {"img/ExitBtnSVG.svg", 0, 0, "#ff3732", nullptr},
    {"img/menu-active.svg", 0, 0, "#40f99b", nullptr},
    {"img/menu-inactive.svg", 0, 0, "#aaa", nullptr},
    {"img/website.svg", 0, 0, nullptr, "0 0 256 256"},
    {"img/translation.svg", 0, 0, "#AAA", nullptr},
    {"img/vpn-window.svg", 0, 0, "#e2322e", nullptr},
    {"img/latency.svg", 0, 0, "#E6E8EC", "0 0 256 256"},
    {"ico/connected.ico", 128, 128, nullptr, nullptr},
    {"ico/disconnect.ico", 128, 128, nullptr, nullptr},
};

TEST(AssetLookup, EveryImageIsHeldWithItsKindAndSize) {
    for (const ImageCase& c : kImages) {
        SCOPED_TRACE(c.name);
        auto bytes = assets::GetAsset(c.name);
        ASSERT_TRUE(bytes) << bytes.error().message();
        const std::string_view name(c.name);
        if (name.ends_with(".png")) {
            EXPECT_EQ(pngSize(*bytes), (Size{c.w, c.h}));
        } else if (name.ends_with(".ico")) {
            EXPECT_EQ(icoSize(*bytes), (Size{c.w, c.h}));
        } else {
            EXPECT_NE(bytes->find("<svg"), std::string::npos);
            if (c.mustContain) {
                EXPECT_NE(bytes->find(c.mustContain), std::string::npos);
            }
            if (c.viewBox) {
                EXPECT_NE(bytes->find(std::string("viewBox=\"") + c.viewBox + "\""), std::string::npos);
            }
        }
        auto view = assets::AssetView(c.name);
        ASSERT_TRUE(view);
        EXPECT_EQ(*view, *bytes);
        // Served in place: the same bytes at the same address every time.
        EXPECT_EQ(assets::AssetView(c.name)->data(), view->data());
    }
}

TEST(AssetLookup, AliasesServeTheirTargetsUnderTheirOwnName) {
    const std::pair<const char*, const char*> aliases[] = {
        {"img/vpn-off.png", "img/vpn-proxy.png"},
        {"img/vpn-app.svg", "img/vpn-app.png"},
    };
    for (auto [alias, target] : aliases) {
        SCOPED_TRACE(alias);
        auto a = assets::GetAsset(alias);
        auto t = assets::GetAsset(target);
        ASSERT_TRUE(a && t);
        EXPECT_EQ(*a, *t);
        auto res = assets::GetResource(alias);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->name, alias);
        EXPECT_EQ(res->bytes, *t);
    }
    // The three mode shields are distinct pictures.
    EXPECT_NE(*assets::GetAsset("img/vpn-on.png"), *assets::GetAsset("img/vpn-proxy.png"));
    EXPECT_NE(*assets::GetAsset("img/vpn-on.png"), *assets::GetAsset("img/vpn-app.png"));
}

TEST(AssetLookup, UnknownNamesAreNotFound) {
    for (const char* name : {"img/app.ico", "img/App.png", "IMG/app.png", "/img/app.png", "app.png", "img/", "",
                             "fonts/Vazirmatn-Regular.ttf", "IRANYEKAN"}) {
        SCOPED_TRACE(name);
        auto a = assets::GetAsset(name);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message(), std::string("asset not found: ") + name);
        auto r = assets::GetResource(name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), a.error().message());
    }
    for (const char* key : {"IRANYekan", "iranyekan-bold", "IRANYEKAN-SEMIBOLD", "IRANYEKAN ", "", "img/app.png"}) {
        SCOPED_TRACE(key);
        auto f = assets::GetFont(key);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().message(), std::string("font not found: ") + key);
    }
}

// usWeightClass from the font's OS/2 table; 0 when the bytes are no TrueType font.
int weightClass(std::string_view ttf) {
    if (ttf.size() < 12 || be32(ttf, 0) != 0x00010000) return 0;
    const int tables = be16(ttf, 4);
    for (int i = 0; i < tables; ++i) {
        const size_t rec = 12 + size_t(i) * 16;
        if (rec + 16 > ttf.size()) return 0;
        if (ttf.substr(rec, 4) == "OS/2") {
            const size_t at = be32(ttf, rec + 8);
            return at + 6 <= ttf.size() ? be16(ttf, at + 4) : 0;
        }
    }
    return 0;
}

TEST(FontLookup, EachKeyServesTheFaceOfItsWeight) {
    const std::pair<const char*, int> keys[] = {
        {"IRANYEKAN", 400},       {"IRANYEKAN-THIN", 100},      {"IRANYEKAN-LIGHT", 300},
        {"IRANYEKAN-MEDIUM", 500}, {"IRANYEKAN-BOLD", 700},      {"IRANYEKAN-EXTRABOLD", 800},
        {"IRANYEKAN-BLACK", 900}, {"IRANYEKAN-EXTRABLACK", 900},
    };
    for (auto [key, weight] : keys) {
        SCOPED_TRACE(key);
        auto f = assets::GetFont(key);
        ASSERT_TRUE(f) << f.error().message();
        EXPECT_EQ(weightClass(*f), weight);
        EXPECT_EQ(*assets::FontView(key), *f);
    }
}

TEST(Payloads, ExecutablePayloadsOfThisBuild) {
    EXPECT_TRUE(assets::MihomoPayload().empty());
#ifndef _WIN32
    EXPECT_TRUE(assets::WintunPayload().empty());
#endif
#ifdef TUNVORA_EXPECT_CORE_PAYLOAD
    const std::string core = testutil::ReadFile(TUNVORA_EXPECT_CORE_PAYLOAD);
    ASSERT_FALSE(core.empty());
    EXPECT_EQ(assets::CorePayload(), core);
#else
    EXPECT_TRUE(assets::CorePayload().empty());
#endif
}

}  // namespace
