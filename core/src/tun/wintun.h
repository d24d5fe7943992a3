#pragma once
// The wintun driver library, loaded at run time from beside the core (never
// from the current folder or PATH: the core runs elevated). Our own
// declarations of its documented API; a missing library or function fails
// the load and names it.

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace core::tun {

class Wintun {
public:
    using Adapter = void*;
    using Session = void*;

    // The library, loaded once for the process.
    static std::expected<Wintun*, std::string> Load();

    // Our adapter of that name: the one a killed run left, else a new one
    // with a GUID derived from the name (so Windows keeps one network
    // profile for it). `reused` says which.
    std::expected<Adapter, std::string> openOrCreate(const std::string& name, const GUID& guid, bool& reused);
    void close(Adapter a);
    uint64_t luid(Adapter a);
    uint32_t driverVersion();

    // Ring capacity: a power of two between 128 KiB and 64 MiB.
    std::expected<Session, std::string> start(Adapter a, uint32_t capacity);
    void end(Session s);
    HANDLE readEvent(Session s);
    // One packet copied into buf; 0 when none is waiting, -1 when the
    // adapter is gone.
    long receive(Session s, uint8_t* buf, std::size_t cap);
    // False when the ring is full (the packet is dropped, as a link would).
    bool send(Session s, const uint8_t* data, std::size_t n);

private:
    Wintun() = default;
    struct Api;
    std::unique_ptr<Api> api_;
};

// A system error's text, without the trailing full stop and line end.
std::string WinErrorText(unsigned long error);
// UTF-8 ⇄ UTF-16 for the system's calls.
std::wstring WideUtf8(const std::string& s);
std::string NarrowUtf8(const wchar_t* w);

// A stable GUID for an adapter name: the same name, the same GUID.
GUID AdapterGuid(const std::string& name);
std::string GuidText(const GUID& g);

}  // namespace core::tun
