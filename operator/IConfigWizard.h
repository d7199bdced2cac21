#pragma once
// A set-up page as the main window drives it: started with the first-set-up flag (true hides
// the cancel button), then asked whether it is done whenever the state display is refreshed.
class IConfigWizard {
public:
    virtual void Start(bool firstSetup) = 0;
    virtual bool IsFinished() = 0;

protected:
    ~IConfigWizard() = default;
};
