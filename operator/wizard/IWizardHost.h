#pragma once
// What a set-up page needs from the window that shows it. The pages never keep the control
// client for sending: they ask for it each time, since the window may not have one yet.
#include <functional>

class CControlClient;
class IConfigWizard;

class IWizardHost {
public:
    // The connected control client, or null while there is none.
    virtual CControlClient* GetControlClient() = 0;
    // True while `page` is the set-up step the window shows and waits for.
    virtual bool IsCurrentPage(const IConfigWizard* page) const = 0;
    // Re-evaluates which page or tabs the connection state asks for (leaves a finished page).
    virtual void RefreshState() = 0;
    // After a successful account login: shows the location page.
    virtual void OpenConnectionForm(bool firstSetup) = 0;
    // Asks the admin password (no reuse of an earlier success) without waiting for the answer;
    // `done` hears whether it was given, unless the question could not be asked at all.
    virtual void PassAdminGate(std::function<void(bool passed)> done) = 0;

protected:
    ~IWizardHost() = default;
};
