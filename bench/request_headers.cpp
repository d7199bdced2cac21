// Cost of the headers every request to the content server carries.
//  request_headers: building the default headers ("Hardware-hash", "Player-version",
//  "System-version") and the "Player-auth" signature over a typical POST body, against one
//  synchronous HTTPS request over loopback to the fake content server (what each request costs
//  anyway). Should be far below 1.
#include <rapidjson/document.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/support/TestProcess.h"
#include "account/RequestHeaders.h"
#include "http/CHttpSession.h"
#include "platform/system/PlatformSystemVersion.h"

int main() {
    const std::string dir = MakeTempDir("bench-headers");
    // The harness prints its ports as JSON on stdout, which is redirected into ports.json and
    // parsed below.
    const std::string harness = std::string(MD_SOURCE_DIR) + "/tests/support/content_server_harness.py";
    (void)system(("python3 '" + harness + "' start --workdir '" + dir + "/server' > '" + dir + "/ports.json'").c_str());
    rapidjson::Document ports;
    ports.Parse(ReadWholeFile(dir + "/ports.json").c_str());
    // Missing or unparsable output, or no "https" member, means the server did not start, so the
    // run stops before any timing.
    if (ports.HasParseError() || !ports.IsObject() || !ports.HasMember("https")) {
        fprintf(stderr, "fake content server did not start\n");
        return 1;
    }
    setenv("CURL_CA_BUNDLE", ports["ca"].GetString(), 1);

    {
        // The session lives in this inner scope, so it is destroyed before the server is stopped.
        CHttpSession session;
        session.SetBaseURL("https://127.0.0.1:" + std::to_string(ports["https"].GetInt()) + "/api/");
        session.SetHeader("Hardware-hash", GetHardwareHash());
        session.SetHeader("Player-version", GetProgramVersion());
        session.SetHeader("System-version", GetSystemVersion());
        session.SetSignature("Player-auth", "location-7", "0123456789abcdefghijklmnopqrstuvwxyzABCDEF");
        const std::string body = "id_list=s-1%2Cs-2%2Cs-3&hash_list=0a1b2c3d4e5f%2C0a1b2c3d4e5f%2C0a1b2c3d4e5f";

        const int builds = 20000;
        size_t lines = 0;
        auto t0 = std::chrono::steady_clock::now();
        // Summing the line counts keeps each build's result in use. Each build should give 4 lines
        // (three fixed headers plus the signature), so 20000 builds should total 80000.
        for (int i = 0; i < builds; ++i) lines += session.BuildHeaderLines(&body).size();
        double oursUs =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / builds;
        if (lines != size_t(builds) * 4) fprintf(stderr, "expected 4 header lines per build\n");

        const int trips = 50;
        int good = 0;
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < trips; ++i) {
            std::string reply;
            int code = 0;
            // Only status 200 counts: the comparison adds 1 or 0.
            good += session.PerformSync(&body, &reply, nullptr, 10000, &code, "check_schedule") == 200;
        }
        double refUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / trips;
        if (good != trips) fprintf(stderr, "only %d of %d round trips succeeded\n", good, trips);
        // The ratio is build cost over round-trip cost. For example, 2 us against 400 us prints
        // 0.00500.
        printf("request_headers: %.5f (ours %.2f us to build and sign, reference %.1f us per HTTPS round trip)\n",
               oursUs / refUs, oursUs, refUs);
    }

    (void)system(("python3 '" + harness + "' stop --workdir '" + dir + "/server'").c_str());
    (void)system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
