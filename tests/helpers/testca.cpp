#include "testca.h"

#include <stdexcept>

#include "testutil.h"
#include "utils/process.h"

namespace testutil {
namespace {

void openssl(const std::vector<std::string>& args) {
    auto r = utils::RunCollect("openssl", args);
    if (!r || !r->status.success())
        throw std::runtime_error("openssl " + args.front() + ": " + (r ? r->output : r.error().message()));
}

}  // namespace

TestCA MakeTestCA(const std::string& dir) {
    TestCA ca{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    const std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    openssl(with({"req", "-x509", "-days", "1", "-subj", "/CN=Tunvora Test CA", "-keyout", caKey, "-out", ca.caFile,
                  "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
                 ecKey));
    openssl(with({"req", "-subj", "/CN=127.0.0.1", "-keyout", ca.keyFile, "-out", csr}, ecKey));
    WriteFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    openssl({"x509", "-req", "-days", "1", "-in", csr, "-CA", ca.caFile, "-CAkey", caKey, "-CAcreateserial",
             "-extfile", ext, "-out", ca.certFile});
    return ca;
}

}  // namespace testutil
