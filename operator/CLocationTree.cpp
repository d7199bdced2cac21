/*
 * Holds the location tree as JSON, where folders carry "fid", locations carry "id" and either may
 * hold "children", and draws it into a QTreeWidget. Replace swaps in a new tree and first copies
 * each folder's "expanded" flag from the old one, matching folders by "fid" level by level.
 * Rebuild clears the widget and builds it again through MakeItem, filtered by a search text and by
 * the "connected" flag. Each item's Qt::UserRole data is an index into m_nodes, which NodeOf uses
 * to turn an item back into its node. That table is valid only for the last Rebuild.
 */
#include "CLocationTree.h"

#include <QBrush>
#include <QColor>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <string>
#include <unordered_map>

namespace {
// An absent key gives a null value, which counts as false; otherwise the value's own boolean
// decides.
bool IsTrue(const JSONValue& node, const char* key) {
    const JSONValue& v = node.Get(key);
    return !v.IsNull() && v.AsBool();
}
// Expects an object; every caller here checks IsObject first.
bool Has(const JSONValue& node, const char* key) { return node.GetObject().HasMember(key); }
}  // namespace

CLocationTree::CLocationTree()
    : m_location(":/icons/location24.png"),
      m_locationConnected(":/icons/location24_connected.png"),
      m_folderOpened(":/icons/folder-opened24.png"),
      m_folderClosed(":/icons/folder-closed24.png") {}

// With the table empty NodeOf returns null for every item, and with the root released Rebuild
// draws nothing.
void CLocationTree::Clear() {
    m_nodes.clear();
    m_root.Release();
}

// A null input becomes an empty array, so m_root is never null after Replace. The table is cleared
// because its indices belong to the items of the old tree.
void CLocationTree::Replace(const JSONArray& root) {
    JSONArray fresh = root;
    if (fresh.IsNull()) fresh.Create();
    if (!m_root.IsNull()) CarryExpanded(m_root, fresh);
    m_nodes.clear();
    m_root = fresh;
}

std::string CLocationTree::FidKey(const JSONValue& fid) {
    // A folder id may come as a number or as its text; both name the same folder.
    return fid.IsString() ? fid.AsString() : SerializeJSON(fid);
}

void CLocationTree::CarryExpanded(const JSONArray& old, JSONArray& fresh, int depth) {
    // The depth limit bounds the recursion on deeply nested input; MakeItem stops at the same
    // depth.
    if (depth >= kMaxDepth || old.IsNull() || fresh.IsNull()) return;
    // The new level's folders by "fid", so each old folder finds its match in one look-up: a
    // tree of many thousand folders is carried over on every reload, on the GUI thread.
    std::unordered_map<std::string, std::vector<size_t>> byFid;
    const size_t count = fresh.Size();
    byFid.reserve(count);
    // Several new folders may share one key, so each key keeps a list of indices and every folder
    // in it gets the flag.
    for (size_t i = 0; i < count; ++i) {
        const JSONValue& n = fresh[i];
        if (n.IsObject() && Has(n, "fid")) byFid[FidKey(n.Get("fid"))].push_back(i);
    }
    // A level with no folders has nothing an old folder could match.
    if (byFid.empty()) return;
    for (const JSONValue& o : old) {
        if (!o.IsObject() || !Has(o, "fid")) continue;
        auto match = byFid.find(FidKey(o.Get("fid")));
        if (match == byFid.end()) continue;
        // The flag is only ever added: a new folder already marked expanded stays expanded even
        // when the old one was closed.
        const bool expanded = IsTrue(o, "expanded");
        for (size_t i : match->second) {
            JSONValue& n = fresh[i];
            if (expanded) n["expanded"] = true;
            // A folder the operator closed may still hold one he left open inside it.
            const JSONValue& oc = o.Get("children");
            const JSONValue& nc = n.Get("children");
            // The search goes one level down only where both the old and the new folder have a
            // children array.
            if (oc.IsArray() && nc.IsArray()) {
                JSONArray children = nc.GetArray();
                CarryExpanded(oc.GetArray(), children, depth + 1);
            }
        }
    }
}

// Returns null for a null item, for an item whose data is not a number, and for an index past the
// current table.
JSONValue* CLocationTree::NodeOf(const QTreeWidgetItem* item) {
    if (!item) return nullptr;
    bool ok = false;
    qulonglong index = item->data(0, Qt::UserRole).toULongLong(&ok);
    if (!ok || index >= m_nodes.size()) return nullptr;
    return &m_nodes[index];
}

// The filters are stored before any item is built because MakeItem reads them on every node.
// m_reselect and m_current are set while building and cleared again at the end, so neither
// outlives the items of this build.
void CLocationTree::Rebuild(QTreeWidget* tree, const QString& search, bool hideConnected, int64_t selectedId) {
    tree->clear();
    m_nodes.clear();
    m_reselect = nullptr;
    m_current = nullptr;
    m_search = search;
    m_hideConnected = hideConnected;
    m_selectedId = selectedId;
    if (m_root.IsNull()) return;
    std::vector<QTreeWidgetItem*> top;
    for (JSONValue& node : m_root) {
        if (QTreeWidgetItem* item = MakeItem(tree, nullptr, node, 0)) top.push_back(item);
    }
    // Top-level items are opened only after their whole level exists, whatever their stored flag.
    for (QTreeWidgetItem* item : top) item->setExpanded(true);
    if (m_reselect) m_reselect->setSelected(true);
    // The current location's ancestors are opened so it is visible. It is selected as well as the
    // reselected item.
    if (m_current) {
        for (QTreeWidgetItem* p = m_current->parent(); p; p = p->parent()) p->setExpanded(true);
        m_current->setSelected(true);
    }
    m_reselect = nullptr;
    m_current = nullptr;
}

QTreeWidgetItem* CLocationTree::MakeItem(QTreeWidget* tree, QTreeWidgetItem* parent, JSONValue& node, int depth) {
    // A non-object node, or one at the depth limit, is dropped together with everything under it.
    if (!node.IsObject() || depth >= kMaxDepth) return nullptr;
    const bool connected = IsTrue(node, "connected");
    if (m_hideConnected && connected) return nullptr;
    const bool isLocation = Has(node, "id");
    const QString name = QString::fromStdString(node.Get("name").AsString());
    // The search filters only locations; folders stay while any child passes. Example: the search
    // "mar" keeps "Market 3", and a folder holding only "Depot" loses its one child.
    if (!m_search.isEmpty() && isLocation && !name.contains(m_search, Qt::CaseInsensitive)) return nullptr;

    // The item joins its place in the tree once, right here; one that ends up empty is deleted,
    // which also takes it out of its parent.
    QTreeWidgetItem* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
    bool anyChild = false;
    const JSONValue& children = node.Get("children");
    if (children.IsArray()) {
        JSONArray list = children.GetArray();
        for (JSONValue& child : list) {
            if (MakeItem(tree, item, child, depth + 1)) anyChild = true;
        }
    }
    // A folder left without children is deleted, except at the top level (no parent), where it
    // stays even when empty.
    if (!isLocation && !anyChild && parent) {
        delete item;
        return nullptr;
    }
    item->setText(0, name);
    // The index is the table size before push_back, so item data i names m_nodes[i].
    item->setData(0, Qt::UserRole, static_cast<qulonglong>(m_nodes.size()));
    m_nodes.push_back(node);
    if (isLocation) {
        item->setIcon(0, connected ? m_locationConnected : m_location);
        // When several locations carry the selected id, the last one built wins.
        if (node.Get("id").AsInt64() == m_selectedId) m_reselect = item;
        if (Has(node, "cur")) {
            m_current = item;
            // The location marked "cur" is drawn in red.
            item->setForeground(0, QBrush(QColor(248, 3, 2)));
        }
    } else {
        item->setIcon(0, m_folderClosed);
    }
    // Top-level items skip this; Rebuild opens all of them.
    if (parent) {
        if (IsTrue(node, "expanded")) {
            item->setExpanded(true);
        } else if (Has(node, "fid") && !m_search.isEmpty()) {
            m_guard = true;
            item->setExpanded(true);
            m_guard = false;
        }
    }
    return item;
}
