// The decisions of the set-up pages, as tables.
#include <gtest/gtest.h>

#include "wizard/CWizardRules.h"

namespace {

TEST(WizardRules, StoragePathSaveByHostTextAndExistence) {
    struct Row {
        const char* host;
        const char* text;
        const char* kept;
        bool exists;
        bool enabled;
    } rows[] = {
        {"127.0.0.1", "/srv/media", "", true, true},
        {"localhost", "/srv/media", "", true, true},
        {"127.0.0.1", "/srv/missing", "", false, false},
        {"127.0.0.1", "", "", false, false},
        {"127.0.0.1", "   ", "", true, false},
        {"127.0.0.1", "media", "", true, false},  // relative: would land in the service's folder
        {"127.0.0.1", "/srv/media", "/srv/media", true, false},
        {"127.0.0.1", " /srv/media ", "", true, true},
        {"LOCALHOST", "/srv/missing", "", false, true},  // exact names only: this one is remote
        {"10.0.0.5", "/srv/missing", "", false, true},
        {"10.0.0.5", "D:/media", "", false, true},
        {"10.0.0.5", "", "", false, false},
        {"10.0.0.5", " \t", "", false, false},
        {"10.0.0.5", "/srv/media", "/srv/media", false, false},
    };
    // The streamed inputs name the failing row, since all rows share one assertion.
    for (const Row& r : rows) {
        EXPECT_EQ(CWizardRules::CanSaveStoragePath(r.host, r.text, r.kept, r.exists), r.enabled)
            << r.host << " '" << r.text << "' kept '" << r.kept << "' exists " << r.exists;
    }
}

// Each reply is checked with "earlier" standing for the label already shown, so rows can tell a
// kept label from a new one.
TEST(WizardRules, LoginCodesGiveLabelEnterAndPassword) {
    // The label says "earlier" before each reply; a code without a text of its own keeps it and
    // shows its description below it.
    struct Row {
        const char* code;
        const char* desc;
        bool finished;
        // False only for an unknown code with an empty description, where the label is left as it
        // was.
        bool changeLabel;
        const char* label;
        // Only the wrong-credentials codes, WRONG_PASSWORD and NOT_FOUND, disable entering and
        // clear the password.
        bool disableEnter;
        bool clearPassword;
    } rows[] = {
        {"OK", "", true, true, "", false, false},
        {"SRV_ERROR", "", false, true, "Ошибка сервера", false, false},
        {"SRV_ERROR", "HTTP 500", false, true, "Ошибка сервера\nHTTP 500", false, false},
        {"CONNECTION_ERROR", "", false, true, "Не удалось подключиться к серверу", false, false},
        {"ERROR", "", false, true, "Ошибка. Не удалось отправить запрос.", false, false},
        {"WRONG_PASSWORD", "", false, true, "Неправильный логин или пароль", true, true},
        {"NOT_FOUND", "no user", false, true, "Неправильный логин или пароль\nno user", true, true},
        {"SOMETHING", "", false, false, "", false, false},
        {"SOMETHING", "why", false, true, "earlier\nwhy", false, false},
    };
    for (const Row& r : rows) {
        // "earlier" is the label currently on the page, passed in so unknown codes can build on
        // it.
        CWizardRules::LoginOutcome o = CWizardRules::LoginReply(r.code, r.desc, "earlier");
        EXPECT_EQ(o.finished, r.finished) << r.code;
        EXPECT_EQ(o.changeLabel, r.changeLabel) << r.code;
        EXPECT_EQ(o.label, r.label) << r.code;
        EXPECT_EQ(o.disableEnter, r.disableEnter) << r.code;
        EXPECT_EQ(o.clearPassword, r.clearPassword) << r.code;
    }
}

TEST(WizardRules, LocationCodesGiveLabels) {
    struct Row {
        const char* code;
        const char* desc;
        const char* label;
    } connect[] = {
        {"REQUEST_ERROR", "timeout", "Не удалось подключиться.\ntimeout"},
        {"WRONG_RESPONSE", "", "Неправильный ответ сервера.\n"},
        {"ERROR", "x", "Ошибка подключения.\nx"},
        {"WHATEVER", "", "Ошибка подключения.\n"},
    };
    // The description always follows a newline, so an empty one leaves a trailing "\n"; unknown
    // codes fall back to the generic connect message.
    for (const Row& r : connect) EXPECT_EQ(CWizardRules::LocationConnectError(r.code, r.desc), r.label) << r.code;

    struct LoginRow {
        const char* code;
        const char* desc;
        bool change;
        const char* label;
    } login[] = {
        {"SAVE_ERROR", "", true, "Ошибка сохранения"},
        {"SRV_ERROR", "500", true, "Ошибка сервера\n500"},
        {"ERROR", "", true, "Не удалось подключиться к серверу"},
        {"FORBIDDEN", "", true, "Доступ запрещён"},
        {"OTHER", "", false, "earlier"},
        {"OTHER", "gone", true, "earlier\ngone"},
    };
    for (const LoginRow& r : login) {
        // The out flag starts as the opposite of the expected value, so the check below proves
        // LocationLoginError wrote it instead of leaving it untouched.
        bool change = !r.change;
        std::string label = CWizardRules::LocationLoginError(r.code, r.desc, "earlier", change);
        // The label is compared only when a change is reported; for "OTHER" without a description
        // the returned text is not checked.
        if (change) {
            EXPECT_EQ(label, r.label) << r.code;
        }
        EXPECT_EQ(change, r.change) << r.code;
    }
    // With nothing in the label the description stands alone.
    bool change = false;
    // With an empty current label the result has no leading newline, in both the location and the
    // login rules.
    EXPECT_EQ(CWizardRules::LocationLoginError("OTHER", "gone", "", change), "gone");
    EXPECT_EQ(CWizardRules::LoginReply("SOMETHING", "why", "").label, "why");
}

// Saving is enabled when the mode or the device string that would be sent differs from what is in
// effect: mode 0, index 0 with "Card A" in effect sends "" against "Card A", so it enables.
TEST(WizardRules, AudioSaveOnlyWhenWhatWouldBeSentDiffers) {
    struct Row {
        int mode, modeInEffect, deviceIndex;
        const char* deviceText;
        const char* deviceInEffect;
        bool enabled;
    } rows[] = {
        // The default entry sends "": with the default in effect nothing changed.
        {0, 0, 0, "По умолчанию", "", false},
        {1, 0, 0, "По умолчанию", "", true},
        {0, 0, 1, "Card A", "", true},
        {0, 0, 1, "Card A", "Card A", false},
        {0, 0, 0, "По умолчанию", "Card A", true},
        {0, 0, 2, "Card B", "Card A", true},
        {-1, -1, 0, "По умолчанию", "", false},
        {0, 0, -1, "", "", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CWizardRules::CanSaveAudio(r.mode, r.modeInEffect, r.deviceIndex, r.deviceText, r.deviceInEffect),
                  r.enabled)
            << r.mode << "/" << r.modeInEffect << " " << r.deviceIndex << " " << r.deviceText;
    }
    // Index 0 is the default entry and sends "" whatever its text; any other index sends its text.
    EXPECT_EQ(CWizardRules::DeviceToSend(0, "По умолчанию"), "");
    EXPECT_EQ(CWizardRules::DeviceToSend(3, "Card C"), "Card C");
    EXPECT_EQ(CWizardRules::ChannelModeLabel("mono_left"), "Моно левый");
    EXPECT_EQ(CWizardRules::ChannelModeLabel("stereo_center_sw_5_1"), "Стерео центр/нч (5.1)");
    // A key without a known label comes back unchanged.
    EXPECT_EQ(CWizardRules::ChannelModeLabel("quad"), "quad");
}

}  // namespace
