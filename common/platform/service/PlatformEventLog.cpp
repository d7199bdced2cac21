/*
 * Records one event as a line whose tab-separated body holds the escaped source, the event id in
 * hex and a type name, prefixed by a UTC timestamp. The line is appended to the log file under the
 * service data folder. The body, without the stamp, also goes to syslog under the daemon facility.
 * The EventLog folder is created again on every call, so a removed folder comes back at the next
 * event.
 */
#include "platform/service/PlatformEventLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/fs/PlatformPaths.h"
#include "platform/service/PlatformRecordFile.h"
#include "platform/service/PlatformService.h"

std::string GetEventLogPath() { return JoinPath(GetServiceDataDirectory(), "EventLog/Application.log"); }

void ReportEventLog(const std::string& source, uint16_t type, uint32_t eventId,
                    const std::vector<std::string>& strings) {
    // Any type other than error or warning, such as zero or a combination of flags, is named
    // "information".
    const char* typeName = type == EVENTLOG_ERROR_TYPE     ? "error"
                           : type == EVENTLOG_WARNING_TYPE ? "warning"
                                                           : "information";
    char id[16];
    // Always eight zero-padded upper-case hex digits: event id 26 becomes 0x0000001A.
    std::snprintf(id, sizeof(id), "0x%08X", eventId);
    std::string body = Escape(source) + "\t" + id + "\t" + typeName;
    for (const std::string& s : strings) body += "\t" + Escape(s);

    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &t);
    std::string line = std::string(stamp) + "\t" + body + "\n";

    CreateDirectoryTree(JoinPath(GetServiceDataDirectory(), "EventLog"));
    int fd = open(GetEventLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // One write per event, so lines of several processes never interleave.
        if (write(fd, line.data(), line.size()) < 0) {
        }
        close(fd);
    }
    int priority = type == EVENTLOG_ERROR_TYPE ? LOG_ERR : type == EVENTLOG_WARNING_TYPE ? LOG_WARNING : LOG_INFO;
    syslog(LOG_DAEMON | priority, "%s", body.c_str());
}
