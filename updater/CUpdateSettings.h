#pragma once
// The player's update settings as the updater keeps them: automatic installation on or off,
// and the time of day at which an automatic installation may start.
#include <cstdint>
#include <string>

#include "json/JSONValue.h"

class CLogger;

class CUpdateSettings {
public:
    static constexpr int64_t kDefaultInstallTime = 14400;  // 04:00
    static constexpr int64_t kSecondsPerDay = 86400;

    explicit CUpdateSettings(CLogger* logger) : m_logger(logger) {}

    bool GetAutoInstall() const { return m_autoInstall; }
    // Seconds after local midnight.
    int64_t GetInstallTime() const { return m_installTime; }

    // The "params" object of SET_PARAMS: "auto_install" (boolean) and "install_time" (text H:M,
    // H:M:S or H:M:S:ms, or a plain number of milliseconds). An absent member leaves its setting
    // as it is; a member that cannot be used keeps the previous value and logs a WARNING.
    void ApplyParams(JSONValue params);

    // Strict reading of an install time: digits in one to four ':'-separated parts (blanks
    // around the text allowed), and a result within one day. False for anything else, so a
    // typo never turns into midnight or into a time that never comes.
    static bool ParseInstallTime(const std::string& text, int64_t* seconds);

private:
    CLogger* m_logger;
    bool m_autoInstall = true;
    int64_t m_installTime = kDefaultInstallTime;
};
