// The administrator-password dialog: its answer table and its sending rules against a scripted
// service peer (the wire read back), its stored-credential handling, and the real service with
// the content server unreachable.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <string>

#include "FormPeer.h"
#include "crypto/CSaltedCipher.h"
#include "dialogs/CPasswordGrace.h"
#include "dialogs/CheckPasswordDlg.h"
#include "json/JSONValue.h"
#include "platform/process/PlatformProcess.h"

namespace {

// Each message on the control port ends with this null byte, so every JSON text the peer sends
// below has it appended.
const std::string z(1, '\0');

// The plain login and password of an ADMIN_LOGIN as the service would decipher them.
struct SentLogin {
    bool ok = false;
    std::string login, password, encryption;
};
// Gives ok=false unless the message is an ADMIN_LOGIN. Otherwise it deciphers login and password
// with the client's fixed admin key, using the method the message itself names in "encryption". ok
// is true only when both fields decipher.
SentLogin Decipher(const std::string& wire) {
    SentLogin out;
    JSONValue m = ParseJSON(wire);
    if (m.Get("cmd").AsString() != "ADMIN_LOGIN") return out;
    out.encryption = m.Get("encryption").AsString();
    out.ok = SaltedDecrypt(CControlClient::kAdminLoginKey, m.Get("login").AsString(), out.encryption, out.login) &&
             SaltedDecrypt(CControlClient::kAdminLoginKey, m.Get("password").AsString(), out.encryption, out.password);
    return out;
}

// Each test gets a scripted service peer and a client connected to it. SetUp stops the test when
// the peer could not be set up, and sends every client callback to the recording listener so tests
// can count them by name.
class PasswordDialog : public ::testing::Test {
protected:
    PasswordDialog() { FormTestApplication(); }
    void SetUp() override {
        ASSERT_TRUE(peer.Ready);
        peer.client.SetListener(&listener);
    }
    // The next message from the client while only Qt's loop runs (the client watches its socket).
    bool NextSent(std::string* msg, int ms = static_cast<int>(kTestDeadline.count())) {
        // Each pass takes whatever bytes have already arrived without blocking and tries to cut
        // one whole message. It returns false if none is complete within `ms`. Nothing polls the
        // client here, so this also shows the client sends from Qt's loop alone.
        return RunEventsUntil(
            [&] {
                peer.peer.ReadSome(0);
                return peer.peer.NextMessage(msg, 0);
            },
            ms);
    }
    // Every message sent within `ms`, polling the client from the test.
    std::vector<std::string> SentWithin(int ms) { return peer.Drain(ms); }

    FormPeer peer;
    RecordingListener listener;
};

// In each row a fresh dialog sends one ADMIN_LOGIN, gets the row's answer, and is then checked.
// For example, SRV_ERROR keeps the password and re-enables Enter so the operator can retry at
// once. WRONG_PASSWORD clears the password, so Enter stays disabled until it is typed again.
TEST_F(PasswordDialog, AnswerTable) {
    struct Row {
        const char* code;
        const char* descJson;
        const char* text;  // "" for a hidden label
        bool enter;
        bool passwordKept;
        bool accepted;
    } rows[] = {
        {"OK", R"("")", "", false, false, true},
        {"SRV_ERROR", R"("")", "Ошибка сервера", true, true, false},
        {"CONNECTION_ERROR", R"("")", "Не удалось подключиться к серверу", true, true, false},
        {"ERROR", R"("")", "Ошибка. Не удалось отправить запрос.", true, true, false},
        {"WRONG_PASSWORD", R"("")", "Неправильный логин или пароль", false, false, false},
        {"WRONG_PASSWORD", R"("Пароль устарел")", "Пароль устарел", false, false, false},
        {"NOT_FOUND", R"("")", "Неправильный логин или пароль", false, false, false},
        {"NOT_FOUND", R"("<b>No</b> such <a href='x'>user</a>")", "<b>No</b> such <a href='x'>user</a>", false, false,
         false},
        // A description that is not text reads as empty.
        {"WRONG_PASSWORD", R"(42)", "Неправильный логин или пароль", false, false, false},
        {"WRONG_PASSWORD", R"({"text":"x"})", "Неправильный логин или пароль", false, false, false},
        {"UNKNOWN_RESPONSE", R"("Сервер ответил не так")", "Сервер ответил не так", true, true, false},
        {"UNKNOWN_RESPONSE", R"("")", "Ошибка авторизации.", true, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.code) + " " + r.descJson);
        CheckPasswordDlg dialog;
        dialog.SetClient(&peer.client);
        dialog.show();
        EXPECT_EQ(dialog.windowTitle().toStdString(), "Проверка пароля");
        EXPECT_TRUE(dialog.ErrorLabel()->isHidden());
        // Plain text is why the "<b>No</b> such" description shows up verbatim in the label rather
        // than as markup.
        EXPECT_EQ(dialog.ErrorLabel()->textFormat(), Qt::PlainText);
        dialog.LoginEdit()->setText("admin@example.test");
        dialog.PasswordEdit()->setText(QString::fromUtf8("пароль 1"));
        ASSERT_TRUE(dialog.EnterButton()->isEnabled());
        dialog.EnterButton()->click();
        // Enter is disabled as soon as the question is out, before any answer, so a second click
        // cannot send a second login.
        EXPECT_FALSE(dialog.EnterButton()->isEnabled()) << "one question at a time";
        std::string msg;
        ASSERT_TRUE(NextSent(&msg));
        SentLogin sent = Decipher(msg);
        ASSERT_TRUE(sent.ok) << msg;
        EXPECT_EQ(sent.encryption, "sha256solted");
        EXPECT_EQ(sent.login, "admin@example.test");
        EXPECT_EQ(sent.password, "пароль 1");
        // The raw wire text must not contain the login in the clear; only the deciphered copy
        // matches it.
        EXPECT_EQ(msg.find("admin@example.test"), std::string::npos) << "the login travels ciphered";

        // Only Qt's loop runs here: the client hears its socket by itself.
        ASSERT_TRUE(peer.peer.Send(std::string(R"({"cmd":"ADMIN_LOGIN_RESULT","code":")") + r.code + R"(","desc":)" +
                                   r.descJson + "}" + z));
        // IsWaiting turns false only once the dialog has handled the answer. The test runs Qt's
        // loop and never polls the client itself.
        ASSERT_TRUE(RunEventsUntil([&] { return !dialog.IsWaiting(); }));
        EXPECT_EQ(dialog.result() == QDialog::Accepted, r.accepted);
        EXPECT_EQ(dialog.isVisible(), !r.accepted);
        if (!r.accepted) {
            EXPECT_FALSE(dialog.ErrorLabel()->isHidden());
            EXPECT_EQ(dialog.ErrorLabel()->text().toStdString(), r.text);
            EXPECT_EQ(dialog.EnterButton()->isEnabled(), r.enter);
            // passwordKept=false means the edit was emptied by the answer.
            EXPECT_EQ(dialog.PasswordEdit()->text().isEmpty(), !r.passwordKept);
        }
        dialog.CancelButton()->click();
        // The password edit is emptied on Cancel even after an accepted answer, when the dialog is
        // already hidden.
        EXPECT_TRUE(dialog.PasswordEdit()->text().isEmpty()) << "the password goes with the dialog";
    }
}

// Opened with open() (as the gate opens it), the dialog returns at once; the answer reaches it
// through the client's own watch of its socket, with nobody polling the client.
TEST_F(PasswordDialog, OpenedWithOpenItHearsItsAnswerWhileTheLoopRuns) {
    QWidget window;
    window.show();
    // It has a real parent window so that open() can make it window-modal. It is deleted by hand
    // at the end, after the finished signal has been seen.
    auto* dialog = new CheckPasswordDlg(&window);
    dialog->SetClient(&peer.client);
    int finished = -1;
    QObject::connect(dialog, &QDialog::finished, [&](int result) { finished = result; });
    dialog->open();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    dialog->LoginEdit()->setText("admin");
    dialog->PasswordEdit()->setText("secret");
    dialog->EnterButton()->click();
    std::string msg;
    ASSERT_TRUE(NextSent(&msg));
    EXPECT_TRUE(Decipher(msg).ok) << msg;
    // A message for someone else first: it is heard, and the question stays open.
    const size_t updates = listener.Count("OnUpdateReady");
    ASSERT_TRUE(peer.peer.Send(std::string(R"({"cmd":"UPDATE_READY","ready":true,"version":"2.0"})") + z));
    ASSERT_TRUE(RunEventsUntil([&] { return listener.Count("OnUpdateReady") > updates; }));
    EXPECT_TRUE(dialog->IsWaiting());
    EXPECT_EQ(finished, -1);
    ASSERT_TRUE(peer.peer.Send(std::string(R"({"cmd":"ADMIN_LOGIN_RESULT","code":"OK","desc":""})") + z));
    ASSERT_TRUE(RunEventsUntil([&] { return finished >= 0; }));
    EXPECT_EQ(finished, QDialog::Accepted);
    EXPECT_FALSE(dialog->isVisible());
    delete dialog;
}

// The rows run in order and share one dialog. The last row leaves both fields filled, so the Enter
// below is the one that sends.
TEST_F(PasswordDialog, SendsOnlyWithBothFieldsAndCancelAlwaysEnds) {
    CheckPasswordDlg dialog;
    dialog.SetClient(&peer.client);
    dialog.show();
    EXPECT_FALSE(dialog.EnterButton()->isEnabled());
    struct Row {
        const char* login;
        const char* password;
        bool enter;
    } rows[] = {{"", "", false}, {"", "secret", false}, {"admin", "", false}, {"admin", "secret", true}};
    for (const Row& r : rows) {
        dialog.LoginEdit()->setText(r.login);
        dialog.PasswordEdit()->setText(r.password);
        EXPECT_EQ(dialog.EnterButton()->isEnabled(), r.enter) << r.login << "/" << r.password;
        if (!r.enter) {
            // Enter in the password edit sends nothing either.
            emit dialog.PasswordEdit()->returnPressed();
            // A 150 ms drain that finds nothing shows that Enter in the password edit was ignored
            // while a field was empty.
            EXPECT_TRUE(SentWithin(150).empty()) << r.login << "/" << r.password;
        }
    }
    emit dialog.PasswordEdit()->returnPressed();
    // This waits up to 300 ms for exactly one ADMIN_LOGIN; a duplicate would make the size 2.
    std::vector<std::string> sent = peer.Collect("ADMIN_LOGIN", 1, 300);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Decipher(sent[0]).password, "secret");
    // A second Enter while the answer is out sends nothing more.
    emit dialog.PasswordEdit()->returnPressed();
    dialog.EnterButton()->click();
    EXPECT_TRUE(SentWithin(150).empty());

    // The service goes away while the dialog waits: it says so, stays usable, Cancel ends it.
    peer.peer.Close();
    // The test polls the client itself here so the client notices the closed socket and tells the
    // dialog.
    ASSERT_TRUE(RunEventsUntil([&] {
        peer.client.Poll();
        return !dialog.IsWaiting();
    }));
    EXPECT_EQ(dialog.ErrorLabel()->text().toStdString(), "Нет связи со службой");
    EXPECT_TRUE(dialog.EnterButton()->isEnabled());
    dialog.EnterButton()->click();
    // With the service gone, a retry fails at once with the send-error text, and the dialog stays
    // open.
    EXPECT_EQ(dialog.ErrorLabel()->text().toStdString(), "Ошибка. Не удалось отправить запрос.");
    EXPECT_TRUE(dialog.isVisible());
    dialog.CancelButton()->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(dialog.PasswordEdit()->text().isEmpty());

    // Without any client nothing is sent; Escape ends it too.
    CheckPasswordDlg lonely;
    lonely.show();
    lonely.LoginEdit()->setText("admin");
    lonely.PasswordEdit()->setText("secret");
    lonely.EnterButton()->click();
    EXPECT_FALSE(lonely.ErrorLabel()->isHidden());
    EXPECT_FALSE(lonely.IsWaiting());
    lonely.reject();
    EXPECT_FALSE(lonely.isVisible());
    EXPECT_TRUE(lonely.PasswordEdit()->text().isEmpty());
}

TEST_F(PasswordDialog, StoredCredentialsAreSentByThemselvesOnlyWhenUsable) {
    const std::string key = "cfg-key-1";
    struct Row {
        const char* name;
        std::string login, password, key;
        bool sent;
    } rows[] = {
        {"plain, no key", "admin", "secret", "", true},
        // With a key the password is always a scrambled text, whoever scrambled it: cfg.ini
        // itself ("encrypt" 0) or the window at start-up ("encrypt" 1).
        {"scrambled under the key", "admin", SaltedEncrypt(key, "secret", kMethodSha256Salted), key, true},
        {"does not decipher", "admin", "not-a-ciphered-text", key, false},
        {"plain beside a key", "admin", "secret", key, false},
        {"scrambled empty password", "admin", SaltedEncrypt(key, "", kMethodSha256Salted), key, false},
        {"no login", "", "secret", "", false},
    };
    // With an empty key the stored password is used as it is. With a key it must decipher under
    // that key to a non-empty text. When the stored credentials cannot be used, the dialog shows
    // the login only and waits for the operator with an empty password and Enter disabled.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CheckPasswordDlg dialog;
        dialog.SetClient(&peer.client);
        dialog.SetStoredCredentials(r.login, r.password, r.key);
        dialog.show();
        EXPECT_EQ(dialog.LoginEdit()->text().toStdString(), r.login);
        std::string msg;
        if (r.sent) {
            ASSERT_TRUE(NextSent(&msg));
            SentLogin sent = Decipher(msg);
            ASSERT_TRUE(sent.ok) << msg;
            EXPECT_EQ(sent.login, r.login);
            EXPECT_EQ(sent.password, "secret");
            EXPECT_TRUE(dialog.IsWaiting());
            ASSERT_TRUE(peer.peer.Send(R"({"cmd":"ADMIN_LOGIN_RESULT","code":"OK","desc":""})" + z));
            ASSERT_TRUE(RunEventsUntil([&] { return !dialog.isVisible(); }));
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
        } else {
            // 300 ms with no message shows that showing the dialog sent nothing by itself.
            EXPECT_FALSE(NextSent(&msg, 300)) << msg;
            EXPECT_TRUE(dialog.PasswordEdit()->text().isEmpty());
            EXPECT_FALSE(dialog.EnterButton()->isEnabled());
            EXPECT_FALSE(dialog.IsWaiting());
            dialog.reject();
        }
    }
}

// A success grants reuse for ages up to 119999 and not from 120000. For example, with
// RecordSuccess(5000000), Allows(5119999, true) passes and Allows(5120000, true) fails.
// reuse=false never passes, and Forget() after the success cancels it.
TEST(PasswordGate, ReuseByAgeReuseAndHidden) {
    // t0 is well above zero so that t0 - 1 below is a valid earlier tick.
    const uint64_t t0 = 5000000;
    struct Row {
        bool success;
        uint64_t age;
        bool reuse;
        bool hidden;  // the window was hidden (or the service lost) after the success
        bool passes;
    } rows[] = {
        {false, 0, true, false, false},    {true, 0, true, false, true},       {true, 1000, true, false, true},
        {true, 119999, true, false, true}, {true, 120000, true, false, false}, {true, 600000, true, false, false},
        {true, 1000, false, false, false}, {true, 1000, true, true, false},    {true, 119999, false, true, false},
    };
    for (const Row& r : rows) {
        CPasswordGrace grace;
        if (r.success) grace.RecordSuccess(t0);
        if (r.hidden) grace.Forget();
        EXPECT_EQ(grace.Allows(t0 + r.age, r.reuse), r.passes)
            << "success " << r.success << " age " << r.age << " reuse " << r.reuse << " hidden " << r.hidden;
    }
    // A success at tick 0 still counts; a clock that went backwards does not.
    CPasswordGrace zero;
    // Tick 0 is a real success time here and is not read as "no success recorded".
    zero.RecordSuccess(0);
    EXPECT_TRUE(zero.Allows(10, true));
    CPasswordGrace later;
    later.RecordSuccess(t0);
    // An earlier tick than the recorded success is refused rather than wrapping into a huge age.
    EXPECT_FALSE(later.Allows(t0 - 1, true));
}

// The real service, whose content server cannot be reached.
TEST(PasswordDialogService, ContentServerDownSaysSo) {
    FormTestApplication();
    WsaStartup();
    // The content server is pointed at a free loopback port with nothing listening, so the
    // service's login request cannot connect.
    ServiceRig rig("hostname=127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "\nbase_uri=/api/\nlogin_uri=/login\n");
    ASSERT_TRUE(rig.Start());
    CControlClient client;
    RecordingListener listener;
    client.SetListener(&listener);
    ASSERT_TRUE(client.Connect("127.0.0.1", rig.Port()));
    // This client is not driven by a dialog yet, so the test polls it until the INIT handshake has
    // completed.
    ASSERT_TRUE(RunEventsUntil([&] {
        client.Poll();
        return client.IsInitialised();
    }));
    CheckPasswordDlg dialog;
    dialog.SetClient(&client);
    // An empty key means the plain stored password is sent as soon as the dialog shows, with no
    // typing.
    dialog.SetStoredCredentials("admin", "secret", "");
    dialog.show();
    ASSERT_TRUE(RunEventsUntil([&] { return listener.Count("OnAdminLoginResult") > 0; }));
    // The trailing space is the empty description that follows the code in the listener's record.
    EXPECT_EQ(listener.Last("OnAdminLoginResult"), "OnAdminLoginResult CONNECTION_ERROR ");
    EXPECT_EQ(dialog.ErrorLabel()->text().toStdString(), "Не удалось подключиться к серверу");
    EXPECT_FALSE(dialog.ErrorLabel()->isHidden());
    // A CONNECTION_ERROR leaves the dialog open with Enter enabled, in line with the
    // SRV_ERROR-style rows of the answer table.
    EXPECT_TRUE(dialog.EnterButton()->isEnabled()) << "the operator may try again";
    EXPECT_TRUE(dialog.isVisible());
    dialog.CancelButton()->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

}  // namespace
