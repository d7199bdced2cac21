// Every picture the desktop programs name (":/...") is compiled in and loads: a name that
// is missing from the resources shows as an empty button or row icon, with no error anywhere.
#include <gtest/gtest.h>

#include <QPixmap>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "GuiResources.h"
#include "GuiTestSupport.h"

namespace {

std::set<std::string> NamedIcons() {
    std::set<std::string> names;
    for (const char* folder : {"operator", "notice", "gui"}) {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(std::string(MD_SOURCE_DIR) + "/" + folder)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            const std::string all = text.str();
            // Every resource path in a string literal or a style sheet's url(), whatever its folder.
            for (const char* opening : {"\":/", "url(:/"}) {
                const std::string open(opening);
                const char closing = open[0] == '"' ? '"' : ')';
                for (size_t at = all.find(open); at != std::string::npos; at = all.find(open, at + 1)) {
                    const size_t from = at + open.size() - 2;
                    const size_t end = all.find(closing, from);
                    if (end == std::string::npos) continue;
                    const std::string name = all.substr(from, end - from);
                    for (const char* ext : {".png", ".ico"})
                        if (name.size() > 4 && name.compare(name.size() - 4, 4, ext) == 0) names.insert(name);
                }
            }
        }
    }
    return names;
}

}  // namespace

TEST(GuiResources, EveryIconTheProgramsNameLoads) {
    TestApplication();
    InitGuiResources();
    const std::set<std::string> names = NamedIcons();
    ASSERT_GE(names.size(), 9u) << "the scan found the icon names";
    EXPECT_EQ(names.count(":/icons/update.png"), 1u) << "Brevetta's tray icon";
    // Quillane's window, tray, quit action, error bar and instance delete button.
    for (const char* name : {":/assets/appico.ico", ":/assets/icon_16.png", ":/icons/exit.png", ":/icons/error.png",
                             ":/icons/incorrect16.png", ":/icons/search.png", ":/icons/current16.png"})
        EXPECT_EQ(names.count(name), 1u) << name;
    for (const std::string& name : names) {
        QPixmap pixmap(QString::fromStdString(name));
        EXPECT_FALSE(pixmap.isNull()) << name;
        EXPECT_GE(pixmap.width(), 16) << name;
    }
    EXPECT_TRUE(QPixmap(":/icons/no-such-icon.png").isNull());
}
