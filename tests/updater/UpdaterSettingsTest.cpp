// The update settings that SET_PARAMS carries, and the strict install-time reading.
#include <gtest/gtest.h>

#include "../common/LogCapture.h"
#include "CUpdateSettings.h"

namespace {

// Each row pairs an install-time text with whether ParseInstallTime accepts it and the seconds
// since midnight it yields. One to three colon-separated fields read as hours, minutes and seconds
// ("3:30" gives 3*3600+30*60 = 12600). A fourth field leaves the result unchanged ("4:00:00:500"
// gives 14400). A lone number is taken as milliseconds and truncated ("86399999" gives 86399).
// Anything reaching a full day is refused ("24:00", "86400000").
TEST(UpdaterSettings, InstallTimeTable) {
    struct Case {
        const char* text;
        bool ok;
        int64_t seconds;
    } cases[] = {
        {"3:30", true, 12600},
        {"0", true, 0},
        {"04:00", true, 14400},
        {" 04:00 ", true, 14400},
        {"23:59:59", true, 86399},
        {"4:00:00:500", true, 14400},
        {"86399999", true, 86399},
        {"0:0", true, 0},
        {"abc", false, 0},
        {"99:00", false, 0},
        {"24:00", false, 0},
        {"86400000", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"-1:00", false, 0},
        {"4:", false, 0},
        {":30", false, 0},
        {"1:2:3:4:5", false, 0},
        {"4h", false, 0},
        {"99999999999:00", false, 0},
    };
    for (const Case& c : cases) {
        // -7 is a sentinel: a refused text must leave the output untouched, so a failing row
        // expects -7 rather than 0.
        int64_t seconds = -7;
        EXPECT_EQ(CUpdateSettings::ParseInstallTime(c.text, &seconds), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(seconds, c.ok ? c.seconds : -7) << "'" << c.text << "'";
    }
}

// The steps run in order on one object, so each row's expectations carry over from the row before.
// A bad member logs a warning and keeps the earlier value, while good members in the same step
// still apply. A number given for install_time is refused even when it is in range. A non-object
// leaves everything as it was, with no warning.
TEST(UpdaterSettings, SetParamsKeepsThePreviousValueOfBadMembers) {
    CLogger logger;
    LogCapture log(logger);
    CUpdateSettings settings(&logger);
    EXPECT_TRUE(settings.GetAutoInstall());
    EXPECT_EQ(settings.GetInstallTime(), 14400);

    struct Step {
        const char* params;  // JSON of "params"
        bool autoInstall;
        int64_t installTime;
        bool warning;
    } steps[] = {
        {R"({"auto_install":false,"install_time":"3:30"})", false, 12600, false},
        {R"({"install_time":"abc"})", false, 12600, true},
        {R"({"install_time":"99:00"})", false, 12600, true},
        {R"({"install_time":"24:00:00"})", false, 12600, true},
        {R"({"install_time":7200000})", false, 12600, true},
        {R"({"auto_install":"yes"})", false, 12600, true},
        {R"({"install_time":"0"})", false, 0, false},
        {R"({"auto_install":true})", true, 0, false},
        {R"({})", true, 0, false},
        {R"("not an object")", true, 0, false},
    };
    for (const Step& s : steps) {
        std::string before = log.All();
        settings.ApplyParams(ParseJSON(s.params));
        EXPECT_EQ(settings.GetAutoInstall(), s.autoInstall) << s.params;
        EXPECT_EQ(settings.GetInstallTime(), s.installTime) << s.params;
        // Only text appended during this step counts: the search for "[WARNING]" starts at the
        // log's earlier length.
        bool warned =
            log.All().size() > before.size() && log.All().find("[WARNING]", before.size()) != std::string::npos;
        EXPECT_EQ(warned, s.warning) << s.params << "\n" << log.All();
    }
}

}  // namespace
