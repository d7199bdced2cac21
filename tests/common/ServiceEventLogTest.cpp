/*
 * Tests the event log and the registry emulation, which keep their files under the folder named by
 * PROGRAMDATA. ServiceDataDir points PROGRAMDATA at a fresh temporary folder for each test and
 * removes it afterwards. The log must hold one tab-separated line per event, with newline and tab
 * characters written as backslash escapes. Registry keys are folders, each value is a file holding
 * its text and a newline, and names containing .. are refused with 123.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/service/PlatformEventLog.h"
#include "platform/service/PlatformRegistry.h"

namespace {
// Sets PROGRAMDATA for one test and unsets it afterwards rather than restoring an earlier value.
class ServiceDataDir {
public:
    ServiceDataDir() {
        char tmpl[] = "/tmp/svcdata-XXXXXX";
        m_dir = mkdtemp(tmpl) ? tmpl : "";
        setenv("PROGRAMDATA", m_dir.c_str(), 1);
    }
    ~ServiceDataDir() {
        unsetenv("PROGRAMDATA");
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    const std::string& Path() const { return m_dir; }

private:
    std::string m_dir;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

TEST(ServiceManager, EventLogKeepsOneLinePerEvent) {
    ServiceDataDir data;
    // The strings contain a newline and a tab, which must not split the entry.
    ReportEventLog("Src", EVENTLOG_ERROR_TYPE, 0xC0020002, {"Func\nName", "tab\there"});
    ReportEventLog("Src", EVENTLOG_INFORMATION_TYPE, 0x40020101, {});
    std::string text = ReadAll(GetEventLogPath());
    ASSERT_EQ(GetEventLogPath(), data.Path() + "/Tarnholt/Merrowdeck/EventLog/Application.log");
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 2u) << text;
    // Code in hex, type name and escaped strings follow the source, each separated by a tab.
    EXPECT_NE(text.find("\tSrc\t0xC0020002\terror\tFunc\\nName\ttab\\there\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tSrc\t0x40020101\tinformation\n"), std::string::npos) << text;
}

TEST(ServiceManager, RegistryKeysStayInsideTheDataFolder) {
    ServiceDataDir data;
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Svc";
    // Deleting a key that does not exist returns 2; a successful delete returns 0.
    EXPECT_EQ(RegDeleteTree(key), 2u);
    ASSERT_EQ(RegCreateKeyPath(key), 0u);
    ASSERT_EQ(RegSetValueText(key, "TypesSupported", "7"), 0u);
    EXPECT_EQ(
        ReadAll(
            data.Path() +
            "/Tarnholt/Merrowdeck/registry/SYSTEM/CurrentControlSet/Services/EventLog/Application/Svc/TypesSupported"),
        "7\n");
    // Neither a key path nor a value name may climb out with .., and nothing appears outside the
    // data folder.
    EXPECT_EQ(RegCreateKeyPath("SYSTEM\\..\\..\\escape"), 123u);
    EXPECT_EQ(RegSetValueText(key, "../escape", "x"), 123u);
    EXPECT_EQ(RegDeleteTree(key), 0u);
    EXPECT_EQ(RegDeleteTree(key), 2u);
    struct stat st;
    EXPECT_NE(stat((data.Path() + "/Tarnholt/escape").c_str(), &st), 0);
}
