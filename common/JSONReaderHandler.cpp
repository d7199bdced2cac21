/*
 * Builds a JSONValue tree from rapidjson's reader events. Children of every open container are
 * collected on two flat scratch stacks, one for object members and one for array elements, and
 * each entry of m_stack records where its own children start. Pop moves them into the container's
 * storage, sorting object members and keeping the last of a repeated key. The scratch is shared
 * per thread, and a handler created while another on the same thread is active uses its own.
 * StartContainer stops the parse at m_maxDepth levels.
 */
#include "JSONReaderHandler.h"

#include <algorithm>

namespace {
// Scratch storage above this many entries is given back after a parse rather than kept.
constexpr size_t kKeptScratch = 4096;
}  // namespace

JSONReaderHandler::JSONReaderHandler(size_t maxDepth)
    : m_maxDepth(maxDepth),
      m_scratch([this] {
          // The first handler on a thread takes the shared scratch and keeps its capacity between
          // parses; a nested one gets m_ownScratch.
          thread_local Scratch shared;
          return shared.inUse ? &m_ownScratch : &shared;
      }()),
      m_memberScratch(m_scratch->members),
      m_elementScratch(m_scratch->elements) {
    m_scratch->inUse = true;
}

JSONReaderHandler::~JSONReaderHandler() {
    m_memberScratch.clear();
    m_elementScratch.clear();
    // Capacity up to 4096 entries is kept for the next parse on this thread; larger vectors are
    // released.
    if (m_memberScratch.capacity() > kKeptScratch) JSONObject::Members().swap(m_memberScratch);
    if (m_elementScratch.capacity() > kKeptScratch) JSONArray::Elements().swap(m_elementScratch);
    // Frees the shared scratch for the next handler on this thread.
    m_scratch->inUse = false;
}

void JSONReaderHandler::Attach(JSONValue&& value) {
    Open& top = m_stack.back();
    if (top.elements) {
        m_elementScratch.push_back(std::move(value));
        return;
    }
    if (m_memberScratch.size() > top.start) {
        JSONObject::Member& last = m_memberScratch.back();
        // A name not greater than the previous member's name either repeats it, so the value is
        // replaced, or breaks the order, as with "b" followed by "a", so the object is sorted at
        // Pop; a repeat that is not adjacent is removed by that sort.
        if (!JSONObject::KeyLess(last.first, m_pendingName)) {
            if (last.first == m_pendingName) {
                // A repeated name keeps the last value.
                last.second = std::move(value);
                m_pendingName.clear();
                return;
            }
            top.sorted = false;
        }
    }
    m_memberScratch.emplace_back(std::move(m_pendingName), std::move(value));
    m_pendingName.clear();
}

void JSONReaderHandler::OpenRoot(bool object) {
    if (object) {
        // An existing root object or array is reused, and the parsed members are added to it; the
        // order flag starts true only when it has no members yet, otherwise Pop sorts the merged
        // result.
        if (!m_root.IsObject() || m_root.GetObject().IsNull()) {
            JSONObject fresh;
            fresh.Create();
            m_root = JSONValue(fresh);
        }
        JSONObject::Members* members = m_root.GetObject().GetMembers();
        m_stack.push_back(Open{members, nullptr, m_memberScratch.size(), members->empty()});
    } else {
        if (!m_root.IsArray() || m_root.GetArray().IsNull()) {
            JSONArray fresh;
            fresh.Create();
            m_root = JSONValue(fresh);
        }
        m_stack.push_back(Open{nullptr, m_root.GetArray().GetElements(), m_elementScratch.size(), true});
    }
}

bool JSONReaderHandler::AddScalar(JSONValue&& value) {
    // A bare scalar at the root becomes a one-element array.
    if (m_stack.empty()) OpenRoot(false);
    Attach(std::move(value));
    return true;
}

bool JSONReaderHandler::StartContainer(bool object) {
    // The limit is checked before anything is pushed; with a limit of 2, a third nested container
    // makes the parse stop, and m_tooDeep records why.
    if (m_stack.size() >= m_maxDepth) {
        m_tooDeep = true;
        return false;
    }
    if (m_stack.empty()) {
        OpenRoot(object);
        return true;
    }
    JSONValue value;
    Open open;
    if (object) {
        JSONObject fresh;
        fresh.Create();
        open = Open{fresh.GetMembers(), nullptr, m_memberScratch.size(), true};
        value = JSONValue(fresh);
    } else {
        JSONArray fresh;
        fresh.Create();
        open = Open{nullptr, fresh.GetElements(), m_elementScratch.size(), true};
        value = JSONValue(fresh);
    }
    Attach(std::move(value));
    // The scratch positions are taken after attaching: the container itself belongs to its parent.
    if (object)
        open.start = m_memberScratch.size();
    else
        open.start = m_elementScratch.size();
    m_stack.push_back(open);
    return true;
}

bool JSONReaderHandler::Key(const char* str, rapidjson::SizeType length, bool) {
    // A key with no container open opens the root as an object.
    if (m_stack.empty()) OpenRoot(true);
    m_pendingName.assign(str, length);
    return true;
}

bool JSONReaderHandler::Pop() {
    if (m_stack.empty()) return true;
    Open top = m_stack.back();
    m_stack.pop_back();
    if (top.members) {
        JSONObject::Members& target = *top.members;
        // An unsorted object with no earlier members is filled by sorted position in one move per
        // member; otherwise the members are appended and the whole vector sorted, which also
        // removes duplicates merged into an existing root.
        if (!top.sorted && target.empty()) {
            MoveMembersSorted(top.start, target);
        } else {
            target.reserve(target.size() + (m_memberScratch.size() - top.start));
            for (size_t i = top.start; i < m_memberScratch.size(); ++i) target.push_back(std::move(m_memberScratch[i]));
            if (!top.sorted) JSONObject::SortMembers(target);
        }
        // Trimming back to this container's start leaves the parent's entries on the scratch
        // stack.
        m_memberScratch.resize(top.start);
    } else {
        JSONArray::Elements& target = *top.elements;
        target.reserve(target.size() + (m_elementScratch.size() - top.start));
        for (size_t i = top.start; i < m_elementScratch.size(); ++i) target.push_back(std::move(m_elementScratch[i]));
        m_elementScratch.resize(top.start);
    }
    return true;
}

void JSONReaderHandler::MoveMembersSorted(size_t start, JSONObject::Members& target) {
    // Sorting positions instead of members moves each member only once.
    const size_t n = m_memberScratch.size() - start;
    const JSONObject::Member* members = m_memberScratch.data() + start;
    std::vector<uint32_t>& order = m_scratch->order;
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    auto less = [members](uint32_t a, uint32_t b) { return JSONObject::KeyLess(members[a].first, members[b].first); };
    if (n <= 32) {
        // Insertion sort of indices, stable like the stable_sort branch, so equal keys stay in
        // text order.
        for (size_t i = 1; i < n; ++i) {
            uint32_t moving = order[i];
            size_t j = i;
            for (; j > 0 && less(moving, order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = moving;
        }
    } else {
        std::stable_sort(order.begin(), order.end(), less);
    }
    target.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        // Equal keys sit together in their text order; the last of them stays.
        if (k + 1 < n && members[order[k]].first == members[order[k + 1]].first) continue;
        target.push_back(std::move(m_memberScratch[start + order[k]]));
    }
}

void JSONReaderHandler::Finish() {
    while (!m_stack.empty()) Pop();
}
