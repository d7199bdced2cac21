#pragma once
// The location tree of the connection page: the JSON tree the service passed on from the content
// server, and the widget items built from it for one search text and one hide-connected choice.
// An item's user data (role Qt::UserRole, column 0) is its index in the node list, which holds
// the JSON node of every item made by the last rebuild.
//
// Threading: the GUI thread only.
// Failure policy: nodes that are not objects are skipped, a "children" that is not an array
// counts as none, and nesting below kMaxDepth levels is cut off, so a hostile tree can neither
// crash the page nor exhaust its stack.
#include <QIcon>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "json/JSONValue.h"

class QTreeWidget;
class QTreeWidgetItem;

class CLocationTree {
public:
    static const int kMaxDepth = 64;

    CLocationTree();

    // Keeps `root` (a null handle gives an empty tree), carrying the "expanded" marks
    // of the kept tree's folders over to the new one by their "fid".
    void Replace(const JSONArray& root);
    void Clear();
    const JSONArray& Root() const { return m_root; }

    // Rebuilds the items of `tree`; the location with `selectedId` is selected, and the one this
    // player is connected to ("cur") gets its colour, is selected and has its ancestors opened.
    // The top-level folders, which it always opens, are marked "expanded"; the folders it opens
    // for a search or above the current location are not.
    void Rebuild(QTreeWidget* tree, const QString& search, bool hideConnected, int64_t selectedId);

    // The node of an item, or null when its user data is not an index of the node list.
    JSONValue* NodeOf(const QTreeWidgetItem* item);
    size_t NodeCount() const { return m_nodes.size(); }
    // True while a rebuild opens folders for a search: those openings are not the operator's.
    bool IsGuarded() const { return m_guard; }

    const QIcon& FolderIcon(bool opened) const { return opened ? m_folderOpened : m_folderClosed; }

    // Sets "expanded" on every node of `fresh` whose "fid" equals that of an expanded node of
    // `old`, and goes on with the children of each such pair where both have children; nothing
    // below a folder that was closed is carried.
    static void CarryExpanded(const JSONArray& old, JSONArray& fresh, int depth = 0);

private:
    // The key under which a folder's "fid" is matched across a reload: true with `number` for a
    // whole number or its decimal text, false with `text` for any other value.
    static bool FidKey(const JSONValue& fid, int64_t& number, std::string& text);
    QTreeWidgetItem* MakeItem(QTreeWidget* tree, QTreeWidgetItem* parent, JSONValue& node, int depth);
    // Expands a top-level item and marks its node "expanded" when it is a folder.
    void OpenTopLevel(QTreeWidgetItem* item);

    JSONArray m_root;
    std::vector<JSONValue> m_nodes;
    QString m_search;
    bool m_hideConnected = false;
    int64_t m_selectedId = 0;
    bool m_guard = false;
    QTreeWidgetItem* m_reselect = nullptr;
    QTreeWidgetItem* m_current = nullptr;
    QIcon m_location;
    QIcon m_locationConnected;
    QIcon m_folderOpened;
    QIcon m_folderClosed;
};
