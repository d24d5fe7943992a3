// Start at login on Windows: the Task Scheduler task registered, read back
// through the scheduler, and deleted again.
#include <windows.h>
#include <oleauto.h>
#include <taskschd.h>

#include <gtest/gtest.h>

#include <string>

#include "utils/autostart.h"
#include "utils/paths.h"
#include "utils/wide_win.h"

namespace {

// The task's XML as the scheduler keeps it; empty when there is none.
std::string registeredXml() {
    ITaskService* svc = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                reinterpret_cast<void**>(&svc))))
        return {};
    VARIANT none;
    VariantInit(&none);
    std::string out;
    ITaskFolder* folder = nullptr;
    IRegisteredTask* task = nullptr;
    BSTR root = SysAllocString(L"\\"), name = SysAllocString(L"Tunvora"), xml = nullptr;
    if (SUCCEEDED(svc->Connect(none, none, none, none)) && SUCCEEDED(svc->GetFolder(root, &folder)) &&
        SUCCEEDED(folder->GetTask(name, &task)) && SUCCEEDED(task->get_Xml(&xml)) && xml)
        out = utils::Narrow(xml);
    SysFreeString(xml);
    SysFreeString(root);
    SysFreeString(name);
    if (task) task->Release();
    if (folder) folder->Release();
    svc->Release();
    return out;
}

TEST(WinAutostart, TheLogonTaskComesAndGoes) {
    HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_TRUE(utils::SetAutostart(false)) << "off when it is off";
    EXPECT_FALSE(utils::AutostartEnabled());
    auto on = utils::SetAutostart(true);
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_TRUE(utils::AutostartEnabled());
    // Our definition reached the scheduler. Wine's keeps only part of it: its
    // logon triggers, principals and the command are stubs there, so what it
    // gives back lacks them; the whole definition is checked on Linux
    // (tests/utils/autostart_test.cpp).
    std::string xml = registeredXml();
    for (const char* kept : {"<Author>Tunvora</Author>", "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
                             "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
                             "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"})
        EXPECT_NE(xml.find(kept), std::string::npos) << kept << "\n" << xml;
    ASSERT_TRUE(utils::SetAutostart(true)) << "on again replaces it";
    ASSERT_TRUE(utils::SetAutostart(false));
    EXPECT_FALSE(utils::AutostartEnabled());
    if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace
