#pragma once
// A set-up page that the main window shows alone (storage path, audio, login, connection)
// until the page says it is done.
class IConfigWizard {
public:
    // Called each time the page becomes the current set-up step; `firstRun` is true when the
    // service itself asked for the step (nothing configured yet).
    virtual void Start(bool firstRun) = 0;
    // True once the operator has finished (or left) the step.
    virtual bool IsFinished() const = 0;

protected:
    ~IConfigWizard() = default;
};
