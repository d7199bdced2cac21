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
    // errno-style reason of Failed.
    Result Create(const std::string& name, int* error = nullptr);
    // Releases the lock (closes the descriptor). Safe to call more than once.
    void Close();
    bool IsHeld() const { return m_fd >= 0; }
    // The lock file's path of the last Create ("" before).
    const std::string& GetPath() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};
