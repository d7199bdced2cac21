/*
 * Keeps a layer's video sources in play order, holding one reference each: Add takes it, Candidate
 * drops finished ones from the front, Clear releases all.
 */
#include "CVideoLayer.h"

#include "IVideoSource.h"

CVideoLayer::~CVideoLayer() { Clear(); }

void CVideoLayer::Add(IVideoSource* source) {
    source->AddRef();
    m_sources.push_back(source);
}

IVideoSource* CVideoLayer::Candidate() {
    while (!m_sources.empty() && m_sources.front()->IsVideoFinished()) {
        m_sources.front()->Release();
        m_sources.pop_front();
    }
    return m_sources.empty() ? nullptr : m_sources.front();
}

void CVideoLayer::Clear() {
    for (IVideoSource* s : m_sources) s->Release();
    m_sources.clear();
}
