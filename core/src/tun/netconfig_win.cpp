// The adapter's network settings through the IP Helper API. Every function
// is looked up at run time: a Windows (or Wine) without one fails that call
// with its name instead of refusing to load the core.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <netfw.h>
#include <oleauto.h>
// clang-format on

#include <cstring>

#include "tun/netconfig.h"
#include "tun/wintun.h"

namespace core::tun {

namespace {

// SetInterfaceDnsSettings' argument (Windows 10 2004 and later), declared
// here from its documentation as older headers lack it.
struct DnsInterfaceSettings {
    ULONG Version;
    ULONG64 Flags;
    PWSTR Domain;
    PWSTR NameServer;
    PWSTR SearchList;
    ULONG RegistrationEnabled;
    ULONG RegisterAdapterName;
    ULONG EnableLLMNR;
    ULONG QueryAdapterName;
    PWSTR ProfileNameServer;
};
constexpr ULONG64 kDnsSettingIpv6 = 0x0001;
constexpr ULONG64 kDnsSettingNameServer = 0x0002;


std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }  // ASCII texts only

void toSockaddr(const asio::ip::address& a, SOCKADDR_INET& out) {
    std::memset(&out, 0, sizeof out);
    if (a.is_v4()) {
        out.Ipv4.sin_family = AF_INET;
        auto b = a.to_v4().to_bytes();
        std::memcpy(&out.Ipv4.sin_addr, b.data(), 4);
    } else {
        out.Ipv6.sin6_family = AF_INET6;
        auto b = a.to_v6().to_bytes();
        std::memcpy(&out.Ipv6.sin6_addr, b.data(), 16);
    }
}

asio::ip::address fromSockaddr(const SOCKADDR_INET& in) {
    if (in.si_family == AF_INET) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &in.Ipv4.sin_addr, 4);
        return asio::ip::address_v4(b);
    }
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in.Ipv6.sin6_addr, 16);
    return asio::ip::address_v6(b);
}

struct Api {
    HMODULE ip = nullptr;
    HMODULE dns = nullptr;
    decltype(&::InitializeUnicastIpAddressEntry) InitializeUnicastIpAddressEntry = nullptr;
    decltype(&::CreateUnicastIpAddressEntry) CreateUnicastIpAddressEntry = nullptr;
    decltype(&::DeleteUnicastIpAddressEntry) DeleteUnicastIpAddressEntry = nullptr;
    decltype(&::GetUnicastIpAddressTable) GetUnicastIpAddressTable = nullptr;
    decltype(&::InitializeIpInterfaceEntry) InitializeIpInterfaceEntry = nullptr;
    decltype(&::GetIpInterfaceEntry) GetIpInterfaceEntry = nullptr;
    decltype(&::SetIpInterfaceEntry) SetIpInterfaceEntry = nullptr;
    decltype(&::InitializeIpForwardEntry) InitializeIpForwardEntry = nullptr;
    decltype(&::CreateIpForwardEntry2) CreateIpForwardEntry2 = nullptr;
    decltype(&::DeleteIpForwardEntry2) DeleteIpForwardEntry2 = nullptr;
    decltype(&::GetIpForwardTable2) GetIpForwardTable2 = nullptr;
    decltype(&::FreeMibTable) FreeMibTable = nullptr;
    decltype(&::NotifyRouteChange2) NotifyRouteChange2 = nullptr;
    decltype(&::NotifyIpInterfaceChange) NotifyIpInterfaceChange = nullptr;
    decltype(&::CancelMibChangeNotify2) CancelMibChangeNotify2 = nullptr;
    decltype(&::GetBestInterfaceEx) GetBestInterfaceEx = nullptr;
    DWORD(WINAPI* SetInterfaceDnsSettings)(GUID, const DnsInterfaceSettings*) = nullptr;
    BOOL(WINAPI* DnsFlushResolverCache)() = nullptr;

    Api() {
        ip = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        dns = ::LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        auto get = [](HMODULE m, auto& fn, const char* name) {
            fn = m ? reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
                         reinterpret_cast<void*>(::GetProcAddress(m, name)))
                   : nullptr;
        };
#define TV_RESOLVE(lib, name) get(lib, name, #name)
        TV_RESOLVE(ip, InitializeUnicastIpAddressEntry);
        TV_RESOLVE(ip, CreateUnicastIpAddressEntry);
        TV_RESOLVE(ip, DeleteUnicastIpAddressEntry);
        TV_RESOLVE(ip, GetUnicastIpAddressTable);
        TV_RESOLVE(ip, InitializeIpInterfaceEntry);
        TV_RESOLVE(ip, GetIpInterfaceEntry);
        TV_RESOLVE(ip, SetIpInterfaceEntry);
        TV_RESOLVE(ip, InitializeIpForwardEntry);
        TV_RESOLVE(ip, CreateIpForwardEntry2);
        TV_RESOLVE(ip, DeleteIpForwardEntry2);
        TV_RESOLVE(ip, GetIpForwardTable2);
        TV_RESOLVE(ip, FreeMibTable);
        TV_RESOLVE(ip, NotifyRouteChange2);
        TV_RESOLVE(ip, NotifyIpInterfaceChange);
        TV_RESOLVE(ip, CancelMibChangeNotify2);
        TV_RESOLVE(ip, GetBestInterfaceEx);
        TV_RESOLVE(ip, SetInterfaceDnsSettings);
        TV_RESOLVE(dns, DnsFlushResolverCache);
#undef TV_RESOLVE
    }
};

Api& api() {
    static Api a;
    return a;
}

#define TV_NEED(name)                                                                           \
    if (!api().name) return std::unexpected(std::string(#name) + " is missing from this system")

NetStatus check(const char* what, DWORD r) {
    if (r == NO_ERROR) return {};
    return std::unexpected(std::string(what) + ": " + WinErrorText(r));
}

MIB_IPFORWARD_ROW2 routeRow(uint64_t luid, const IpPrefix& p) {
    MIB_IPFORWARD_ROW2 row;
    api().InitializeIpForwardEntry(&row);
    row.InterfaceLuid.Value = luid;
    toSockaddr(p.addr, row.DestinationPrefix.Prefix);
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(p.length);
    // On-link: the next hop is unspecified in the prefix's family.
    row.NextHop.si_family = p.addr.is_v4() ? AF_INET : AF_INET6;
    row.Metric = 0;
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
    return row;
}

MIB_UNICASTIPADDRESS_ROW addressRow(uint64_t luid, const IpPrefix& p) {
    MIB_UNICASTIPADDRESS_ROW row;
    api().InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid.Value = luid;
    toSockaddr(p.addr, row.Address);
    row.OnLinkPrefixLength = static_cast<UINT8>(p.length);
    return row;
}

class Watch : public NetWatch {
public:
    explicit Watch(std::function<void()> fn) : fn_(std::move(fn)) {}
    ~Watch() override {
        if (route_) api().CancelMibChangeNotify2(route_);
        if (iface_) api().CancelMibChangeNotify2(iface_);
    }
    static void WINAPI onRoute(PVOID ctx, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
        static_cast<Watch*>(ctx)->fn_();
    }
    static void WINAPI onInterface(PVOID ctx, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
        static_cast<Watch*>(ctx)->fn_();
    }
    std::function<void()> fn_;
    HANDLE route_ = nullptr;
    HANDLE iface_ = nullptr;
};

class System : public NetConfig {
public:
    std::vector<IpPrefix> addresses(uint64_t luid) override {
        std::vector<IpPrefix> out;
        if (!api().GetUnicastIpAddressTable || !api().FreeMibTable) return out;
        PMIB_UNICASTIPADDRESS_TABLE t = nullptr;
        if (api().GetUnicastIpAddressTable(AF_UNSPEC, &t) != NO_ERROR) return out;
        for (ULONG i = 0; i < t->NumEntries; ++i) {
            const auto& r = t->Table[i];
            if (r.InterfaceLuid.Value != luid) continue;
            auto a = fromSockaddr(r.Address);
            // Link-local addresses are the system's own.
            if (a.is_v6() && a.to_v6().is_link_local()) continue;
            out.push_back({a, r.OnLinkPrefixLength});
        }
        api().FreeMibTable(t);
        return out;
    }

    std::vector<IpPrefix> routes(uint64_t luid) override {
        std::vector<IpPrefix> out;
        if (!api().GetIpForwardTable2 || !api().FreeMibTable) return out;
        PMIB_IPFORWARD_TABLE2 t = nullptr;
        if (api().GetIpForwardTable2(AF_UNSPEC, &t) != NO_ERROR) return out;
        for (ULONG i = 0; i < t->NumEntries; ++i) {
            const auto& r = t->Table[i];
            // Ours: the ones set by hand (not the system's on-link and host routes).
            if (r.InterfaceLuid.Value != luid || r.Protocol != static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT)) continue;
            out.push_back({fromSockaddr(r.DestinationPrefix.Prefix), r.DestinationPrefix.PrefixLength});
        }
        api().FreeMibTable(t);
        return out;
    }

    NetStatus addAddress(uint64_t luid, const IpPrefix& p) override {
        TV_NEED(InitializeUnicastIpAddressEntry);
        TV_NEED(CreateUnicastIpAddressEntry);
        auto row = addressRow(luid, p);
        row.DadState = IpDadStatePreferred;  // no duplicate-address detection: it would hold the address back
        return check(("add address " + p.text()).c_str(), api().CreateUnicastIpAddressEntry(&row));
    }

    NetStatus removeAddress(uint64_t luid, const IpPrefix& p) override {
        TV_NEED(InitializeUnicastIpAddressEntry);
        TV_NEED(DeleteUnicastIpAddressEntry);
        auto row = addressRow(luid, p);
        return check(("remove address " + p.text()).c_str(), api().DeleteUnicastIpAddressEntry(&row));
    }

    NetStatus setInterface(uint64_t luid, bool v6, uint32_t metric, uint32_t mtu) override {
        TV_NEED(InitializeIpInterfaceEntry);
        TV_NEED(GetIpInterfaceEntry);
        TV_NEED(SetIpInterfaceEntry);
        MIB_IPINTERFACE_ROW row;
        api().InitializeIpInterfaceEntry(&row);
        row.Family = v6 ? AF_INET6 : AF_INET;
        row.InterfaceLuid.Value = luid;
        if (auto r = check("read the adapter's settings", api().GetIpInterfaceEntry(&row)); !r) return r;
        row.UseAutomaticMetric = FALSE;
        row.Metric = metric;
        row.NlMtu = mtu;
        if (!v6) row.SitePrefixLength = 0;  // must be 0 for IPv4, or the call fails
        return check("set the adapter's metric and MTU", api().SetIpInterfaceEntry(&row));
    }

    NetStatus addRoute(uint64_t luid, const IpPrefix& p) override {
        TV_NEED(InitializeIpForwardEntry);
        TV_NEED(CreateIpForwardEntry2);
        auto row = routeRow(luid, p);
        return check(("add route " + p.text()).c_str(), api().CreateIpForwardEntry2(&row));
    }

    NetStatus removeRoute(uint64_t luid, const IpPrefix& p) override {
        TV_NEED(InitializeIpForwardEntry);
        TV_NEED(DeleteIpForwardEntry2);
        auto row = routeRow(luid, p);
        return check(("remove route " + p.text()).c_str(), api().DeleteIpForwardEntry2(&row));
    }

    NetStatus setDns(uint64_t, const std::string& guid, bool v6, const std::vector<asio::ip::address>& servers) override {
        std::wstring list;
        for (const auto& s : servers) list += (list.empty() ? L"" : L",") + wide(s.to_string());
        if (api().SetInterfaceDnsSettings) {
            GUID g{};
            if (!parseGuid(guid, g)) return std::unexpected("bad adapter GUID " + guid);
            DnsInterfaceSettings s{};
            s.Version = 1;
            s.Flags = kDnsSettingNameServer | (v6 ? kDnsSettingIpv6 : 0);
            s.NameServer = list.data();
            return check("set the adapter's DNS servers", api().SetInterfaceDnsSettings(g, &s));
        }
        // Before Windows 10 2004: the interface's own registry values.
        std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + (v6 ? L"Tcpip6" : L"Tcpip") +
                           L"\\Parameters\\Interfaces\\" + wide(guid);
        DWORD r = ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"NameServer", REG_SZ, list.c_str(),
                                    static_cast<DWORD>((list.size() + 1) * sizeof(wchar_t)));
        return check("set the adapter's DNS servers in the registry", r);
    }

    void flushDns() override {
        if (api().DnsFlushResolverCache) api().DnsFlushResolverCache();
    }

    NetStatus allowInbound(const std::string& rule, const std::vector<asio::ip::address>& local) override {
        std::wstring list;
        for (const auto& a : local) list += (list.empty() ? L"" : L",") + wide(a.to_string());
        wchar_t self[MAX_PATH * 2];
        DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
        if (n == 0 || n >= MAX_PATH * 2) return std::unexpected("firewall rule: this program's path is unknown");
        return withRules([&](INetFwRules* rules) -> NetStatus {
            INetFwRule* r = nullptr;
            HRESULT hr = ::CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                                            reinterpret_cast<void**>(&r));
            if (FAILED(hr)) return std::unexpected("firewall rule: " + WinErrorText(static_cast<DWORD>(hr)));
            Bstr name(wide(rule)), app(self), addresses(list), group(L"Tunvora");
            r->put_Name(name.get());
            r->put_ApplicationName(app.get());
            r->put_Grouping(group.get());
            r->put_Protocol(NET_FW_IP_PROTOCOL_TCP);
            r->put_LocalAddresses(addresses.get());
            r->put_Direction(NET_FW_RULE_DIR_IN);
            r->put_Action(NET_FW_ACTION_ALLOW);
            r->put_Profiles(NET_FW_PROFILE2_ALL);
            r->put_Enabled(VARIANT_TRUE);
            hr = rules->Add(r);
            r->Release();
            if (FAILED(hr)) return std::unexpected("firewall rule: " + WinErrorText(static_cast<DWORD>(hr)));
            return {};
        });
    }

    void removeInbound(const std::string& rule) override {
        (void)withRules([&](INetFwRules* rules) -> NetStatus {
            Bstr name(wide(rule));
            // Remove takes one rule of the name at a time.
            for (int i = 0; i < 16 && SUCCEEDED(rules->Remove(name.get())); ++i) {
            }
            return {};
        });
    }

    uint32_t uplink(bool v6, uint64_t skipLuid) override {
        uint32_t best = 0;
        if (api().GetIpForwardTable2 && api().FreeMibTable) {
            PMIB_IPFORWARD_TABLE2 t = nullptr;
            if (api().GetIpForwardTable2(v6 ? AF_INET6 : AF_INET, &t) == NO_ERROR) {
                ULONG bestMetric = ~0u;
                for (ULONG i = 0; i < t->NumEntries; ++i) {
                    const auto& r = t->Table[i];
                    if (r.DestinationPrefix.PrefixLength != 0 || r.InterfaceLuid.Value == skipLuid) continue;
                    ULONG m = r.Metric + interfaceMetric(r.InterfaceLuid.Value, v6);
                    if (m < bestMetric) {
                        bestMetric = m;
                        best = r.InterfaceIndex;
                    }
                }
                api().FreeMibTable(t);
            }
        }
        if (best || !api().GetBestInterfaceEx) return best;
        // No table: where a public address would go.
        sockaddr_storage to{};
        if (v6) {
            auto* s = reinterpret_cast<sockaddr_in6*>(&to);
            s->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, "2001:4860:4860::8888", &s->sin6_addr);
        } else {
            auto* s = reinterpret_cast<sockaddr_in*>(&to);
            s->sin_family = AF_INET;
            ::inet_pton(AF_INET, "8.8.8.8", &s->sin_addr);
        }
        DWORD index = 0;
        return api().GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&to), &index) == NO_ERROR ? index : 0;
    }

    std::unique_ptr<NetWatch> watch(std::function<void()> changed) override {
        auto w = std::make_unique<Watch>(std::move(changed));
        if (!api().NotifyRouteChange2 || !api().NotifyIpInterfaceChange || !api().CancelMibChangeNotify2) return nullptr;
        if (api().NotifyRouteChange2(AF_UNSPEC, &Watch::onRoute, w.get(), FALSE, &w->route_) != NO_ERROR) w->route_ = nullptr;
        if (api().NotifyIpInterfaceChange(AF_UNSPEC, &Watch::onInterface, w.get(), FALSE, &w->iface_) != NO_ERROR)
            w->iface_ = nullptr;
        if (!w->route_ && !w->iface_) return nullptr;
        return w;
    }

private:
    class Bstr {
    public:
        explicit Bstr(const std::wstring& s) : b_(::SysAllocString(s.c_str())) {}
        ~Bstr() { ::SysFreeString(b_); }
        Bstr(const Bstr&) = delete;
        Bstr& operator=(const Bstr&) = delete;
        BSTR get() const { return b_; }

    private:
        BSTR b_;
    };

    // The Windows Firewall's rule list, on a COM apartment of this call's own.
    template <typename Fn>
    static NetStatus withRules(Fn fn) {
        HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        INetFwPolicy2* policy = nullptr;
        INetFwRules* rules = nullptr;
        NetStatus result;
        HRESULT hr = ::CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                        reinterpret_cast<void**>(&policy));
        if (SUCCEEDED(hr)) hr = policy->get_Rules(&rules);
        if (SUCCEEDED(hr)) result = fn(rules);
        else result = std::unexpected("the firewall's rules: " + WinErrorText(static_cast<DWORD>(hr)));
        if (rules) rules->Release();
        if (policy) policy->Release();
        if (SUCCEEDED(init)) ::CoUninitialize();
        return result;
    }

    static bool parseGuid(const std::string& text, GUID& g) {
        unsigned long d1 = 0;
        unsigned d2 = 0, d3 = 0, b[8] = {};
        if (std::sscanf(text.c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                        &b[4], &b[5], &b[6], &b[7]) != 11)
            return false;
        g.Data1 = d1;
        g.Data2 = static_cast<unsigned short>(d2);
        g.Data3 = static_cast<unsigned short>(d3);
        for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b[i]);
        return true;
    }

    static ULONG interfaceMetric(uint64_t luid, bool v6) {
        if (!api().InitializeIpInterfaceEntry || !api().GetIpInterfaceEntry) return 0;
        MIB_IPINTERFACE_ROW row;
        api().InitializeIpInterfaceEntry(&row);
        row.Family = v6 ? AF_INET6 : AF_INET;
        row.InterfaceLuid.Value = luid;
        return api().GetIpInterfaceEntry(&row) == NO_ERROR ? row.Metric : 0;
    }
};

}  // namespace

std::unique_ptr<NetConfig> MakeSystemNetConfig() { return std::make_unique<System>(); }

}  // namespace core::tun
