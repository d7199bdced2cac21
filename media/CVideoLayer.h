#pragma once
// One numbered layer of a video window: a queue of sources shown one after the other.
// A layer with a frame due covers the layers below it while it has sources.
#include <deque>

class IVideoSource;

class CVideoLayer {
public:
    CVideoLayer() = default;
    CVideoLayer(const CVideoLayer&) = delete;
    CVideoLayer& operator=(const CVideoLayer&) = delete;
    ~CVideoLayer();

    // Takes a reference of its own.
    void Add(IVideoSource* source);
    // Releases finished sources from the front; the first unfinished one, or null.
    IVideoSource* Candidate();
    bool IsEmpty() const { return m_sources.empty(); }
    void Clear();

    // A layer that shows a frame hides those below it.
    bool exclusive = true;
    // The index of the higher layer covering this one, 0 when uncovered.
    int coveredBy = 0;

private:
    std::deque<IVideoSource*> m_sources;
};
