#pragma once
// One player instance. Interim form: it has an id and a data path, and its tick
// reports it active until it is stopped.
#include <atomic>
#include <cstdint>
#include <string>

class CPlayerInstance {
public:
    CPlayerInstance(const std::string& id, const std::string& dataPath);
    long AddRef() { return ++m_refs; }
    long Release();
    const std::string& GetId() const { return m_id; }
    const std::string& GetDataPath() const { return m_dataPath; }
    bool Tick(uint64_t now);
    void Pause() {}
    void Resume() {}
    void Stop() { m_stopped = true; }

private:
    ~CPlayerInstance() = default;
    std::atomic<long> m_refs{1};
    std::string m_id;
    std::string m_dataPath;
    bool m_stopped = false;
};
