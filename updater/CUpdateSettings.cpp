/*
 * Holds the two update settings and takes them from a SET_PARAMS object, checking each member on
 * its own, so one bad value leaves the other setting free to change.
 */
#include "CUpdateSettings.h"

#include "json/JSONObject.h"
#include "log/CLogger.h"
#include "time/TimeParse.h"
#include "util/StringUtils.h"

bool CUpdateSettings::ParseInstallTime(const std::string& text, int64_t* seconds) {
    std::string trimmed = TrimSpaces(text);
    if (trimmed.empty()) return false;
    int parts = 1;
    size_t digits = 0;
    // Shape check before parsing: "4:30" passes with two parts, "4::30" fails at the second ':'
    // with no digits before it, and "4:30:" fails below because its last part is empty.
    for (char c : trimmed) {
        if (c == ':') {
            if (digits == 0) return false;
            digits = 0;
            ++parts;
        } else if (c >= '0' && c <= '9') {
            // Longer parts could overflow the parser; no valid time of day needs them.
            if (++digits > 9) return false;
        } else {
            return false;
        }
    }
    if (digits == 0 || parts > 4) return false;
    int64_t ms = ParseTimeOfDayMs(trimmed);
    // Whole seconds within one day: milliseconds are dropped, and a result of 86400 s or more is
    // refused.
    if (ms < 0 || ms / 1000 >= kSecondsPerDay) return false;
    *seconds = ms / 1000;
    return true;
}

void CUpdateSettings::ApplyParams(JSONValue params) {
    if (!params.IsObject()) return;
    const JSONObject& object = params.GetObject();
    if (object.HasMember("auto_install")) {
        JSONValue value = params["auto_install"];
        // Only a JSON boolean is taken; a number or a string such as "true" keeps the old value.
        if (value.GetType() == JT_BOOL) {
            m_autoInstall = value.AsBool();
        } else {
            m_logger->Log(LL_WARNING) << "SET_PARAMS: auto_install is not a boolean; keeping "
                                      << (m_autoInstall ? "true" : "false");
        }
    }
    if (object.HasMember("install_time")) {
        JSONValue value = params["install_time"];
        int64_t seconds = 0;
        if (value.IsString() && ParseInstallTime(value.GetStringRef(), &seconds)) {
            m_installTime = seconds;
        } else {
            m_logger->Log(LL_WARNING) << "SET_PARAMS: wrong install_time '" << SerializeJSON(value) << "'; keeping "
                                      << m_installTime << " s";
        }
    }
}
