#include "JSONReaderHandler.h"

JSONValue* JSONReaderHandler::Attach(JSONValue&& value) {
    Open& top = m_stack.back();
    JSONValue* slot;
    if (top.elements) {
        top.elements->push_back(std::move(value));
        slot = &top.elements->back();
    } else {
        // A repeated name keeps the last value.
        auto it = top.members->lower_bound(m_pendingName);
        if (it != top.members->end() && it->first == m_pendingName)
            it->second = std::move(value);
        else
            it = top.members->emplace_hint(it, m_pendingName, std::move(value));
        slot = &it->second;
    }
    m_pendingName.clear();
    return slot;
}

bool JSONReaderHandler::AddScalar(JSONValue&& value) {
    if (m_stack.empty()) {
        // A bare scalar at the root becomes a one-element array.
        if (!m_root.IsArray()) {
            m_root.SetType(JT_ARRAY);
            m_root.GetArray().Create();
        }
        m_stack.push_back(Open{nullptr, m_root.GetArray().GetElements()});
    }
    Attach(std::move(value));
    return true;
}

bool JSONReaderHandler::StartObject() {
    if (m_stack.size() >= m_maxDepth) {
        m_tooDeep = true;
        return false;
    }
    JSONObject object;
    object.Create();
    JSONObject::Members* members = object.GetMembers();
    if (m_stack.empty()) {
        if (!m_root.IsObject() || m_root.GetObject().IsNull())
            m_root = JSONValue(object);
        else
            members = m_root.GetObject().GetMembers();
    } else {
        Attach(JSONValue(object));
    }
    m_stack.push_back(Open{members, nullptr});
    return true;
}

bool JSONReaderHandler::StartArray() {
    if (m_stack.size() >= m_maxDepth) {
        m_tooDeep = true;
        return false;
    }
    JSONArray array;
    array.Create();
    JSONArray::Elements* elements = array.GetElements();
    if (m_stack.empty()) {
        if (!m_root.IsArray() || m_root.GetArray().IsNull())
            m_root = JSONValue(array);
        else
            elements = m_root.GetArray().GetElements();
    } else {
        Attach(JSONValue(array));
    }
    m_stack.push_back(Open{nullptr, elements});
    return true;
}

bool JSONReaderHandler::Key(const char* str, rapidjson::SizeType length, bool) {
    if (m_stack.empty()) {
        if (!m_root.IsObject() || m_root.GetObject().IsNull()) {
            JSONObject object;
            object.Create();
            m_root = JSONValue(object);
        }
        m_stack.push_back(Open{m_root.GetObject().GetMembers(), nullptr});
    }
    m_pendingName.assign(str, length);
    return true;
}

bool JSONReaderHandler::Pop() {
    if (!m_stack.empty()) m_stack.pop_back();
    return true;
}
