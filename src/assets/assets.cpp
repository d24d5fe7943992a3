#include "assets/assets.h"

#include <QByteArray>
#include <QResource>
#include <QString>
#include <mutex>

#include "utils/strings.h"

// Resources of a static library are only linked in when something names them.
static void initAssetResources() { Q_INIT_RESOURCE(assets); }

namespace assets {
namespace {

struct Entry {
    std::string_view name;
    std::string_view file;  // path inside the resource tree
};

constexpr Entry kImages[] = {
    {"img/app.png", "img/app.png"},
    {"img/inAppLogo.png", "img/inAppLogo.png"},
    {"img/vpn-on.png", "img/vpn-on.png"},
    {"img/vpn-proxy.png", "img/vpn-proxy.png"},
    {"img/vpn-app.png", "img/vpn-app.png"},
    {"img/trayConnected.png", "img/trayConnected.png"},
    {"img/trayDisconnected.png", "img/trayDisconnected.png"},
    {"img/World_Map_Transparent_2638x_1387.png", "img/World_Map_Transparent_2638x_1387.png"},
    {"img/powerSVGActive.svg", "img/powerSVGActive.svg"},
    {"img/powerSVGInactive.svg", "img/powerSVGInactive.svg"},
    {"img/AddBtnSVG.svg", "img/AddBtnSVG.svg"},
    {"img/ExitBtnSVG.svg", "img/ExitBtnSVG.svg"},
    {"img/menu-active.svg", "img/menu-active.svg"},
    {"img/menu-inactive.svg", "img/menu-inactive.svg"},
    {"img/website.svg", "img/website.svg"},
    {"img/translation.svg", "img/translation.svg"},
    {"img/vpn-window.svg", "img/vpn-window.svg"},
    {"img/latency.svg", "img/latency.svg"},
    {"ico/connected.ico", "ico/connected.ico"},
    {"ico/disconnect.ico", "ico/disconnect.ico"},
    // Aliases kept for callers that still use the older names.
    {"img/vpn-off.png", "img/vpn-proxy.png"},
    {"img/vpn-app.svg", "img/vpn-app.png"},
};

// The family has no ExtraBlack face; Black is the heaviest there is.
constexpr Entry kFonts[] = {
    {"IRANYEKAN", "fonts/Vazirmatn-Regular.ttf"},
    {"IRANYEKAN-THIN", "fonts/Vazirmatn-Thin.ttf"},
    {"IRANYEKAN-LIGHT", "fonts/Vazirmatn-Light.ttf"},
    {"IRANYEKAN-MEDIUM", "fonts/Vazirmatn-Medium.ttf"},
    {"IRANYEKAN-BOLD", "fonts/Vazirmatn-Bold.ttf"},
    {"IRANYEKAN-EXTRABOLD", "fonts/Vazirmatn-ExtraBold.ttf"},
    {"IRANYEKAN-BLACK", "fonts/Vazirmatn-Black.ttf"},
    {"IRANYEKAN-EXTRABLACK", "fonts/Vazirmatn-Black.ttf"},
};

template <size_t N>
const Entry* find(const Entry (&table)[N], std::string_view name) {
    for (const Entry& e : table) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// The resource file is built uncompressed, so its bytes can be handed out in place.
std::string_view resourceBytes(std::string_view file) {
    static std::once_flag once;
    std::call_once(once, initAssetResources);
    const QResource res(QStringLiteral(":/tunvora/") + QString::fromUtf8(file.data(), qsizetype(file.size())));
    if (!res.isValid() || res.compressionAlgorithm() != QResource::NoCompression) return {};
    return {reinterpret_cast<const char*>(res.data()), size_t(res.size())};
}

}  // namespace

utils::Result<std::string_view> AssetView(std::string_view name) {
    const Entry* e = find(kImages, name);
    std::string_view bytes = e ? resourceBytes(e->file) : std::string_view();
    if (bytes.empty()) return utils::fail(utils::sprintf("asset not found: %.*s", int(name.size()), name.data()));
    return bytes;
}

utils::Result<std::string_view> FontView(std::string_view key) {
    const Entry* e = find(kFonts, key);
    std::string_view bytes = e ? resourceBytes(e->file) : std::string_view();
    if (bytes.empty()) return utils::fail(utils::sprintf("font not found: %.*s", int(key.size()), key.data()));
    return bytes;
}

utils::Result<std::string> GetAsset(std::string_view name) {
    auto bytes = AssetView(name);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(*bytes);
}

utils::Result<Resource> GetResource(std::string_view name) {
    auto bytes = GetAsset(name);
    if (!bytes) return std::unexpected(bytes.error());
    return Resource{std::string(name), std::move(*bytes)};
}

utils::Result<std::string> GetFont(std::string_view key) {
    auto bytes = FontView(key);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(*bytes);
}

}  // namespace assets
