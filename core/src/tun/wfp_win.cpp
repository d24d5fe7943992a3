// The filters through the base filtering engine (fwpuclnt.dll, looked up at
// run time like the IP Helper API). Our provider and sublayer have fixed
// keys, so a later run, `unblock` and the uninstaller find exactly ours.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
// clang-format on

#include <cstring>
#include <mutex>

#include <asio/ip/address.hpp>

#include "tun/filters.h"
#include "tun/wintun.h"

namespace core::tun {
namespace {

// Documented values the MinGW headers lack.
constexpr UINT32 kSessionDynamic = 0x00000001;    // FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT32 kProviderPersistent = 0x00000001;  // FWPM_PROVIDER_FLAG_PERSISTENT
constexpr UINT16 kSublayerPersistent = 0x0001;    // FWPM_SUBLAYER_FLAG_PERSISTENT
constexpr UINT32 kFilterPersistent = 0x00000001;  // FWPM_FILTER_FLAG_PERSISTENT
constexpr DWORD kAuthnWinNT = 10;                 // RPC_C_AUTHN_WINNT
// notFound compares against these, so deleting something already gone counts as done.
constexpr HRESULT kNotFound[] = {static_cast<HRESULT>(0x80320003), static_cast<HRESULT>(0x80320005),
                                 static_cast<HRESULT>(0x80320007)};  // filter, provider, sublayer

constexpr GUID kLayerConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kCondFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kCondLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kCondAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kCondRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kCondRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
// The ICMP type travels in the local port's field.
constexpr GUID kCondLocalPort = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kCondProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr UINT32 kFlagIsLoopback = 0x00000001;  // FWP_CONDITION_FLAG_IS_LOOPBACK

// Ours: {49fefce1-6462-45e5-9bf6-156bf694d9bf} and {736d4044-e387-4bfe-95e5-697ac7d76a41}.
GUID kProvider = {0x49fefce1, 0x6462, 0x45e5, {0x9b, 0xf6, 0x15, 0x6b, 0xf6, 0x94, 0xd9, 0xbf}};
constexpr GUID kSublayer = {0x736d4044, 0xe387, 0x4bfe, {0x95, 0xe5, 0x69, 0x7a, 0xc7, 0xd7, 0x6a, 0x41}};
constexpr UINT16 kSublayerWeight = 0xFFFF;  // before the firewall's own sublayers

// ourFilters walks its own list of the same four layers. A layer added here must be added there
// too, or its filters would be installed and then not be found for removal.
const GUID& layerKey(FilterLayer l) {
    switch (l) {
        case FilterLayer::ConnectV4: return kLayerConnectV4;
        case FilterLayer::ConnectV6: return kLayerConnectV6;
        case FilterLayer::AcceptV4: return kLayerAcceptV4;
        case FilterLayer::AcceptV6: return kLayerAcceptV6;
    }
    // Reached only by a value outside the enumerators; a reference has to be returned even then.
    return kLayerConnectV4;
}

// The engine's functions as pointers, typed from the header's own declarations. Any of them may be
// null while `missing` is not empty, so install, removeAll and present test `missing` before they
// open a session; the helpers in between call straight through.
struct Api {
    HMODULE lib = nullptr;
    decltype(&::FwpmEngineOpen0) FwpmEngineOpen0 = nullptr;
    decltype(&::FwpmEngineClose0) FwpmEngineClose0 = nullptr;
    decltype(&::FwpmTransactionBegin0) FwpmTransactionBegin0 = nullptr;
    decltype(&::FwpmTransactionCommit0) FwpmTransactionCommit0 = nullptr;
    decltype(&::FwpmTransactionAbort0) FwpmTransactionAbort0 = nullptr;
    decltype(&::FwpmProviderAdd0) FwpmProviderAdd0 = nullptr;
    decltype(&::FwpmProviderGetByKey0) FwpmProviderGetByKey0 = nullptr;
    decltype(&::FwpmProviderDeleteByKey0) FwpmProviderDeleteByKey0 = nullptr;
    decltype(&::FwpmSubLayerAdd0) FwpmSubLayerAdd0 = nullptr;
    decltype(&::FwpmSubLayerGetByKey0) FwpmSubLayerGetByKey0 = nullptr;
    decltype(&::FwpmSubLayerDeleteByKey0) FwpmSubLayerDeleteByKey0 = nullptr;
    decltype(&::FwpmFilterAdd0) FwpmFilterAdd0 = nullptr;
    decltype(&::FwpmFilterDeleteById0) FwpmFilterDeleteById0 = nullptr;
    decltype(&::FwpmFilterCreateEnumHandle0) FwpmFilterCreateEnumHandle0 = nullptr;
    decltype(&::FwpmFilterEnum0) FwpmFilterEnum0 = nullptr;
    decltype(&::FwpmFilterDestroyEnumHandle0) FwpmFilterDestroyEnumHandle0 = nullptr;
    decltype(&::FwpmGetAppIdFromFileName0) FwpmGetAppIdFromFileName0 = nullptr;
    decltype(&::FwpmFreeMemory0) FwpmFreeMemory0 = nullptr;
    std::string missing;

    Api() {
        lib = ::LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        // Also runs when the library failed to load, and then sets null. Just the first absent
        // name is kept: with FwpmFilterEnum0 and FwpmFreeMemory0 both absent, `missing` is
        // "FwpmFilterEnum0".
        auto get = [this](auto& fn, const char* name) {
            fn = lib ? reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
                           reinterpret_cast<void*>(::GetProcAddress(lib, name)))
                     : nullptr;
            if (!fn && missing.empty()) missing = name;
        };
#define TV_RESOLVE(name) get(name, #name)
        TV_RESOLVE(FwpmEngineOpen0);
        TV_RESOLVE(FwpmEngineClose0);
        TV_RESOLVE(FwpmTransactionBegin0);
        TV_RESOLVE(FwpmTransactionCommit0);
        TV_RESOLVE(FwpmTransactionAbort0);
        TV_RESOLVE(FwpmProviderAdd0);
        TV_RESOLVE(FwpmProviderGetByKey0);
        TV_RESOLVE(FwpmProviderDeleteByKey0);
        TV_RESOLVE(FwpmSubLayerAdd0);
        TV_RESOLVE(FwpmSubLayerGetByKey0);
        TV_RESOLVE(FwpmSubLayerDeleteByKey0);
        TV_RESOLVE(FwpmFilterAdd0);
        TV_RESOLVE(FwpmFilterDeleteById0);
        TV_RESOLVE(FwpmFilterCreateEnumHandle0);
        TV_RESOLVE(FwpmFilterEnum0);
        TV_RESOLVE(FwpmFilterDestroyEnumHandle0);
        TV_RESOLVE(FwpmGetAppIdFromFileName0);
        TV_RESOLVE(FwpmFreeMemory0);
#undef TV_RESOLVE
        // Without the library the first lookup has already put "FwpmEngineOpen0" into `missing`;
        // the file's name replaces it, being the real cause.
        if (!lib) missing = "fwpuclnt.dll";
    }
};

// Built on first use, once even when threads race for it.
Api& api() {
    static Api a;
    return a;
}

// Success gives the empty status, any other code a message: code 5 from open reads, on an English
// system, "filtering engine: open: Access is denied".
FilterStatus check(const std::string& what, DWORD r) {
    if (r == ERROR_SUCCESS) return {};
    return std::unexpected("filtering engine: " + what + ": " + WinErrorText(r));
}

bool notFound(DWORD r) {
    // The table holds signed HRESULTs and the engine returns a DWORD; the cast compares the same
    // 32 bits.
    for (HRESULT h : kNotFound)
        if (r == static_cast<DWORD>(h)) return true;
    return false;
}

// One engine session; a dynamic one's objects go when it is closed.
class Session {
public:
    Session() = default;
    // Two copies would close the same handle twice.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { close(); }

    // Expects a closed session, since the new handle overwrites h_; install checks isOpen before
    // it calls this on dynamic_.
    FilterStatus open(bool dynamic) {
        FWPM_SESSION0 s{};
        s.flags = dynamic ? kSessionDynamic : 0;
        // Beginning a transaction waits for another session's to end, however long, and does not
        // time out.
        s.txnWaitTimeoutInMSec = INFINITE;
        static wchar_t name[] = L"Tunvora";
        s.displayData.name = name;
        return check("open", api().FwpmEngineOpen0(nullptr, kAuthnWinNT, nullptr, &s, &h_));
    }
    // Clearing h_ makes a second close, or the destructor after an explicit one, do nothing.
    void close() {
        if (h_) api().FwpmEngineClose0(h_);
        h_ = nullptr;
    }
    HANDLE handle() const { return h_; }
    bool isOpen() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

// A transaction that aborts unless committed.
class Transaction {
public:
    // Borrows the handle, so the Session must outlive it. Callers declare the Session first:
    // locals are destroyed in reverse order, and the abort still finds the engine open.
    explicit Transaction(HANDLE h) : h_(h) {}
    ~Transaction() {
        if (open_) api().FwpmTransactionAbort0(h_);
    }
    FilterStatus begin() {
        auto s = check("begin a transaction", api().FwpmTransactionBegin0(h_, 0));
        // A begin that failed must not be followed by an abort.
        open_ = bool(s);
        return s;
    }
    FilterStatus commit() {
        // Cleared before the call, so the destructor does not abort, whatever the commit returns.
        open_ = false;
        return check("commit", api().FwpmTransactionCommit0(h_));
    }

private:
    HANDLE h_;
    bool open_ = false;
};

// Every filter of our provider in our layers.
std::vector<UINT64> ourFilters(HANDLE h) {
    // Ids are gathered first and deleted by the caller later, so no filter is removed in the
    // middle of its enumeration.
    std::vector<UINT64> ids;
    for (auto l : {FilterLayer::ConnectV4, FilterLayer::ConnectV6, FilterLayer::AcceptV4, FilterLayer::AcceptV6}) {
        FWPM_FILTER_ENUM_TEMPLATE0 t{};
        // The template takes a non-const pointer, which is why kProvider, unlike the other keys,
        // is not constexpr.
        t.providerKey = &kProvider;
        t.layerKey = layerKey(l);
        t.enumType = FWP_FILTER_ENUM_OVERLAPPING;
        // With all bits set the action is ignored, so permit and block filters are both listed.
        t.actionMask = 0xFFFFFFFF;
        HANDLE e = nullptr;
        if (api().FwpmFilterCreateEnumHandle0(h, &t, &e) != ERROR_SUCCESS) continue;
        for (;;) {
            FWPM_FILTER0** page = nullptr;
            UINT32 n = 0;
            // Pages of up to 256 until an empty one: 600 filters come as 256, 256 and 88, and the
            // fourth call ends the loop with n at 0.
            if (api().FwpmFilterEnum0(h, e, 256, &page, &n) != ERROR_SUCCESS || n == 0) break;
            for (UINT32 i = 0; i < n; ++i) {
                const FWPM_FILTER0* f = page[i];
                // Both keys must match, so a filter of our provider in another sublayer is left
                // alone. A filter need not have a provider, hence the null test.
                if (f->providerKey && IsEqualGUID(*f->providerKey, kProvider) && IsEqualGUID(f->subLayerKey, kSublayer))
                    ids.push_back(f->filterId);
            }
            api().FwpmFreeMemory0(reinterpret_cast<void**>(&page));
        }
        api().FwpmFilterDestroyEnumHandle0(h, e);
    }
    return ids;
}

// Runs inside the caller's transaction: after an error here the caller returns, and the deletes
// already made are rolled back.
FilterStatus deleteOurFilters(HANDLE h) {
    for (UINT64 id : ourFilters(h)) {
        DWORD r = api().FwpmFilterDeleteById0(h, id);
        if (r != ERROR_SUCCESS && !notFound(r)) return check("delete filter " + std::to_string(id), r);
    }
    return {};
}

bool haveSublayer(HANDLE h) {
    // The engine allocates a copy on success. Only its existence matters, so it is freed at once.
    FWPM_SUBLAYER0* s = nullptr;
    if (api().FwpmSubLayerGetByKey0(h, &kSublayer, &s) != ERROR_SUCCESS) return false;
    api().FwpmFreeMemory0(reinterpret_cast<void**>(&s));
    return true;
}

// The provider and sublayer, made in this session unless they are there.
FilterStatus ensureBase(HANDLE h, bool persistent) {
    static wchar_t providerName[] = L"Tunvora";
    static wchar_t sublayerName[] = L"Tunvora TUN";
    FWPM_PROVIDER0* existing = nullptr;
    // What exists is kept with the flags it has; `persistent` counts only for what is created
    // here. A dynamic session therefore uses a persistent provider and sublayer when it finds
    // them, and otherwise makes its own, which go when it closes.
    if (api().FwpmProviderGetByKey0(h, &kProvider, &existing) == ERROR_SUCCESS) {
        api().FwpmFreeMemory0(reinterpret_cast<void**>(&existing));
    } else {
        FWPM_PROVIDER0 p{};
        p.providerKey = kProvider;
        p.displayData.name = providerName;
        p.flags = persistent ? kProviderPersistent : 0;
        if (auto s = check("add the provider", api().FwpmProviderAdd0(h, &p, nullptr)); !s) return s;
    }
    if (haveSublayer(h)) return {};
    FWPM_SUBLAYER0 s{};
    s.subLayerKey = kSublayer;
    s.displayData.name = sublayerName;
    s.flags = persistent ? kSublayerPersistent : 0;
    // This reference fixes the order: the provider is added before the sublayer and deleted after
    // it.
    s.providerKey = &kProvider;
    s.weight = kSublayerWeight;
    return check("add the sublayer", api().FwpmSubLayerAdd0(h, &s, nullptr));
}

// The filter's conditions as the engine takes them; the values they point to
// live here until the filter is added.
struct Conditions {
    std::vector<FWPM_FILTER_CONDITION0> list;
    std::vector<UINT64> luids;
    std::vector<FWP_BYTE_ARRAY16> v6;
    // Allocated by the engine, so it must go back through FwpmFreeMemory0.
    FWP_BYTE_BLOB* app = nullptr;
    Conditions() {
        // Conditions point at elements of these two vectors, and growth would move the elements
        // and leave the pointers dangling. The reserved room is thus the limit: eight interface
        // conditions and eight IPv6 addresses per filter.
        luids.reserve(8);
        v6.reserve(8);
    }
    ~Conditions() {
        if (app) api().FwpmFreeMemory0(reinterpret_cast<void**>(&app));
    }
};

// The engine joins conditions on different fields with AND and those on the same field with OR:
// protocol 17 with remote ports 53 and 853 matches UDP to either port. After an error c may be
// partly filled, and addFilter drops it.
FilterStatus buildConditions(const Filter& f, Conditions& c) {
    using Field = FilterCondition::Field;
    for (const auto& x : f.conditions) {
        FWPM_FILTER_CONDITION0 fc{};
        fc.matchType = FWP_MATCH_EQUAL;
        switch (x.field) {
            case Field::Loopback:
                fc.fieldKey = kCondFlags;
                // The field is a set of bits, so a test for equality would fail once any other
                // flag was set as well.
                fc.matchType = FWP_MATCH_FLAGS_ANY_SET;
                fc.conditionValue.type = FWP_UINT32;
                fc.conditionValue.uint32 = kFlagIsLoopback;
                break;
            case Field::LocalInterface:
                fc.fieldKey = kCondLocalInterface;
                fc.conditionValue.type = FWP_UINT64;
                // The condition takes a 64-bit value by pointer, so the value needs a home in c
                // that outlasts this loop.
                c.luids.push_back(x.value);
                fc.conditionValue.uint64 = &c.luids.back();
                break;
            case Field::App: {
                // One program per filter: the id is fetched at the first App condition and kept in
                // c.app.
                if (!c.app) {
                    std::wstring path = WideUtf8(x.text);
                    if (auto s = check("the program id of " + x.text,
                                       api().FwpmGetAppIdFromFileName0(path.c_str(), &c.app));
                        !s)
                        return s;
                }
                fc.fieldKey = kCondAppId;
                fc.conditionValue.type = FWP_BYTE_BLOB_TYPE;
                fc.conditionValue.byteBlob = c.app;
                break;
            }
            case Field::RemoteAddress: {
                asio::error_code ec;
                auto a = asio::ip::make_address(x.text, ec);
                if (ec) return std::unexpected("filtering engine: not an address: " + x.text);
                fc.fieldKey = kCondRemoteAddress;
                if (a.is_v4()) {
                    fc.conditionValue.type = FWP_UINT32;
                    fc.conditionValue.uint32 = a.to_v4().to_uint();  // host order
                } else {
                    // IPv6 goes as 16 bytes in network order and by pointer, so the condition must
                    // refer to the copy in c.v6, not to this local.
                    FWP_BYTE_ARRAY16 b;
                    auto bytes = a.to_v6().to_bytes();
                    std::memcpy(b.byteArray16, bytes.data(), 16);
                    c.v6.push_back(b);
                    fc.conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
                    fc.conditionValue.byteArray16 = &c.v6.back();
                }
                break;
            }
            case Field::RemotePort:
            case Field::LocalPort:
            case Field::IcmpType:
                // IcmpType and LocalPort share one key, so the engine would take both in one
                // filter as alternatives.
                fc.fieldKey = x.field == Field::RemotePort ? kCondRemotePort : kCondLocalPort;
                fc.conditionValue.type = FWP_UINT16;
                // Just the low 16 bits are kept; the value has to lie between 0 and 65535.
                fc.conditionValue.uint16 = static_cast<UINT16>(x.value);
                break;
            case Field::Protocol:
                fc.fieldKey = kCondProtocol;
                fc.conditionValue.type = FWP_UINT8;
                fc.conditionValue.uint8 = static_cast<UINT8>(x.value);
                break;
        }
        c.list.push_back(fc);
    }
    return {};
}

FilterStatus addFilter(HANDLE h, const Filter& f) {
    // Has to live past FwpmFilterAdd0: w points into c.list, whose entries point into c.luids,
    // c.v6 and c.app.
    Conditions c;
    if (auto s = buildConditions(f, c); !s) return s;
    std::wstring name = L"Tunvora: " + WideUtf8(f.name);
    FWPM_FILTER0 w{};
    w.displayData.name = name.data();
    w.flags = f.persistent ? kFilterPersistent : 0;
    w.providerKey = &kProvider;
    w.layerKey = layerKey(f.layer);
    w.subLayerKey = kSublayer;
    // As an 8-bit value the weight picks a band from 0 to 15, and the engine places the filter
    // within that band. Higher bands are evaluated first.
    w.weight.type = FWP_UINT8;
    w.weight.uint8 = f.weight;
    w.numFilterConditions = static_cast<UINT32>(c.list.size());
    // With no conditions the filter matches everything at its layer.
    w.filterCondition = c.list.empty() ? nullptr : c.list.data();
    w.action.type = f.action == FilterAction::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    // The id is not kept: removal finds filters by provider and sublayer, which also works for
    // those of an earlier run.
    UINT64 id = 0;
    return check("add the filter \"" + f.name + "\" (" + LayerName(f.layer) + ")",
                 api().FwpmFilterAdd0(h, &w, nullptr, &id));
}

// Handles two kinds of filters. Persistent ones are written through a short session and outlive
// the process; dynamic ones belong to dynamic_ and last while it is open. mu_ guards dynamic_ and
// keeps the four operations from overlapping.
class System : public FilterEngine {
public:
    FilterStatus install(const std::vector<Filter>& filters) override {
        std::lock_guard lock(mu_);
        if (!api().missing.empty()) return std::unexpected(api().missing + " is missing from this system");
        std::vector<const Filter*> lasting, dynamic;
        for (const auto& f : filters) (f.persistent ? lasting : dynamic).push_back(&f);
        // A call without persistent filters skips this block, so those installed earlier stay.
        if (!lasting.empty()) {
            Session s;
            if (auto r = s.open(false); !r) return r;
            Transaction t(s.handle());
            if (auto r = t.begin(); !r) return r;
            // A killed run's filters go in the same transaction: no gap, no doubles.
            if (auto r = deleteOurFilters(s.handle()); !r) return r;
            // Comes before the filters, since they refer to the provider and sublayer by key.
            if (auto r = ensureBase(s.handle(), true); !r) return r;
            for (const Filter* f : lasting)
                if (auto r = addFilter(s.handle(), *f); !r) return r;
            // Up to here an early return aborts, and the previous filters remain in force.
            if (auto r = t.commit(); !r) return r;
        }
        // The persistent filters are committed by now, and an error below does not take them back.
        // Going second also lets ensureBase find the persistent provider and sublayer.
        if (dynamic.empty()) return {};
        // The session stays open after the return, because closing it would delete its filters. A
        // later call adds to the same session.
        if (!dynamic_.isOpen())
            if (auto r = dynamic_.open(true); !r) return r;
        Transaction t(dynamic_.handle());
        if (auto r = t.begin(); !r) return r;
        if (auto r = ensureBase(dynamic_.handle(), false); !r) return r;
        for (const Filter* f : dynamic)
            if (auto r = addFilter(dynamic_.handle(), *f); !r) return r;
        return t.commit();
    }

    FilterStatus removeAll() override {
        std::lock_guard lock(mu_);
        // Dynamic filters refer to the sublayer, and the engine refuses to delete a sublayer still
        // in use, so they go first.
        dynamic_.close();
        if (!api().missing.empty()) return std::unexpected(api().missing + " is missing from this system");
        Session s;
        if (auto r = s.open(false); !r) return r;
        Transaction t(s.handle());
        if (auto r = t.begin(); !r) return r;
        if (auto r = deleteOurFilters(s.handle()); !r) return r;
        // Filters, then sublayer, then provider: each refers to the ones after it. Not found is
        // accepted, so a repeated removal succeeds too.
        if (DWORD r = api().FwpmSubLayerDeleteByKey0(s.handle(), &kSublayer); r != ERROR_SUCCESS && !notFound(r))
            return check("delete the sublayer", r);
        if (DWORD r = api().FwpmProviderDeleteByKey0(s.handle(), &kProvider); r != ERROR_SUCCESS && !notFound(r))
            return check("delete the provider", r);
        return t.commit();
    }

    void release() override {
        std::lock_guard lock(mu_);
        // Persistent filters stay until removeAll.
        dynamic_.close();
    }

    bool present() override {
        std::lock_guard lock(mu_);
        if (!api().missing.empty()) return false;
        Session s;
        // An engine that can't be opened gives the same answer as one without our filters.
        if (!s.open(false)) return false;
        return !ourFilters(s.handle()).empty();
    }

private:
    std::mutex mu_;
    // Opened by the first install with dynamic filters; closed by removeAll, release or
    // destruction.
    Session dynamic_;
};

}  // namespace

// Destroying the returned engine closes dynamic_ and so drops the dynamic filters, but not the
// persistent ones.
std::unique_ptr<FilterEngine> MakeSystemFilterEngine() { return std::make_unique<System>(); }

}  // namespace core::tun
