#pragma once
// An update package run as a child process: started from an argument vector (never through a
// shell) in a process group of its own, with stdin from /dev/null, so that everything it starts
// can be ended together. The owner's loop waits on its descriptor, which turns readable when the
// package ends, and then reads the outcome with Poll; nothing here blocks except Terminate.
#include <cstdint>
#include <string>
#include <vector>

class CInstallerProcess {
public:
    enum EState { NOT_STARTED, RUNNING, EXITED, FAILED };
    // How long the group gets between SIGTERM and SIGKILL.
    static constexpr int kTerminateGraceMs = 5000;
    // How long Terminate waits for SIGKILL to take the group.
    static constexpr int kKillWaitMs = 2000;

    CInstallerProcess() = default;
    ~CInstallerProcess();
    CInstallerProcess(const CInstallerProcess&) = delete;
    CInstallerProcess& operator=(const CInstallerProcess&) = delete;

    // True when `path` is something Start can run: a non-empty regular file with an execute
    // bit that is either a program for this machine (an ELF executable of its class, byte
    // order and architecture) or a script whose "#!" line names an existing executable
    // interpreter. False with the reason in `why`.
    static bool IsRunnableFile(const std::string& path, std::string* why);
    // Starts argv[0] with argv; false with an errno-style code in `error` when it could not run.
    bool Start(const std::vector<std::string>& argv, int* error);
    // Looks at the child without waiting: RUNNING, EXITED (exit code in GetExitCode) or FAILED
    // (ended by a signal, or its status could not be read).
    EState Poll();
    int GetExitCode() const { return m_exitCode; }
    // Turns readable once the started package has ended, and stays so until Reset (-1 when
    // the kernel offers no such descriptor, or for an adopted group).
    int GetWaitDescriptor() const { return m_waitFd; }
    int GetPid() const { return m_pid; }
    bool IsStarted() const { return m_pid > 0; }
    // Ends the whole group: SIGTERM, SIGKILL after the grace, then reaps the child. Also
    // called for a child that has already exited, so that its leftover children go too.
    void Terminate(int graceMs = kTerminateGraceMs);
    // Forgets the child (after it was reaped or terminated) and closes its descriptor.
    void Reset();
    // True while any process of the group still exists.
    bool GroupAlive() const;

    // What tells this run of the package from any later process that gets the same id: the
    // leader's start time since boot in the kernel's clock ticks (0 when it cannot be read).
    uint64_t GetStartTicks() const;
    // Takes over the group a package started by an earlier run of this program leads (its id
    // and GetStartTicks then): true when that group still has live members and its leader is
    // either gone or the very process that was recorded. It is not our child: Poll reports
    // RUNNING while the group lives and FAILED (no exit code) once it is gone; Terminate ends it.
    bool Adopt(int group, uint64_t startTicks);
    bool IsAdopted() const { return m_adopted; }
    // Milliseconds since a process with these start ticks began (-1 when unknown).
    static int64_t MsSinceStart(uint64_t startTicks);

private:
    void WaitGroupGone(int timeoutMs) const;
    void CloseWaitDescriptor();

    int m_pid = 0;
    int m_waitFd = -1;
    bool m_reaped = false;
    int m_exitCode = -1;
    EState m_state = NOT_STARTED;
    bool m_adopted = false;
};
