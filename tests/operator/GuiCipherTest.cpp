// The salted cipher as the operator console uses it: ADMIN_LOGIN texts under the built-in key,
// the cfg.ini password under its own key, and salts that differ between runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "WaitFor.h"
#include "client/CControlClient.h"
#include "crypto/CSaltedCipher.h"

namespace {

TEST(GuiCipher, ScrambledTextsRoundTripUnderTheirKeys) {
    struct Row {
        const char* name;
        std::string key;
        std::string plain;
    } rows[] = {
        {"admin login", CControlClient::kAdminLoginKey, "admin@example.test"},
        {"admin password", CControlClient::kAdminLoginKey, "adm1n pass&="},
        {"cfg.ini password", "cfg-key-0123", u8"пароль"},
    };
    for (const Row& r : rows) {
        std::string stored = SaltedEncrypt(r.key, r.plain, kMethodSha256Salted);
        EXPECT_EQ(stored.size(), 20 + 2 * r.plain.size()) << r.name;
        EXPECT_EQ(stored.find(r.plain), std::string::npos) << r.name;
        std::string back;
        EXPECT_TRUE(SaltedDecrypt(r.key, stored, kMethodSha256Salted, back)) << r.name;
        EXPECT_EQ(back, r.plain) << r.name;
        std::string wrong;
        SaltedDecrypt("another-key", stored, kMethodSha256Salted, wrong);
        EXPECT_NE(wrong, r.plain) << r.name;
    }
}

// Processes started from one image must not draw the same salts: a generator that is never
// seeded (or seeded before fork) would give every run the same sequence.
TEST(GuiCipher, SaltsDifferBetweenProcesses) {
    std::set<std::string> salts;
    for (int i = 0; i < 4; ++i) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            std::string salt = MakeSalt();
            ssize_t w = write(fds[1], salt.data(), salt.size());
            _exit(w == static_cast<ssize_t>(salt.size()) ? 0 : 1);
        }
        close(fds[1]);
        char buf[64] = {0};
        ssize_t n = read(fds[0], buf, sizeof buf);
        close(fds[0]);
        if (!WaitForExit(pid)) KillAndReap(pid);
        ASSERT_EQ(n, 20);
        salts.insert(std::string(buf, static_cast<size_t>(n)));
    }
    EXPECT_EQ(salts.size(), 4u);
}

}  // namespace
