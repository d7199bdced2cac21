#pragma once
// The operator's preview of a stored file on the sound output's preview channel: started and
// stopped by control clients, its position pushed every 400 ms while it plays and its end
// pushed once. Service thread only; the decoder runs on its own thread and tells the instance,
// which wakes this. Once attached to a loop it times its own pushes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "time/CDueTimer.h"

class CAudioOutput;
class CEventLoop;
class CFileDecoder;
class CLogger;
class CStorageDB;
class IDecoderEvents;
class IInstancePushes;

class CVideoWindow;

class CTestPlayback {
public:
    static constexpr uint64_t kPositionIntervalMs = 400;
    static constexpr int kChannel = 2;
    static constexpr int kVideoLayer = 2;

    // What a preview plays with; each may give null (a paused or stopped instance).
    struct Sources {
        std::function<CAudioOutput*()> output;
        std::function<CStorageDB*()> storage;
        std::function<std::string()> mediaDirectory;
        // Background volume 0..100 at a server time in ms.
        std::function<int(int64_t)> backgroundVolume;
        // The instance's video window (null when it has none).
        std::function<CVideoWindow*()> videoWindow;
    };

    // Decoders play for `owner` (which outlives this object) and report their news with `waker`
    // (any thread).
    CTestPlayback(const std::string& instanceId, CLogger& logger, IDecoderEvents& owner, std::function<void()> waker,
                  Sources sources);
    ~CTestPlayback();
    CTestPlayback(const CTestPlayback&) = delete;
    CTestPlayback& operator=(const CTestPlayback&) = delete;

    void SetPushes(IInstancePushes* pushes) { m_pushes = pushes; }
    // Volume 0..100, type the item type, time Unix seconds (0: none; for a background item it
    // picks the volume that hour has). False when refused or the file cannot be opened.
    bool Play(const std::string& fileName, int volume, int type, int64_t time);
    void Stop();
    // Pushes the position when due and the end once the decoder has finished.
    void Tick(uint64_t now);
    int64_t DueIn(uint64_t now) const;
    // From now on Tick runs from a timer of its own on `loop`, and at once on Wake.
    void AttachLoop(CEventLoop& loop) { m_due.Attach(loop); }
    // The decoder or the output has news (it ended): the preview looks at it now.
    void Wake() { m_due.Wake(); }
    // Off, the preview still sounds but reports nothing (an instance without a login or a
    // token does no more than that).
    void SetReporting(bool reporting) { m_due.Enable(reporting); }

private:
    std::string m_id;
    CLogger& m_logger;
    IDecoderEvents& m_owner;
    std::function<void()> m_waker;
    Sources m_sources;
    IInstancePushes* m_pushes = nullptr;
    // Shared with the mixer's channel and the video window while it plays.
    std::shared_ptr<CFileDecoder> m_decoder;
    int64_t m_duration = 0;
    uint64_t m_lastPush = 0;
    void Step();
    CDueTimer m_due{[this] { Step(); }};
};
