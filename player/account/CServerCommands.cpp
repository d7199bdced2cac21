/*
 * Polls the server's "check_commands" endpoint again and again and carries out the command in each
 * reply: it uploads the listing of the logs folder, uploads one log file from it, or stops and
 * restarts the updater program. Start makes the poll request and schedules it. Its callback parses
 * the reply, passes an object to ExecuteServerCommand and reschedules the same request. Each
 * upload is held in its own request member, and the destructor cancels and releases these members
 * along with the poll. CheckUploadReply accepts an upload reply only when it is an HTTP 200 whose
 * body is exactly "OK".
 */
#include "account/CServerCommands.h"

#include <cstdio>

#include "http/CHttpSession.h"
#include "http/IAsyncRequest.h"
#include "http/UrlHelpers.h"
#include "json/CJSONFields.h"
#include "log/CLogger.h"
#include "platform/fs/PlatformDirectory.h"
#include "platform/fs/PlatformFiles.h"
#include "platform/fs/PlatformPaths.h"
#include "platform/process/PlatformSpawn.h"
#include "util/StringUtils.h"

CServerCommands::CServerCommands(CHttpSession& session, CLogger& logger, std::function<std::string()> logsDirectory,
                                 std::string updaterProgram)
    : m_session(session),
      m_logger(logger),
      m_logsDirectory(std::move(logsDirectory)),
      m_updaterProgram(std::move(updaterProgram)) {}

// Any of the three members that is still null is skipped, so the destructor also works when Start
// failed or when no upload was ever sent.
CServerCommands::~CServerCommands() {
    for (IAsyncRequest* r : {m_poll, m_listUpload, m_fileUpload})
        if (r) {
            r->Cancel();
            r->Release();
        }
}

// Returns false when the request cannot be made or cannot collect its body as a string; in that
// case no poll is ever scheduled.
bool CServerCommands::Start() {
    if (!m_session.CreateRequestRef(&m_poll) || !m_poll->SetOutputString()) {
        m_logger.Log(LL_ERROR) << "Initialization of 'check_commands' poll request failed.";
        return false;
    }
    m_poll->SetUserCallback(&CServerCommands::OnCheckCommandsResponse, this);
    return m_poll->Schedule("check_commands", -kPollIntervalMs, nullptr, nullptr);
}

void CServerCommands::OnCheckCommandsResponse(IAsyncRequest* request, void* userData) {
    auto* self = static_cast<CServerCommands*>(userData);
    // A transport error or a status other than 200 is only logged, and so is a body that does not
    // parse to a JSON object. Both cases still reach the reschedule below.
    if (request->HasError() || request->GetHttpCode() != 200) {
        self->m_logger.Log(LL_ERROR) << "check_commands: " << request->GetErrorText();
    } else {
        JSONValue reply = ParseJSON(request->GetBody());
        if (reply.IsObject())
            self->ExecuteServerCommand(reply);
        else
            self->m_logger.Log(LL_ERROR) << "Wrong check_commands response: " << LogExcerpt(request->GetBody());
    }
    // Every poll follows ten minutes after the start of the one before, whatever happened.
    request->Schedule("check_commands", -kPollIntervalMs, nullptr, nullptr);
}

void CServerCommands::ExecuteServerCommand(const JSONValue& commandValue) {
    // No "command" means nothing to do. Both fields are taken in their text form; an object or
    // an array where text is due is a wrong reply and runs nothing.
    const CJSONFields fields(commandValue);
    // A reply without "command" is the usual idle answer, so it returns without logging anything.
    if (!fields.IsObject() || !fields.Has("command")) return;
    std::string name, fileName;
    if (!fields.GetText("command", name) || !fields.GetOptionalText("file_name", fileName)) {
        m_logger.Log(LL_ERROR) << "Wrong check_commands command: " << LogExcerpt(SerializeJSON(commandValue));
        return;
    }
    // An unknown command name is ignored without a log. fileName is used only by get_log_file,
    // which refuses it when it is empty.
    if (name == "get_logs_list")
        SendLogsList();
    else if (name == "get_log_file")
        SendLogFile(fileName);
    else if (name == "restart_updater")
        RestartUpdater();
}

void CServerCommands::SendLogsList() {
    std::vector<std::string> names;
    // The listing includes "." and "..", as the server has always received it.
    ListDirectory(m_logsDirectory(), true, names);
    // The names are joined by newlines with no newline at the end. For example, {".", "..",
    // "a.log"} gives ".\n..\na.log", and this is then sent URL-encoded as the "list" form field.
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) list += "\n";
        list += names[i];
    }
    if (!m_session.CreateRequestRef(&m_listUpload) || !m_listUpload->SetOutputString()) return;
    m_listUpload->SetUserCallback(&CServerCommands::OnLogsListReply, this);
    std::string body = "list=" + URLEncode(list);
    // When the POST fails, the request is released and the member is reset to null so that the
    // destructor does not cancel it a second time.
    if (!m_listUpload->Post("upload_logs_list", &body)) {
        m_logger.Log(LL_ERROR) << "upload_logs_list POST failed";
        m_listUpload->Release();
        m_listUpload = nullptr;
    }
}

void CServerCommands::SendLogFile(const std::string& name) {
    // Only a plain name of a regular file in the logs folder: anything else could send out
    // any file the service can read.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
        name.find('\0') != std::string::npos) {
        m_logger.Log(LL_ERROR) << "get_log_file refused for the name " << name;
        return;
    }
    std::string path = JoinPath(m_logsDirectory(), name);
    if (!IsRegularFileNoLink(path)) return;
    FILE* f = OpenFileUtf8(path, "rb");
    if (!f) return;
    std::string content;
    // The size is found by seeking to the end of the file. A failed ftell (negative) or a size at
    // or above kMaxLogFileSize drops the command without an upload.
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    if (size < 0 || size >= kMaxLogFileSize) {
        fclose(f);
        return;
    }
    // Allocating the buffer may throw. It is caught here so that the exception does not unwind out
    // of the poll callback.
    try {
        content.resize(static_cast<size_t>(size));
    } catch (...) {
        m_logger.Log(LL_ERROR) << "allocation of log content buffer failed";
        fclose(f);
        return;
    }
    size_t got = size ? fread(&content[0], 1, content.size(), f) : 0;
    fclose(f);
    // The string is cut down to the bytes fread actually delivered, so a short read uploads only
    // what was read.
    content.resize(got);
    std::string body;
    try {
        // The encoded body can grow well beyond the file's size, so this allocation is guarded in
        // the same way as the buffer.
        body = "file_name=" + URLEncode(name) + "&content=" + URLEncode(content);
    } catch (...) {
        m_logger.Log(LL_ERROR) << "creation of POST data of log content failed";
        return;
    }
    if (!m_session.CreateRequestRef(&m_fileUpload) || !m_fileUpload->SetOutputString()) return;
    m_fileUpload->SetUserCallback(&CServerCommands::OnLogFileReply, this);
    if (!m_fileUpload->Post("upload_log_file", &body)) {
        m_logger.Log(LL_ERROR) << "upload_log_file POST failed";
        m_fileUpload->Release();
        m_fileUpload = nullptr;
    }
}

void CServerCommands::RestartUpdater() {
    m_logger.Log(LL_INFO) << "Restarting updater by srv command...";
    // Stop, then start, each awaited: no shell, so the two can neither race nor be reinterpreted.
    // Each runs on the main loop, so a step that hangs is killed at its bound.
    for (const char* step : {"stop", "start"}) {
        bool timedOut = false;
        // A step that times out is logged, but "start" still runs after a "stop" that timed out.
        SpawnAndWait({m_updaterProgram, "-mode", step}, m_updaterStepTimeoutMs, &timedOut);
        if (timedOut)
            m_logger.Log(LL_ERROR) << "Updater \"-mode " << step << "\" did not finish in " << m_updaterStepTimeoutMs
                                   << " ms; killed";
    }
}

// Both upload callbacks ignore the result, so a failed upload is only logged and is not retried
// until the server sends the command again.
bool CServerCommands::CheckUploadReply(IAsyncRequest* request, const std::string& endpoint) {
    if (request->HasError() || request->GetHttpCode() != 200) {
        m_logger.Log(LL_ERROR) << endpoint << ": " << request->GetErrorText();
        return false;
    }
    if (request->GetBody() == "OK") return true;
    m_logger.Log(LL_ERROR) << "Wrong " << endpoint << " response: " << LogExcerpt(request->GetBody());
    return false;
}

void CServerCommands::OnLogsListReply(IAsyncRequest* request, void* userData) {
    static_cast<CServerCommands*>(userData)->CheckUploadReply(request, "upload_logs_list");
}

void CServerCommands::OnLogFileReply(IAsyncRequest* request, void* userData) {
    static_cast<CServerCommands*>(userData)->CheckUploadReply(request, "upload_log_file");
}
