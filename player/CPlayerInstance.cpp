#include "CPlayerInstance.h"

CPlayerInstance::CPlayerInstance(const std::string& id, const std::string& dataPath) : m_id(id), m_dataPath(dataPath) {}

long CPlayerInstance::Release() {
    long n = --m_refs;
    if (n == 0) delete this;
    return n;
}

bool CPlayerInstance::Tick(uint64_t) { return !m_stopped; }
