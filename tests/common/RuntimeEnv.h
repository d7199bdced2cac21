#pragma once
// Points the per-user runtime folder ($XDG_RUNTIME_DIR) at a private temp folder for one test
// and restores the environment afterwards.
#include <cstdlib>
#include <string>

#include "FsTestUtil.h"

namespace testutil {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (old) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

class RuntimeEnv {
public:
    RuntimeEnv() : m_env("XDG_RUNTIME_DIR", m_dir.Path().c_str()) {}
    const std::string& Root() const { return m_dir.Path(); }
    std::string Folder() const { return m_dir.Path() + "/Merrowdeck/"; }

private:
    TempDir m_dir;
    ScopedEnv m_env;
};

}  // namespace testutil
