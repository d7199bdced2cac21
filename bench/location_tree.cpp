// Rebuilding the connection page's location tree for one search keystroke: a 10,000-node tree
// against a 100-node tree of the same shape, in the same run. The ratio of the two rebuild
// times should stay near the ratio of the sizes (100) and must not exceed 150.
#include <QApplication>
#include <QTreeWidget>
#include <cstdlib>
#include <string>

#include "BenchRatio.h"
#include "wizard/CLocationTree.h"

namespace {

// Regions of towns with ten locations each, every third one connected.
JSONArray MakeTree(int locations) {
    std::string text = "[";
    int id = 0;
    for (int region = 0; id < locations; ++region) {
        if (region) text += ',';
        text +=
            "{\"name\":\"Регион " + std::to_string(region) + "\",\"fid\":" + std::to_string(region) + ",\"children\":[";
        for (int town = 0; town < 10 && id < locations; ++town) {
            if (town) text += ',';
            text += "{\"name\":\"Город " + std::to_string(town) + "\",\"fid\":" + std::to_string(100000 + id) +
                    ",\"children\":[";
            for (int i = 0; i < 10 && id < locations; ++i, ++id) {
                if (i) text += ',';
                text += "{\"name\":\"" + std::string(id % 7 ? "Магазин " : "Москва ") + std::to_string(id) +
                        "\",\"id\":" + std::to_string(id + 1) + (id % 3 ? "" : ",\"connected\":true") + "}";
            }
            text += "]}";
        }
        text += "]}";
    }
    text += "]";
    return ParseJSON(text).GetArray();
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QTreeWidget bigTree, smallTree;
    CLocationTree big, small;
    big.Replace(MakeTree(10000));
    small.Replace(MakeTree(100));
    const QString search = QString::fromUtf8("моск");
    double ours = 0, reference = 0;
    // The small tree is rebuilt 100 times per turn so both sides run long enough to measure.
    benchratio::BestOf(
        5, [&] { big.Rebuild(&bigTree, search, false, 0); },
        [&] {
            for (int i = 0; i < 100; ++i) small.Rebuild(&smallTree, search, false, 0);
        },
        ours, reference);
    const double perSmall = reference / 100;
    benchratio::Print("location_tree_rebuild_10000_vs_100_nodes", ours / perSmall, ours * 1e3, perSmall * 1e3, "ms");
    return ours / perSmall <= 150 ? 0 : 1;
}
