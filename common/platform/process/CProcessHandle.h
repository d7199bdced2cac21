#pragma once
// A handle on another process that cannot be confused with a later process that
// reuses its pid (a pidfd). The Windows side opened such processes for query,
// wait and terminate rights.
#include <string>

class CProcessHandle {
public:
    CProcessHandle() = default;
    ~CProcessHandle();
    CProcessHandle(const CProcessHandle&) = delete;
    CProcessHandle& operator=(const CProcessHandle&) = delete;

    // Opens the process; with a non-empty `expectedExecutable`, only when the process runs
    // that very file and, with a non-empty `requiredArgument`, has it among its arguments.
    // errno-style code in `error` on failure.
    bool Open(int pid, const std::string& expectedExecutable, const std::string& requiredArgument, int* error);
    bool IsOpen() const { return m_fd >= 0; }
    int GetPid() const { return m_pid; }
    // True while the process has not ended.
    bool IsRunning() const;
    // Waits up to `milliseconds` for the end; true when it ended.
    bool WaitForExit(int milliseconds) const;
    // Turns readable once the process has ended (-1 when not open): a loop waits on it.
    int GetWaitDescriptor() const { return m_fd; }
    // The exit code is readable only for our own children; -1 otherwise.
    int GetExitCode() const;
    bool Terminate();
    void Close();

private:
    int m_fd = -1;
    int m_pid = 0;
};
