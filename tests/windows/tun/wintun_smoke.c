/*
 * Drives wintun.dll the way a TUN program does, for wintun_smoke.sh.
 *
 *   wintun_smoke.exe ping SECONDS [NAME]
 *       Opens adapter NAME (default TunvoraSmoke), creating it only when the
 *       open fails, starts a session and answers the ICMP echo requests it
 *       receives for SECONDS, then ends the session and closes the adapter.
 *   wintun_smoke.exe check
 *       Checks the API's documented semantics against the scripted peer in
 *       wintun_smoke.sh (it echoes frames, floods, corrupts and hangs up on
 *       command). Prints "expect-log <line>" for lines the script looks for.
 *   wintun_smoke.exe calls N
 *       Makes N logged calls (WintunGetRunningDriverVersion).
 *
 * wintun.dll is loaded at run time from the program's folder, as the core does.
 * Build: x86_64-w64-mingw32-gcc-posix -O2 -o wintun_smoke.exe wintun_smoke.c
 */
#define WIN32_LEAN_AND_MEAN
#ifndef _WIN32_WINNT
/* Has to stand before windows.h, which chooses its declarations by this value. A value given on
   the compiler's command line wins. */
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>
#include <ifdef.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Two different incomplete types, so the compiler rejects a session passed where an adapter is
   expected. The program only hands these pointers back to the DLL. */
typedef struct opaque_adapter *ADAPTER;
typedef struct opaque_session *SESSION;
typedef void(CALLBACK *LOGGER)(int Level, DWORD64 Timestamp, LPCWSTR Message);

/* These pointers bear the exact names of the DLL's exports, because RESOLVE builds the lookup
   string from the variable's name. They are null until load_wintun() has run. */
static ADAPTER(WINAPI *WintunCreateAdapter)(LPCWSTR, LPCWSTR, const GUID *);
static ADAPTER(WINAPI *WintunOpenAdapter)(LPCWSTR);
static void(WINAPI *WintunCloseAdapter)(ADAPTER);
static BOOL(WINAPI *WintunDeleteDriver)(void);
static void(WINAPI *WintunGetAdapterLUID)(ADAPTER, NET_LUID *);
static DWORD(WINAPI *WintunGetRunningDriverVersion)(void);
static void(WINAPI *WintunSetLogger)(LOGGER);
static SESSION(WINAPI *WintunStartSession)(ADAPTER, DWORD);
static void(WINAPI *WintunEndSession)(SESSION);
static HANDLE(WINAPI *WintunGetReadWaitEvent)(SESSION);
static BYTE *(WINAPI *WintunReceivePacket)(SESSION, DWORD *);
static void(WINAPI *WintunReleaseReceivePacket)(SESSION, const BYTE *);
static BYTE *(WINAPI *WintunAllocateSendPacket)(SESSION, DWORD);
static void(WINAPI *WintunSendPacket)(SESSION, const BYTE *);

/* Given to the DLL when an adapter is created. run_check() also prints it as text in an
   "expect-log" line, so the two must be changed together. */
static const GUID smoke_guid = {0x7e1a9c3d, 0x52b4, 0x4f0e, {0x9a, 0x61, 0x3c, 0x28, 0xd4, 0x0b, 0x77, 0x15}};
static volatile LONG logger_calls;
/* Counts the log messages about a started session. run_check() compares it with exactly 1, so an
   earlier start in that run would break the check. */
static volatile LONG logger_session_started;

/* Fills in the function pointers above. It returns FALSE if the DLL or any one export is missing,
   and no Wintun call may be made before it has succeeded. */
static BOOL load_wintun(void)
{
    /* The flags limit the search to the program's own folder and System32, so a wintun.dll in the
       current folder or on PATH is not picked up. */
    HMODULE dll = LoadLibraryExW(L"wintun.dll", NULL, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) {
        printf("cannot load wintun.dll: error %lu\n", GetLastError());
        return FALSE;
    }
/* Looks up one export and leaves load_wintun() itself when it is missing. The cast goes through
   void * because GetProcAddress returns a generic function type; the macro ends in a block, so its
   uses need no semicolon. */
#define RESOLVE(fn)                                                                                                    \
    if (!(fn = (__typeof__(fn))(void *)GetProcAddress(dll, #fn))) {                                                    \
        printf("wintun.dll lacks %s\n", #fn);                                                                          \
        return FALSE;                                                                                                  \
    }
    RESOLVE(WintunCreateAdapter)
    RESOLVE(WintunOpenAdapter)
    RESOLVE(WintunCloseAdapter)
    RESOLVE(WintunDeleteDriver)
    RESOLVE(WintunGetAdapterLUID)
    RESOLVE(WintunGetRunningDriverVersion)
    RESOLVE(WintunSetLogger)
    RESOLVE(WintunStartSession)
    RESOLVE(WintunEndSession)
    RESOLVE(WintunGetReadWaitEvent)
    RESOLVE(WintunReceivePacket)
    RESOLVE(WintunReleaseReceivePacket)
    RESOLVE(WintunAllocateSendPacket)
    RESOLVE(WintunSendPacket)
#undef RESOLVE
    return TRUE;
}

static void CALLBACK on_log(int level, DWORD64 timestamp, LPCWSTR message)
{
    (void)timestamp;
    /* Counted with interlocked operations, since the DLL may call the logger from a thread other
       than the main one. */
    InterlockedIncrement(&logger_calls);
    if (level == 0 && wcsstr(message, L"session started"))
        InterlockedIncrement(&logger_session_started);
    printf("wintun log %d: %ls\n", level, message);
    fflush(stdout);
}

/* The Internet checksum over n bytes: add up big-endian 16-bit words, fold the carries back in,
   invert. For FF FF 00 02 the sum is 0x10001, which folds to 0x0002 and gives 0xFFFD. The 32-bit
   sum cannot overflow for the packet sizes used here, at most 65535 bytes. */
static WORD checksum(const BYTE *p, DWORD n)
{
    DWORD sum = 0;
    for (; n > 1; p += 2, n -= 2)
        sum += (DWORD)(p[0] << 8 | p[1]);
    /* An odd last byte counts as the high half of a word whose low half is zero. */
    if (n)
        sum += (DWORD)p[0] << 8;
    /* A loop, because adding the carry can itself produce a new one. */
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (WORD)~sum;
}

static void put16(BYTE *p, WORD v)
{
    /* High byte first: the IP and ICMP headers are in network order whatever the machine uses. */
    p[0] = (BYTE)(v >> 8);
    p[1] = (BYTE)v;
}

/* ---- ping: answer echo requests ---- */

static BOOL is_echo_request(const BYTE *in, DWORD n)
{
    /* 28 is the shortest IPv4 header (20) plus the ICMP header (8). The length is tested first, so
       the bytes read after it exist. Then it must be version 4 and protocol 1, ICMP. */
    if (n < 28 || (in[0] >> 4) != 4 || in[9] != 1)
        return FALSE;
    /* The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes, 0x46
       means 24 with options. */
    DWORD ihl = (DWORD)(in[0] & 15) * 4;
    DWORD total = (DWORD)(in[2] << 8 | in[3]);
    /* The length stated in the header must match the packet exactly, and the ICMP header must fit
       behind any options: with a 24-byte header n has to be at least 32. Type 8 is an echo
       request. */
    return ihl >= 20 && total == n && n >= ihl + 8 && in[ihl] == 8;
}

/* The reply to an IPv4 ICMP echo request: addresses swapped, type 0, checksums redone. */
static void make_echo_reply(const BYTE *in, DWORD n, BYTE *out)
{
    /* Relies on is_echo_request() having accepted the packet, and on out having room for n bytes;
       no length is checked again here. */
    DWORD ihl = (DWORD)(in[0] & 15) * 4;
    /* Copying everything first keeps the identifier, sequence number and data, by which the sender
       matches the reply to its request. */
    memcpy(out, in, n);
    memcpy(out + 12, in + 16, 4);
    memcpy(out + 16, in + 12, 4);
    out[8] = 64;
    /* The checksum field lies inside the bytes being summed, so it must be zero before the sum is
       taken. */
    out[10] = out[11] = 0;
    put16(out + 10, checksum(out, ihl));
    out[ihl] = 0;
    out[ihl + 2] = out[ihl + 3] = 0;
    /* The ICMP checksum covers its header and all the data: for an 84-byte packet with a 20-byte
       header, 64 bytes. The type is set before, as it is part of the sum. */
    put16(out + ihl + 2, checksum(out + ihl, n - ihl));
}

/* Returns 0 when the time is up, and 1 when the adapter, the session, a receive or a wait fails. */
static int run_ping(DWORD seconds, LPCWSTR name)
{
    BOOL created = FALSE;
    ADAPTER adapter = WintunOpenAdapter(name);
    if (adapter) {
        printf("adapter opened (left by an earlier run)\n");
    } else {
        printf("adapter open failed (error %lu), creating it\n", GetLastError());
        adapter = WintunCreateAdapter(name, L"Tunvora", &smoke_guid);
        if (!adapter) {
            printf("create failed: error %lu\n", GetLastError());
            return 1;
        }
        /* Only chooses the closing message: closing a created adapter removes it, while closing an
           opened one merely releases the handle. */
        created = TRUE;
        printf("adapter created\n");
    }
    NET_LUID luid;
    WintunGetAdapterLUID(adapter, &luid);
    printf("luid 0x%016llx iftype %u\n", (unsigned long long)luid.Value, (unsigned)luid.Info.IfType);

    SESSION session = WintunStartSession(adapter, 0x400000);
    if (!session) {
        printf("start failed: error %lu\n", GetLastError());
        WintunCloseAdapter(adapter);
        return 1;
    }
    printf("session started\n");
    fflush(stdout);

    /* The deadline is a waitable timer, waited on beside the read event. */
    HANDLE timer = CreateWaitableTimerW(NULL, TRUE, NULL);
    LARGE_INTEGER due;
    /* A negative due time is relative, in units of 100 ns: 10 seconds become -100000000. Zero
       seconds give 0, a moment long past, so the timer fires at once. */
    due.QuadPart = -(LONGLONG)seconds * 10000000;
    SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE);
    /* When both are signalled the wait reports the lower index, so packets come before the
       deadline. The event comes from the session and is not closed here; the timer is ours and is. */
    HANDLE waits[2] = {WintunGetReadWaitEvent(session), timer};

    unsigned replies = 0, others = 0;
    int rc = 0;
    for (;;) {
        DWORD size;
        BYTE *packet = WintunReceivePacket(session, &size);
        if (packet) {
            /* The reply has the request's size, so the same amount is reserved. A full send ring
               gives NULL and the request goes unanswered instead of stopping the loop. */
            BYTE *reply = is_echo_request(packet, size) ? WintunAllocateSendPacket(session, size) : NULL;
            if (reply) {
                /* Written straight into the send ring. It reads from the received packet, so that
                   one may be released only afterwards. */
                make_echo_reply(packet, size, reply);
                WintunSendPacket(session, reply);
                printf("replied to echo request %u\n", ++replies);
            } else {
                others++; /* not an echo request, or no room to answer */
            }
            WintunReleaseReceivePacket(session, packet);
            /* Goes straight on to the next packet: the wait below is reached only when the ring is
               empty, and so the deadline is noticed only then. */
            continue;
        }
        DWORD err = GetLastError();
        /* "No more items" merely means that the ring is empty for now. Any other error ends the
           run with exit code 1. */
        if (err != ERROR_NO_MORE_ITEMS) {
            printf("receive ended: error %lu\n", err);
            rc = 1;
            break;
        }
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0 + 1)
            break;
        if (w != WAIT_OBJECT_0) {
            printf("wait failed: %lu error %lu\n", w, GetLastError());
            rc = 1;
            break;
        }
    }
    printf("answered %u echo requests, ignored %u other packets\n", replies, others);
    /* The session lives on the adapter, so it ends first. */
    WintunEndSession(session);
    WintunCloseAdapter(adapter);
    CloseHandle(timer);
    printf("session ended, adapter %s\n", created ? "removed" : "released");
    return rc;
}

/* ---- check: the API's semantics against the scripted peer ---- */

static int failures;

/* Prints one result line and counts failures, which decide the exit code of the check. The format
   and its values are used only on failure. Callers mostly save GetLastError() in a variable first,
   before another call can change it. */
static void expect(BOOL ok, const char *what, const char *fmt, ...)
{
    if (ok) {
        printf("ok   %s\n", what);
    } else {
        va_list ap;
        printf("FAIL %s: ", what);
        va_start(ap, fmt);
        vprintf(fmt, ap);
        va_end(ap);
        printf("\n");
        failures++;
    }
    fflush(stdout);
}

/* An IPv4 packet of `size` bytes (protocol 253, for experiments) carrying `text`. */
static void fill_packet(BYTE *p, DWORD size, const char *text)
{
    memset(p, 0, size);
    /* Version 4 with a 20-byte header. The size must be larger than 20 plus the text's length: the
       zeros left by memset end the string that payload() returns. */
    p[0] = 0x45;
    put16(p + 2, (WORD)size);
    p[8] = 64;
    p[9] = 253;
    p[12] = 10, p[13] = 78, p[15] = 2;
    p[16] = 10, p[17] = 78, p[19] = 1;
    /* Comes after every other header field, with its own two bytes still zero from memset. For a
       size of 100 the words add up to 0x9B00, so 0x64FF is stored. */
    put16(p + 10, checksum(p, 20));
    strncpy((char *)p + 20, text, size - 20);
}

/* The text behind a 20-byte header, or "" when there is none. It points into the packet, so it
   must not be used after the packet is released. */
static const char *payload(const BYTE *p, DWORD size) { return size > 20 ? (const char *)p + 20 : ""; }

/* Builds the packet in the send ring and sends it. A full ring is waited out for as long as it
   takes; FALSE means another error, such as an ended link. */
static BOOL send_text(SESSION s, DWORD size, const char *text)
{
    BYTE *p;
    while (!(p = WintunAllocateSendPacket(s, size))) {
        if (GetLastError() != ERROR_BUFFER_OVERFLOW)
            return FALSE;
        Sleep(1); /* ring full: the link is behind */
    }
    fill_packet(p, size, text);
    WintunSendPacket(s, p);
    return TRUE;
}

/* The reader pattern: receive until the ring is empty, then wait on the event. */
static BYTE *receive(SESSION s, DWORD *size, DWORD timeout_ms, DWORD *err)
{
    /* The tick count wraps around, and so may this sum. The unsigned difference below stays right:
       from 0xFFFFFF00 with 5000 ms the end is 4744, and at tick 256 there are 4488 ms left. Read
       as signed, a deadline already passed is negative. */
    DWORD until = GetTickCount() + timeout_ms;
    for (;;) {
        BYTE *p = WintunReceivePacket(s, size);
        if (p)
            return p;
        *err = GetLastError();
        if (*err != ERROR_NO_MORE_ITEMS)
            return NULL;
        DWORD left = until - GetTickCount();
        /* On a timeout *err still holds ERROR_NO_MORE_ITEMS, which lets the caller tell silence
           from an ended or corrupt link. */
        if ((LONG)left <= 0 || WaitForSingleObject(WintunGetReadWaitEvent(s), left) != WAIT_OBJECT_0)
            return NULL;
    }
}

/* What one sending thread works with. The session is shared by all of them; the id goes into each
   packet so that the reader can tell them apart. */
struct sender {
    SESSION session;
    int id;
    int count;
};

static DWORD WINAPI sender_main(LPVOID arg)
{
    struct sender *t = arg;
    char text[64];
    for (int i = 0; i < t->count; i++) {
        snprintf(text, sizeof text, "ECHO %d %d", t->id, i);
        /* Sizes run from 64 to 142 bytes in steps of 13, so packets of different lengths meet in
           the ring. A failure ends the thread early and shows later as packets missing from the
           count. */
        if (!send_text(t->session, 64 + (DWORD)(i % 7) * 13, text))
            return 1;
    }
    return 0;
}

/* Runs the checks in a fixed order, since later ones depend on the adapter, the counts and the
   peer's state left by earlier ones. A failed check is only counted, but a missing adapter,
   session or first packet ends the run, as the rest would have nothing to work on. */
static int run_check(void)
{
    DWORD err, size;
    BYTE *p;

    expect(WintunGetRunningDriverVersion() == 0x0E, "driver version is 0.14", "got 0x%lx",
           WintunGetRunningDriverVersion());
    WintunSetLogger(on_log);

    ADAPTER none = WintunOpenAdapter(L"NoSuchAdapter");
    err = GetLastError();
    expect(!none && err == ERROR_FILE_NOT_FOUND, "opening a missing adapter fails with ERROR_FILE_NOT_FOUND",
           "handle %p error %lu", (void *)none, err);

    ADAPTER a = WintunCreateAdapter(L"CheckNet", L"Tunvora", &smoke_guid);
    ADAPTER twin = WintunCreateAdapter(L"CheckNet", L"Tunvora", NULL);
    ADAPTER opened = WintunOpenAdapter(L"checknet");
    expect(a && twin && opened, "create twice, then open by the name in other case", "%p %p %p", (void *)a,
           (void *)twin, (void *)opened);
    if (!a || !twin || !opened)
        return 1;
    NET_LUID l1, l2;
    WintunGetAdapterLUID(a, &l1);
    WintunGetAdapterLUID(opened, &l2);
    expect(l1.Info.IfType == 53 && l1.Value == l2.Value && l1.Info.NetLuidIndex != 0,
           "the LUID is virtual (IfType 53) and follows the name", "0x%llx 0x%llx", (unsigned long long)l1.Value,
           (unsigned long long)l2.Value);
    WintunCloseAdapter(opened); /* released: the adapter stays */
    WintunCloseAdapter(twin);   /* removed */
    printf("expect-log create name=CheckNet type=Tunvora guid={7E1A9C3D-52B4-4F0E-9A61-3C28D40B7715}\n");
    printf("expect-log close name=checknet released\n");
    printf("expect-log close name=CheckNet removed\n");

    /* 0x20000, used below, is accepted, so 0x10000 is half of an allowed size. 0x30000 lies
       between two powers of two, so only its shape is wrong. */
    static const struct {
        DWORD capacity;
        const char *why;
    } bad_capacity[] = {
        {0x10000, "below the minimum"},
        {0x30000, "not a power of two"},
        {0x8000000, "above the maximum"},
        {0, "zero"},
    };
    for (size_t i = 0; i < sizeof bad_capacity / sizeof bad_capacity[0]; i++) {
        SESSION s = WintunStartSession(a, bad_capacity[i].capacity);
        err = GetLastError();
        char what[96];
        snprintf(what, sizeof what, "a ring capacity %s is refused", bad_capacity[i].why);
        expect(!s && err == ERROR_INVALID_PARAMETER, what, "session %p error %lu", (void *)s, err);
    }

    /* Session 1: ordering, the send ring's bound, the receive ring's bound, hang-up. */
    SESSION s = WintunStartSession(a, 0x20000);
    expect(s != NULL, "a session starts with the smallest ring", "error %lu", GetLastError());
    if (!s)
        return 1;
    /* Exactly 1 also shows that none of the refused starts above was logged as a started session. */
    expect(logger_session_started == 1, "the logger hears of the session", "%ld calls", logger_session_started);
    HANDLE ev = WintunGetReadWaitEvent(s);

    /* 0x10000 is one byte more than the largest IPv4 packet, whose length field has 16 bits. */
    p = WintunAllocateSendPacket(s, 0x10000);
    err = GetLastError();
    expect(!p && err == ERROR_INVALID_PARAMETER, "a packet over 0xFFFF bytes is refused", "error %lu", err);

    /* Two 60000-byte packets fill a 128 KiB ring; the third does not fit.
     * Sent in reverse, they still go out in allocation order. */
    BYTE *first = WintunAllocateSendPacket(s, 60000);
    /* The two take 120000 of the 131072 bytes, so about 11000 are left and a third cannot fit. */
    BYTE *second = WintunAllocateSendPacket(s, 60000);
    BYTE *third = WintunAllocateSendPacket(s, 60000);
    err = GetLastError();
    expect(first && second && !third && err == ERROR_BUFFER_OVERFLOW,
           "a full send ring refuses with ERROR_BUFFER_OVERFLOW", "%p %p %p error %lu", (void *)first,
           (void *)second, (void *)third, err);
    if (!first || !second)
        return 1;
    fill_packet(first, 60000, "ECHO first");
    fill_packet(second, 60000, "ECHO second");
    WintunSendPacket(s, second);
    /* Time for the peer to echo the packet if it had gone out too early; without the pause an
       empty ring would prove nothing. */
    Sleep(200);
    p = WintunReceivePacket(s, &size);
    err = GetLastError();
    expect(!p && err == ERROR_NO_MORE_ITEMS, "a packet sent before an earlier allocated one waits for it",
           "got %s", p ? payload(p, size) : "nothing");
    if (p)
        WintunReleaseReceivePacket(s, p);
    /* Completes the earlier slot, which lets both packets go. */
    WintunSendPacket(s, first);
    const char *order[2] = {"ECHO first", "ECHO second"};
    for (int i = 0; i < 2; i++) {
        p = receive(s, &size, 5000, &err);
        expect(p && size == 60000 && strcmp(payload(p, size), order[i]) == 0, "packets go out in allocation order",
               "packet %d: %s (size %lu, error %lu)", i, p ? payload(p, size) : "none", p ? size : 0, err);
        if (p)
            WintunReleaseReceivePacket(s, p);
    }

    /* 300 packets of 1000 bytes into a 128 KiB ring nobody reads: 130 fit. */
    send_text(s, 100, "FLOOD 300 1000");
    /* Lets the peer send everything while nobody reads. Bare data would allow 131 packets (131072
       / 1000), so the expected 130 includes some room per packet: with 4 extra bytes each, 131072
       / 1004 gives 130. */
    Sleep(1500);
    unsigned flood = 0;
    while ((p = WintunReceivePacket(s, &size))) {
        /* Counts only the flood's own packets, but each one is released whatever it holds. */
        flood += strncmp(payload(p, size), "FLOOD-DATA", 10) == 0;
        WintunReleaseReceivePacket(s, p);
    }
    err = GetLastError();
    expect(flood == 130 && err == ERROR_NO_MORE_ITEMS, "a full receive ring holds what fits and drops the rest",
           "received %u, error %lu", flood, err);
    expect(WaitForSingleObject(ev, 0) == WAIT_TIMEOUT, "the read event is clear once the ring is empty",
           "still signalled");

    /* The peer hangs up: the waiting reader wakes and both directions end. */
    send_text(s, 100, "CLOSE");
    /* This event is never set and stands first, so only the read event, at index 1, can end the
       wait in time. */
    HANDLE never = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE both[2] = {never, ev};
    DWORD w = WaitForMultipleObjects(2, both, FALSE, 5000);
    expect(w == WAIT_OBJECT_0 + 1, "WaitForMultipleObjects wakes on the read event", "wait returned %lu", w);
    CloseHandle(never);
    p = WintunReceivePacket(s, &size);
    err = GetLastError();
    expect(!p && err == ERROR_HANDLE_EOF, "receiving after the link ended fails with ERROR_HANDLE_EOF", "error %lu",
           err);
    p = WintunAllocateSendPacket(s, 100);
    err = GetLastError();
    expect(!p && err == ERROR_HANDLE_EOF, "allocating after the link ended fails with ERROR_HANDLE_EOF", "error %lu",
           err);
    WintunEndSession(s);
    /* Received are the two large echoes and the flood, 132 when 130 fit, with 170 dropped. The
       four sent are the two large packets, FLOOD and CLOSE; the refused allocations do not count. */
    printf("expect-log end received=%u sent=4 dropped=%u\n", 2 + flood, 300 - flood);

    /* Session 2: a corrupt frame after a good one. */
    s = WintunStartSession(a, 0x20000);
    expect(s != NULL, "a second session starts after the first ended", "error %lu", GetLastError());
    if (!s)
        return 1;
    send_text(s, 100, "CORRUPT");
    p = receive(s, &size, 5000, &err);
    expect(p && strcmp(payload(p, size), "CORRUPT") == 0, "the packets before a corrupt frame arrive",
           "error %lu", err);
    if (p)
        WintunReleaseReceivePacket(s, p);
    p = receive(s, &size, 5000, &err);
    expect(!p && err == ERROR_INVALID_DATA, "a corrupt frame fails with ERROR_INVALID_DATA", "error %lu", err);
    /* Asks again without waiting: the error must persist and not turn into an empty ring, so the
       only way on is to end the session. */
    p = WintunReceivePacket(s, &size);
    err = GetLastError();
    expect(!p && err == ERROR_INVALID_DATA, "the ring stays corrupt", "error %lu", err);
    WintunEndSession(s);

    /* Session 3: four threads send at once; each one's packets keep their order. */
    s = WintunStartSession(a, 0x400000);
    expect(s != NULL, "a session starts with a 4 MiB ring", "error %lu", GetLastError());
    if (!s)
        return 1;
    enum { THREADS = 4, EACH = 500 };
    struct sender senders[THREADS];
    HANDLE threads[THREADS];
    for (int i = 0; i < THREADS; i++) {
        senders[i].session = s;
        senders[i].id = i;
        senders[i].count = EACH;
        threads[i] = CreateThread(NULL, 0, sender_main, &senders[i], 0, NULL);
    }
    int next[THREADS] = {0}, got = 0, misordered = 0;
    /* Ends when all 2000 packets are back, after 5 seconds of silence, or when the link fails. */
    while (got < THREADS * EACH && (p = receive(s, &size, 5000, &err))) {
        int t, i;
        /* The thread number comes out of a packet, so its range is tested before it is used as an
           index. */
        if (sscanf(payload(p, size), "ECHO %d %d", &t, &i) == 2 && t >= 0 && t < THREADS) {
            /* next[t] is the number expected from thread t. It is then set from the packet itself,
               so one gap counts once: 0, 1, 3, 4 gives one misordered packet, not two. */
            misordered += i != next[t];
            next[t] = i + 1;
            got++;
        }
        WintunReleaseReceivePacket(s, p);
    }
    /* The senders use the session, so they are waited for before it is ended. */
    WaitForMultipleObjects(THREADS, threads, TRUE, 10000);
    for (int i = 0; i < THREADS; i++)
        CloseHandle(threads[i]);
    expect(got == THREADS * EACH && misordered == 0, "concurrent senders: every packet back, each thread's in order",
           "%d of %d back, %d out of order (error %lu)", got, THREADS * EACH, misordered, err);
    DWORD began = GetTickCount();
    WintunEndSession(s); /* its reader thread is blocked in recv */
    DWORD took = GetTickCount() - began;
    expect(took < 1000, "ending a session with the link idle is prompt", "took %lu ms", took);
    printf("expect-log end received=%d sent=%d dropped=0\n", THREADS * EACH, THREADS * EACH);

    /* No relay to reach. */
    char saved[256];
    GetEnvironmentVariableA("TUNVORA_WINTUN_RELAY", saved, sizeof saved);
    /* Only the next start is meant to see this value. The adapter is the same one that worked
       before, so a failure can come only from the connection. */
    SetEnvironmentVariableA("TUNVORA_WINTUN_RELAY", "127.0.0.1:1");
    s = WintunStartSession(a, 0x20000);
    err = GetLastError();
    expect(!s && err == WSAECONNREFUSED, "a session fails with the connect error when no relay listens",
           "session %p error %lu", (void *)s, err);
    SetEnvironmentVariableA("TUNVORA_WINTUN_RELAY", saved);

    WintunCloseAdapter(a);
    ADAPTER gone = WintunOpenAdapter(L"CheckNet");
    expect(!gone, "closing the created adapter removes it", "it still opens");
    WintunCloseAdapter(a); /* a second close is logged as misuse */
    printf("expect-log misuse close adapter=closed\n");
    /* From here on on_log() is no longer called, so deleting the driver leaves no line from it in
       the output. */
    WintunSetLogger(NULL);
    expect(WintunDeleteDriver(), "the driver deletes", "error %lu", GetLastError());

    printf("%d checks failed\n", failures);
    return failures ? 1 : 0;
}

/* Ends with 2 when the DLL cannot be loaded or the arguments fit no mode, and otherwise with the
   result of the chosen mode. The DLL is loaded first, so even the usage text needs it. */
int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (!load_wintun())
        return 2;
    if (argc >= 3 && strcmp(argv[1], "ping") == 0) {
        /* The default stays unless a third argument is given. The length of -1 makes the
           conversion include the terminating zero. */
        WCHAR name[128] = L"TunvoraSmoke";
        if (argc >= 4)
            MultiByteToWideChar(CP_UTF8, 0, argv[3], -1, name, 128);
        WintunSetLogger(on_log);
        printf("driver version 0x%lx\n", WintunGetRunningDriverVersion());
        return run_ping((DWORD)atoi(argv[2]), name);
    }
    if (argc >= 2 && strcmp(argv[1], "check") == 0)
        return run_check();
    if (argc >= 3 && strcmp(argv[1], "calls") == 0) {
        /* Many logged calls, for several processes appending to one log. */
        for (int i = atoi(argv[2]); i > 0; i--)
            WintunGetRunningDriverVersion();
        return 0;
    }
    printf("usage: wintun_smoke.exe ping SECONDS [NAME] | check | calls N\n");
    return 2;
}
