/*
 * Implements the handler that rapidjson's reader calls once per token to build a tree. A stack of
 * Open entries tracks the containers being filled. A key waits in m_pendingName until its value
 * arrives, and array elements pile up on the scratch vector until the array closes, when Pop moves
 * them into its holder. The first event decides the root: a key or an object start opens an
 * object, while an array start or a bare scalar opens an array. Finish pops whatever is still
 * open.
 */
#include "json/JSONReaderHandler.h"

#include <algorithm>

namespace {
// Scratch storage above this many entries is given back after a parse rather than kept.
constexpr size_t kKeptScratch = 4096;
}  // namespace

JSONReaderHandler::JSONReaderHandler(size_t maxDepth)
    : m_maxDepth(maxDepth),
      m_scratch([this] {
          // The thread's scratch serves one handler at a time; a second handler alive on the same
          // thread falls back to its own member.
          thread_local Scratch shared;
          return shared.inUse ? &m_ownScratch : &shared;
      }()),
      m_elementScratch(m_scratch->elements) {
    m_scratch->inUse = true;
}

JSONReaderHandler::~JSONReaderHandler() {
    m_elementScratch.clear();
    // Storage above kKeptScratch entries is freed so that one large parse does not keep memory on
    // the thread; smaller storage stays for the next parse.
    if (m_elementScratch.capacity() > kKeptScratch) JSONArray::Elements().swap(m_elementScratch);
    m_scratch->inUse = false;
}

void JSONReaderHandler::Attach(JSONValue&& value) {
    Open& top = m_stack.back();
    if (top.elements) {
        m_elementScratch.push_back(std::move(value));
        return;
    }
    // Keys mostly come in order, so the end is the usual place; a repeated name keeps the last value.
    top.members->insert_or_assign(top.members->end(), std::move(m_pendingName), std::move(value));
    // A moved-from string is left unspecified, so it is cleared before the next key.
    m_pendingName.clear();
}

void JSONReaderHandler::OpenRoot(bool object) {
    if (object) {
        if (!m_root.IsObject() || m_root.GetObject().IsNull()) {
            JSONObject fresh;
            fresh.Create();
            m_root = JSONValue(fresh);
        }
        m_stack.push_back(Open{m_root.GetObject().GetMembers(), nullptr, 0});
    } else {
        if (!m_root.IsArray() || m_root.GetArray().IsNull()) {
            JSONArray fresh;
            fresh.Create();
            m_root = JSONValue(fresh);
        }
        // `start` records where this array's elements begin on the scratch stack.
        m_stack.push_back(Open{nullptr, m_root.GetArray().GetElements(), m_elementScratch.size()});
    }
}

bool JSONReaderHandler::AddScalar(JSONValue&& value) {
    // A bare scalar at the root becomes a one-element array.
    if (m_stack.empty()) OpenRoot(false);
    Attach(std::move(value));
    return true;
}

bool JSONReaderHandler::StartContainer(bool object) {
    // Checked before anything opens; returning false stops the reader with an error, which Run
    // then reports as too-deep nesting through TooDeep.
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
        open = Open{fresh.GetMembers(), nullptr, 0};
        value = JSONValue(fresh);
    } else {
        JSONArray fresh;
        fresh.Create();
        open = Open{nullptr, fresh.GetElements(), m_elementScratch.size()};
        value = JSONValue(fresh);
    }
    Attach(std::move(value));
    // The scratch position is taken after attaching: the container itself belongs to its parent.
    if (!object) open.start = m_elementScratch.size();
    m_stack.push_back(open);
    return true;
}

bool JSONReaderHandler::Key(const char* str, rapidjson::SizeType length, bool) {
    if (m_stack.empty()) OpenRoot(true);
    m_pendingName.assign(str, length);
    return true;
}

bool JSONReaderHandler::Pop() {
    if (m_stack.empty()) return true;
    Open top = m_stack.back();
    m_stack.pop_back();
    if (!top.members) {
        JSONArray::Elements& target = *top.elements;
        // Reserves once for this array's elements, then moves them in and shrinks the scratch back
        // to `start`, leaving the parent's elements below intact. For example, with parent
        // elements at 0..2 and child start 3 holding 4 elements, the target gets 4 and the scratch
        // is resized to 3.
        target.reserve(target.size() + (m_elementScratch.size() - top.start));
        for (size_t i = top.start; i < m_elementScratch.size(); ++i) target.push_back(std::move(m_elementScratch[i]));
        m_elementScratch.resize(top.start);
    }
    return true;
}

void JSONReaderHandler::Finish() {
    while (!m_stack.empty()) Pop();
}
