#include "video/CVideoLayer.h"

#include "decode/IVideoSource.h"

void CVideoLayer::Add(std::shared_ptr<IVideoSource> source) { m_sources.push_back(std::move(source)); }

IVideoSource* CVideoLayer::Candidate(std::vector<std::shared_ptr<IVideoSource>>& ended) {
    while (!m_sources.empty() && m_sources.front()->IsVideoFinished()) {
        try {
            ended.push_back(std::move(m_sources.front()));
        } catch (const std::bad_alloc&) {
            // Kept on the layer until there is room: never the last reference on this thread.
            break;
        }
        m_sources.pop_front();
    }
    return m_sources.empty() || m_sources.front()->IsVideoFinished() ? nullptr : m_sources.front().get();
}
