// Start at login through the Task Scheduler: a task at this user's logon that
// runs the program with the highest privileges, so the elevated program
// starts without a consent prompt at every login. The task is given in its
// XML form (utils/autostart.cpp), which is written and tested everywhere.

// clang-format off
#include <windows.h>
#include <oleauto.h>
#include <taskschd.h>
// clang-format on

#include "utils/autostart.h"
#include "utils/paths.h"
#include "utils/syserr_win.h"
#include "utils/wide_win.h"

namespace utils {
namespace {

template <class T>
struct Com {
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p) p->Release();
    }
    T** put() { return &p; }
    T* operator->() const { return p; }
};

struct Bstr {
    BSTR b;
    explicit Bstr(const std::wstring& s) : b(SysAllocString(s.c_str())) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(b); }
    operator BSTR() const { return b; }
};

struct ComApartment {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~ComApartment() {
        // A thread that already had its own apartment keeps it.
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

Status failed(const std::string& what, HRESULT hr) {
    return fail("task scheduler: " + what + ": " + WindowsErrorText(static_cast<DWORD>(hr)));
}

VARIANT text(BSTR b) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = b;
    return v;
}

VARIANT none() {
    VARIANT v;
    VariantInit(&v);
    return v;
}

// "DOMAIN\user" of this process's token: the logon the task waits for.
Result<std::wstring> currentUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail("open the process token");
    char buf[512];
    DWORD n = 0;
    bool ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &n);
    CloseHandle(token);
    if (!ok) return fail("read the process token: " + WindowsErrorText(GetLastError()));
    wchar_t name[256], domain[256];
    DWORD nn = 256, dn = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, name, &nn, domain, &dn, &use))
        return fail("look up this user: " + WindowsErrorText(GetLastError()));
    return std::wstring(domain) + L"\\" + name;
}

Status rootFolder(Com<ITaskService>& svc, Com<ITaskFolder>& folder) {
    HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                  reinterpret_cast<void**>(svc.put()));
    if (FAILED(hr)) return failed("start", hr);
    if (hr = svc->Connect(none(), none(), none(), none()); FAILED(hr)) return failed("connect", hr);
    Bstr root(L"\\");
    if (hr = svc->GetFolder(root, folder.put()); FAILED(hr)) return failed("open the root folder", hr);
    return {};
}

// Registered from its XML form: the one way Wine's scheduler takes it too.
Status registerTask(ITaskFolder* folder, const std::string& exe, const std::wstring& user) {
    Bstr name(Widen(kAutostartTask)), xml(Widen(AutostartTaskXml(exe, Narrow(user.c_str())))), userB(user);
    Com<IRegisteredTask> registered;
    HRESULT hr = folder->RegisterTask(name, xml, TASK_CREATE_OR_UPDATE, text(userB), none(),
                                      TASK_LOGON_INTERACTIVE_TOKEN, none(), registered.put());
    if (FAILED(hr)) return failed("register the task", hr);
    return {};
}

}  // namespace

Status SetAutostart(bool on) {
    ComApartment com;
    Com<ITaskService> svc;
    Com<ITaskFolder> folder;
    if (auto st = rootFolder(svc, folder); !st) return st;
    if (!on) {
        Bstr name(Widen(kAutostartTask));
        HRESULT hr = folder->DeleteTask(name, 0);
        if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return failed("remove the task", hr);
        return {};
    }
    auto exe = ExecutablePath();
    if (!exe) return std::unexpected(exe.error());
    auto user = currentUser();
    if (!user) return std::unexpected(user.error());
    return registerTask(folder.p, *exe, *user);
}

bool AutostartEnabled() {
    ComApartment com;
    Com<ITaskService> svc;
    Com<ITaskFolder> folder;
    if (!rootFolder(svc, folder)) return false;
    Bstr name(Widen(kAutostartTask));
    Com<IRegisteredTask> task;
    return SUCCEEDED(folder->GetTask(name, task.put()));
}

}  // namespace utils
