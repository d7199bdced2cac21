// The text form of JSONValue: parsing through rapidjson's reader, writing through its writer.
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "json/JSONReaderHandler.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"

namespace {
// The iterative reader keeps its own stack on the heap, so deeply nested text cannot exhaust
// the call stack; the handler's depth limit bounds the tree.
constexpr unsigned kReadFlags = rapidjson::kParseIterativeFlag;

struct ParseOutcome {
    bool ok;
    size_t offset;
    std::string message;
};

template <typename Stream>
ParseOutcome Run(Stream& stream, JSONReaderHandler& handler) {
    rapidjson::Reader reader;
    rapidjson::ParseResult r = reader.Parse<kReadFlags>(stream, handler);
    handler.Finish();
    if (!r.IsError()) return {true, 0, std::string()};
    std::string message = handler.TooDeep() ? "Nesting is deeper than " + std::to_string(kJSONMaxDepth) + " levels."
                                            : rapidjson::GetParseError_En(r.Code());
    return {false, r.Offset(), message};
}

// Length of the UTF-8 structure check: true when every lead byte has its continuation bytes.
// `length` is the byte count up to the first NUL.
bool IsUTF8Structure(const unsigned char* p, size_t length) {
    size_t i = 0;
    while (i < length) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t more;
        if ((c & 0xE0) == 0xC0)
            more = 1;
        else if ((c & 0xF0) == 0xE0)
            more = 2;
        else if ((c & 0xF8) == 0xF0)
            more = 3;
        else
            return false;
        if (length - i - 1 < more) return false;
        for (size_t k = 1; k <= more; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += more + 1;
    }
    return true;
}

size_t LengthToNul(const std::string& text) {
    const void* nul = memchr(text.data(), '\0', text.size());
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - text.data()) : text.size();
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes text as a JSON string: "#" for every byte when it is not UTF-8, else the bytes up to
// the first NUL.
void WriteText(Writer& writer, const std::string& text, bool key) {
    size_t n = LengthToNul(text);
    bool valid = IsUTF8Structure(reinterpret_cast<const unsigned char*>(text.data()), n);
    if (valid) {
        if (key)
            writer.Key(text.data(), static_cast<rapidjson::SizeType>(n));
        else
            writer.String(text.data(), static_cast<rapidjson::SizeType>(n));
        return;
    }
    std::string hashes(text.size(), '#');
    if (key)
        writer.Key(hashes.data(), static_cast<rapidjson::SizeType>(hashes.size()));
    else
        writer.String(hashes.data(), static_cast<rapidjson::SizeType>(hashes.size()));
}

// An open container while writing; the tree is walked with this explicit stack, never by recursion.
struct Frame {
    const JSONObject::Members* members;
    JSONObject::Members::const_iterator it;
    const JSONArray::Elements* elements;
    size_t index;

    const void* Container() const { return members ? static_cast<const void*>(members) : elements; }
};

// The containers being written, from the root down. Shared holders make it possible to put a
// container inside itself; such a loop is written once and then as null, instead of forever.
// Only paths deeper than any sane document pay for the check.
class WritePath {
public:
    bool Enter(const void* container) {
        if (m_frames.size() < kJSONMaxDepth) return true;
        if (m_open.empty())
            for (const Frame& f : m_frames) m_open.insert(f.Container());
        return m_open.insert(container).second;
    }
    void Leave() {
        if (!m_open.empty()) m_open.erase(m_frames.back().Container());
        m_frames.pop_back();
    }
    std::vector<Frame>& Frames() { return m_frames; }

private:
    std::vector<Frame> m_frames;
    std::unordered_set<const void*> m_open;
};

void WriteValue(Writer& writer, const JSONValue& root) {
    WritePath path;
    std::vector<Frame>& stack = path.Frames();
    const JSONValue* next = &root;
    for (;;) {
        if (next) {
            const JSONValue& v = *next;
            next = nullptr;
            switch (v.GetType()) {
                case JT_NULL:
                    writer.Null();
                    break;
                case JT_INT:
                    writer.Int(v.AsInt());
                    break;
                case JT_UINT:
                    writer.Uint(v.AsUInt());
                    break;
                case JT_INT64:
                    writer.Int64(v.AsInt64());
                    break;
                case JT_UINT64:
                    writer.Uint64(v.AsUInt64());
                    break;
                case JT_BOOL:
                    writer.Bool(v.AsBool());
                    break;
                case JT_DOUBLE: {
                    // The writer refuses NaN and infinities after writing a separator, which
                    // would leave text such as "[1,,2]"; null keeps the text valid.
                    double d = v.AsDouble();
                    if (std::isfinite(d))
                        writer.Double(d);
                    else
                        writer.Null();
                    break;
                }
                case JT_STRING:
                    WriteText(writer, v.GetStringRef(), false);
                    break;
                case JT_OBJECT: {
                    const JSONObject::Members* members = v.GetObject().GetMembers();
                    if (!members || !path.Enter(members)) {
                        writer.Null();
                        break;
                    }
                    writer.StartObject();
                    stack.push_back(Frame{members, members->begin(), nullptr, 0});
                    break;
                }
                case JT_ARRAY: {
                    const JSONArray::Elements* elements = v.GetArray().GetElements();
                    if (!elements || !path.Enter(elements)) {
                        writer.Null();
                        break;
                    }
                    writer.StartArray();
                    stack.push_back(Frame{nullptr, {}, elements, 0});
                    break;
                }
            }
        }
        if (stack.empty()) return;
        Frame& top = stack.back();
        if (top.members) {
            if (top.it == top.members->end()) {
                writer.EndObject();
                path.Leave();
                continue;
            }
            WriteText(writer, top.it->first, true);
            next = &top.it->second;
            ++top.it;
        } else {
            if (top.index == top.elements->size()) {
                writer.EndArray();
                path.Leave();
                continue;
            }
            next = &(*top.elements)[top.index++];
        }
    }
}
}  // namespace

JSONValue ParseJSON(const char* text) {
    JSONReaderHandler handler;
    if (text) {
        rapidjson::StringStream stream(text);
        Run(stream, handler);
    }
    return std::move(handler.GetRoot());
}

JSONValue ParseJSON(const char* bytes, size_t length) {
    JSONReaderHandler handler;
    if (bytes) {
        rapidjson::MemoryStream stream(bytes, length);
        Run(stream, handler);
    }
    return std::move(handler.GetRoot());
}

JSONValue ParseJSON(const std::string& text) { return ParseJSON(text.data(), text.size()); }

bool ParseJSONChecked(const std::string& text, JSONValue& value, JSONParseError* error, CLogger* logger) {
    JSONReaderHandler handler;
    rapidjson::MemoryStream stream(text.data(), text.size());
    ParseOutcome outcome = Run(stream, handler);
    value = std::move(handler.GetRoot());
    if (outcome.ok) return true;
    if (error) {
        error->message = outcome.message;
        error->offset = outcome.offset;
    }
    if (!logger) logger = g_pLogger;
    if (logger)
        logger->Log(LL_WARNING) << "Invalid JSON at offset " << static_cast<uint64_t>(outcome.offset) << " of "
                                << static_cast<uint64_t>(text.size()) << ": " << outcome.message;
    return false;
}

std::string SerializeJSON(const JSONValue& value) {
    rapidjson::StringBuffer buffer(nullptr, 256);
    Writer writer(buffer);
    WriteValue(writer, value);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string QuoteJSONString(const std::string& text) {
    rapidjson::StringBuffer buffer(nullptr, text.size() + 16);
    Writer writer(buffer);
    WriteText(writer, text, false);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string ValidUTF8OrHashes(const std::string& text) {
    if (IsUTF8Structure(reinterpret_cast<const unsigned char*>(text.data()), LengthToNul(text))) return text;
    return std::string(text.size(), '#');
}
