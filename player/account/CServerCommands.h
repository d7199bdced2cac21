#pragma once
// The content server's commands to one player instance: the "check_commands" poll every
// ten minutes, the log listing and log file uploads, and the updater restart.
#include <cstdint>
#include <functional>
#include <string>

#include "json/JSONValue.h"

class CHttpSession;
class CLogger;
class IAsyncRequest;

class CServerCommands {
public:
    static constexpr int64_t kPollIntervalMs = 600000;
    static constexpr int64_t kMaxLogFileSize = 10485760;
    // How long each step of the updater restart may take before its process is killed.
    static constexpr int kUpdaterStepTimeoutMs = 60000;

    // `logsDirectory` gives the instance's current logs folder (it follows the storage path).
    CServerCommands(CHttpSession& session, CLogger& logger, std::function<std::string()> logsDirectory,
                    std::string updaterProgram);
    ~CServerCommands();
    CServerCommands(const CServerCommands&) = delete;
    CServerCommands& operator=(const CServerCommands&) = delete;

    // Creates the poll request and schedules its first run ten minutes from now.
    bool Start();
    void ExecuteServerCommand(const JSONValue& command);
    static void OnCheckCommandsResponse(IAsyncRequest* request, void* userData);
    bool CheckUploadReply(IAsyncRequest* request, const std::string& endpoint);
    // Tests shorten the bound of the updater restart's steps.
    void SetUpdaterStepTimeout(int ms) { m_updaterStepTimeoutMs = ms; }

private:
    static void OnLogsListReply(IAsyncRequest* request, void* userData);
    static void OnLogFileReply(IAsyncRequest* request, void* userData);
    void SendLogsList();
    void SendLogFile(const std::string& name);
    void RestartUpdater();

    CHttpSession& m_session;
    CLogger& m_logger;
    std::function<std::string()> m_logsDirectory;
    std::string m_updaterProgram;
    IAsyncRequest* m_poll = nullptr;
    IAsyncRequest* m_listUpload = nullptr;
    IAsyncRequest* m_fileUpload = nullptr;
    int m_updaterStepTimeoutMs = kUpdaterStepTimeoutMs;
};
