// Carrying the operator's opened folders over a reload of the connection page's location tree:
// a tree of 20,000 folders against one of 2,000 of the same shape, in the same run. The carry is
// linear in the folders: by the count alone the ratio is 10, but the large tree no longer fits
// the caches, so even a plain walk over both trees (printed beside it for comparison) gives
// 15 to 25 on a busy machine. Comparing every old folder with every new one of its level gives
// about 100. Fails above 40.
#include <cstdlib>
#include <string>

#include "BenchRatio.h"
#include "wizard/CLocationTree.h"

namespace {

// Twenty regions sharing the folders between them, each folder holding two locations; the
// folders the operator had opened carry "expanded" (every third one, and every region).
std::string TreeText(int folders, bool marked) {
    const int regions = 20;
    const int perRegion = folders / regions - 1;
    std::string text = "[";
    int id = 0;
    for (int region = 0; region < regions; ++region) {
        if (region) text += ',';
        text += "{\"name\":\"Регион " + std::to_string(region) + "\",\"fid\":" + std::to_string(region) +
                (marked ? ",\"expanded\":true" : "") + ",\"children\":[";
        for (int town = 0; town < perRegion; ++town) {
            const int fid = 1000 + region * perRegion + town;
            if (town) text += ',';
            text += "{\"name\":\"Город " + std::to_string(fid) + "\",\"fid\":" + std::to_string(fid) +
                    (marked && fid % 3 == 0 ? ",\"expanded\":true" : "") + ",\"children\":[";
            for (int i = 0; i < 2; ++i, ++id) {
                if (i) text += ',';
                text += "{\"name\":\"Магазин " + std::to_string(id) + "\",\"id\":" + std::to_string(id + 1) + "}";
            }
            text += "]}";
        }
        text += "]}";
    }
    return text + "]";
}

struct Reload {
    JSONArray old;
    JSONArray fresh;
    explicit Reload(int folders)
        : old(ParseJSON(TreeText(folders, true)).GetArray()), fresh(ParseJSON(TreeText(folders, false)).GetArray()) {}
    void Carry() { CLocationTree::CarryExpanded(old, fresh); }
    // Every folder that was open is open in the new tree.
    bool Carried() const {
        for (size_t r = 0; r < fresh.Size(); ++r) {
            if (!fresh[r].Get("expanded").AsBool()) return false;
            const JSONArray& towns = fresh[r].Get("children").GetArray();
            for (size_t t = 0; t < towns.Size(); ++t)
                if (towns[t].Get("expanded").AsBool() != (towns[t].Get("fid").AsInt() % 3 == 0)) return false;
        }
        return true;
    }
};

// Visits every node once: what any pass over the tree costs.
long Walk(const JSONArray& nodes) {
    long sum = 0;
    for (size_t i = 0; i < nodes.Size(); ++i) {
        sum += nodes[i].Get("fid").AsInt();
        const JSONValue& children = nodes[i].Get("children");
        if (children.IsArray()) sum += Walk(children.GetArray());
    }
    return sum;
}

}  // namespace

int main() {
    Reload big(20000), small(2000);
    double ours = 0, reference = 0;
    // The small tree is carried ten times per turn so both sides run long enough to measure.
    benchratio::BestOf(
        5, [&] { big.Carry(); },
        [&] {
            for (int i = 0; i < 10; ++i) small.Carry();
        },
        ours, reference);
    if (!big.Carried() || !small.Carried()) {
        std::fprintf(stderr, "the opened folders were not carried over\n");
        return 1;
    }
    const double perSmall = reference / 10;
    const double ratio = ours / perSmall;
    benchratio::Print("location_tree_carry_expanded_20000_vs_2000_folders", ratio, ours * 1e3, perSmall * 1e3, "ms");
    long sum = 0;
    double walkBig = 0, walkSmall = 0;
    benchratio::BestOf(
        5, [&] { sum += Walk(big.fresh); },
        [&] {
            for (int i = 0; i < 10; ++i) sum += Walk(small.fresh);
        },
        walkBig, walkSmall);
    benchratio::Print("location_tree_walk_20000_vs_2000_folders", walkBig / (walkSmall / 10), walkBig * 1e3,
                      walkSmall * 100, "ms");
    return ratio <= 40 && sum != 0 ? 0 : 1;
}
