/*
 * Plain functions that turn page state and reply codes into button decisions and error label
 * texts; none touches a widget, so each takes and returns plain strings. The login rules map each
 * known code to a translated label with the description on a line below, while codes they do not
 * know keep the caller's current label. The Save rules compare what a page would send with what is
 * in effect.
 */
#include "wizard/CWizardRules.h"

#include "platform/fs/PlatformPaths.h"

// Only these two exact spellings count as local: "::1" or "LOCALHOST" are treated as remote.
bool CWizardRules::IsLocalHost(const std::string& host) { return host == "127.0.0.1" || host == "localhost"; }

std::string CWizardRules::Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    // Example: "  /data\n" gives first 2 and last 6, so substr(2, 5) is "/data"; all-blank text
    // returns early, before the search from the end.
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The global qualifier reaches the platform function of the same name; without it the call would
// resolve to this member.
bool CWizardRules::IsAbsolutePath(const std::string& path) { return ::IsAbsolutePath(path); }

bool CWizardRules::CanSaveStoragePath(const std::string& host, const std::string& text, const std::string& keptPath,
                                      bool directoryExists) {
    std::string path = Trimmed(text);
    // The kept path is compared with the untrimmed text, so text that differs from it only by
    // surrounding blanks counts as changed.
    if (path.empty() || text == keptPath) return false;
    // A remote host needs only non-empty, changed text; `directoryExists` is not consulted.
    if (!IsLocalHost(host)) return true;
    return IsAbsolutePath(path) && directoryExists;
}

std::string CWizardRules::WithDesc(const std::string& label, const std::string& desc) {
    // Example: ("Error", "") gives "Error"; ("Error", "timeout") gives "Error\ntimeout".
    return desc.empty() ? label : label + "\n" + desc;
}

std::string CWizardRules::AppendDesc(const std::string& label, const std::string& desc) {
    // Example: ("", "timeout") gives "timeout" with no leading line break; ("", "") gives "".
    if (label.empty()) return desc;
    return WithDesc(label, desc);
}

CWizardRules::LoginOutcome CWizardRules::LoginReply(const std::string& code, const std::string& desc,
                                                    const std::string& currentLabel) {
    LoginOutcome out;
    if (code == "OK") {
        out.finished = true;
        // No label text with changeLabel set, so "OK" clears the error label.
        out.changeLabel = true;
        return out;
    }
    std::string label;
    if (code == "SRV_ERROR") {
        label = tr("Ошибка сервера").toStdString();
    } else if (code == "CONNECTION_ERROR") {
        label = tr("Не удалось подключиться к серверу").toStdString();
    } else if (code == "ERROR") {
        label = tr("Ошибка. Не удалось отправить запрос.").toStdString();
    } else if (code == "WRONG_PASSWORD" || code == "NOT_FOUND") {
        label = tr("Неправильный логин или пароль").toStdString();
        // Both codes get the same label, so the page never says whether the login or the password
        // was wrong.
        out.disableEnter = true;
        out.clearPassword = true;
    } else {
        // An unknown code keeps the label's text; its description goes below it.
        if (!desc.empty()) {
            // With an empty description changeLabel stays false and the label is left untouched.
            out.changeLabel = true;
            out.label = AppendDesc(currentLabel, desc);
        }
        return out;
    }
    out.changeLabel = true;
    out.label = WithDesc(label, desc);
    return out;
}

std::string CWizardRules::LocationConnectError(const std::string& code, const std::string& desc) {
    // The line break is part of the translated text, so an empty `desc` leaves the label ending in
    // a line break.
    if (code == "REQUEST_ERROR") return tr("Не удалось подключиться.\n").toStdString() + desc;
    if (code == "WRONG_RESPONSE") return tr("Неправильный ответ сервера.\n").toStdString() + desc;
    // Every other code, known or not, gets the generic connection error.
    return tr("Ошибка подключения.\n").toStdString() + desc;
}

std::string CWizardRules::LocationLoginError(const std::string& code, const std::string& desc,
                                             const std::string& currentLabel, bool& changeLabel) {
    std::string label;
    if (code == "SAVE_ERROR") {
        label = tr("Ошибка сохранения").toStdString();
    } else if (code == "SRV_ERROR") {
        label = tr("Ошибка сервера").toStdString();
    } else if (code == "ERROR") {
        label = tr("Не удалось подключиться к серверу").toStdString();
    } else if (code == "FORBIDDEN") {
        label = tr("Доступ запрещён").toStdString();
    } else {
        // The label keeps its text; a description goes below it.
        changeLabel = !desc.empty();
        return AppendDesc(currentLabel, desc);
    }
    changeLabel = true;
    return WithDesc(label, desc);
}

std::string CWizardRules::DeviceToSend(int deviceIndex, const std::string& deviceText) {
    // Index 0 is the default entry and a negative index means no selection; both send the empty
    // name.
    return deviceIndex <= 0 ? std::string() : deviceText;
}

bool CWizardRules::CanSaveAudio(int selectedMode, int modeInEffect, int deviceIndex, const std::string& deviceText,
                                const std::string& deviceInEffect) {
    // With no device selected Save is never enabled.
    if (deviceIndex < 0) return false;
    // Example: same mode, entry 2 "USB" while "" is in effect gives true; entry 0 with "" in
    // effect gives false.
    if (selectedMode != modeInEffect) return true;
    return DeviceToSend(deviceIndex, deviceText) != deviceInEffect;
}

std::string CWizardRules::ChannelModeLabel(const std::string& name) {
    // A local table, so tr runs on each call.
    const struct {
        const char* name;
        QString label;
    } labels[] = {
        {"stereo", tr("Стерео")},
        {"mono_left", tr("Моно левый")},
        {"mono_right", tr("Моно правый")},
        {"stereo_front_5_1", tr("Стерео передние (5.1)")},
        {"stereo_back_5_1", tr("Стерео задние (5.1)")},
        {"stereo_center_sw_5_1", tr("Стерео центр/нч (5.1)")},
    };
    for (const auto& l : labels)
        if (name == l.name) return l.label.toStdString();
    // A name missing from the table is shown as it is.
    return name;
}
