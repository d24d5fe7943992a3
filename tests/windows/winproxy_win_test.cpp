// The system proxy sequence through Wine's own reg against the current user's
// Internet Settings key, read back with the registry API.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "utils/files.h"
#include "utils/strings.h"
#include "utils/wide_win.h"
#include "winproxy/proxy.h"

namespace {

// Relative to HKEY_CURRENT_USER, which the four helpers below pass as the root.
const wchar_t kSubKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Gives nothing on every failure, so an absent value, one of another type and one too long for the
// buffer look alike to the caller.
std::optional<std::string> readString(const wchar_t* name) {
    wchar_t buf[1024];
    // The size is in bytes, not characters: 1024 wide characters of two bytes make 2048.
    // RegGetValueW ends the string with a null, so buf can be read as a C string.
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, kSubKey, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return utils::Narrow(buf);
}

// The type filter refuses a value stored as a string, so a check against 0u or 1u also shows that
// it was written as a REG_DWORD.
std::optional<DWORD> readDword(const wchar_t* name) {
    DWORD v = 0, size = sizeof v;
    if (RegGetValueW(HKEY_CURRENT_USER, kSubKey, name, RRF_RT_REG_DWORD, nullptr, &v, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return v;
}

// A failing ASSERT_EQ returns from the function it stands in, which compiles only where the result
// is void. It ends this helper, not the test that called it.
void writeString(const wchar_t* name, const std::wstring& value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSubKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The byte count must take in the closing null: "corp.example:3128" has 17 characters, so (17
    // + 1) * 2 = 36 bytes are stored.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

void writeDword(const wchar_t* name, DWORD value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSubKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// An absent value reads as nullopt, which equals none of these, so a missing value fails like a
// wrong one.
void expectOurs(const std::string& address) {
    EXPECT_EQ(readDword(L"ProxyEnable"), 1u);
    EXPECT_EQ(readString(L"ProxyServer"), "http=" + address + ";https=" + address);
    EXPECT_EQ(readString(L"ProxyOverride"),
              "<local>;localhost;127.0.0.1;*.msftconnecttest.com;*.msftncsi.com;*.microsoft.com");
}

}  // namespace

TEST(WinProxy, WinINetOnAndOff) {
    // Starts from the switched-off state, whatever the key held before.
    ASSERT_TRUE(winproxy::ResetWinINetProxy().has_value());
    auto on = winproxy::SetWinINetProxyHTTP("127.0.0.1:8080");
    ASSERT_TRUE(on.has_value()) << on.error().message();
    expectOurs("127.0.0.1:8080");

    ASSERT_TRUE(winproxy::ResetWinINetProxy().has_value());
    // The switch stays in the key as 0, while the two strings are deleted.
    EXPECT_EQ(readDword(L"ProxyEnable"), 0u);
    EXPECT_FALSE(readString(L"ProxyServer").has_value());
    EXPECT_FALSE(readString(L"ProxyOverride").has_value());
    // Again, although the deletes now fail: the values are gone already.
    auto again = winproxy::ResetWinINetProxy();
    EXPECT_TRUE(again.has_value()) << again.error().message();
}

// The public pair saves the user's own settings (parsed from Wine's reg query
// output) and puts them back exactly.
TEST(WinProxy, UsersOwnProxyComesBack) {
    auto state = winproxy::proxyStatePath();
    ASSERT_TRUE(state.has_value());
    ASSERT_TRUE(utils::containsFold(*state, "\\Tunvora\\proxy-state.json")) << *state;
    // Both strings differ from those expectOurs wants, so neither a set nor a restore that did
    // nothing could pass.
    writeDword(L"ProxyEnable", 1);
    writeString(L"ProxyServer", L"corp.example:3128");
    writeString(L"ProxyOverride", L"*.corp.example;<local>");

    auto on = winproxy::SetSystemWideProxyHTTP("127.0.0.1:18080");
    ASSERT_TRUE(on.has_value()) << on.error().message();
    expectOurs("127.0.0.1:18080");
    // The state file lasts only as long as the switch: it is there after the set and gone after
    // the reset.
    EXPECT_TRUE(std::filesystem::exists(utils::PathFromUtf8(*state)));

    auto off = winproxy::ResetSystemWideProxy();
    ASSERT_TRUE(off.has_value()) << off.error().message();
    EXPECT_EQ(readDword(L"ProxyEnable"), 1u);
    EXPECT_EQ(readString(L"ProxyServer"), "corp.example:3128");
    EXPECT_EQ(readString(L"ProxyOverride"), "*.corp.example;<local>");
    EXPECT_FALSE(std::filesystem::exists(utils::PathFromUtf8(*state)));

    // The user's values are back in the key by now, so the test clears them.
    ASSERT_TRUE(winproxy::ResetWinINetProxy().has_value());
}

TEST(WinProxy, FailingRegNamesItsArgumentsAndOutput) {
    // HKXX is no root key that reg knows, so the command fails without changing the registry.
    auto st = winproxy::run("reg", {"add", "HKXX\\Tunvora", "/v", "x", "/d", "a b", "/f"});
    ASSERT_FALSE(st.has_value());
    const std::string msg = st.error().message();
    EXPECT_TRUE(msg.starts_with("reg add HKXX\\Tunvora /v x /d a b /f: exit status 1; out=")) << msg;
    // Longer than the prefix means that reg's own output follows "out="; its wording is left open.
    EXPECT_GT(msg.size(), std::string("reg add HKXX\\Tunvora /v x /d a b /f: exit status 1; out=").size()) << msg;
}
