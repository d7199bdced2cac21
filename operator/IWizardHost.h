#pragma once
// What a set-up page needs from the window that shows it. The pages never keep the control
// client: they ask for it each time, since the window replaces it after a reconnect.
class CControlClient;

class IWizardHost {
public:
    // The connected control client, or null while there is none.
    virtual CControlClient* GetControlClient() = 0;
    // Re-evaluates which page or tabs the connection state asks for (leaves a finished page).
    virtual void RefreshState() = 0;
    // After a successful account login: shows the location page.
    virtual void OpenConnectionForm(bool firstSetup) = 0;
    // Asks the admin password (no reuse of an earlier success); true when it was given.
    virtual bool PassAdminGate() = 0;

protected:
    ~IWizardHost() = default;
};
