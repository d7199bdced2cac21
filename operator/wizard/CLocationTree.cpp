#include "wizard/CLocationTree.h"

#include <QBrush>
#include <QColor>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace {
bool IsTrue(const JSONValue& node, const char* key) {
    const JSONValue& v = node.Get(key);
    return !v.IsNull() && v.AsBool();
}
bool Has(const JSONValue& node, const char* key) { return node.GetObject().HasMember(key); }
}  // namespace

CLocationTree::CLocationTree()
    : m_location(":/icons/location24.png"),
      m_locationConnected(":/icons/location24_connected.png"),
      m_folderOpened(":/icons/folder-opened24.png"),
      m_folderClosed(":/icons/folder-closed24.png") {}

void CLocationTree::Clear() {
    m_nodes.clear();
    m_root.Release();
}

void CLocationTree::Replace(const JSONArray& root) {
    JSONArray fresh = root;
    if (fresh.IsNull()) fresh.Create();
    if (!m_root.IsNull()) CarryExpanded(m_root, fresh);
    m_nodes.clear();
    m_root = fresh;
}

bool CLocationTree::FidKey(const JSONValue& fid, int64_t& number, std::string& text) {
    // A folder id may come as a number or as its decimal text; both name the same folder.
    if (fid.IsNumber() && fid.GetType() != JT_DOUBLE) {
        number = fid.AsInt64();
        return true;
    }
    text = fid.IsString() ? fid.AsString() : SerializeJSON(fid);
    // Only the text a number would print as ("12", "-3"; not "012" or "+3") names that number.
    const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == digits || text.size() > digits + 18 ||
        text.find_first_not_of("0123456789", digits) != std::string::npos ||
        (text[digits] == '0' && text.size() > digits + 1) || text == "-0")
        return false;
    number = std::stoll(text);
    return true;
}

void CLocationTree::CarryExpanded(const JSONArray& old, JSONArray& fresh, int depth) {
    if (depth >= kMaxDepth || old.IsNull() || fresh.IsNull()) return;
    // The new level's folders by "fid", so each old folder finds its matches in one look-up: a
    // tree of many thousand folders is carried over on every reload, on the GUI thread. Folders
    // that share an id are chained through `next`.
    const size_t count = fresh.Size();
    const size_t none = SIZE_MAX;
    std::vector<size_t> next(count, none);
    std::unordered_map<int64_t, size_t> byNumber;
    std::unordered_map<std::string, size_t> byText;
    byNumber.reserve(count);
    int64_t number = 0;
    std::string text;
    for (size_t i = count; i-- > 0;) {
        const JSONValue& n = fresh[i];
        if (!n.IsObject() || !Has(n, "fid")) continue;
        size_t& head = FidKey(n.Get("fid"), number, text) ? byNumber.emplace(number, none).first->second
                                                          : byText.emplace(text, none).first->second;
        next[i] = head;
        head = i;
    }
    if (byNumber.empty() && byText.empty()) return;
    for (const JSONValue& o : old) {
        // Only what the operator left open is carried, and only below it.
        if (!o.IsObject() || !Has(o, "fid") || !IsTrue(o, "expanded")) continue;
        size_t first = none;
        if (FidKey(o.Get("fid"), number, text)) {
            auto match = byNumber.find(number);
            if (match != byNumber.end()) first = match->second;
        } else {
            auto match = byText.find(text);
            if (match != byText.end()) first = match->second;
        }
        if (first == none) continue;
        const JSONValue& oc = o.Get("children");
        for (size_t i = first; i != none; i = next[i]) {
            JSONValue& n = fresh[i];
            n["expanded"] = true;
            const JSONValue& nc = n.Get("children");
            if (oc.IsArray() && nc.IsArray()) {
                JSONArray children = nc.GetArray();
                CarryExpanded(oc.GetArray(), children, depth + 1);
            }
        }
    }
}

JSONValue* CLocationTree::NodeOf(const QTreeWidgetItem* item) {
    if (!item) return nullptr;
    bool ok = false;
    qulonglong index = item->data(0, Qt::UserRole).toULongLong(&ok);
    if (!ok || index >= m_nodes.size()) return nullptr;
    return &m_nodes[index];
}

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
    for (QTreeWidgetItem* item : top) OpenTopLevel(item);
    if (m_reselect) m_reselect->setSelected(true);
    if (m_current) {
        for (QTreeWidgetItem* p = m_current->parent(); p; p = p->parent()) p->setExpanded(true);
        m_current->setSelected(true);
    }
    m_reselect = nullptr;
    m_current = nullptr;
}

void CLocationTree::OpenTopLevel(QTreeWidgetItem* item) {
    item->setExpanded(true);
    // The page rebuilds with the tree's signals blocked, so the mark its expansion handler would
    // write is written here. A reload carries the marks of the folders the operator opened only
    // through marked folders, and the top level is where it starts.
    JSONValue* node = NodeOf(item);
    if (node && !Has(*node, "id")) (*node)["expanded"] = true;
}

QTreeWidgetItem* CLocationTree::MakeItem(QTreeWidget* tree, QTreeWidgetItem* parent, JSONValue& node, int depth) {
    if (!node.IsObject() || depth >= kMaxDepth) return nullptr;
    const bool connected = IsTrue(node, "connected");
    if (m_hideConnected && connected) return nullptr;
    const bool isLocation = Has(node, "id");
    const QString name = QString::fromStdString(node.Get("name").AsString());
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
    if (!isLocation && !anyChild && parent) {
        delete item;
        return nullptr;
    }
    item->setText(0, name);
    item->setData(0, Qt::UserRole, static_cast<qulonglong>(m_nodes.size()));
    m_nodes.push_back(node);
    if (isLocation) {
        item->setIcon(0, connected ? m_locationConnected : m_location);
        if (node.Get("id").AsInt64() == m_selectedId) m_reselect = item;
        if (Has(node, "cur")) {
            m_current = item;
            item->setForeground(0, QBrush(QColor(248, 3, 2)));
        }
    } else {
        item->setIcon(0, m_folderClosed);
    }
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
