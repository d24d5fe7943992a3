/*
 * Binds the wintun library's functions at run time and wraps them so that failures come back as
 * text or simple return values. Load comes first and hands out the one shared object; an adapter
 * is then opened or created, a session started on it, and packets copied out of and into the
 * session's ring by receive and send. Sessions are ended before their adapter is closed. The text
 * and GUID helpers at the end need no loaded library, and the filter code uses some of them too.
 */
#include "tun/wintun.h"

#include <iphlpapi.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "log.h"

namespace core::tun {

namespace {

// From the library's public documentation.
using WintunAdapterHandle = void*;
using WintunSessionHandle = void*;
enum WintunLoggerLevel { WintunLogInfo, WintunLogWarn, WintunLogErr };
using WintunLoggerCallback = void(CALLBACK*)(WintunLoggerLevel, DWORD64, LPCWSTR);

// Call it straight after the failed call, before another system call replaces the thread's error
// code.
std::string lastError() { return WinErrorText(::GetLastError()); }

// The driver's own messages, in the core's log.
void CALLBACK driverLog(WintunLoggerLevel level, DWORD64, LPCWSTR message) {
    // The message is passed as an argument to "%s", so a percent sign in it is not read as a
    // format.
    std::string m = NarrowUtf8(message);
    if (level == WintunLogErr) CLOG(Error, "wintun: %s", m.c_str());
    else if (level == WintunLogWarn) CLOG(Warn, "wintun: %s", m.c_str());
    else CLOG(Info, "wintun: %s", m.c_str());
}

}  // namespace

std::wstring WideUtf8(const std::string& s) {
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    if (s.empty()) return {};
    // The first call measures, the second fills. With an explicit length no terminator is counted:
    // the two bytes of "é" give n = 1. With flags 0, malformed UTF-8 is replaced and does not
    // fail.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string NarrowUtf8(const wchar_t* w) {
    if (!w || !*w) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    // Length -1 makes the count include the terminator: "é" gives n = 3 and a string of 2 bytes.
    // The second call writes its final zero onto the string's own terminator. A failed
    // measurement, n = 0, gives an empty string.
    std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

// Signatures written by hand. Load casts raw addresses to them, so the compiler can't notice a
// mismatch with the library.
struct Wintun::Api {
    HMODULE lib = nullptr;
    WintunAdapterHandle(WINAPI* CreateAdapter)(LPCWSTR, LPCWSTR, const GUID*) = nullptr;
    WintunAdapterHandle(WINAPI* OpenAdapter)(LPCWSTR) = nullptr;
    void(WINAPI* CloseAdapter)(WintunAdapterHandle) = nullptr;
    void(WINAPI* GetAdapterLUID)(WintunAdapterHandle, NET_LUID*) = nullptr;
    WintunSessionHandle(WINAPI* StartSession)(WintunAdapterHandle, DWORD) = nullptr;
    void(WINAPI* EndSession)(WintunSessionHandle) = nullptr;
    HANDLE(WINAPI* GetReadWaitEvent)(WintunSessionHandle) = nullptr;
    BYTE*(WINAPI* ReceivePacket)(WintunSessionHandle, DWORD*) = nullptr;
    void(WINAPI* ReleaseReceivePacket)(WintunSessionHandle, const BYTE*) = nullptr;
    BYTE*(WINAPI* AllocateSendPacket)(WintunSessionHandle, DWORD) = nullptr;
    void(WINAPI* SendPacket)(WintunSessionHandle, const BYTE*) = nullptr;
    DWORD(WINAPI* GetRunningDriverVersion)() = nullptr;
    void(WINAPI* SetLogger)(WintunLoggerCallback) = nullptr;
};

// The mutex makes concurrent first calls load once. A failure is not remembered, so the next call
// tries again; after a success the library stays loaded and the pointer remains valid.
std::expected<Wintun*, std::string> Wintun::Load() {
    static std::mutex mu;
    static std::unique_ptr<Wintun> loaded;
    std::lock_guard lock(mu);
    if (loaded) return loaded.get();
    HMODULE lib = ::LoadLibraryExW(L"wintun.dll", nullptr,
                                   LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib)
        return std::unexpected("the TUN modes need wintun.dll (the WireGuard wintun driver library) beside "
                               "tunvora-core.exe: " + lastError());
    auto api = std::make_unique<Api>();
    api->lib = lib;
    std::string missing;
    // Collects all the absent names, so one error lists them together, separated by commas.
    auto resolve = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
        if (!fn) missing += missing.empty() ? name : std::string(", ") + name;
    };
    resolve(api->CreateAdapter, "WintunCreateAdapter");
    resolve(api->OpenAdapter, "WintunOpenAdapter");
    resolve(api->CloseAdapter, "WintunCloseAdapter");
    resolve(api->GetAdapterLUID, "WintunGetAdapterLUID");
    resolve(api->StartSession, "WintunStartSession");
    resolve(api->EndSession, "WintunEndSession");
    resolve(api->GetReadWaitEvent, "WintunGetReadWaitEvent");
    resolve(api->ReceivePacket, "WintunReceivePacket");
    resolve(api->ReleaseReceivePacket, "WintunReleaseReceivePacket");
    resolve(api->AllocateSendPacket, "WintunAllocateSendPacket");
    resolve(api->SendPacket, "WintunSendPacket");
    resolve(api->GetRunningDriverVersion, "WintunGetRunningDriverVersion");
    resolve(api->SetLogger, "WintunSetLogger");
    if (!missing.empty()) {
        ::FreeLibrary(lib);
        return std::unexpected("wintun.dll lacks " + missing + "; it is not the wintun driver library we need");
    }
    // Set only once all functions are known to exist, as the library is freed on the path above
    // and must not be left holding a callback.
    api->SetLogger(driverLog);
    // The constructor is private, so std::make_unique can't reach it.
    loaded.reset(new Wintun);
    loaded->api_ = std::move(api);
    return loaded.get();
}

std::expected<Wintun::Adapter, std::string> Wintun::openOrCreate(const std::string& name, const GUID& guid,
                                                                 bool& reused) {
    std::wstring w = WideUtf8(name);
    // Any failure to open leads to creation, whose own error is the one reported. The GUID is used
    // just for a new adapter; a reused one keeps what it has.
    if (WintunAdapterHandle a = api_->OpenAdapter(w.c_str())) {
        reused = true;
        return a;
    }
    reused = false;
    WintunAdapterHandle a = api_->CreateAdapter(w.c_str(), L"Tunvora", &guid);
    if (!a) return std::unexpected("create the wintun adapter " + name + ": " + lastError());
    return a;
}

void Wintun::close(Adapter a) {
    if (a) api_->CloseAdapter(a);
}

uint64_t Wintun::luid(Adapter a) {
    NET_LUID l{};
    api_->GetAdapterLUID(a, &l);
    return l.Value;
}

uint32_t Wintun::driverVersion() { return api_->GetRunningDriverVersion(); }

std::expected<Wintun::Session, std::string> Wintun::start(Adapter a, uint32_t capacity) {
    WintunSessionHandle s = api_->StartSession(a, capacity);
    if (!s) return std::unexpected("start the wintun session: " + lastError());
    return s;
}

void Wintun::end(Session s) {
    // Null is accepted here and in close, so cleanup after a partial start needs no tests.
    if (s) api_->EndSession(s);
}

// The event belongs to the session: wait on it once receive returns 0, but do not close it.
HANDLE Wintun::readEvent(Session s) { return api_->GetReadWaitEvent(s); }

long Wintun::receive(Session s, uint8_t* buf, std::size_t cap) {
    DWORD size = 0;
    BYTE* p = api_->ReceivePacket(s, &size);
    // The error code tells an empty ring from a failure, so it is read before anything else is
    // called.
    if (!p) return ::GetLastError() == ERROR_NO_MORE_ITEMS ? 0 : -1;
    // With a cap of 65535, a packet of 1500 gives n = 1500 and one of 70000 gives n = 0.
    std::size_t n = size <= cap ? size : 0;  // larger than any IP packet: dropped
    if (n) std::memcpy(buf, p, n);
    // The slot goes back even for a dropped packet, or the ring would fill up. After a drop the
    // next packet is tried, because returning 0 would tell the caller that none is waiting.
    api_->ReleaseReceivePacket(s, p);
    return n ? static_cast<long>(n) : receive(s, buf, cap);
}

bool Wintun::send(Session s, const uint8_t* data, std::size_t n) {
    // 0xFFFF is the largest IP packet wintun carries; sizes outside 1 to 65535 return false just
    // as a full ring does.
    if (n == 0 || n > 0xFFFF) return false;
    // Each allocated packet has to be sent, since the ring passes packets on in the order of
    // allocation; nothing may return between here and SendPacket.
    BYTE* p = api_->AllocateSendPacket(s, static_cast<DWORD>(n));
    if (!p) return false;
    std::memcpy(p, data, n);
    api_->SendPacket(s, p);
    return true;
}

std::string WinErrorText(unsigned long e) {
    char* msg = nullptr;
    // The system allocates the buffer and stores its address in msg, hence the cast of &msg and
    // the LocalFree. Inserts are ignored because there are no arguments for placeholders such as
    // %1.
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, e, 0, reinterpret_cast<char*>(&msg), 0, nullptr);
    // A code without a system text still gives something readable, such as "error 12345".
    std::string s = n && msg ? std::string(msg, n) : "error " + std::to_string(e);
    if (msg) ::LocalFree(msg);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s;
}

GUID AdapterGuid(const std::string& name) {
    // Changing this prefix would change the GUID of every name, and with it the identity Windows
    // knows an adapter by.
    std::string seed = "Tunvora wintun adapter\n" + name;
    unsigned char d[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), d);
    // A name-based GUID: version 5 and the RFC 4122 variant, from a SHA-256.
    d[6] = static_cast<unsigned char>((d[6] & 0x0f) | 0x50);
    // Of the 32 digest bytes the first 16 are used, with six bits overwritten: 0xAB in d[6]
    // becomes 0x5B, and 0xFF in d[8] becomes 0xBF.
    d[8] = static_cast<unsigned char>((d[8] & 0x3f) | 0x80);
    GUID g{};
    // Built with the high byte first, so the text form shows the digest's order: 12 34 56 78
    // prints as 12345678. The casts keep the shift by 24 out of the sign bit of an int.
    g.Data1 = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
    g.Data2 = static_cast<uint16_t>((d[4] << 8) | d[5]);
    g.Data3 = static_cast<uint16_t>((d[6] << 8) | d[7]);
    std::memcpy(g.Data4, d + 8, 8);
    return g;
}

std::string GuidText(const GUID& g) {
    // The text takes 38 characters and a terminator, 39 bytes in all.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned long>(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return buf;
}

}  // namespace core::tun
