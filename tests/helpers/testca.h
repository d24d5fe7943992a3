#pragma once
// A certificate authority made for one test run, and a server certificate it
// signed for 127.0.0.1 and localhost (openssl command line; EC keys, one day).

#include <string>

namespace testutil {

struct TestCA {
    std::string caFile;    // the authority's certificate (PEM), for SSL_CERT_FILE
    std::string certFile;  // the server's certificate (PEM)
    std::string keyFile;   // the server's private key (PEM)
};

// Writes the files into dir; throws std::runtime_error with openssl's output on failure.
TestCA MakeTestCA(const std::string& dir);

}  // namespace testutil
