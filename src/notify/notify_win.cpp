// Windows: the Start-menu shortcut through the WScript.Shell automation
// object, and the toast through PowerShell's access to the toast API.

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "notify/notify.h"
#include "notify/platform.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/strings.h"
#include "utils/wide_win.h"

namespace fs = std::filesystem;

namespace notify {
namespace {

std::string hresultText(const char* what, HRESULT hr) {
    // HRESULT is signed, so it is cast to match %08lX; E_UNEXPECTED, for one, reads "HRESULT
    // 0x8000FFFF".
    return utils::sprintf("%s: HRESULT 0x%08lX", what, static_cast<unsigned long>(hr));
}

// Without %APPDATA% the paths become relative to the working folder.
fs::path appData() {
    const wchar_t* v = ::_wgetenv(L"APPDATA");
    return v ? fs::path(v) : fs::path();
}

// A BSTR that frees itself.
struct Bstr {
    explicit Bstr(const std::string& s) : b(::SysAllocString(utils::Widen(s).c_str())) {}
    ~Bstr() { ::SysFreeString(b); }
    // A copy would hold the same BSTR and free it a second time.
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR b;
};

// Late binding: the object turns a member's name into the number that Invoke takes. The cast is
// there because GetIDsOfNames wants a non-const name pointer.
HRESULT dispId(IDispatch* obj, const wchar_t* name, DISPID* id) {
    LPOLESTR n = const_cast<LPOLESTR>(name);
    return obj->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, id);
}

// obj.name(args...) with string arguments; result may be null.
HRESULT callMethod(IDispatch* obj, const wchar_t* name, const std::vector<std::string>& args, VARIANT* result) {
    DISPID id;
    HRESULT hr = dispId(obj, name, &id);
    if (FAILED(hr)) return hr;
    std::vector<VARIANT> v(args.size());
    for (size_t i = 0; i < args.size(); ++i) {  // DISPPARAMS take the arguments last to first
        ::VariantInit(&v[i]);
        v[i].vt = VT_BSTR;
        // With two arguments, v[0] gets args[1] and v[1] gets args[0].
        v[i].bstrVal = ::SysAllocString(utils::Widen(args[args.size() - 1 - i]).c_str());
    }
    DISPPARAMS params{v.data(), nullptr, static_cast<UINT>(v.size()), 0};
    hr = obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, nullptr, nullptr);
    // Invoke leaves ownership of the arguments with its caller, so their strings are freed here
    // whether or not the call succeeded.
    for (auto& x : v) ::VariantClear(&x);
    return hr;
}

HRESULT putProperty(IDispatch* obj, const wchar_t* name, const std::string& value) {
    DISPID id;
    HRESULT hr = dispId(obj, name, &id);
    if (FAILED(hr)) return hr;
    Bstr b(value);
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_BSTR;
    // v only borrows the string that b owns; clearing v the way callMethod does would free it
    // twice.
    v.bstrVal = b.b;
    // A property put passes the new value as a named argument with the id DISPID_PROPERTYPUT,
    // hence one argument and one name in params.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&v, &named, 1, 1};
    return obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
}

}  // namespace

namespace detail {

std::string iconFolder() { return utils::Utf8FromPath(appData() / "Tunvora"); }

std::string shortcutPath() {
    return utils::Utf8FromPath(appData() / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Tunvora.lnk");
}

utils::Status showToast(const std::string& appID, const std::string& title, const std::string& body,
                        const std::string& iconPath) {
    // getenv gives null for an unset variable, which a std::string cannot be built from. The empty
    // string makes toastCommand fall back to a bare powershell.exe.
    const char* root = std::getenv("SystemRoot");
    ToastCommand cmd = toastCommand(root ? root : "", appID, title, body, iconPath);
    utils::ProcessOptions o;
    o.program = cmd.program;
    o.args = cmd.args;
    o.env = cmd.env;
    o.output = utils::Output::Merged;
    o.hideWindow = true;
    auto proc = utils::Process::start(o);
    if (!proc) return utils::fail("toast: " + proc.error().message());
    std::string out;
    char buf[4096];
    // The output is drained before wait: a child that fills the pipe blocks until someone reads
    // it, so waiting first could hang both sides.
    for (long n; (n = (*proc)->readOutput(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    utils::ExitStatus st = (*proc)->wait();
    if (!st.success()) return utils::fail("toast: " + st.text() + "; out=" + out);
    return {};
}

}  // namespace detail

utils::Status CreateShortcut(const std::string& shortcutPath, const std::string& targetPath, const std::string& appID,
                             const std::string& iconPath) {
    if (auto st = utils::MakeDirs(utils::Utf8FromPath(utils::PathFromUtf8(shortcutPath).parent_path())); !st)
        return st;

    HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // a failure here is not fatal
    auto uninit = [&] {
        // CoUninitialize has to pair with a successful CoInitializeEx. S_FALSE, for a thread
        // already initialised, counts as success; RPC_E_CHANGED_MODE does not, and must not be
        // balanced.
        if (SUCCEEDED(init)) ::CoUninitialize();
    };

    CLSID clsid;
    HRESULT hr = ::CLSIDFromProgID(L"WScript.Shell", &clsid);
    IUnknown* unknown = nullptr;
    if (SUCCEEDED(hr)) hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unknown));
    if (FAILED(hr)) {
        uninit();
        return utils::fail(hresultText("create WScript.Shell", hr));
    }
    IDispatch* shell = nullptr;
    hr = unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&shell));
    // After a successful QueryInterface shell holds its own reference, so this one can go before
    // hr is checked.
    unknown->Release();
    if (FAILED(hr)) {
        uninit();
        return utils::fail(hresultText("WScript.Shell dispatch", hr));
    }

    VARIANT result;
    ::VariantInit(&result);
    hr = callMethod(shell, L"CreateShortcut", {shortcutPath}, &result);
    // A call can succeed and still return no object. There is no failing hr to report then, so
    // E_UNEXPECTED is used.
    if (FAILED(hr) || result.vt != VT_DISPATCH || !result.pdispVal) {
        ::VariantClear(&result);
        shell->Release();
        uninit();
        return utils::fail(hresultText("CreateShortcut", FAILED(hr) ? hr : E_UNEXPECTED));
    }
    // No reference is added here: result owns the object, and link is valid only until result is
    // cleared.
    IDispatch* link = result.pdispVal;

    // Each property is best effort; Save decides the outcome.
    putProperty(link, L"TargetPath", targetPath);
    putProperty(link, L"WorkingDirectory", utils::Utf8FromPath(utils::PathFromUtf8(targetPath).parent_path()));
    putProperty(link, L"AppUserModelID", appID);
    // IconLocation is a path and an icon index joined by a comma; index 0 is the first icon in the
    // file.
    if (!iconPath.empty()) putProperty(link, L"IconLocation", iconPath + ",0");
    hr = callMethod(link, L"Save", {}, nullptr);

    ::VariantClear(&result);  // releases the shortcut object
    shell->Release();
    // Comes after the last Release, because interface pointers must not be used once COM is shut
    // down on the thread.
    uninit();
    if (FAILED(hr)) return utils::fail(hresultText("Save shortcut", hr));
    return {};
}

}  // namespace notify
