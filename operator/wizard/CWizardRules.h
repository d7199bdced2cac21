#pragma once
// The decisions of the set-up pages that do not need a widget: when a button may be pressed and
// which text a reply code puts into a page's error label. Kept apart from the forms so that every
// rule can be checked as a table.
#include <QCoreApplication>
#include <string>

class CWizardRules {
    Q_DECLARE_TR_FUNCTIONS(CWizardRules)
public:
    // A directory chooser and the on-disk check only make sense for a service on this machine.
    static bool IsLocalHost(const std::string& host);

    // Storage path Save: the trimmed text must be non-empty and differ from the kept path; for a
    // local service it must also name an existing directory by an absolute path (a relative or
    // empty one would land in the service's working folder). `directoryExists` is the answer of
    // the file system for the trimmed text; it is ignored for a remote host.
    static bool CanSaveStoragePath(const std::string& host, const std::string& text, const std::string& keptPath,
                                   bool directoryExists);
    static std::string Trimmed(const std::string& text);
    static bool IsAbsolutePath(const std::string& path);

    // What an ADMIN_LOGIN_RESULT does to the login page.
    struct LoginOutcome {
        bool finished = false;       // "OK": the page is done
        bool changeLabel = false;    // false: the error label keeps its text
        std::string label;           // the new error label text (desc already appended)
        bool disableEnter = false;   // wrong credentials: Enter stays off until an edit changes
        bool clearPassword = false;  // wrong credentials: the password is typed again
    };
    // `currentLabel`: the label's text now, which a code without a text of its own keeps.
    static LoginOutcome LoginReply(const std::string& code, const std::string& desc, const std::string& currentLabel);

    // Error label after LOCATION_CONNECT_RESULT with any code but "OK" and "FORBIDDEN".
    static std::string LocationConnectError(const std::string& code, const std::string& desc);
    // Error label after LOGIN_RESULT with a code other than "OK"; `changeLabel` false for codes
    // that leave the label as it is. Those codes keep `currentLabel` and put a non-empty `desc`
    // below it.
    static std::string LocationLoginError(const std::string& code, const std::string& desc,
                                          const std::string& currentLabel, bool& changeLabel);

    // Audio Save: enabled iff what Save would send differs from what is in effect. The device
    // Save sends is "" for the default entry (index 0), else the entry's text.
    static std::string DeviceToSend(int deviceIndex, const std::string& deviceText);
    static bool CanSaveAudio(int selectedMode, int modeInEffect, int deviceIndex, const std::string& deviceText,
                             const std::string& deviceInEffect);

    // The label of a channel mode name; the name itself when it has none.
    static std::string ChannelModeLabel(const std::string& name);

private:
    static std::string WithDesc(const std::string& label, const std::string& desc);
    // `desc` after a line break below `label`; alone when the label is empty.
    static std::string AppendDesc(const std::string& label, const std::string& desc);
};
