/* A stand-in for tunvora.exe in the setup program's tests: it waits on the
 * quit event the way the program does and reports what it saw.
 *
 *   standin [wait]     create Global\Tunvora-quit, wait on it, end the orderly way
 *   standin ignore     create the event but never end (a hung program)
 *   standin unblock    what the uninstaller runs as the kill switch's core
 *   standin token-set | token-check   the stored token (Credential Manager)
 *
 * Each step is one line appended to the file named by TUNVORA_STANDIN_LOG.
 * The build's version (STANDIN_VERSION) is embedded so that a test can tell
 * which build's file sat on disk when this one ended. */
#include <windows.h>
#include <sddl.h>
#include <wincred.h>

#include <stdio.h>
#include <string.h>

#ifndef STANDIN_VERSION
#define STANDIN_VERSION "0"
#endif

/* Found by scanning the file on disk: the marker, then digits. */
volatile const char kVersionTag[] = "STANDIN-VERSION<" STANDIN_VERSION ">";

static void logLine(const char* fmt, const char* arg) {
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("TUNVORA_STANDIN_LOG", path, sizeof path);
    if (n == 0 || n >= sizeof path) return;
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, fmt, arg);
    fputc('\n', f);
    fclose(f);
}

/* The version of the build that is now our own file on disk: replaced
 * before we ended means the setup did not wait for us. */
static void versionOnDisk(char* out, size_t size) {
    static char buf[1 << 20];
    wchar_t self[MAX_PATH];
    snprintf(out, size, "unreadable");
    GetModuleFileNameW(NULL, self, MAX_PATH);
    HANDLE h = CreateFileW(self, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD got = 0;
    ReadFile(h, buf, sizeof buf, &got, NULL);
    CloseHandle(h);
    static const char marker[] = "STANDIN-VERSION<";
    size_t m = sizeof marker - 1;
    for (DWORD i = 0; i + m < got; i++) {
        if (memcmp(buf + i, marker, m) != 0 || buf[i + m] < '0' || buf[i + m] > '9') continue;
        size_t j = 0;
        for (const char* p = buf + i + m; p < buf + got && *p != '>' && j + 1 < size; p++) out[j++] = *p;
        out[j] = 0;
        return;
    }
}

static HANDLE createQuitEvent(void) {
    PSECURITY_DESCRIPTOR sd = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;BA)(A;;GA;;;SY)", SDDL_REVISION_1, &sd,
                                                              NULL))
        return NULL;
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    HANDLE e = CreateEventW(&sa, FALSE, FALSE, L"Global\\Tunvora-quit");
    LocalFree(sd);
    return e;
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "wait";
    (void)kVersionTag[0];
    if (strcmp(mode, "unblock") == 0) {
        logLine("unblock %s", STANDIN_VERSION);
        return 0;
    }
    if (strcmp(mode, "token-set") == 0 || strcmp(mode, "token-check") == 0) {
        if (mode[6] == 'c') {
            PCREDENTIALW c = NULL;
            if (!CredReadW(L"Tunvora:authToken", CRED_TYPE_GENERIC, 0, &c)) return 1;
            CredFree(c);
            return 0;
        }
        static const char secret[] = "token-of-the-test";
        CREDENTIALW c = {0};
        c.Type = CRED_TYPE_GENERIC;
        c.TargetName = L"Tunvora:authToken";
        c.CredentialBlobSize = sizeof secret - 1;
        c.CredentialBlob = (LPBYTE)secret;
        c.Persist = CRED_PERSIST_LOCAL_MACHINE;
        c.UserName = L"authToken";
        return CredWriteW(&c, 0) ? 0 : 1;
    }
    HANDLE quit = createQuitEvent();
    if (!quit) {
        char err[32];
        snprintf(err, sizeof err, "%lu", GetLastError());
        logLine("no event: %s", err);
        return 2;
    }
    logLine("waiting %s", STANDIN_VERSION);
    if (strcmp(mode, "ignore") == 0) {
        Sleep(5 * 60 * 1000);
        return 0;
    }
    if (WaitForSingleObject(quit, 5 * 60 * 1000) != WAIT_OBJECT_0) {
        logLine("timed out %s", STANDIN_VERSION);
        return 3;
    }
    /* As the program does, let go of the event first, then stop the core,
     * restore the proxy setting or take a TUN run down: a setup that only
     * watched the event would overtake the teardown. */
    CloseHandle(quit);
    Sleep(1500);
    char onDisk[64];
    versionOnDisk(onDisk, sizeof onDisk);
    logLine("quit, file on disk: %s", onDisk);
    return 0;
}
