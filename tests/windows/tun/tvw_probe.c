/*
 * A Windows program the TUN tests run under Wine, under several names, so
 * that the core's per-application rules have a real process to find:
 *
 *   tvw_probe.exe tcp BIND HOST PORT PATH   GET http://HOST:PORT/PATH from BIND,
 *                                           print the body's size and its first line
 *   tvw_probe.exe udp BIND HOST PORT TEXT   send TEXT, print the echoed answer
 *
 * BIND is the local address to send from (the test steers that address into
 * the TUN device); "-" binds nothing. Exits 0 on success, 1 with a reason.
 */
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char* what) {
    printf("FAIL %s: %d\n", what, WSAGetLastError());
    return 1;
}

static int open_bound(int type, const char* bind_addr) {
    SOCKET s = socket(AF_INET, type, 0);
    if (s == INVALID_SOCKET) return -1;
    DWORD timeout = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof timeout);
    if (strcmp(bind_addr, "-") != 0) {
        struct sockaddr_in a = {0};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, bind_addr, &a.sin_addr);
        if (bind(s, (struct sockaddr*)&a, sizeof a) != 0) return -1;
    }
    return (int)s;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        printf("usage: tvw_probe tcp|udp BIND HOST PORT PATH|TEXT\n");
        return 2;
    }
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    struct sockaddr_in to = {0};
    to.sin_family = AF_INET;
    to.sin_port = htons((u_short)atoi(argv[4]));
    inet_pton(AF_INET, argv[3], &to.sin_addr);
    int tcp = strcmp(argv[1], "tcp") == 0;
    int s = open_bound(tcp ? SOCK_STREAM : SOCK_DGRAM, argv[2]);
    if (s < 0) return fail("socket");
    if (tcp) {
        if (connect((SOCKET)s, (struct sockaddr*)&to, sizeof to) != 0) return fail("connect");
        char req[512];
        int n = snprintf(req, sizeof req, "GET /%s HTTP/1.0\r\nHost: %s\r\n\r\n", argv[5], argv[3]);
        if (send((SOCKET)s, req, n, 0) != n) return fail("send");
        static char buf[1 << 20];
        size_t got = 0;
        for (;;) {
            int r = recv((SOCKET)s, buf + got, (int)(sizeof buf - 1 - got), 0);
            if (r <= 0) break;
            got += (size_t)r;
            if (got == sizeof buf - 1) break;
        }
        buf[got] = 0;
        char* body = strstr(buf, "\r\n\r\n");
        if (!body) return fail("no HTTP answer");
        body += 4;
        char* eol = strchr(body, '\n');
        if (eol) *eol = 0;
        printf("OK tcp %u %s\n", (unsigned)(got - (size_t)(body - buf)), body);
    } else {
        int len = (int)strlen(argv[5]);
        if (sendto((SOCKET)s, argv[5], len, 0, (struct sockaddr*)&to, sizeof to) != len) return fail("sendto");
        char buf[2048];
        int r = recv((SOCKET)s, buf, sizeof buf - 1, 0);
        if (r <= 0) return fail("no echo");
        buf[r] = 0;
        printf("OK udp %s\n", buf);
    }
    closesocket((SOCKET)s);
    return 0;
}
