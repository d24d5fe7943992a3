#pragma once
// HttpServer's TLS twin: the same loopback server with a certificate from a
// TestCA. Handlers go on `server` before start().

#include <stdexcept>

#include "httpserver.h"
#include "testca.h"

namespace testutil {

class HttpsServer : public LoopbackServer<httplib::SSLServer> {
public:
    explicit HttpsServer(const TestCA& ca) : LoopbackServer(ca.certFile.c_str(), ca.keyFile.c_str()) {
        if (!server.is_valid()) throw std::runtime_error("httpsserver: certificate or key not usable");
        scheme_ = "https";
    }
};

}  // namespace testutil
