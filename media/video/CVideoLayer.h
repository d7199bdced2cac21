#pragma once
// One numbered layer of a video window: a queue of sources shown one after the other.
// A layer with a frame due covers the layers below it while it has sources.
#include <deque>
#include <memory>
#include <vector>

class IVideoSource;

class CVideoLayer {
public:
    CVideoLayer() = default;
    CVideoLayer(const CVideoLayer&) = delete;
    CVideoLayer& operator=(const CVideoLayer&) = delete;

    void Add(std::shared_ptr<IVideoSource> source);
    // Moves finished sources from the front to `ended` (the window's main loop drops them);
    // returns the first unfinished one, or null. The layer keeps it while it is shown.
    IVideoSource* Candidate(std::vector<std::shared_ptr<IVideoSource>>& ended);
    bool IsEmpty() const { return m_sources.empty(); }

    // A layer that shows a frame hides those below it.
    bool exclusive = true;
    // The index of the higher layer covering this one, 0 when uncovered.
    int coveredBy = 0;

private:
    std::deque<std::shared_ptr<IVideoSource>> m_sources;
};
