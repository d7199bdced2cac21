// The HTTP session against the fake content server over real TLS: URLs, headers, the
// request signature, login, the cookie jar, and sessions that go while their requests complete.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeContentServer.h"
#include "FsTestUtil.h"
#include "crypto/CMD5.h"
#include "http/CAsyncRequest.h"
#include "http/CHttpSession.h"
#include "time/Clock.h"

using testutil::FakeContentServer;
using testutil::PumpUntil;

namespace {

// Scenario for FakeContentServer. The account's identity and token are what the signature test
// passes to SetSignature. The password holds '&' and a space, which shows the form encoding in the
// login body. The gettitle entry is the JSON reply the server gives for that path.
const char* const kScenario = R"({
  "accounts": [{"login": "user@example.org", "password": "p&w d", "identity": "ID-7", "token": "s3cret"}],
  "json": {"gettitle": {"name": "Lobby", "group": "North", "project": "Shops"}}
})";

// Each recorded request's "headers" is an array of [name, value] pairs. The name must match
// exactly and the first match wins. An empty string comes back when the name is absent, so an
// absent header and an empty one look the same.
std::string HeaderOf(const rapidjson::Value& entry, const std::string& name) {
    for (const auto& header : entry["headers"].GetArray()) {
        if (name == header[0].GetString()) return header[1].GetString();
    }
    return std::string();
}

// BuildSignatureLine splits the body on '&', decodes the values, sorts them by name, joins them
// with ':', appends ':' and the secret, and hashes the result. For example, "b=2&a=1&c=x%20y"
// becomes "1:2:x y:s". In the second body, "+z" decodes to " z", "flag" gives an empty value, and
// the two k values keep the order 2, 1.
TEST(HttpSession, SignatureCoversSortedDecodedValuesThenSecret) {
    CHttpSession session;
    session.SetSignature("Player-auth", "T", "s");
    std::string body = "b=2&a=1&c=x%20y";
    // Pins MD5Hex itself, so that a failure on the next line points at the signature code rather
    // than at the hash.
    EXPECT_EQ(MD5Hex("1:2:x y:s"), "426d35f29eca40630495bfb2db2b7ac8");
    EXPECT_EQ(session.BuildSignatureLine(&body), "Player-auth: T 426d35f29eca40630495bfb2db2b7ac8");
    // A GET signs the secret alone; equal names keep their body order; a piece without
    // "=" is a name with an empty value.
    EXPECT_EQ(session.BuildSignatureLine(nullptr), "Player-auth: T " + MD5Hex("s"));
    std::string repeated = "k=2&flag&k=1&a=+z";
    EXPECT_EQ(session.BuildSignatureLine(&repeated), "Player-auth: T " + MD5Hex(" z::2:1:s"));
    // With an empty header name the signature is off, and the line is empty.
    session.SetSignature("", "", "");
    EXPECT_EQ(session.BuildSignatureLine(&body), "");
}

// Checks that the server accepts the signature on a sync POST and on an async GET. It also checks
// that a header set to an empty value is not sent with a value, and that replacing a header keeps
// its first position.
TEST(HttpSession, ServerAcceptsSignatureAndSeesDefaultHeadersInOrder) {
    FakeContentServer server(kScenario);
    CHttpSession session(&testutil::TestHttp().driver);
    session.SetBaseURL(server.BaseUrl());
    session.SetHeader("Hardware-hash", "abc");
    session.SetHeader("Player-version", "1.0.0.1");
    session.SetHeader("X-Drop", "1");
    session.SetHeader("X-Drop", "");
    session.SetHeader("Hardware-hash", "def");  // replaced in place, keeps its position
    session.SetSignature("Player-auth", "ID-7", "s3cret");

    std::string body = "id_list=a%2Cb&hash_list=";
    std::string reply;
    int curlCode = -1;
    // Returns the HTTP status. curlCode receives curl's result, where 0 means the transfer itself
    // succeeded. The last argument is the path resolved against the base URL.
    long code = session.PerformSync(&body, &reply, nullptr, 10000, &curlCode, "check_schedule");
    EXPECT_EQ(curlCode, 0);
    EXPECT_EQ(code, 200);
    EXPECT_NE(reply.find("\"result\": \"OK\""), std::string::npos);
    IAsyncRequest* request = nullptr;
    // A request from CreateRequestRef belongs to the test until its Release at the end. PumpUntil
    // drives the shared test loop until the asynchronous Get finishes.
    ASSERT_TRUE(session.CreateRequestRef(&request));
    ASSERT_TRUE(request->Get("gettitle"));
    ASSERT_TRUE(PumpUntil([&] { return !request->IsRunning(); }));
    EXPECT_TRUE(request->Succeeded());

    // Every request the server saw, in order: here the sync POST and then the GET.
    rapidjson::Document record = server.Requests();
    ASSERT_EQ(record.Size(), 2u);
    EXPECT_STREQ(record[0]["signature"].GetString(), "ok");
    EXPECT_STREQ(record[0]["body"].GetString(), body.c_str());
    EXPECT_STREQ(record[1]["signature"].GetString(), "ok");
    EXPECT_EQ(HeaderOf(record[1], "Hardware-hash"), "def");
    EXPECT_EQ(HeaderOf(record[1], "X-Drop"), "");
    // Collects the session's own headers in the order they were sent. Hardware-hash comes before
    // Player-version even though it was set again after it, and the signature header follows both.
    std::vector<std::string> ours;
    for (const auto& header : record[1]["headers"].GetArray()) {
        std::string name = header[0].GetString();
        if (name == "Hardware-hash" || name == "Player-version" || name == "Player-auth") ours.push_back(name);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Hardware-hash", "Player-version", "Player-auth"}));
    request->Release();
}

// A relative path is appended to the base. A path starting with '/' replaces the base's path but
// keeps its scheme, host and port. A full URL is used as given. Spaces and escapes in the path
// pass through unchanged.
TEST(HttpSession, BuildURL) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    } cases[] = {
        {"https://h/api/", "get_schedule", "https://h/api/get_schedule"},
        {"https://h/api/", "/login", "https://h/login"},
        {"https://h", "/login", "https://h/login"},
        {"https://h:8443/api/", "/music/a b.mp3", "https://h:8443/music/a b.mp3"},
        {"https://h/api/", "https://other/x", "https://other/x"},
        {"https://h/api/", "get_locations?identity=a%40b", "https://h/api/get_locations?identity=a%40b"},
    };
    CHttpSession session;
    for (const Case& c : cases) {
        session.SetBaseURL(c.base);
        EXPECT_EQ(session.BuildURL(c.path), c.expected) << c.base << " + " << c.path;
    }
}

// The second argument of SetBaseURL turns peer verification off when false, and the third does the
// same for host name verification. Each one logs its own warning, and the default logs nothing.
TEST(HttpSession, TurningVerificationOffIsLogged) {
    testutil::ScopedGlobalLogger logger;
    CHttpSession session;
    session.SetBaseURL("https://h/api/");
    EXPECT_FALSE(logger.Sink().Contains("verification is off"));
    session.SetBaseURL("https://h/api/", false, true);
    EXPECT_TRUE(logger.Sink().Contains("WARNING"));
    EXPECT_TRUE(logger.Sink().Contains("TLS peer verification is off for https://h/api/"));
    session.SetBaseURL("https://h/api/", true, false);
    EXPECT_TRUE(logger.Sink().Contains("TLS host name verification is off"));
}

// Each row uses its own domain so rows cannot affect one another. GetCookieHeader both builds the
// header and drops expired or expiry-less cookies, as the checks after the table show. Other rules
// shown: leading spaces are trimmed, but the space before ';' stays in the value. A piece without
// '=' becomes a value with an empty name. A Domain attribute overrides the domain the cookie is
// stored under.
TEST(HttpSession, CookieRules) {
    CHttpSession session;
    // Taken before the cookies are added, so the Max-Age=0 expiry must lie between now+10 and
    // now+12, which allows two seconds of slack.
    int64_t now = NowUtcSeconds();
    struct Case {
        const char* setCookie;
        bool stored;         // AddCookie result
        const char* domain;  // where it is looked up
        bool https;
        const char* header;  // what GetCookieHeader sends
    } cases[] = {
        {"sid=abc; Max-Age=3600", true, "h:1", true, "sid=abc"},
        {"sid=abc; Max-Age=0", true, "h:2", true, "sid=abc"},                       // at least 10 s
        {"sid=abc", true, "h:3", true, ""},                                         // no expiry: never sent
        {"sid=abc; Expires=Wed, 09-Jun-2021 10:18:14 GMT", true, "h:4", true, ""},  // past
        {"sid=abc; expires=Fri, 01 Jan 2100 00:00:00 GMT", true, "h:5", true, "sid=abc"},
        {"sid=abc; Expires=someday", false, "h:6", true, ""},        // bad date: dropped
        {"sid=abc; Max-Age=600; Secure", true, "h:7", false, ""},    // not over http
        {"sid=abc; Max-Age=600; Domain=.h", true, "h:8", true, ""},  // stored under ".h"
        {"  v=a=b ; Max-Age=600; HttpOnly; Path=/x", true, "h:9", true, "v=a=b "},
        {"novalue; Max-Age=600", true, "h:10", true, "=novalue"},
        {"", false, "h:11", true, ""},
    };
    for (const Case& c : cases) {
        std::string domain = c.domain;
        EXPECT_EQ(session.AddCookie(c.setCookie, domain), c.stored) << c.setCookie;
        EXPECT_EQ(session.GetCookieHeader(domain, c.https), c.header) << c.setCookie;
    }
    // Max-Age=0 counts as ten seconds.
    ASSERT_EQ(session.GetCookieJar("h:2").size(), 1u);
    EXPECT_GE(session.GetCookieJar("h:2")[0].expires, now + 10);
    EXPECT_LE(session.GetCookieJar("h:2")[0].expires, now + 12);
    // The expiry-less and the past cookie were dropped when asked for; the secure one stays.
    EXPECT_TRUE(session.GetCookieJar("h:3").empty());
    EXPECT_TRUE(session.GetCookieJar("h:4").empty());
    EXPECT_EQ(session.GetCookieJar("h:7").size(), 1u);
    // A Secure cookie is kept when asked for over plain http, and it is sent over https.
    EXPECT_EQ(session.GetCookieHeader("h:7", true), "sid=abc");
    // The cookie from the Domain=.h row was stored under ".h", not under the domain it was given.
    EXPECT_EQ(session.GetCookieHeader(".h", true), "sid=abc");
    const SHttpCookie& flagged = session.GetCookieJar("h:9")[0];
    EXPECT_TRUE(flagged.httpOnly);
    EXPECT_EQ(flagged.path, "/x");
    // Same name in the same domain: overwritten in place, order kept.
    session.AddCookie("a=1; Max-Age=600", "h:12");
    session.AddCookie("b=2; Max-Age=600", "h:12");
    session.AddCookie("a=3; Max-Age=600", "h:12");
    // Setting a=3 overwrites a=1 in place, so a still comes before b.
    EXPECT_EQ(session.GetCookieHeader("h:12", true), "a=3; b=2");
    // Header text: only Set-Cookie lines count, whatever their case; junk lines are skipped.
    session.ParseSetCookieHeaders(
        "HTTP/1.1 200 OK\r\nset-COOKIE : c=9; Max-Age=60\r\nX-Set-Cookie: d=1; Max-Age=60\r\n"
        "Set-Cookie\r\nSet-Cookie: e=5; Expires=32 Foo 99999\r\n\r\n",
        "h:13");
    // "set-COOKIE :" counts, despite its case and the space before the colon. X-Set-Cookie is
    // ignored, the bare Set-Cookie line is skipped, and e=5 is dropped for its bad Expires.
    EXPECT_EQ(session.GetCookieHeader("h:13", true), "c=9");
    // Empties every domain's jar, not only the one last used.
    session.ClearCookies();
    EXPECT_EQ(session.GetCookieHeader("h:12", true), "");
}

// Keeps the number of login callback calls and the arguments of the last call.
struct LoginLog {
    int calls = 0;
    int result = -1;
    long code = -1;
    std::string body;
};

void OnLogin(int result, long code, const std::string& body, void* userData) {
    LoginLog* log = static_cast<LoginLog*>(userData);
    ++log->calls;
    log->result = result;
    log->code = code;
    log->body = body;
}

// Logs in asynchronously through a request the test created and must Release. The cookie the login
// sets is stored under the server's host and is then sent with get_auth_token, which the server
// refused with 403 before the login. The record holds the refused request, the login and the token
// request.
TEST(HttpSession, LoginSetsCookieThatGetAuthTokenNeeds) {
    FakeContentServer server(kScenario);
    CHttpSession session(&testutil::TestHttp().driver);
    session.SetBaseURL(server.BaseUrl());
    LoginLog log;
    session.SetLoginCallback(&OnLogin, &log);

    // Without the login cookie the server refuses.
    std::string reply;
    EXPECT_EQ(session.PerformSync(nullptr, &reply, nullptr, 10000, nullptr, "get_auth_token"), 403);

    CAsyncRequest* login = nullptr;
    ASSERT_TRUE(session.CreateRequest(&login));
    login->SetOutputString();
    ASSERT_TRUE(session.Login("/login", "user@example.org", "p&w d", login, ""));
    ASSERT_TRUE(PumpUntil([&] { return log.calls > 0; }));
    EXPECT_EQ(log.code, 200);
    EXPECT_TRUE(session.IsLoggedIn());
    EXPECT_NE(log.body.find("\"result\": \"OK\""), std::string::npos);
    EXPECT_EQ(session.GetCookieJar(server.Host()).size(), 1u);

    std::string headers;
    EXPECT_EQ(session.PerformSync(nullptr, &reply, &headers, 10000, nullptr, "get_auth_token"), 200);
    EXPECT_NE(reply.find("\"token\": \"s3cret\""), std::string::npos);
    EXPECT_NE(headers.find("Content-Type: application/json"), std::string::npos);

    rapidjson::Document record = server.Requests();
    ASSERT_EQ(record.Size(), 3u);
    EXPECT_STREQ(record[1]["path"].GetString(), "/login");
    // The form encoding turns '@' into %40, '&' into %26 and a space into '+'. The fields go in
    // the order identity, remember, password.
    EXPECT_STREQ(record[1]["body"].GetString(), "identity=user%40example.org&remember=true&password=p%26w+d");
    EXPECT_EQ(record[2]["cookies"].MemberCount(), 1u);
    login->Release();
}

TEST(HttpSession, SyncLoginWithWrongPasswordFails) {
    FakeContentServer server(kScenario);
    CHttpSession session(&testutil::TestHttp().driver);
    session.SetBaseURL(server.BaseUrl());
    LoginLog log;
    session.SetLoginCallback(&OnLogin, &log);
    // With no request, Login runs synchronously: it calls the callback once before returning and
    // returns false on a 403. Its last argument is appended to the form after the password.
    EXPECT_FALSE(session.Login("/login", "user@example.org", "wrong", nullptr, "admin=1"));
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.code, 403);
    EXPECT_NE(log.body.find("WRONG_PASSWORD"), std::string::npos);
    EXPECT_FALSE(session.IsLoggedIn());
    EXPECT_STREQ(server.Requests()[0]["body"].GetString(),
                 "identity=user%40example.org&remember=true&password=wrong&admin=1");
    // An empty password sends nothing and reports success.
    EXPECT_TRUE(session.Login("/login", "user@example.org", "", nullptr, ""));
    // With an empty password Login returns true without sending anything, so the record still
    // holds only the first login.
    EXPECT_EQ(server.Requests().Size(), 1u);
}

struct Destroyer {
    CHttpSession* session = nullptr;
    int completions = 0;
};

// Deletes the session from inside a request's completion and clears the pointer, so the test can
// see that the session is gone.
void DestroySessionOnCompletion(IAsyncRequest*, void* userData) {
    Destroyer* d = static_cast<Destroyer*>(userData);
    ++d->completions;
    delete d->session;
    d->session = nullptr;
}

void CountCompletion(IAsyncRequest*, void* userData) { ++*static_cast<int*>(userData); }

// The doomed session carries four requests that share the destroying callback, one of them held by
// the test. Only one completion runs, because deleting the session takes the other three with it.
// A second session on the same driver must still complete its own request.
TEST(HttpSession, CallbackMayDestroyItsSessionWhileRequestsComplete) {
    FakeContentServer server(kScenario);
    Destroyer doomed;
    doomed.session = new CHttpSession(&testutil::TestHttp().driver);
    doomed.session->SetBaseURL(server.BaseUrl());
    CHttpSession survivor(&testutil::TestHttp().driver);
    survivor.SetBaseURL(server.BaseUrl());

    // Several requests on the doomed session, one of them held by the test beyond the session.
    IAsyncRequest* held = nullptr;
    ASSERT_TRUE(doomed.session->CreateRequestRef(&held));
    held->SetUserCallback(&DestroySessionOnCompletion, &doomed);
    for (int i = 0; i < 3; ++i) {
        CAsyncRequest* other = nullptr;
        ASSERT_TRUE(doomed.session->CreateRequest(&other));
        other->SetUserCallback(&DestroySessionOnCompletion, &doomed);
        ASSERT_TRUE(other->Get("gettime"));
        other->Release();  // the session's list keeps it
    }
    ASSERT_TRUE(held->Get("gettitle"));
    int survivorDone = 0;
    CAsyncRequest* other = nullptr;
    ASSERT_TRUE(survivor.CreateRequest(&other));
    other->SetUserCallback(&CountCompletion, &survivorDone);
    ASSERT_TRUE(other->Get("gettime"));

    ASSERT_TRUE(PumpUntil([&] { return doomed.session == nullptr && survivorDone == 1; }));
    EXPECT_EQ(doomed.completions, 1);  // the others went with their session
    // The held request outlived its session: it is inert, not dangling.
    EXPECT_FALSE(held->Get("gettime"));
    EXPECT_FALSE(held->IsRunning());
    held->Release();
    other->Release();
    EXPECT_EQ(survivor.GetActiveRequestCount(), 0u);
}

// Forwards to the completion handler with a null request, since the handler never reads it.
void DestroySessionWhenScheduled(IAsyncRequest*, void* userData) { DestroySessionOnCompletion(nullptr, userData); }

// Both requests are scheduled with a delay of 0, so they are due in the same dispatch. The first
// one's callback deletes the session before anything is sent, and the second request's timer must
// then neither fire nor send. That is why the driver has no transfers left and the server records
// nothing.
TEST(HttpSession, ScheduleCallbackMayDestroyItsSession) {
    FakeContentServer server(kScenario);
    Destroyer doomed;
    doomed.session = new CHttpSession(&testutil::TestHttp().driver);
    doomed.session->SetBaseURL(server.BaseUrl());
    IAsyncRequest* held = nullptr;
    ASSERT_TRUE(doomed.session->CreateRequestRef(&held));
    ASSERT_TRUE(held->Schedule("gettime", 0, &DestroySessionWhenScheduled, &doomed));
    // A second timer in the same manager, so the tick walks on after the destruction.
    IAsyncRequest* other = nullptr;
    ASSERT_TRUE(doomed.session->CreateRequestRef(&other));
    ASSERT_TRUE(other->Schedule("gettime", 0, nullptr, nullptr));
    // Both re-issues are due in the same dispatch; the first destroys the session of both.
    ASSERT_TRUE(PumpUntil([&] { return doomed.session == nullptr; }));
    EXPECT_EQ(doomed.completions, 1);
    // One more pass gives any leftover due timer the chance to start a transfer, which the next
    // check would catch.
    testutil::TestHttp().loop.RunOnce(0);
    EXPECT_EQ(testutil::TestHttp().driver.GetTransferCount(), 0u);
    held->Release();
    other->Release();
    EXPECT_EQ(server.Requests().Size(), 0u);  // the repeat never went out
}

}  // namespace
