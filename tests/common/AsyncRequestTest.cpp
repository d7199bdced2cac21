// Asynchronous requests against the fake content server over real TLS: outputs, re-login,
// time-outs, scheduling, transport failures and hostile replies.
#include <curl/curl.h>  // the result codes requests report
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "FakeContentServer.h"
#include "FsTestUtil.h"
#include "crypto/CFileEncryptor.h"
#include "http/CAsyncRequest.h"
#include "http/CHttpSession.h"
#include "platform/event/CDeferEvent.h"
#include "platform/event/CTimerEvent.h"
#include "platform/system/PlatformTime.h"

using testutil::FakeContentServer;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteAll;

namespace {

const char* const kScenario = R"({
  "accounts": [{"login": "user@example.org", "password": "pw", "identity": "ID-7", "token": "s3cret"}],
  "json": {"gettitle": {"name": "Lobby", "group": "North", "project": "Shops"}},
  "media": {"music/small.mp3": {"text": "tiny"}, "music/big.bin": {"size": 3145728},
            "music/large.bin": {"size": 12582912}}
})";

// A session on the fake server's API, on a loop and HTTP driver of the test's own.
class AsyncRequest : public ::testing::Test {
protected:
    AsyncRequest() : server(kScenario), session(&http.driver) {
        session.SetBaseURL(server.BaseUrl());
        session.SetHeader("Hardware-hash", "hh");
    }

    bool PumpUntil(const std::function<bool()>& done) { return testutil::PumpUntil(http.driver, done); }

    IAsyncRequest* NewRequest() {
        IAsyncRequest* request = nullptr;
        EXPECT_TRUE(session.CreateRequestRef(&request));
        return request;
    }

    bool Finish(IAsyncRequest* request) {
        return PumpUntil([&] { return !request->IsRunning() && session.GetActiveRequestCount() == 0; });
    }

    FakeContentServer server;
    testutil::HttpLoop http;
    CHttpSession session;
};

TEST_F(AsyncRequest, JsonIntoStringAndHttpCodeWhileRunning) {
    IAsyncRequest* request = NewRequest();
    ASSERT_TRUE(request->SetOutputString());
    ASSERT_TRUE(request->Get("gettime"));
    EXPECT_EQ(request->GetHttpCode(), -1);
    EXPECT_TRUE(request->IsRunning());
    EXPECT_FALSE(request->SetOutputFile(server.Dir() / "x"));  // refused while running
    EXPECT_FALSE(request->SetOutputString());
    ASSERT_TRUE(Finish(request));
    EXPECT_TRUE(request->Succeeded());
    EXPECT_EQ(request->GetHttpCode(), 200);
    EXPECT_NE(request->GetBody().find("\"unix_time\""), std::string::npos);
    EXPECT_NE(request->GetHeaders().find("HTTP/1.1 200"), std::string::npos);
    EXPECT_EQ(request->GetUrl(), server.BaseUrl() + "gettime");
    EXPECT_GT(request->GetElapsed(), 0);
    request->Release();
}

TEST_F(AsyncRequest, PostBodyIsCopiedWholeAndCanChangeWhileRunning) {
    server.AddRule(R"({"endpoint": "add_history", "delay_ms": 300, "body": "OK"})");
    IAsyncRequest* request = NewRequest();
    request->SetOutputString();
    std::string body("filename=a.mp3&title=x\0y&time=5", 31);
    ASSERT_TRUE(request->Post("add_history", &body));
    std::string other = "changed=1";
    request->SetPostBody(&other);
    body.assign(body.size(), 'Z');
    ASSERT_TRUE(Finish(request));
    EXPECT_EQ(request->GetBody(), "OK");
    rapidjson::Document record = server.Requests();
    ASSERT_EQ(record.Size(), 1u);
    EXPECT_EQ(std::string(record[0]["body"].GetString(), record[0]["body"].GetStringLength()),
              std::string("filename=a.mp3&title=x\0y&time=5", 31));
    // The next issue sends the new body.
    ASSERT_TRUE(request->Post());
    ASSERT_TRUE(Finish(request));
    EXPECT_STREQ(server.Requests()[1]["body"].GetString(), "changed=1");
    request->Release();
}

struct LoginCount {
    int calls = 0;
};

void CountLogin(int, long, const std::string&, void* userData) { ++static_cast<LoginCount*>(userData)->calls; }

TEST_F(AsyncRequest, ForbiddenLogsInOnceAndRepeats) {
    struct Case {
        int forbiddenReplies;
        long finalCode;
        const char* trace;
    } cases[] = {
        {1, 200, "gettitle,/login,gettitle"}, {2, 403, "gettitle,/login,gettitle"},  // a second 403 completes
    };
    LoginCount logins;
    session.SetLoginCallback(&CountLogin, &logins);
    ASSERT_TRUE(session.Login("/login", "user@example.org", "pw", nullptr, ""));
    for (const Case& c : cases) {
        server.Control("/control/reset", "{}");
        server.AddRule(R"({"endpoint": "gettitle", "status": 403, "body": "no", "times": )" +
                       std::to_string(c.forbiddenReplies) + "}");
        IAsyncRequest* request = NewRequest();
        request->SetOutputString();
        ASSERT_TRUE(request->Get("gettitle"));
        ASSERT_TRUE(Finish(request));
        EXPECT_EQ(request->GetHttpCode(), c.finalCode);
        EXPECT_EQ(request->Succeeded(), c.finalCode == 200);
        EXPECT_EQ(server.Trace(), c.trace);
        EXPECT_TRUE(session.IsLoggedIn());
        request->Release();
    }
    // Login callback: the sync login, then per case the login request's completion and the
    // waiting request's own report.
    EXPECT_EQ(logins.calls, 5);
}

TEST_F(AsyncRequest, ForbiddenWithoutIdentityOrFailedReloginCompletes) {
    server.AddRule(R"({"endpoint": "gettitle", "status": 403})");
    IAsyncRequest* request = NewRequest();
    ASSERT_TRUE(request->Get("gettitle"));
    ASSERT_TRUE(Finish(request));
    EXPECT_EQ(request->GetHttpCode(), 403);
    EXPECT_EQ(server.Trace(), "gettitle");

    // A known identity whose login fails: one login attempt, then the 403 stands.
    ASSERT_FALSE(session.Login("/login", "user@example.org", "bad", nullptr, ""));
    ASSERT_TRUE(request->Get("gettitle"));
    ASSERT_TRUE(Finish(request));
    EXPECT_EQ(request->GetHttpCode(), 403);
    EXPECT_EQ(request->GetErrorText(), "GET " + server.BaseUrl() + "gettitle failed, HTTP code 403.");
    EXPECT_EQ(server.Trace(), "gettitle,/login,gettitle,/login");
    request->Release();
}

// How long one pump takes while a request hangs is a speed figure: bench_async_request.
TEST_F(AsyncRequest, TimeOutWhileServerNeverAnswersEndsTheRequestAfterItsTimeOut) {
    server.AddRule(R"({"endpoint": "gettime", "hang": true})");
    IAsyncRequest* request = NewRequest();
    request->SetOutputString();
    request->SetTimeout(5000);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(request->Get("gettime"));
    ASSERT_TRUE(Finish(request));
    // It did not give up early; how late it may end depends on the machine's load.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_GE(took.count(), 5000);
    EXPECT_EQ(request->GetResultCode(), -3);
    EXPECT_FALSE(request->Succeeded());
    EXPECT_EQ(request->GetErrorText(), "GET " + server.BaseUrl() + "gettime failed, error code -3.");
    request->Release();
}

struct Fired {
    int count = 0;
};

void OnScheduled(IAsyncRequest*, void* userData) { ++static_cast<Fired*>(userData)->count; }

TEST_F(AsyncRequest, NegativeScheduleDelayCountsFromThePreviousStart) {
    struct Case {
        int64_t delay;
        int64_t firesAfter;  // ms after Schedule
        bool cancel;         // cancelled just before it is due
    } cases[] = {
        {-60000, 15000, true},  // started 45 s ago: 15 s left
        {-30000, 0, false},     // already overdue: the next dispatch
        {20000, 20000, false},
    };
    FakeClock clock(1000000, NowUtcSeconds() * 1000);
    server.AddRule(R"({"endpoint": "gettime", "delay_ms": 200})");
    IAsyncRequest* request = NewRequest();
    request->SetOutputString();
    size_t issued = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(request->Get("gettime"));
        ++issued;
        clock.Advance(45000);  // the transfer takes 45 s of (fake) monotonic time
        ASSERT_TRUE(Finish(request));
        ASSERT_EQ(request->GetElapsed(), 45000);
        Fired fired;
        ASSERT_TRUE(request->Schedule("", c.delay, &OnScheduled, &fired));
        // The re-issue waits on the loop's timer, which runs by the fake clock: it is due when
        // the delay left has passed since the schedule, not a millisecond sooner.
        if (c.firesAfter > 0) {
            http.loop.RunOnce(0);
            EXPECT_EQ(fired.count, 0) << c.delay;
            clock.Advance(c.firesAfter - 1);
            http.loop.RunOnce(0);
            EXPECT_EQ(fired.count, 0) << c.delay;
            if (c.cancel) {
                request->Cancel();
                clock.Advance(1);
                http.loop.RunOnce(0);
                EXPECT_EQ(fired.count, 0) << "a cancel stops the re-issue";
                continue;
            }
            clock.Advance(1);
        }
        ASSERT_TRUE(PumpUntil([&] { return fired.count == 1; }));
        ++issued;
        ASSERT_TRUE(Finish(request));
        EXPECT_EQ(server.Requests().Size(), issued);
    }
    EXPECT_EQ(server.Requests().Size(), issued);
    request->Release();
}

TEST_F(AsyncRequest, ScrambledDownloadRepeatAndCancel) {
    TempDir dir;
    std::string big = testutil::SeededBytes(5 << 20, 7);
    std::string small = testutil::SeededBytes(1000, 8);
    WriteAll(dir / "big.bin", big);
    WriteAll(dir / "small.bin", small);
    server.SetContent(R"({"media": {"music/track.mp3": {"path": ")" + (dir / "big.bin") + R"("}}})");

    std::string target = dir / "store/a/b/track.mp3";  // parents do not exist yet
    const std::string key = "K3y!%^&*()_+-=ab";
    IAsyncRequest* request = NewRequest();
    ASSERT_TRUE(request->SetOutputEncryptedFile(target, key));
    ASSERT_TRUE(request->Get("/music/track.mp3"));
    ASSERT_TRUE(Finish(request));
    ASSERT_TRUE(request->Succeeded()) << request->GetErrorText();

    auto readBack = [&](const std::string& path) {
        CFileEncryptor reader;
        EXPECT_TRUE(reader.OpenRead(path, key));
        std::string plain(reader.GetSize(), '\0');
        EXPECT_EQ(reader.Read(&plain[0], plain.size()), plain.size());
        return plain;
    };
    std::string onDisk = ReadAll(target);
    ASSERT_EQ(onDisk.size(), big.size());  // complete at completion: flushed
    EXPECT_NE(onDisk, big);                // scrambled on disk
    EXPECT_TRUE(readBack(target) == big);

    // A repeat leaves only the last body.
    server.SetContent(R"({"media": {"music/track.mp3": {"path": ")" + (dir / "small.bin") + R"("}}})");
    ASSERT_TRUE(request->Get());
    ASSERT_TRUE(Finish(request));
    ASSERT_TRUE(request->Succeeded());
    EXPECT_TRUE(readBack(target) == small);

    // Cancel after completion keeps the file as it is.
    request->Cancel();
    EXPECT_TRUE(readBack(target) == small);
    request->Release();
    EXPECT_TRUE(readBack(target) == small);
}

TEST_F(AsyncRequest, PlainFileDownloadAndFullDisk) {
    TempDir dir;
    IAsyncRequest* request = NewRequest();
    ASSERT_TRUE(request->SetOutputFile(dir / "x/small.mp3"));
    ASSERT_TRUE(request->Get("/music/small.mp3"));
    ASSERT_TRUE(Finish(request));
    EXPECT_TRUE(request->Succeeded());
    EXPECT_EQ(ReadAll(dir / "x/small.mp3"), "tiny");

    testutil::ScopedGlobalLogger logger;
    ASSERT_TRUE(request->SetOutputFile("/dev/full"));
    ASSERT_TRUE(request->Get("/music/small.mp3"));
    ASSERT_TRUE(Finish(request));
    EXPECT_EQ(request->GetResultCode(), CURLE_WRITE_ERROR);
    EXPECT_FALSE(request->Succeeded());
    EXPECT_TRUE(logger.Sink().Contains("GET " + server.BaseUrl().substr(0, server.BaseUrl().size() - 4) +
                                       "music/small.mp3 failed, error code 23."));
    request->Release();
}

// What the fake server sends for a media entry given by size.
std::string ServedPattern(size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i % 251);
    return data;
}

struct CompletionProbe {
    std::string path;
    std::string atCompletion;  // the file as it was when the request reported completion
    int calls = 0;
    static void OnDone(IAsyncRequest*, void* userData) {
        auto* self = static_cast<CompletionProbe*>(userData);
        ++self->calls;
        self->atCompletion = ReadAll(self->path);
    }
};

// A body larger than the writer's queue arrives whole and in order, and the request completes
// only once the file holds all of it; the same request then runs again into a fresh file.
TEST_F(AsyncRequest, WriterThreadDeliversLargeBodyWhole) {
    TempDir dir;
    const std::string expected = ServedPattern(12582912);
    CompletionProbe probe;
    probe.path = dir / "x/large.bin";
    IAsyncRequest* request = NewRequest();
    request->SetOutputFileWriterThread(true);
    request->SetUserCallback(&CompletionProbe::OnDone, &probe);
    ASSERT_TRUE(request->SetOutputFile(probe.path));
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(request->Get("/music/large.bin"));
        ASSERT_TRUE(Finish(request));
        EXPECT_TRUE(request->Succeeded()) << request->GetErrorText();
        EXPECT_EQ(probe.calls, round);
        EXPECT_EQ(probe.atCompletion.size(), expected.size());
        EXPECT_TRUE(probe.atCompletion == expected);
    }
    request->Release();
}

// A disk that takes nothing fails the request with a write error and the usual log line, for a
// body that fails while it flows and for one that only fails when the file is flushed.
TEST_F(AsyncRequest, WriterThreadFullDiskFailsTheRequest) {
    testutil::ScopedGlobalLogger logger;
    for (const char* path : {"/music/small.mp3", "/music/big.bin"}) {
        SCOPED_TRACE(path);
        IAsyncRequest* request = NewRequest();
        request->SetOutputFileWriterThread(true);
        ASSERT_TRUE(request->SetOutputFile("/dev/full"));
        ASSERT_TRUE(request->Get(path));
        ASSERT_TRUE(Finish(request));
        EXPECT_EQ(request->GetResultCode(), CURLE_WRITE_ERROR);
        EXPECT_FALSE(request->Succeeded());
        EXPECT_TRUE(logger.Sink().Contains("GET " + server.BaseUrl().substr(0, server.BaseUrl().size() - 4) +
                                           std::string(path).substr(1) + " failed, error code 23."));
        request->Release();
    }
}

// Cancelling or dropping a request while its worker has bytes to write is clean, and a cancelled
// request downloads again whole.
TEST_F(AsyncRequest, WriterThreadCancelAndReleaseMidTransfer) {
    TempDir dir;
    for (bool cancelFirst : {true, false}) {
        SCOPED_TRACE(cancelFirst ? "cancel" : "release");
        const std::string path = dir / (cancelFirst ? "cancel.bin" : "release.bin");
        IAsyncRequest* request = NewRequest();
        request->SetOutputFileWriterThread(true);
        request->SetMaxReceiveSpeed(2 * 1048576);
        ASSERT_TRUE(request->SetOutputFile(path));
        ASSERT_TRUE(request->Get("/music/big.bin"));
        ASSERT_TRUE(PumpUntil([&] { return ReadAll(path).size() >= 65536; }));
        EXPECT_TRUE(request->IsRunning());
        if (cancelFirst) {
            request->Cancel();
            EXPECT_FALSE(request->IsRunning());
            EXPECT_EQ(session.GetActiveRequestCount(), 0u);
            request->SetMaxReceiveSpeed(0);
            ASSERT_TRUE(request->Get("/music/big.bin"));
            ASSERT_TRUE(Finish(request));
            EXPECT_TRUE(request->Succeeded()) << request->GetErrorText();
            EXPECT_TRUE(ReadAll(path) == ServedPattern(3145728));
        }
        request->Release();
        ASSERT_TRUE(PumpUntil([&] { return session.GetActiveRequestCount() == 0; }));
    }
}

// A limited request takes its body at about the speed it was given, and all of it arrives.
// A low-speed limit ends a transfer that stops sending, before or in the body, with its own
// result code, and leaves one that keeps coming alone. The flowing transfer gets a window that
// a loaded machine's pauses cannot fill; a stalled one fails whatever the window.
TEST_F(AsyncRequest, LowSpeedLimitEndsAStalledTransfer) {
    struct Case {
        const char* name;
        const char* rule;  // nullptr: the normal reply
        int32_t seconds;
        int32_t result;
    } cases[] = {
        {"stalled body", R"({"endpoint": "/music/big.bin", "serve": true, "stall_after": 2000, "times": 1})", 1,
         IAsyncRequest::kResultTooSlow},
        {"no answer", R"({"endpoint": "/music/big.bin", "hang": true, "times": 1})", 1, IAsyncRequest::kResultTooSlow},
        {"whole body", nullptr, 20, 0},
    };
    for (const Case& c : cases) {
        if (c.rule != nullptr) server.AddRule(c.rule);
        TempDir dir;
        IAsyncRequest* request = NewRequest();
        request->SetLowSpeedLimit(1024, c.seconds);
        ASSERT_TRUE(request->SetOutputFile(dir / "big.bin"));
        ASSERT_TRUE(request->Get("/music/big.bin"));
        ASSERT_TRUE(Finish(request)) << c.name;
        EXPECT_EQ(request->GetResultCode(), c.result) << c.name << ": " << request->GetErrorText();
        EXPECT_EQ(request->Succeeded(), c.result == 0) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(ReadAll(dir / "big.bin").size(), 3145728u);
        }
        request->Release();
    }
}

TEST_F(AsyncRequest, ReceiveSpeedLimitPacesTheBody) {
    TempDir dir;
    IAsyncRequest* request = NewRequest();
    request->SetMaxReceiveSpeed(1048576);
    ASSERT_TRUE(request->SetOutputFile(dir / "big.bin"));
    ASSERT_TRUE(request->Get("/music/big.bin"));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Finish(request));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(request->Succeeded()) << request->GetErrorText();
    EXPECT_EQ(ReadAll(dir / "big.bin").size(), 3145728u);
    // 3 MiB at 1 MiB/s: the limiter may let the first moments run ahead, never the whole body.
    EXPECT_GE(seconds, 1.5) << "the limit did not reach the transfer";
    request->Release();
}

struct PollingOwner {
    std::vector<int32_t> results;
    static void OnReply(IAsyncRequest* request, void* userData) {
        auto* self = static_cast<PollingOwner*>(userData);
        self->results.push_back(request->GetResultCode());
        // Like every polling owner: the next try is scheduled from the reply, whatever it was.
        request->Schedule("", 1, nullptr, nullptr);
    }
};

TEST_F(AsyncRequest, RepeatThatCannotStartCompletesAndPollingGoesOn) {
    TempDir dir;
    testutil::ScopedGlobalLogger logger;
    PollingOwner owner;
    IAsyncRequest* request = NewRequest();
    ASSERT_TRUE(request->SetOutputFile(dir / "x/small.mp3"));
    request->SetUserCallback(&PollingOwner::OnReply, &owner);
    ASSERT_TRUE(request->Get("/music/small.mp3"));
    ASSERT_TRUE(PumpUntil([&] { return owner.results.size() == 1; }));
    EXPECT_EQ(owner.results[0], 0);

    // The folder turns into a file before the next try (a folder that cannot be written, even as root).
    ASSERT_EQ(rename((dir / "x").c_str(), (dir / "moved").c_str()), 0);
    WriteAll(dir / "x", "not a folder");
    ASSERT_TRUE(PumpUntil([&] { return owner.results.size() == 2; }));
    EXPECT_EQ(owner.results[1], CURLE_WRITE_ERROR);
    EXPECT_TRUE(logger.Sink().Contains("Can't reopen download file " + (dir / "x/small.mp3")));

    ASSERT_EQ(unlink((dir / "x").c_str()), 0);
    ASSERT_EQ(rename((dir / "moved").c_str(), (dir / "x").c_str()), 0);
    ASSERT_TRUE(PumpUntil([&] { return owner.results.size() >= 3; }));
    EXPECT_EQ(owner.results[2], 0);
    EXPECT_EQ(ReadAll(dir / "x/small.mp3"), "tiny");
    request->Cancel();
    request->Release();
}

TEST_F(AsyncRequest, HostileReplies) {
    TempDir dir;
    struct Case {
        const char* rule;
        const char* path;
        bool toFile;
        int result;
        long code;
    } cases[] = {
        {R"({"endpoint": "/music/gone.mp3", "status": 404, "body": "<html>gone</html>"})", "/music/gone.mp3", true, 0,
         404},
        {R"({"endpoint": "/music/err.mp3", "status": 500, "body": "oops"})", "/music/err.mp3", true, 0, 500},
        {R"({"endpoint": "/music/cut.mp3", "body": "0123456789", "truncate_after": 4})", "/music/cut.mp3", true,
         CURLE_PARTIAL_FILE, 200},
        {R"({"endpoint": "gettitle", "endless_body": true})", "gettitle", false, CURLE_WRITE_ERROR, 200},
        {R"({"endpoint": "gettime", "endless_headers": true})", "gettime", false, -1, -1},
        {R"({"endpoint": "check_commands", "reset": true})", "check_commands", false, -1, -1},
    };
    testutil::ScopedGlobalLogger logger;
    for (const Case& c : cases) {
        server.AddRule(c.rule);
        IAsyncRequest* request = NewRequest();
        if (c.toFile) {
            ASSERT_TRUE(request->SetOutputEncryptedFile(dir / "f.mp3", "key"));
        } else {
            ASSERT_TRUE(request->SetOutputString());
        }
        ASSERT_TRUE(request->Get(c.path));
        ASSERT_TRUE(Finish(request)) << c.rule;
        EXPECT_FALSE(request->Succeeded()) << c.rule;
        if (c.result >= 0) {
            EXPECT_EQ(request->GetResultCode(), c.result) << c.rule;
        } else {
            EXPECT_GT(request->GetResultCode(), 0) << c.rule;
        }
        if (c.code >= 0) {
            EXPECT_EQ(request->GetHttpCode(), c.code) << c.rule;
        }
        EXPECT_LE(request->GetBody().size(), CStringWriteCallback::kDefaultLimit);
        if (request->GetResultCode() != 0) {
            EXPECT_TRUE(logger.Sink().Contains(request->GetErrorText())) << c.rule;
        }
        request->Release();
    }
}

TEST_F(AsyncRequest, GzipBodyIsDecoded) {
    server.AddRule(R"({"endpoint": "gettitle", "json": {"name": "Zipped"}, "gzip": true})");
    IAsyncRequest* request = NewRequest();
    request->SetOutputString();
    ASSERT_TRUE(request->Get("gettitle"));
    ASSERT_TRUE(Finish(request));
    EXPECT_TRUE(request->Succeeded());
    EXPECT_EQ(request->GetBody(), "{\"name\": \"Zipped\"}");
    EXPECT_NE(request->GetHeaders().find("Content-Encoding: gzip"), std::string::npos);
    request->Release();
}

TEST_F(AsyncRequest, MalformedCookiesFromTheServer) {
    server.AddRule(R"({"endpoint": "gettime", "headers": [["Set-Cookie", "a=1; Expires=never"],
        ["Set-Cookie", ";;;"], ["Set-Cookie", "b=2; Max-Age=abc; Secure"], ["Set-Cookie", "c=3"],
        ["Set-Cookie", "d=4; Max-Age=99999999999999999999"]]})");
    IAsyncRequest* request = NewRequest();
    ASSERT_TRUE(request->Get("gettime"));
    ASSERT_TRUE(Finish(request));
    EXPECT_TRUE(request->Succeeded());
    // "a" is dropped (bad date); the nameless ";;;" and "c" have no expiry, so they are
    // never sent; an unreadable Max-Age counts as the 10 s minimum.
    EXPECT_EQ(session.GetCookieHeader(server.Host(), true), "b=2; d=4");
    request->Release();
}

// A loopback port that refuses connections: bound but not listening. The socket stays open
// while the test runs, so no other test in a parallel run can start listening there.
class RefusingPort {
public:
    RefusingPort() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~RefusingPort() { close(m_fd); }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST_F(AsyncRequest, TransportFailures) {
    TempDir otherCa;
    ASSERT_EQ(
        std::system(("python3 " MD_TEST_SUPPORT_DIR "/test_ca.py --ca-only " + otherCa.Path() + " >/dev/null").c_str()),
        0);
    RefusingPort refusing;
    int refused = refusing.Port();
    struct Case {
        std::string url;
        std::string caBundle;
        int result;
    } cases[] = {
        {server.BaseUrl() + "gettime", otherCa / "ca.pem", CURLE_PEER_FAILED_VERIFICATION},
        {"https://127.0.0.1:" + std::to_string(server.WrongHostPort()) + "/api/gettime", server.CaFile(),
         CURLE_PEER_FAILED_VERIFICATION},
        {"https://127.0.0.1:" + std::to_string(refused) + "/api/gettime", server.CaFile(), CURLE_COULDNT_CONNECT},
    };
    testutil::ScopedGlobalLogger logger;
    for (const Case& c : cases) {
        setenv("CURL_CA_BUNDLE", c.caBundle.c_str(), 1);
        IAsyncRequest* request = NewRequest();
        ASSERT_TRUE(request->Get(c.url));
        ASSERT_TRUE(Finish(request));
        EXPECT_EQ(request->GetResultCode(), c.result) << c.url;
        EXPECT_EQ(request->GetErrorText(), "GET " + c.url + " failed, error code " + std::to_string(c.result) + ".");
        EXPECT_TRUE(logger.Sink().Contains(request->GetErrorText())) << c.url;
        request->Release();
    }
    EXPECT_TRUE(logger.Sink().Contains("Failed to connect to 127.0.0.1 port " + std::to_string(refused)));
    // Verification only goes when asked for, and then the wrong CA passes.
    setenv("CURL_CA_BUNDLE", (otherCa / "ca.pem").c_str(), 1);
    session.SetBaseURL(server.BaseUrl(), false, false);
    IAsyncRequest* request = NewRequest();
    ASSERT_TRUE(request->Get("gettime"));
    ASSERT_TRUE(Finish(request));
    EXPECT_TRUE(request->Succeeded());
    request->Release();
    setenv("CURL_CA_BUNDLE", server.CaFile().c_str(), 1);
}

// A completion callback that starts new requests and cancels running ones.
struct Juggler {
    CHttpSession* session = nullptr;
    std::vector<IAsyncRequest*> victims;
    int completed = 0;
    int spawned = 0;
};

void Juggle(IAsyncRequest* request, void* userData) {
    Juggler* j = static_cast<Juggler*>(userData);
    ++j->completed;
    for (IAsyncRequest* victim : j->victims) victim->Cancel();
    j->victims.clear();
    if (j->spawned < 6) {
        ++j->spawned;
        CAsyncRequest* next = nullptr;
        j->session->CreateRequest(&next);
        next->SetOutputString();
        next->SetUserCallback(&Juggle, j);
        next->Get(j->spawned % 2 ? "gettime" : "gettitle");
        next->Release();  // the session keeps it until it completes
    }
    request->Cancel();  // already completing: harmless
}

TEST_F(AsyncRequest, CallbacksMayAddAndCancelRequests) {
    server.AddRule(R"({"endpoint": "/music/slow.mp3", "delay_ms": 60000})");
    Juggler juggler;
    juggler.session = &session;
    IAsyncRequest* first = NewRequest();
    first->SetUserCallback(&Juggle, &juggler);
    for (int i = 0; i < 3; ++i) {
        IAsyncRequest* victim = NewRequest();
        victim->SetUserCallback(&Juggle, &juggler);
        ASSERT_TRUE(victim->Get("/music/slow.mp3"));
        juggler.victims.push_back(victim);
    }
    std::vector<IAsyncRequest*> victims = juggler.victims;
    ASSERT_TRUE(first->Get("gettime"));
    ASSERT_TRUE(PumpUntil([&] { return session.GetActiveRequestCount() == 0; }));
    EXPECT_EQ(juggler.spawned, 6);
    EXPECT_EQ(juggler.completed, 7);  // the first and its six descendants; victims never complete
    for (IAsyncRequest* victim : victims) {
        EXPECT_FALSE(victim->IsRunning());
        victim->Release();
    }
    first->Release();
}

// Every request of the process shares the loop's driver, so connections to the server are kept
// and reused: twenty requests in a row from two sessions (the instance's, signed, and a control
// session's, unsigned) need at most two TCP connections, while each request still carries its own
// session's headers and body.
TEST_F(AsyncRequest, RequestsInARowReuseTheirConnection) {
    session.SetSignature("Player-auth", "ID-7", "s3cret");
    CHttpSession other(&http.driver);
    other.SetBaseURL(server.BaseUrl());
    other.SetHeader("Hardware-hash", "other");
    constexpr int kRequests = 20;
    for (int i = 0; i < kRequests; ++i) {
        CHttpSession& on = i % 2 == 0 ? session : other;
        IAsyncRequest* request = nullptr;
        ASSERT_TRUE(on.CreateRequestRef(&request));
        request->SetOutputString();
        std::string body = "id_list=" + std::to_string(i) + "&hash_list=";
        ASSERT_TRUE(i % 4 < 2 ? request->Get("gettime") : request->Post("check_schedule", &body));
        ASSERT_TRUE(PumpUntil([&] { return !request->IsRunning() && on.GetActiveRequestCount() == 0; }));
        EXPECT_TRUE(request->Succeeded()) << i << ": " << request->GetErrorText();
        request->Release();
    }
    EXPECT_LE(server.AcceptedConnections(), 2);
    EXPECT_GE(server.AcceptedConnections(), 1);
    rapidjson::Document record = server.Requests();
    ASSERT_EQ(record.Size(), static_cast<rapidjson::SizeType>(kRequests));
    for (int i = 0; i < kRequests; ++i) {
        bool signedSession = i % 2 == 0;
        EXPECT_STREQ(record[i]["signature"].GetString(), signedSession ? "ok" : "absent") << i;
        std::string hardware;
        for (const auto& header : record[i]["headers"].GetArray())
            if (std::string(header[0].GetString()) == "Hardware-hash") hardware = header[1].GetString();
        EXPECT_EQ(hardware, signedSession ? "hh" : "other") << i;
    }
}

// A request started by a timer or by a deferred call, as the service's steps start theirs, gets
// its reply without the loop ever cutting a wait short for it: libcurl's "at once" (the
// transfer added, each step of the connection) runs at the end of the dispatch that asked for
// it. (A timer already due when the loop would wait, as on a busy machine, is another matter.)
TEST_F(AsyncRequest, ARequestStartedFromAStepNeverCutsTheLoopsWaitShort) {
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "started by a deferred call" : "started by a timer");
        IAsyncRequest* request = NewRequest();
        ASSERT_TRUE(request->SetOutputString());
        bool started = false;
        CDeferEvent step(http.loop, [&] { started = request->Get("gettime"); });
        CTimerEvent start(http.loop, [&] {
            if (deferred)
                step.Schedule();
            else
                started = request->Get("gettime");
        });
        const uint64_t deferredBefore = http.loop.GetDeferredWaitCount();
        start.Schedule(1);
        ASSERT_TRUE(PumpUntil([&] { return started && !request->IsRunning(); }));
        EXPECT_TRUE(request->Succeeded()) << request->GetErrorText();
        EXPECT_EQ(http.loop.GetDeferredWaitCount() - deferredBefore, 0u);
        request->Release();
    }
}

// A server that closes the connection after a reply, answers 500 or never answers: every
// request still completes with its own result, and the one after a lost connection opens a new
// one while a connection that stayed usable is reused.
TEST_F(AsyncRequest, LostConnectionsCompleteAndTheNextRequestConnectsAnew) {
    testutil::ScopedGlobalLogger logger;
    struct Step {
        const char* rule;  // nullptr: the normal reply
        const char* endpoint;
        int64_t timeoutMs;
        int32_t result;
        long code;
        int connections;  // accepted by the server once the request has completed
    } steps[] = {
        {nullptr, "gettime", 0, 0, 200, 1},
        {R"({"endpoint": "gettitle", "close_after": true, "times": 1})", "gettitle", 0, 0, 200, 1},
        {nullptr, "gettime", 0, 0, 200, 2},  // the closed connection is not used again
        {R"({"endpoint": "gettitle", "status": 500, "body": "oops", "times": 1})", "gettitle", 0, 0, 500, 2},
        {nullptr, "gettime", 0, 0, 200, 2},  // a 500 with its length leaves the connection usable
        {R"({"endpoint": "gettime", "hang": true, "times": 1})", "gettime", 1500, -3, 0, 2},
        {nullptr, "gettime", 0, 0, 200, 3},  // the abandoned one is closed, not reused
        // Reset as the request arrives on the kept connection: libcurl tries once more on a new one.
        {R"({"endpoint": "gettitle", "reset": true, "times": 1})", "gettitle", 0, 0, 200, 4},
        {nullptr, "gettime", 0, 0, 200, 4},
    };
    IAsyncRequest* request = NewRequest();
    request->SetOutputString();
    int step = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(step++);
        if (s.rule != nullptr) server.AddRule(s.rule);
        request->SetTimeout(s.timeoutMs);
        ASSERT_TRUE(request->Get(s.endpoint));
        ASSERT_TRUE(Finish(request));
        EXPECT_EQ(request->GetResultCode(), s.result) << request->GetErrorText();
        if (s.code > 0) {
            EXPECT_EQ(request->GetHttpCode(), s.code);
        }
        EXPECT_EQ(server.AcceptedConnections(), s.connections);
    }
    EXPECT_EQ(http.driver.GetTransferCount(), 0u);
    request->Release();
}

}  // namespace
