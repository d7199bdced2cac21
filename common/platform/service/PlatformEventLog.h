#pragma once
// The event log: one line per event in <data folder>/EventLog/Application.log (time, source,
// event id, type, strings, tab-separated and escaped), each also sent to syslog.
#include <cstdint>
#include <string>
#include <vector>

constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

void ReportEventLog(const std::string& source, uint16_t type, uint32_t eventId,
                    const std::vector<std::string>& strings);
std::string GetEventLogPath();
