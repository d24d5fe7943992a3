/*
 * A stand-in for wintun.dll, for running tunvora-core.exe's TUN code under
 * Wine, which has no TUN driver. It exports the wintun 0.14 API with the
 * documented semantics, and carries the packets of a session over a loopback
 * TCP connection to tests/windows/tun/wintun_relay.py, which owns a Linux TUN
 * device.
 *
 * Build:
 *   x86_64-w64-mingw32-gcc-posix -O2 -shared -static -o wintun.dll \
 *       wintun_standin.c wintun_standin.def -lws2_32 -liphlpapi
 *
 * Environment:
 *   TUNVORA_WINTUN_RELAY  host:port (IPv4) of the relay; WintunStartSession
 *                         connects there.
 *   TUNVORA_WINTUN_STATE  folder holding one "<name>.adapter" file (its GUID)
 *                         per adapter that exists, shared by all processes;
 *                         unset: adapters live only as long as the process.
 *   TUNVORA_WINTUN_LOG    file that gets one line per API call (not per
 *                         packet), appended and flushed line by line.
 *   Both paths may be Windows paths (Z:\tmp\x) or, under Wine, Unix ones.
 *
 * Link framing, both ways: a 2-byte big-endian length, then the IP packet.
 *
 * Rings: each direction holds at most Capacity bytes of outstanding packets,
 * counting a 4-byte header and the size rounded up to 4 bytes per packet, as
 * a wintun ring does. Packets go to the link in the order they were
 * allocated (wintun's rule): a packet allocated but never sent holds back the
 * ones allocated after it. A full receive ring drops incoming packets.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#define _CRT_RAND_S
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <ifdef.h>
#include <ipifcons.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

/* ---- The API's types, declared from wintun's documentation ---- */

typedef struct standin_adapter *WINTUN_ADAPTER_HANDLE;
typedef struct standin_session *WINTUN_SESSION_HANDLE;

typedef enum {
    WINTUN_LOG_INFO = 0,
    WINTUN_LOG_WARN = 1,
    WINTUN_LOG_ERR = 2
} WINTUN_LOGGER_LEVEL;

typedef void(CALLBACK *WINTUN_LOGGER_CALLBACK)(WINTUN_LOGGER_LEVEL Level, DWORD64 Timestamp, LPCWSTR Message);

#define STANDIN_MIN_RING_CAPACITY 0x20000UL
#define STANDIN_MAX_RING_CAPACITY 0x4000000UL
#define STANDIN_MAX_IP_PACKET_SIZE 0xFFFFUL
#define STANDIN_MAX_NAME 128 /* characters, with the terminating zero */
#define STANDIN_DRIVER_VERSION 0x0000000EUL

#define EXPORT __declspec(dllexport)

/* ---- Objects ---- */

#define ADAPTER_MAGIC 0x41647074UL /* live adapter handle */
#define SESSION_MAGIC 0x53657373UL /* live session handle */
#define DEAD_MAGIC 0xDEADDEADUL    /* closed; kept to catch a second close */

#define PKT_ALLOCATED 0x50416c63UL /* send: allocated, being filled */
#define PKT_COMMITTED 0x50436d74UL /* send: WintunSendPacket called */
#define PKT_QUEUED 0x50517565UL    /* receive: in the ring, not yet taken */
#define PKT_TAKEN 0x5054616bUL     /* receive: returned, not yet released */

struct standin_session;

struct pkt {
    struct pkt *next;
    struct standin_session *owner;
    DWORD magic;
    DWORD size;
    DWORD cost;
    DWORD pad;
    BYTE data[]; /* 16-byte aligned: the header is 32 bytes */
};

struct standin_adapter {
    DWORD magic;
    BOOL created; /* by WintunCreateAdapter (else WintunOpenAdapter) */
    GUID guid;
    WCHAR name[STANDIN_MAX_NAME];
    struct standin_session *session;
};

struct standin_session {
    DWORD magic;
    DWORD capacity;
    struct standin_adapter *adapter;
    SOCKET sock;
    HANDLE read_event; /* manual reset: set while packets wait or the link ended */
    HANDLE reader;
    HANDLE writer;

    CRITICAL_SECTION rx_lock;
    struct pkt *rx_head, *rx_tail; /* waiting for WintunReceivePacket */
    DWORD rx_used;                 /* bytes of queued and taken packets */
    BOOL rx_eof;
    BOOL rx_corrupt;
    BOOL rx_warned;
    LONG64 received; /* packets handed out by WintunReceivePacket */
    LONG64 dropped;  /* frames lost to a full receive ring */

    CRITICAL_SECTION tx_lock;
    CONDITION_VARIABLE tx_cond;
    struct pkt *tx_head, *tx_tail; /* in allocation order */
    DWORD tx_used;
    BOOL tx_eof;  /* the link ended */
    BOOL closing; /* WintunEndSession: send what is committed, then stop */
    LONG64 sent;  /* packets written to the link */
};

static CRITICAL_SECTION g_lock; /* the log, the adapter table, the logger */
static WINTUN_LOGGER_CALLBACK g_logger;

/* Adapters that exist, when no state folder is set. */
struct mem_adapter {
    WCHAR name[STANDIN_MAX_NAME];
    GUID guid;
};
static struct mem_adapter g_mem_adapters[64];

/* ---- Small helpers ---- */

static DWORD align4(DWORD n) { return (n + 3) & ~(DWORD)3; }

static void to_utf8(LPCWSTR w, char *out, size_t outsz)
{
    if (!w) {
        snprintf(out, outsz, "(null)");
        return;
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, out, (int)outsz, NULL, NULL);
    if (n <= 0)
        snprintf(out, outsz, "(unconvertible)");
}

static void guid_text(const GUID *g, char *out, size_t outsz)
{
    snprintf(out, outsz, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned long)g->Data1,
             g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5],
             g->Data4[6], g->Data4[7]);
}

static BOOL guid_parse(const char *s, GUID *g)
{
    unsigned long d1;
    unsigned d2, d3, b[8];
    if (sscanf(s, "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
               &b[5], &b[6], &b[7]) != 11)
        return FALSE;
    g->Data1 = d1;
    g->Data2 = (unsigned short)d2;
    g->Data3 = (unsigned short)d3;
    for (int i = 0; i < 8; i++)
        g->Data4[i] = (unsigned char)b[i];
    return TRUE;
}

static void random_guid(GUID *g)
{
    unsigned int r[4];
    for (int i = 0; i < 4; i++)
        if (rand_s(&r[i]) != 0)
            r[i] = (unsigned int)GetTickCount() * 2654435761u + (unsigned int)i;
    memcpy(g, r, sizeof *g);
    g->Data3 = (unsigned short)((g->Data3 & 0x0FFF) | 0x4000); /* version 4 */
    g->Data4[0] = (unsigned char)((g->Data4[0] & 0x3F) | 0x80);
}

/*
 * A path from the environment, as a Windows path. Under Wine a Unix path
 * ("/tmp/x") is turned into its DOS form through Wine's own export, so it
 * works whatever the current drive is. Returns FALSE when unset.
 */
static BOOL env_path(LPCWSTR var, WCHAR *out, DWORD outlen)
{
    DWORD n = GetEnvironmentVariableW(var, out, outlen);
    if (n == 0 || n >= outlen)
        return FALSE;
    if (out[0] == L'/') {
        typedef WCHAR *(CDECL * dos_name_fn)(const char *);
        HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
        dos_name_fn to_dos = k32 ? (dos_name_fn)(void *)GetProcAddress(k32, "wine_get_dos_file_name") : NULL;
        char unix_path[MAX_PATH * 3];
        if (to_dos && WideCharToMultiByte(CP_UTF8, 0, out, -1, unix_path, sizeof unix_path, NULL, NULL) > 0) {
            WCHAR *dos = to_dos(unix_path);
            if (dos) {
                if (wcslen(dos) < outlen)
                    wcscpy(out, dos);
                HeapFree(GetProcessHeap(), 0, dos);
            }
        }
    }
    return TRUE;
}

/* ---- The call log ---- */

static void trace(const char *fmt, ...)
{
    WCHAR path[MAX_PATH];
    char line[1024];
    va_list ap;
    DWORD err = GetLastError();

    if (!env_path(L"TUNVORA_WINTUN_LOG", path, MAX_PATH)) {
        SetLastError(err);
        return;
    }
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    if (n > (int)sizeof line - 2)
        n = (int)sizeof line - 2;
    line[n++] = '\n';

    /* Opened per line, so nothing stays buffered. Append-only access does not
     * make concurrent appends from several processes safe under Wine (lines
     * get overwritten), so a named mutex, shared by every process of the
     * wineserver, orders them. An abandoned mutex (a killed writer) is
     * still taken. */
    EnterCriticalSection(&g_lock);
    HANDLE mutex = CreateMutexW(NULL, FALSE, L"Local\\TunvoraWintunStandinLog");
    if (mutex)
        WaitForSingleObject(mutex, 5000);
    HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f != INVALID_HANDLE_VALUE) {
        DWORD done;
        SetFilePointer(f, 0, NULL, FILE_END);
        WriteFile(f, line, (DWORD)n, &done, NULL);
        CloseHandle(f);
    }
    if (mutex) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    LeaveCriticalSection(&g_lock);
    SetLastError(err);
}

/* The caller's logger, as wintun calls it: level, time (100 ns since 1601), text. */
static void say(WINTUN_LOGGER_LEVEL level, const WCHAR *fmt, ...)
{
    WINTUN_LOGGER_CALLBACK cb;
    WCHAR msg[512];
    va_list ap;
    DWORD err = GetLastError();

    EnterCriticalSection(&g_lock);
    cb = g_logger;
    LeaveCriticalSection(&g_lock);
    if (!cb)
        return;
    va_start(ap, fmt);
    _vsnwprintf(msg, 511, fmt, ap);
    va_end(ap);
    msg[511] = 0;
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    cb(level, ((DWORD64)ft.dwHighDateTime << 32) | ft.dwLowDateTime, msg);
    SetLastError(err);
}

/* ---- Adapters that outlive a process: <state>\<name>.adapter ---- */

static BOOL name_ok(LPCWSTR name)
{
    if (!name)
        return FALSE;
    size_t n = wcsnlen(name, STANDIN_MAX_NAME);
    return n > 0 && n < STANDIN_MAX_NAME;
}

/* The state file's path, with characters that a file name cannot hold as %XX. */
static BOOL state_file(LPCWSTR name, WCHAR *out, size_t outlen)
{
    WCHAR dir[MAX_PATH];
    if (!env_path(L"TUNVORA_WINTUN_STATE", dir, MAX_PATH))
        return FALSE;
    size_t len = wcslen(dir);
    if (len + 1 + wcslen(name) * 3 + 9 >= outlen)
        return FALSE;
    wcscpy(out, dir);
    if (len && out[len - 1] != L'\\' && out[len - 1] != L'/')
        out[len++] = L'\\';
    for (const WCHAR *p = name; *p; p++) {
        if (*p < 0x20 || *p == L'%' || wcschr(L"<>:\"/\\|?*", *p)) {
            swprintf(out + len, 4, L"%%%02X", (unsigned)(*p & 0xFF));
            len += 3;
        } else {
            out[len++] = *p;
        }
    }
    wcscpy(out + len, L".adapter");
    return TRUE;
}

/* Records that the adapter exists. Returns whether it existed already. */
static BOOL adapter_record(LPCWSTR name, const GUID *guid)
{
    WCHAR path[MAX_PATH * 2];
    char text[64];
    BOOL existed = FALSE;

    guid_text(guid, text, sizeof text);
    if (state_file(name, path, MAX_PATH * 2)) {
        HANDLE f = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, NULL);
        if (f == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
            existed = TRUE;
            f = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, NULL);
        }
        if (f != INVALID_HANDLE_VALUE) {
            DWORD done;
            WriteFile(f, text, (DWORD)strlen(text), &done, NULL);
            WriteFile(f, "\n", 1, &done, NULL);
            CloseHandle(f);
        }
        return existed;
    }
    struct mem_adapter *slot = NULL;
    for (size_t i = 0; i < sizeof g_mem_adapters / sizeof g_mem_adapters[0]; i++) {
        struct mem_adapter *a = &g_mem_adapters[i];
        if (a->name[0] && _wcsicmp(a->name, name) == 0) {
            slot = a;
            existed = TRUE;
            break;
        }
        if (!a->name[0] && !slot)
            slot = a;
    }
    if (slot) {
        wcscpy(slot->name, name);
        slot->guid = *guid;
    }
    return existed;
}

static BOOL adapter_lookup(LPCWSTR name, GUID *guid)
{
    WCHAR path[MAX_PATH * 2];
    if (state_file(name, path, MAX_PATH * 2)) {
        char text[128] = {0};
        DWORD got = 0;
        HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (f == INVALID_HANDLE_VALUE)
            return FALSE;
        ReadFile(f, text, sizeof text - 1, &got, NULL);
        CloseHandle(f);
        if (!guid_parse(text, guid))
            memset(guid, 0, sizeof *guid);
        return TRUE;
    }
    for (size_t i = 0; i < sizeof g_mem_adapters / sizeof g_mem_adapters[0]; i++)
        if (g_mem_adapters[i].name[0] && _wcsicmp(g_mem_adapters[i].name, name) == 0) {
            *guid = g_mem_adapters[i].guid;
            return TRUE;
        }
    return FALSE;
}

static void adapter_forget(LPCWSTR name)
{
    WCHAR path[MAX_PATH * 2];
    if (state_file(name, path, MAX_PATH * 2)) {
        DeleteFileW(path);
        return;
    }
    for (size_t i = 0; i < sizeof g_mem_adapters / sizeof g_mem_adapters[0]; i++)
        if (g_mem_adapters[i].name[0] && _wcsicmp(g_mem_adapters[i].name, name) == 0)
            g_mem_adapters[i].name[0] = 0;
}

static struct standin_adapter *adapter_new(LPCWSTR name, const GUID *guid, BOOL created)
{
    struct standin_adapter *a = calloc(1, sizeof *a);
    if (!a)
        return NULL;
    a->magic = ADAPTER_MAGIC;
    a->created = created;
    a->guid = *guid;
    wcscpy(a->name, name);
    return a;
}

static BOOL adapter_valid(struct standin_adapter *a, const char *fn)
{
    if (a && a->magic == ADAPTER_MAGIC)
        return TRUE;
    trace("misuse %s adapter=%s", fn, a && a->magic == DEAD_MAGIC ? "closed" : "invalid");
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

static BOOL session_valid(struct standin_session *s, const char *fn)
{
    if (s && s->magic == SESSION_MAGIC)
        return TRUE;
    trace("misuse %s session=%s", fn, s && s->magic == DEAD_MAGIC ? "ended" : "invalid");
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

/* ---- Adapter API ---- */

EXPORT WINTUN_ADAPTER_HANDLE WINAPI WintunCreateAdapter(LPCWSTR Name, LPCWSTR TunnelType, const GUID *RequestedGUID)
{
    char name8[STANDIN_MAX_NAME * 4], type8[STANDIN_MAX_NAME * 4], guid8[64];
    GUID guid;

    to_utf8(Name, name8, sizeof name8);
    to_utf8(TunnelType, type8, sizeof type8);
    if (!name_ok(Name) || !name_ok(TunnelType)) {
        trace("create name=%s type=%s failed=%d", name8, type8, ERROR_INVALID_PARAMETER);
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    if (RequestedGUID)
        guid = *RequestedGUID;
    else
        random_guid(&guid);
    guid_text(&guid, guid8, sizeof guid8);

    EnterCriticalSection(&g_lock);
    BOOL existed = adapter_record(Name, &guid);
    LeaveCriticalSection(&g_lock);
    struct standin_adapter *a = adapter_new(Name, &guid, TRUE);
    trace("create name=%s type=%s guid=%s%s", name8, type8, guid8, existed ? " doubled" : "");
    if (!a) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    say(WINTUN_LOG_INFO, L"stand-in wintun: adapter %s created", Name);
    SetLastError(ERROR_SUCCESS);
    return a;
}

EXPORT WINTUN_ADAPTER_HANDLE WINAPI WintunOpenAdapter(LPCWSTR Name)
{
    char name8[STANDIN_MAX_NAME * 4];
    GUID guid;

    to_utf8(Name, name8, sizeof name8);
    if (!name_ok(Name)) {
        trace("open name=%s failed=%d", name8, ERROR_INVALID_PARAMETER);
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    EnterCriticalSection(&g_lock);
    BOOL found = adapter_lookup(Name, &guid);
    LeaveCriticalSection(&g_lock);
    if (!found) {
        trace("open name=%s missing", name8);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return NULL;
    }
    struct standin_adapter *a = adapter_new(Name, &guid, FALSE);
    trace("open name=%s", name8);
    if (!a) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    SetLastError(ERROR_SUCCESS);
    return a;
}

EXPORT void WINAPI WintunCloseAdapter(WINTUN_ADAPTER_HANDLE Adapter)
{
    char name8[STANDIN_MAX_NAME * 4];

    if (!Adapter)
        return;
    if (!adapter_valid(Adapter, "close"))
        return;
    to_utf8(Adapter->name, name8, sizeof name8);
    if (Adapter->created) {
        EnterCriticalSection(&g_lock);
        adapter_forget(Adapter->name);
        LeaveCriticalSection(&g_lock);
    }
    trace("close name=%s %s%s", name8, Adapter->created ? "removed" : "released",
          Adapter->session ? " session-running" : "");
    /* The handle is not freed, so that a second close is caught. */
    Adapter->magic = DEAD_MAGIC;
}

EXPORT BOOL WINAPI WintunDeleteDriver(void)
{
    trace("delete-driver");
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

EXPORT void WINAPI WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE Adapter, NET_LUID *Luid)
{
    char name8[STANDIN_MAX_NAME * 4];
    DWORD hash = 2166136261u; /* FNV-1a of the name in upper case, as names compare */

    if (!Luid || !adapter_valid(Adapter, "luid"))
        return;
    for (const WCHAR *p = Adapter->name; *p; p++) {
        WCHAR c = (WCHAR)towupper(*p);
        hash = (hash ^ (c & 0xFF)) * 16777619u;
        hash = (hash ^ (c >> 8)) * 16777619u;
    }
    Luid->Value = 0;
    Luid->Info.IfType = IF_TYPE_PROP_VIRTUAL;
    Luid->Info.NetLuidIndex = hash & 0xFFFFFF;
    to_utf8(Adapter->name, name8, sizeof name8);
    trace("luid name=%s value=0x%016llX", name8, (unsigned long long)Luid->Value);
}

EXPORT DWORD WINAPI WintunGetRunningDriverVersion(void)
{
    trace("version");
    SetLastError(ERROR_SUCCESS);
    return STANDIN_DRIVER_VERSION;
}

EXPORT void WINAPI WintunSetLogger(WINTUN_LOGGER_CALLBACK NewLogger)
{
    EnterCriticalSection(&g_lock);
    g_logger = NewLogger;
    LeaveCriticalSection(&g_lock);
    trace("logger%s", NewLogger ? "" : " none");
}

/* ---- The link ---- */

static BOOL send_all(SOCKET s, const BYTE *p, int n)
{
    while (n > 0) {
        int k = send(s, (const char *)p, n, 0);
        if (k <= 0)
            return FALSE;
        p += k;
        n -= k;
    }
    return TRUE;
}

/* The frame is bad when it is empty or holds no IPv4/IPv6 packet. */
static BOOL frame_corrupt(const BYTE *p, DWORD n) { return n == 0 || ((p[0] >> 4) != 4 && (p[0] >> 4) != 6); }

static void link_ended(struct standin_session *s)
{
    EnterCriticalSection(&s->rx_lock);
    s->rx_eof = TRUE;
    SetEvent(s->read_event);
    LeaveCriticalSection(&s->rx_lock);
    EnterCriticalSection(&s->tx_lock);
    s->tx_eof = TRUE;
    WakeAllConditionVariable(&s->tx_cond);
    LeaveCriticalSection(&s->tx_lock);
}

/* Fills the receive ring from the link and signals the read event. */
static DWORD WINAPI reader_main(LPVOID arg)
{
    struct standin_session *s = arg;
    enum { BUFSZ = 256 * 1024 };
    BYTE *buf = malloc(BUFSZ);
    DWORD have = 0;

    if (!buf) {
        link_ended(s);
        return 1;
    }
    for (;;) {
        int k = recv(s->sock, (char *)buf + have, BUFSZ - have, 0);
        if (k <= 0)
            break;
        have += (DWORD)k;
        DWORD off = 0;
        while (have - off >= 2) {
            DWORD len = ((DWORD)buf[off] << 8) | buf[off + 1];
            if (have - off - 2 < len)
                break;
            const BYTE *packet = buf + off + 2;
            off += 2 + len;
            if (frame_corrupt(packet, len)) {
                /* A corrupt ring stays corrupt for the rest of the session. */
                EnterCriticalSection(&s->rx_lock);
                s->rx_corrupt = TRUE;
                SetEvent(s->read_event);
                LeaveCriticalSection(&s->rx_lock);
                trace("corrupt frame length=%lu", (unsigned long)len);
                say(WINTUN_LOG_ERR, L"stand-in wintun: corrupt frame of %lu bytes from the relay", (unsigned long)len);
                free(buf);
                return 0;
            }
            DWORD cost = 4 + align4(len);
            BOOL warn = FALSE;
            EnterCriticalSection(&s->rx_lock);
            struct pkt *p = NULL;
            if (s->rx_used + cost <= s->capacity)
                p = malloc(sizeof *p + len);
            if (p) {
                p->next = NULL;
                p->owner = s;
                p->magic = PKT_QUEUED;
                p->size = len;
                p->cost = cost;
                memcpy(p->data, packet, len);
                if (s->rx_tail)
                    s->rx_tail->next = p;
                else
                    s->rx_head = p;
                s->rx_tail = p;
                s->rx_used += cost;
                SetEvent(s->read_event);
            } else {
                s->dropped++;
                warn = !s->rx_warned;
                s->rx_warned = TRUE;
            }
            LeaveCriticalSection(&s->rx_lock);
            if (warn)
                say(WINTUN_LOG_WARN, L"stand-in wintun: receive ring full, dropping packets");
        }
        memmove(buf, buf + off, have - off);
        have -= off;
    }
    free(buf);
    link_ended(s);
    return 0;
}

/* Writes committed packets to the link in allocation order. */
static DWORD WINAPI writer_main(LPVOID arg)
{
    struct standin_session *s = arg;
    enum { BUFSZ = 256 * 1024 };
    BYTE *buf = malloc(BUFSZ);

    EnterCriticalSection(&s->tx_lock);
    for (;;) {
        while (!s->tx_eof && !(s->tx_head && s->tx_head->magic == PKT_COMMITTED) && !s->closing)
            SleepConditionVariableCS(&s->tx_cond, &s->tx_lock, INFINITE);
        if (s->tx_eof || !buf || !(s->tx_head && s->tx_head->magic == PKT_COMMITTED))
            break; /* ended, or closing with nothing committed left */
        /* Frame a run of committed packets; they stay counted in the ring
         * until written, so a stalled link fills the ring. */
        DWORD n = 0, used = 0;
        for (struct pkt *p = s->tx_head; p && p->magic == PKT_COMMITTED && used + 2 + p->size <= BUFSZ; p = p->next) {
            buf[used] = (BYTE)(p->size >> 8);
            buf[used + 1] = (BYTE)p->size;
            memcpy(buf + used + 2, p->data, p->size);
            used += 2 + p->size;
            n++;
        }
        LeaveCriticalSection(&s->tx_lock);
        BOOL ok = send_all(s->sock, buf, (int)used);
        EnterCriticalSection(&s->tx_lock);
        while (n--) {
            struct pkt *p = s->tx_head;
            s->tx_head = p->next;
            if (!s->tx_head)
                s->tx_tail = NULL;
            s->tx_used -= p->cost;
            p->magic = 0;
            free(p);
            if (ok)
                s->sent++;
        }
        if (!ok) {
            LeaveCriticalSection(&s->tx_lock);
            link_ended(s);
            EnterCriticalSection(&s->tx_lock);
            break;
        }
    }
    LeaveCriticalSection(&s->tx_lock);
    free(buf);
    return 0;
}

static SOCKET relay_connect(DWORD *err)
{
    char relay[256], *colon;
    struct addrinfo hints, *res = NULL;
    SOCKET sock;

    if (!GetEnvironmentVariableA("TUNVORA_WINTUN_RELAY", relay, sizeof relay) || !(colon = strrchr(relay, ':'))) {
        *err = ERROR_ENVVAR_NOT_FOUND;
        return INVALID_SOCKET;
    }
    *colon = 0;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (getaddrinfo(relay, colon + 1, &hints, &res) != 0 || !res) {
        *err = (DWORD)WSAGetLastError();
        if (!*err)
            *err = ERROR_INVALID_PARAMETER;
        return INVALID_SOCKET;
    }
    sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET) {
        *err = (DWORD)WSAGetLastError();
        freeaddrinfo(res);
        return INVALID_SOCKET;
    }
    if (connect(sock, res->ai_addr, (int)res->ai_addrlen) != 0) {
        *err = (DWORD)WSAGetLastError();
        closesocket(sock);
        freeaddrinfo(res);
        return INVALID_SOCKET;
    }
    freeaddrinfo(res);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
    return sock;
}

/* ---- Session API ---- */

EXPORT WINTUN_SESSION_HANDLE WINAPI WintunStartSession(WINTUN_ADAPTER_HANDLE Adapter, DWORD Capacity)
{
    WSADATA wsa;
    DWORD err = 0;

    if (!adapter_valid(Adapter, "start"))
        return NULL;
    if (Capacity < STANDIN_MIN_RING_CAPACITY || Capacity > STANDIN_MAX_RING_CAPACITY || (Capacity & (Capacity - 1))) {
        trace("start capacity=%lu failed=%d", (unsigned long)Capacity, ERROR_INVALID_PARAMETER);
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    if (Adapter->session) {
        /* The driver takes one pair of rings per adapter. */
        trace("start capacity=%lu failed=%d session-running", (unsigned long)Capacity, ERROR_ALREADY_EXISTS);
        SetLastError(ERROR_ALREADY_EXISTS);
        return NULL;
    }
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        trace("start capacity=%lu failed=%d", (unsigned long)Capacity, ERROR_NOT_READY);
        SetLastError(ERROR_NOT_READY);
        return NULL;
    }
    SOCKET sock = relay_connect(&err);
    if (sock == INVALID_SOCKET) {
        trace("start capacity=%lu failed=%lu", (unsigned long)Capacity, (unsigned long)err);
        say(WINTUN_LOG_ERR, L"stand-in wintun: cannot reach the relay named by TUNVORA_WINTUN_RELAY (error %lu)",
            (unsigned long)err);
        WSACleanup();
        SetLastError(err);
        return NULL;
    }

    struct standin_session *s = calloc(1, sizeof *s);
    if (!s || !(s->read_event = CreateEventW(NULL, TRUE, FALSE, NULL))) {
        err = s ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
        free(s);
        closesocket(sock);
        WSACleanup();
        trace("start capacity=%lu failed=%lu", (unsigned long)Capacity, (unsigned long)err);
        SetLastError(err);
        return NULL;
    }
    s->magic = SESSION_MAGIC;
    s->capacity = Capacity;
    s->adapter = Adapter;
    s->sock = sock;
    InitializeCriticalSection(&s->rx_lock);
    InitializeCriticalSection(&s->tx_lock);
    InitializeConditionVariable(&s->tx_cond);
    s->reader = CreateThread(NULL, 0, reader_main, s, 0, NULL);
    s->writer = CreateThread(NULL, 0, writer_main, s, 0, NULL);
    if (!s->reader || !s->writer) {
        err = GetLastError();
        shutdown(sock, SD_BOTH);
        link_ended(s);
        if (s->reader) {
            WaitForSingleObject(s->reader, INFINITE);
            CloseHandle(s->reader);
        }
        if (s->writer) {
            WaitForSingleObject(s->writer, INFINITE);
            CloseHandle(s->writer);
        }
        closesocket(sock);
        CloseHandle(s->read_event);
        DeleteCriticalSection(&s->rx_lock);
        DeleteCriticalSection(&s->tx_lock);
        free(s);
        WSACleanup();
        trace("start capacity=%lu failed=%lu", (unsigned long)Capacity, (unsigned long)err);
        SetLastError(err);
        return NULL;
    }
    Adapter->session = s;
    trace("start capacity=%lu", (unsigned long)Capacity);
    say(WINTUN_LOG_INFO, L"stand-in wintun session started on %s (ring capacity %lu)", Adapter->name,
        (unsigned long)Capacity);
    SetLastError(ERROR_SUCCESS);
    return s;
}

EXPORT void WINAPI WintunEndSession(WINTUN_SESSION_HANDLE Session)
{
    struct standin_session *s = Session;

    if (!session_valid(s, "end"))
        return;
    s->magic = DEAD_MAGIC;

    /* Let the writer put out what was committed, for a moment at most. */
    EnterCriticalSection(&s->tx_lock);
    s->closing = TRUE;
    WakeAllConditionVariable(&s->tx_cond);
    LeaveCriticalSection(&s->tx_lock);
    if (WaitForSingleObject(s->writer, 2000) != WAIT_OBJECT_0) {
        shutdown(s->sock, SD_BOTH);
        WaitForSingleObject(s->writer, INFINITE);
    }
    shutdown(s->sock, SD_BOTH);
    if (WaitForSingleObject(s->reader, 5000) != WAIT_OBJECT_0) {
        closesocket(s->sock);
        s->sock = INVALID_SOCKET;
        WaitForSingleObject(s->reader, INFINITE);
    }
    if (s->sock != INVALID_SOCKET)
        closesocket(s->sock);
    CloseHandle(s->reader);
    CloseHandle(s->writer);

    trace("end received=%lld sent=%lld dropped=%lld", (long long)s->received, (long long)s->sent,
          (long long)s->dropped);

    while (s->rx_head) {
        struct pkt *p = s->rx_head;
        s->rx_head = p->next;
        p->magic = 0;
        free(p);
    }
    while (s->tx_head) {
        struct pkt *p = s->tx_head;
        s->tx_head = p->next;
        p->magic = 0;
        free(p);
    }
    /* Packets taken and not released are left alone: the caller still
     * holds them, as it would hold pointers into a freed ring. */
    CloseHandle(s->read_event);
    s->read_event = NULL;
    DeleteCriticalSection(&s->rx_lock);
    DeleteCriticalSection(&s->tx_lock);
    if (s->adapter && s->adapter->session == s)
        s->adapter->session = NULL;
    WSACleanup();
    /* The handle itself stays allocated so that a second end is caught. */
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE Session)
{
    if (!session_valid(Session, "event"))
        return NULL;
    return Session->read_event;
}

EXPORT BYTE *WINAPI WintunReceivePacket(WINTUN_SESSION_HANDLE Session, DWORD *PacketSize)
{
    struct standin_session *s = Session;
    DWORD err;

    if (!session_valid(s, "receive"))
        return NULL;
    EnterCriticalSection(&s->rx_lock);
    struct pkt *p = s->rx_head;
    if (p) {
        s->rx_head = p->next;
        if (!s->rx_head)
            s->rx_tail = NULL;
        p->next = NULL;
        p->magic = PKT_TAKEN;
        s->received++;
        LeaveCriticalSection(&s->rx_lock);
        if (PacketSize)
            *PacketSize = p->size;
        SetLastError(ERROR_SUCCESS);
        return p->data;
    }
    if (s->rx_corrupt) {
        err = ERROR_INVALID_DATA;
    } else if (s->rx_eof) {
        err = ERROR_HANDLE_EOF;
    } else {
        /* Empty: the event is set again by the next packet. */
        ResetEvent(s->read_event);
        err = ERROR_NO_MORE_ITEMS;
    }
    LeaveCriticalSection(&s->rx_lock);
    SetLastError(err);
    return NULL;
}

static struct pkt *pkt_of(const BYTE *data) { return (struct pkt *)(void *)(data - offsetof(struct pkt, data)); }

EXPORT void WINAPI WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE Session, const BYTE *Packet)
{
    struct standin_session *s = Session;

    if (!session_valid(s, "release"))
        return;
    if (!Packet) {
        trace("misuse release packet=null");
        return;
    }
    struct pkt *p = pkt_of(Packet);
    EnterCriticalSection(&s->rx_lock);
    if (p->owner != s || p->magic != PKT_TAKEN) {
        LeaveCriticalSection(&s->rx_lock);
        trace("misuse release packet=unknown");
        return;
    }
    s->rx_used -= p->cost;
    p->magic = 0;
    LeaveCriticalSection(&s->rx_lock);
    free(p);
}

EXPORT BYTE *WINAPI WintunAllocateSendPacket(WINTUN_SESSION_HANDLE Session, DWORD PacketSize)
{
    struct standin_session *s = Session;
    DWORD err;

    if (!session_valid(s, "allocate"))
        return NULL;
    if (PacketSize == 0 || PacketSize > STANDIN_MAX_IP_PACKET_SIZE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    DWORD cost = 4 + align4(PacketSize);
    EnterCriticalSection(&s->tx_lock);
    if (s->tx_eof || s->closing) {
        err = ERROR_HANDLE_EOF;
    } else if (s->tx_used + cost > s->capacity) {
        err = ERROR_BUFFER_OVERFLOW;
    } else {
        struct pkt *p = malloc(sizeof *p + PacketSize);
        if (p) {
            p->next = NULL;
            p->owner = s;
            p->magic = PKT_ALLOCATED;
            p->size = PacketSize;
            p->cost = cost;
            if (s->tx_tail)
                s->tx_tail->next = p;
            else
                s->tx_head = p;
            s->tx_tail = p;
            s->tx_used += cost;
            LeaveCriticalSection(&s->tx_lock);
            SetLastError(ERROR_SUCCESS);
            return p->data;
        }
        err = ERROR_NOT_ENOUGH_MEMORY;
    }
    LeaveCriticalSection(&s->tx_lock);
    SetLastError(err);
    return NULL;
}

EXPORT void WINAPI WintunSendPacket(WINTUN_SESSION_HANDLE Session, const BYTE *Packet)
{
    struct standin_session *s = Session;

    if (!session_valid(s, "send"))
        return;
    if (!Packet) {
        trace("misuse send packet=null");
        return;
    }
    struct pkt *p = pkt_of(Packet);
    EnterCriticalSection(&s->tx_lock);
    if (p->owner != s || p->magic != PKT_ALLOCATED) {
        LeaveCriticalSection(&s->tx_lock);
        trace("misuse send packet=unknown");
        return;
    }
    p->magic = PKT_COMMITTED;
    if (p == s->tx_head)
        WakeConditionVariable(&s->tx_cond);
    LeaveCriticalSection(&s->tx_lock);
}

BOOL WINAPI DllMain(HINSTANCE inst, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(inst);
        InitializeCriticalSection(&g_lock);
    } else if (reason == DLL_PROCESS_DETACH && !reserved) {
        DeleteCriticalSection(&g_lock);
    }
    return TRUE;
}
