#pragma once
// A named mutex shared by the desktop programs of one user: a lock file in the runtime folder,
// locked with flock. The lock belongs to the open descriptor, so it ends when the handle is
// closed or the process dies, and the descriptor is close-on-exec: a program started from
// here does not inherit the lock. The file itself is never removed (removing it would let a
// second holder lock a new file of the same name).
#include <string>

class CNamedMutex {
public:
    enum class Result {
        Created,        // the lock is ours ("did not exist")
        AlreadyExists,  // another handle holds it
        Failed,         // the runtime folder or the lock file could not be used
    };

    CNamedMutex() = default;
    ~CNamedMutex();
    CNamedMutex(const CNamedMutex&) = delete;
    CNamedMutex& operator=(const CNamedMutex&) = delete;

    // Closes any held lock, then tries to take `name` once, without waiting. The name becomes
    // the file name `<name>.lock`; it must not contain "/". *error (when given) holds the
    // errno-style reason of Failed. With `waitMs` > 0 a held lock is waited for up to that
    // long: the wait sleeps on the lock file's close events (the holder closing its handle or
    // dying), so the lock is taken as soon as it is let go.
    Result Create(const std::string& name, int* error = nullptr, int waitMs = 0);
    // Releases the lock (closes the descriptor). Safe to call more than once.
    void Close();
    bool IsHeld() const { return m_fd >= 0; }
    // The lock file's path of the last Create ("" before).
    const std::string& GetPath() const { return m_path; }

private:
    // Waits for the lock on the open descriptor `fd` until `waitMs` have passed.
    bool WaitForLock(int fd, int waitMs);

    int m_fd = -1;
    std::string m_path;
};
