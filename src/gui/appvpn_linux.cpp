// The programs owning a titled top-level window on the X display: the window
// manager's client list (EWMH), each window's owner from _NET_WM_PID, and the
// owner's executable from /proc.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gui/appvpn.h"
#include "utils/unicode.h"

namespace gui {
namespace {

// xcb_connect hands back a connection object even when connecting failed, so the failed path in
// listRunningAppsX11 needs this deleter too.
struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
// XCB replies are allocated with malloc and belong to the caller, so they must go to free and not
// to delete.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;
template <class T>
using Reply = std::unique_ptr<T, Free>;

// Generous: a property is at most this many 32-bit units.
constexpr uint32_t kPropertyUnits = 1u << 20;

// A field stays XCB_ATOM_NONE when the server did not answer for its name.
struct Atoms {
    xcb_atom_t clientList = XCB_ATOM_NONE;
    xcb_atom_t pid = XCB_ATOM_NONE;
    xcb_atom_t name = XCB_ATOM_NONE;
    xcb_atom_t utf8 = XCB_ATOM_NONE;
};

// Sends the four requests before waiting for an answer, which costs one round trip instead of
// four. The order of names must match the field order of Atoms, because the result is filled by
// position.
Atoms internAtoms(xcb_connection_t* c) {
    const char* names[] = {"_NET_CLIENT_LIST", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING"};
    xcb_intern_atom_cookie_t cookies[4];
    for (int i = 0; i < 4; ++i) cookies[i] = xcb_intern_atom(c, 0, uint16_t(std::strlen(names[i])), names[i]);
    xcb_atom_t got[4];
    for (int i = 0; i < 4; ++i) {
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
        got[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    return {got[0], got[1], got[2], got[3]};
}

// Only sends the request; the cookie is redeemed later by property(). The length limit counts
// 32-bit units, so 1 << 20 of them allow 4 MiB.
xcb_get_property_cookie_t askProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    return xcb_get_property(c, 0, w, prop, type, 0, kPropertyUnits);
}

// The server answers for an absent property with type None. Turning that into null lets callers
// treat absent and failed alike. A property of another type than the one asked for still gives a
// non-null reply, with an empty value.
Reply<xcb_get_property_reply_t> property(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, nullptr));
    if (r && r->type == XCB_ATOM_NONE) r.reset();
    return r;
}

// The value is not null-terminated, so its length must come from the reply.
std::string propertyText(xcb_get_property_reply_t* r) {
    if (!r || r->format != 8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r)));
}

// The length is in bytes: a 12-byte value gives 3 words. The words are copied, so the result may
// outlive the reply.
std::vector<uint32_t> propertyWords(xcb_get_property_reply_t* r) {
    if (!r || r->format != 32) return {};
    auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
    return std::vector<uint32_t>(v, v + xcb_get_property_value_length(r) / 4);
}

// Without a window manager there is no client list: the top-level windows are
// then the root's mapped children (pop-ups, which bypass the manager, aside).
std::vector<xcb_window_t> mappedChildren(xcb_connection_t* c, xcb_window_t root) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) return {};
    // Points into the tree reply, which must stay alive until the last loop is done.
    xcb_window_t* children = xcb_query_tree_children(tree.get());
    int n = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    for (int i = 0; i < n; ++i) cookies.push_back(xcb_get_window_attributes(c, children[i]));
    std::vector<xcb_window_t> windows;
    for (int i = 0; i < n; ++i) {
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, cookies[size_t(i)], nullptr));
        // A window destroyed since the tree was read has no attributes reply and is skipped.
        if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect) windows.push_back(children[i]);
    }
    return windows;
}

// The executable's file name, or the kernel's short command name when the
// link cannot be read.
std::string processName(uint32_t pid) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    // The error_code overload keeps an unreadable link, such as that of another user's process,
    // from throwing.
    std::filesystem::path exe = std::filesystem::read_symlink(proc + "/exe", ec);
    if (!ec) {
        std::string name = exe.filename().string();
        // Linux appends this 10-character suffix when the file was removed or replaced while
        // running: "foo (deleted)" has 13 characters and is cut to "foo".
        if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
        if (!name.empty()) return name;
    }
    std::ifstream comm(proc + "/comm");
    std::string name;
    // If the process has already ended, the file does not open and the name stays empty.
    std::getline(comm, name);
    return utils::trimSpaceUnicode(name);
}

}  // namespace

utils::Result<std::vector<std::string>> listRunningAppsX11() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return utils::fail("list running apps: no X display (DISPLAY is not set)");
    int screenNumber = 0;
    Connection conn(xcb_connect(display, &screenNumber));
    if (xcb_connection_has_error(conn.get()))
        return utils::fail(std::string("list running apps: cannot open X display \"") + display + "\"");
    xcb_connection_t* c = conn.get();

    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The display string selects the screen: ":0.1" sets screenNumber to 1, so the iterator moves
    // once. rem reaches 0 when the display has fewer screens than that.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return utils::fail("list running apps: X display has no screen " + std::to_string(screenNumber));
    const xcb_window_t root = it.data->root;
    const Atoms atoms = internAtoms(c);

    std::vector<xcb_window_t> windows;
    auto list = property(c, askProperty(c, root, atoms.clientList, XCB_ATOM_WINDOW));
    // A list that exists but is empty counts as an answer; mappedChildren is used only when the
    // property is missing or its request failed.
    if (list) {
        for (uint32_t w : propertyWords(list.get())) windows.push_back(w);
    } else {
        windows = mappedChildren(c, root);
    }

    // All questions first, then the answers: one round trip for the lot.
    struct Asked {
        xcb_get_property_cookie_t netName, name, pid;
    };
    std::vector<Asked> asked;
    for (xcb_window_t w : windows) {
        asked.push_back({askProperty(c, w, atoms.name, atoms.utf8),
                         askProperty(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY),
                         askProperty(c, w, atoms.pid, XCB_ATOM_CARDINAL)});
    }
    std::vector<std::string> names;
    for (const Asked& a : asked) {
        // All three replies are collected before the window can be skipped, so no answer is left
        // waiting in the connection.
        auto netName = property(c, a.netName);
        auto name = property(c, a.name);
        auto pid = property(c, a.pid);
        std::string title = propertyText(netName.get());
        // WM_NAME is the older title property and may have one of several encodings, hence the
        // request for any type. It counts only when the UTF-8 title is blank.
        if (utils::trimSpaceUnicode(title).empty()) title = propertyText(name.get());
        std::vector<uint32_t> pids = propertyWords(pid.get());
        if (utils::trimSpaceUnicode(title).empty() || pids.empty() || pids[0] == 0) continue;
        // A program with two titled windows is added twice here; uniqueSortedAppNames merges the
        // repeats.
        names.push_back(processName(pids[0]));
    }
    return uniqueSortedAppNames(names);
}

}  // namespace gui
