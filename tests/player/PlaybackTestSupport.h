#pragma once
// The instance side of the playback tracker and block queue for tests: a logger with
// a capture, a real storage.db in a temp folder and a session to the fake server.
#include <memory>
#include <string>

#include "../common/FsTestUtil.h"
#include "../common/LogCapture.h"
#include "../common/TestHttpLoop.h"
#include "content/CStorageDB.h"
#include "content/IPlaybackContext.h"
#include "http/CHttpSession.h"
#include "log/CLogger.h"

class TestPlaybackHost : public IPlaybackContext {
public:
    TestPlaybackHost() : capture(logger), storage(new CStorageDB(&logger)) {}
    CLogger* GetLogger() override { return &logger; }
    CStorageDB* GetStorage() override { return storageOn ? storage.get() : nullptr; }
    CHttpSession* GetSession() override { return &session; }
    int32_t GetTimeZoneOffset() override { return zoneOffset; }
    // The engine and the tracker are given blocks ready-made: nothing is decoded or fetched here.
    std::string GetMediaDirectory() override { return dir.Path() + "/"; }
    std::shared_ptr<CFileDecoder> CreateDecoder() override { return nullptr; }
    IItemStartListener* GetItemStartListener() override { return nullptr; }
    IFileReloader* GetFileReloader() override { return nullptr; }
    std::string DbPath() const { return dir / "storage.db"; }

    testutil::TempDir dir;
    CLogger logger;
    LogCapture capture;
    std::unique_ptr<CStorageDB> storage;
    bool storageOn = true;
    CHttpSession session{&testutil::TestHttp().driver};
    int32_t zoneOffset = 0;
};

// Keeps the lines a logger writes (the playlist log in tests).
class LineSink : public ILogRecorder {
public:
    size_t Record(IRecordData* record) override {
        const char* text = nullptr;
        size_t n = record->GetText(&text);
        lines.append(text, n);
        return n;
    }
    std::string lines;
};
