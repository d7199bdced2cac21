// The operator console's control client against a real Merrowdeck process.
#include <gtest/gtest.h>

#include <string>

#include "FakeContentServer.h"
#include "ServiceRig.h"
#include "client/CControlClient.h"
#include "crypto/CSaltedCipher.h"
#include "platform/process/PlatformProcess.h"

namespace {

// Each test starts its own service and client; SetUp only runs WsaStartup before each one.
class ControlClientService : public ::testing::Test {
protected:
    void SetUp() override { WsaStartup(); }

    // Connects `client` to `port` and polls until the service's configuration has arrived.
    static void ConnectReady(CControlClient& client, int port) {
        ASSERT_TRUE(client.Connect("127.0.0.1", port));
        ASSERT_TRUE(
            PollUntil([&] { client.Poll(); },
                      [&] { return client.GetConnectionState() >= CControlClient::kReady || client.HasError(); }));
        ASSERT_FALSE(client.HasError());
    }
    // Both clients are polled on every round because a command on one connection can change what
    // the other one receives; `ms` defaults to kTestDeadline.
    static bool PollBoth(CControlClient& a, CControlClient& b, const std::function<bool()>& done,
                         int ms = static_cast<int>(kTestDeadline.count())) {
        return PollUntil(
            [&] {
                a.Poll();
                b.Poll();
            },
            done, ms);
    }
};

TEST_F(ControlClientService, HandshakeThroughARelayThenStoragePath) {
    ServiceRig rig;
    ASSERT_TRUE(rig.Start());
    // The client connects to the relay rather than to the service, so the relay can record the
    // exact bytes the client wrote.
    ByteRelay relay(rig.Port());
    CControlClient client;
    RecordingListener listener;
    client.SetListener(&listener);
    ConnectReady(client, relay.Port());

    // Each message ends with a NUL byte: INIT first, then GET_CONFIGS for every group. Only this
    // prefix is compared, because later polling may send more.
    const std::string handshake = std::string("{\"client\":\"monitor\",\"cmd\":\"INIT\"}") + '\0' +
                                  "{\"cmd\":\"GET_CONFIGS\",\"group\":\"all\"}" + '\0';
    EXPECT_EQ(relay.ClientBytes().substr(0, handshake.size()), handshake);
    // A fresh service has its storage folder but no account.
    EXPECT_EQ(client.GetConnectionState(), CControlClient::kNoAccountLogin);
    EXPECT_FALSE(client.GetServerVersion().empty());
    // The handshake alone reports the current instance exactly once.
    EXPECT_EQ(listener.Count("OnSetCurrentInstance"), 1u);

    testutil::TempDir storage;
    client.SendSetStoragePath(storage.Path());
    ASSERT_TRUE(PollUntil([&] { client.Poll(); }, [&] { return !listener.configResults.empty(); }));
    JSONValue result = listener.configResults[0];
    EXPECT_EQ(result["code"].AsString(), "OK");
    EXPECT_EQ(result["group"].AsString(), "storage");
    ASSERT_TRUE(PollUntil([&] { client.Poll(); }, [&] { return client.GetStoragePath() == storage.Path(); }));
    // Setting a storage path does not change the missing-account state.
    EXPECT_EQ(client.GetConnectionState(), CControlClient::kNoAccountLogin);
}

TEST_F(ControlClientService, InstancesAreCreatedFollowedAndKeptApart) {
    ServiceRig rig;
    ASSERT_TRUE(rig.Start());
    CControlClient a, b;
    RecordingListener la, lb;
    a.SetListener(&la);
    b.SetListener(&lb);
    ConnectReady(a, rig.Port());
    const std::string first = a.GetCurrentInstance();
    ASSERT_FALSE(first.empty());

    // Cleared so that the counts below reflect only the creation's messages.
    la.calls.clear();
    a.SendCreateInstance();
    ASSERT_TRUE(PollUntil([&] { a.Poll(); },
                          [&] { return la.Count("OnSetInstances") > 0 && la.Count("OnSetCurrentInstance") > 0; }));
    // The listener records the instance count: the service now holds two instances.
    EXPECT_EQ(la.Last("OnSetInstances"), "OnSetInstances 2");
    const std::string second = a.GetCurrentInstance();
    EXPECT_NE(second, first);

    // B follows the first instance, A the new one.
    ConnectReady(b, rig.Port());
    // Creating the instance moved A to it, so after this the two clients sit on different
    // instances.
    b.SendSetInstance(first);
    ASSERT_TRUE(PollBoth(a, b, [&] { return b.GetCurrentInstance() == first; }));
    a.SendSubscribe("state");
    b.SendSubscribe("state");
    // Both initial state pushes are awaited here so that the per-round counts below start from
    // nothing.
    ASSERT_TRUE(PollBoth(a, b, [&] { return !la.states.empty() && !lb.states.empty(); }));

    // Each one's change reaches only the client on that instance.
    for (int round = 0; round < 2; ++round) {
        CControlClient& actor = round == 0 ? a : b;
        RecordingListener& seen = round == 0 ? la : lb;
        CControlClient& other = round == 0 ? b : a;
        RecordingListener& quiet = round == 0 ? lb : la;
        SCOPED_TRACE(round == 0 ? "A changes the volume" : "B mutes");
        la.calls.clear();
        lb.calls.clear();
        if (round == 0)
            actor.SendSetVolume(0.25f);
        else
            actor.SendSetMute(true);
        ASSERT_TRUE(PollBoth(a, b, [&] { return seen.Count("OnSetState") > 0; }));
        // A round trip on the other connection: everything pushed to it before is read by now.
        other.SendGetConfigs("storage");
        ASSERT_TRUE(PollBoth(a, b, [&] { return quiet.Count("OnSetConfigs") > 0; }));
        EXPECT_EQ(quiet.Count("OnSetState"), 0u);
    }

    // Removing B's instance moves B to the one left; the last one cannot be removed.
    a.SendDeleteInstance(first);
    ASSERT_TRUE(PollBoth(
        a, b, [&] { return lb.Last("OnSetCurrentInstance") == "OnSetCurrentInstance " + second + " " + first; }));
    // Only `second` is left, so the service refuses and reports the error to A, which sent the
    // request.
    a.SendDeleteInstance(second);
    ASSERT_TRUE(PollBoth(a, b, [&] { return la.Count("OnShowError") > 0; }));
    EXPECT_EQ(la.Last("OnShowError"), "OnShowError can_not_remove_player");
}

TEST_F(ControlClientService, ScrambledAdminLoginReachesTheContentServerInPlain) {
    const std::string login = "admin@example.test";
    const std::string password = "adm1n pass&=";
    // The password contains a space, '&' and '=', which must survive form encoding.
    testutil::FakeContentServer content(
        R"({"accounts":[{"login":"admin@example.test","password":"adm1n pass&=",)"
        R"("identity":"admin-identity","token":"Tok3n-for-tests.0123456789abcdefghij"}]})");
    ASSERT_GT(content.Port(), 0);
    ServiceRig rig("hostname=" + content.Host() + "\nbase_uri=/api/\nlogin_uri=/login\n");
    ASSERT_TRUE(rig.Start());
    CControlClient client;
    RecordingListener listener;
    client.SetListener(&listener);
    ConnectReady(client, rig.Port());

    std::string scrambledLogin = SaltedEncrypt(CControlClient::kAdminLoginKey, login, kMethodSha256Salted);
    std::string scrambledPassword = SaltedEncrypt(CControlClient::kAdminLoginKey, password, kMethodSha256Salted);
    // Guards the plain-text checks below: they only prove decryption if the text sent was actually
    // different.
    ASSERT_NE(scrambledPassword, password);
    ASSERT_TRUE(client.SendAdminLogin(scrambledLogin, scrambledPassword, kMethodSha256Salted));
    ASSERT_TRUE(PollUntil([&] { client.Poll(); }, [&] { return listener.Count("OnAdminLoginResult") > 0; }));
    // The second field of the recorded result is empty, hence the trailing space.
    EXPECT_EQ(listener.Last("OnAdminLoginResult"), "OnAdminLoginResult OK ");

    rapidjson::Document requests = content.Requests();
    int logins = 0;
    for (const auto& r : requests.GetArray()) {
        // Only requests to /login are checked; the other endpoints the service calls are skipped.
        if (std::string(r["endpoint"].GetString()) != "/login") continue;
        ++logins;
        EXPECT_EQ(std::string(r["form"]["identity"].GetString()), login);
        EXPECT_EQ(std::string(r["form"]["password"].GetString()), password);
    }
    EXPECT_EQ(logins, 1);
    // The decrypted password must not appear anywhere in the service's log.
    EXPECT_EQ(rig.Log().find(password), std::string::npos) << "the password is in the service log";
}

}  // namespace
