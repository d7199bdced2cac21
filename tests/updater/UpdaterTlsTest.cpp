// The updater runs what its content server offers as root, so its session must refuse a server
// it cannot verify: a certificate for another host, or one from an authority it does not trust.
#include <gtest/gtest.h>

#include "../common/FakeContentServer.h"
#include "../common/FsTestUtil.h"
#include "CUpdaterService.h"
#include "http/CHttpSession.h"

namespace {

TEST(UpdaterTls, SessionVerifiesPeerAndHost) {
    testutil::FakeContentServer server;
    testutil::TempDir dir;
    // Points PROGRAMDATA into the temporary directory for the whole test; it is unset at the end.
    // The mkdir creates the module directory that SetModuleDirectory names below.
    setenv("PROGRAMDATA", (dir / "data").c_str(), 1);
    ASSERT_EQ(std::system(("mkdir -p '" + dir / "inst/updater" + "'").c_str()), 0);
    struct Case {
        const char* name;
        int port;
        bool trustCa;
        bool reachable;
    } cases[] = {
        {"trusted server", server.Port(), true, true},
        {"certificate for another host", server.WrongHostPort(), true, false},
        {"untrusted authority", server.Port(), false, false},
    };
    // Keeps the bundle the test environment supplies, so the trusted case and the end of the test
    // can restore it. The untrusted case points the variable at a file that does not exist,
    // leaving no authority that can verify the server.
    const std::string ca = std::getenv("CURL_CA_BUNDLE");
    for (const Case& c : cases) {
        if (c.trustCa) {
            setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
        } else {
            setenv("CURL_CA_BUNDLE", (dir / "no-such-ca.pem").c_str(), 1);
        }
        testutil::WriteAll(dir / "inst/cfg.ini",
                           "[CFG]\nport=1\nhostname=127.0.0.1:" + std::to_string(c.port) + "\nbase_uri=/api/\n");
        CUpdaterService service;
        service.SetModuleDirectory(dir / "inst/updater/");
        // A fresh service is built for each case, so each session comes from that case's cfg.ini
        // and environment.
        ASSERT_TRUE(service.Start()) << c.name;
        ASSERT_NE(service.GetHttpSession(), nullptr);
        EXPECT_EQ(service.GetHttpSession()->GetBaseURL(), "https://127.0.0.1:" + std::to_string(c.port) + "/api/");
        std::string reply;
        int curlCode = 0;
        // A reachable server yields some nonzero HTTP code, even an error status. A refused
        // handshake yields 0 with curl's own nonzero code set.
        long code = service.GetHttpSession()->PerformSync(nullptr, &reply, nullptr, 10000, &curlCode, "gettime");
        if (c.reachable) {
            EXPECT_NE(code, 0) << c.name << " curl " << curlCode;
        } else {
            EXPECT_EQ(code, 0) << c.name;
            EXPECT_NE(curlCode, 0) << c.name;
        }
        service.Stop();
    }
    setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
    unsetenv("PROGRAMDATA");
}

}  // namespace
