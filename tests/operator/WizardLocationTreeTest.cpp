// The location tree of the connection page: search, hidden connected locations, folders kept
// open over a reload, and trees that are hostile.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <functional>
#include <set>
#include <string>

#include "WizardApp.h"
#include "wizard/CLocationTree.h"

namespace {

const char* const kTree =
    u8R"([
  {"name":"Россия","fid":1,"children":[
    {"name":"Центр","fid":2,"children":[
      {"name":"Москва","id":101},
      {"name":"МОСКОВСКИЙ проспект","id":102,"connected":true},
      {"name":"Тверь","id":103,"connected":true,"cur":1}]},
    {"name":"Юг","fid":3,"children":[
      {"name":"Сочи","id":104}]},
    {"name":"Пустая","fid":4,"children":[]}]},
  {"name":"Пустой верх","fid":5},
  "not a node",
  {"name":"Склад","id":105}
])";

JSONArray Parse(const std::string& text) { return ParseJSON(text).GetArray(); }

// Names of the items in tree order, folders marked with "/", open ones with "+".
std::string Shape(QTreeWidget& tree) {
    std::string out;
    for (QTreeWidgetItemIterator it(&tree); *it; ++it) {
        int depth = 0;
        for (QTreeWidgetItem* p = (*it)->parent(); p; p = p->parent()) ++depth;
        out += std::string(static_cast<size_t>(depth), ' ') + (*it)->text(0).toStdString();
        if ((*it)->childCount()) out += (*it)->isExpanded() ? "+" : "-";
        out += "\n";
    }
    return out;
}

class WizardLocationTree : public ::testing::Test {
protected:
    WizardAppHolder app;
    QTreeWidget tree;
    CLocationTree locations;
};

TEST_F(WizardLocationTree, FilterByCyrillicTextAndConnectedState) {
    locations.Replace(Parse(kTree));
    struct Row {
        const char* search;
        bool hideConnected;
        const char* shape;
    } rows[] = {
        // The folder of the current location ("cur") is opened.
        {"", false, "Россия+\n Центр+\n  Москва\n  МОСКОВСКИЙ проспект\n  Тверь\n Юг-\n  Сочи\nПустой верх\nСклад\n"},
        // Case-insensitive Cyrillic; folders with "fid" open for the search; empty ones vanish
        // below the top level.
        {"моск", false, "Россия+\n Центр+\n  Москва\n  МОСКОВСКИЙ проспект\nПустой верх\n"},
        {"моск", true, "Россия+\n Центр+\n  Москва\nПустой верх\n"},
        {"", true, "Россия+\n Центр-\n  Москва\n Юг-\n  Сочи\nПустой верх\nСклад\n"},
        {"СОЧИ", false, "Россия+\n Юг+\n  Сочи\nПустой верх\n"},
        {"нет такой", false, "Россия\nПустой верх\n"},
    };
    for (const Row& r : rows) {
        locations.Rebuild(&tree, QString::fromUtf8(r.search), r.hideConnected, 0);
        EXPECT_EQ(Shape(tree), r.shape) << r.search << " hide " << r.hideConnected;
        // Every item is made once and carries its own node.
        size_t items = 0;
        std::set<size_t> indexes;
        for (QTreeWidgetItemIterator it(&tree); *it; ++it) {
            ++items;
            JSONValue* node = locations.NodeOf(*it);
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->Get("name").AsString(), (*it)->text(0).toStdString());
            indexes.insert((*it)->data(0, Qt::UserRole).toULongLong());
        }
        EXPECT_EQ(items, locations.NodeCount()) << r.search;
        EXPECT_EQ(indexes.size(), items) << r.search;
    }
    // Opening folders for a search or for the current location does not mark them as opened by
    // the operator; the top level, which every rebuild opens, is marked.
    const JSONValue& russia = locations.Root()[0];
    EXPECT_TRUE(russia.Get("children").Get("0").Get("expanded").IsNull());
    EXPECT_TRUE(russia.Get("children").Get("1").Get("expanded").IsNull());
    EXPECT_TRUE(russia.Get("expanded").AsBool());
}

TEST_F(WizardLocationTree, CurrentLocationIsColouredSelectedAndItsFoldersOpened) {
    locations.Replace(Parse(kTree));
    locations.Rebuild(&tree, QString(), false, 104);
    QList<QTreeWidgetItem*> selected = tree.selectedItems();
    std::set<std::string> names;
    for (QTreeWidgetItem* item : selected) names.insert(item->text(0).toStdString());
    EXPECT_EQ(names, (std::set<std::string>{"Сочи", "Тверь"}));
    QTreeWidgetItem* tver = tree.findItems("Тверь", Qt::MatchExactly | Qt::MatchRecursive).value(0);
    ASSERT_NE(tver, nullptr);
    EXPECT_EQ(tver->foreground(0).color(), QColor(248, 3, 2));
    EXPECT_TRUE(tver->parent()->isExpanded());
}

TEST_F(WizardLocationTree, ReloadKeepsFoldersOpenByFid) {
    locations.Replace(Parse(kTree));
    locations.Rebuild(&tree, QString(), false, 0);
    // The rebuild marks the top level it opens; the page's expansion handler marks "Юг", which
    // the operator opens.
    JSONArray root = locations.Root();
    EXPECT_TRUE(root[0].Get("expanded").AsBool());
    JSONArray russia = root[0].GetObject()["children"].GetArray();
    russia[1]["expanded"] = true;
    // The server renamed a folder and moved "Юг" behind it; "fid" still finds it.
    locations.Replace(
        Parse(u8R"([{"name":"РФ","fid":1,"children":[
        {"name":"Центр","fid":2,"children":[{"name":"Москва","id":101}]},
        {"name":"Южный округ","fid":3,"children":[{"name":"Сочи","id":104}]}]}])"));
    locations.Rebuild(&tree, QString(), false, 0);
    EXPECT_EQ(Shape(tree), "РФ+\n Центр-\n  Москва\n Южный округ+\n  Сочи\n");
}

TEST_F(WizardLocationTree, CarryMatchesFolderIdsAsNumbersOrTheirText) {
    JSONArray old = Parse(R"([{"fid":1,"expanded":true,"children":[{"fid":"7","expanded":true}]},)"
                          R"({"fid":"x","expanded":true},{"fid":3,"children":[{"fid":4,"expanded":true}]},)"
                          R"({"fid":-5,"expanded":true},{"fid":6,"expanded":true}])");
    JSONArray fresh = Parse(R"([{"fid":"1","children":[{"fid":7}]},{"fid":"x"},{"fid":"01"},)"
                            R"({"fid":3,"children":[{"fid":4}]},{"fid":"-5"},{"fid":6},{"fid":6},{"fid":2},)"
                            R"({"name":"no fid"}])");
    CLocationTree::CarryExpanded(old, fresh);
    std::string opened;
    for (size_t i = 0; i < fresh.Size(); ++i) opened += fresh[i].Get("expanded").AsBool() ? '+' : '-';
    // "1", "x", "-5" and both 6 open; "01" is no number's text, 3 was closed, 2 is new.
    EXPECT_EQ(opened, "++--+++--");
    EXPECT_TRUE(fresh[0].Get("children").GetArray()[0].Get("expanded").AsBool());
    // Nothing below a folder that was closed is carried.
    EXPECT_TRUE(fresh[3].Get("children").GetArray()[0].Get("expanded").IsNull());
}

// "expanded" goes only where the old folder was expanded, and the walk goes down only where the
// old and the new folder both have children.
TEST_F(WizardLocationTree, CarryOnlyFromExpandedFoldersAndDownWhereBothHaveChildren) {
    struct Row {
        const char* what;
        const char* old;
        const char* fresh;
        const char* carried;  // the fresh tree's "expanded" marks, as Marks() writes them
    } rows[] = {
        {"expanded folder", R"([{"fid":1,"expanded":true}])", R"([{"fid":1}])", "1+"},
        {"closed folder", R"([{"fid":1,"expanded":false}])", R"([{"fid":1}])", "1-"},
        {"no mark at all", R"([{"fid":1}])", R"([{"fid":1}])", "1-"},
        {"open inside open", R"([{"fid":1,"expanded":true,"children":[{"fid":2,"expanded":true}]}])",
         R"([{"fid":1,"children":[{"fid":2}]}])", "1+(2+)"},
        {"open inside closed", R"([{"fid":1,"children":[{"fid":2,"expanded":true}]}])",
         R"([{"fid":1,"children":[{"fid":2}]}])", "1-(2-)"},
        {"closed inside open", R"([{"fid":1,"expanded":true,"children":[{"fid":2}]}])",
         R"([{"fid":1,"children":[{"fid":2}]}])", "1+(2-)"},
        {"old without children", R"([{"fid":1,"expanded":true}])", R"([{"fid":1,"children":[{"fid":2}]}])", "1+(2-)"},
        {"new without children", R"([{"fid":1,"expanded":true,"children":[{"fid":2,"expanded":true}]}])",
         R"([{"fid":1}])", "1+"},
        {"a folder that moved to another level is not followed",
         R"([{"fid":1,"expanded":true,"children":[{"fid":2,"expanded":true}]}])", R"([{"fid":1},{"fid":2}])", "1+2-"},
        {"a mark the new tree brings stays", R"([{"fid":1}])", R"([{"fid":1,"expanded":true}])", "1+"},
    };
    // "<fid><+|->" per node, children in brackets.
    std::function<std::string(const JSONArray&)> marks = [&](const JSONArray& list) {
        std::string out;
        for (const JSONValue& n : list) {
            out += n.Get("fid").AsString() + (n.Get("expanded").AsBool() ? "+" : "-");
            const JSONValue& children = n.Get("children");
            if (children.IsArray()) out += "(" + marks(children.GetArray()) + ")";
        }
        return out;
    };
    for (const Row& r : rows) {
        JSONArray fresh = Parse(r.fresh);
        CLocationTree::CarryExpanded(Parse(r.old), fresh);
        EXPECT_EQ(marks(fresh), r.carried) << r.what;
    }
}

TEST_F(WizardLocationTree, HostileTreesStayBounded) {
    // 200 nested folders with a location at the bottom: cut at the depth limit, no overflow.
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "{\"name\":\"f" + std::to_string(i) + "\",\"fid\":" + std::to_string(i) + ",\"children\":[";
    deep += "{\"name\":\"bottom\",\"id\":1}";
    for (int i = 0; i < 200; ++i) deep += "]}";
    locations.Replace(Parse("[" + deep + "]"));
    locations.Rebuild(&tree, QString(), false, 0);
    EXPECT_EQ(tree.topLevelItemCount(), 1);  // the top level stays even when empty below
    EXPECT_TRUE(tree.findItems("bottom", Qt::MatchExactly | Qt::MatchRecursive).isEmpty());
    EXPECT_LE(locations.NodeCount(), static_cast<size_t>(CLocationTree::kMaxDepth));

    // A root that is not an array arrives as a null handle: an empty tree.
    locations.Replace(JSONArray());
    locations.Rebuild(&tree, QString(), false, 0);
    EXPECT_EQ(tree.topLevelItemCount(), 0);
    // "children" that is not an array, names that are not text.
    locations.Replace(Parse(R"([{"name":5,"id":7,"children":{"x":1}},{"fid":9,"children":"no"}])"));
    locations.Rebuild(&tree, QString(), false, 0);
    EXPECT_EQ(Shape(tree), "5\n\n");
}

}  // namespace
