// The JSON reader: the checked and the lenient parse, and the writer on whatever came out.
#include <cstdint>
#include <string>

#include "json/CJSONFields.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CLogger quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    JSONValue checked;
    JSONParseError error;
    ParseJSONChecked(text, checked, &error, &quiet);
    SerializeJSON(checked);
    JSONValue lenient = ParseJSON(text);
    const std::string again = SerializeJSON(lenient);
    // What the writer gives must read back as one whole document.
    JSONValue reread;
    if (!ParseJSONChecked(again, reread, nullptr, &quiet) && !again.empty()) __builtin_trap();
    CJSONFields fields(lenient);
    int64_t number = 0;
    std::string value;
    fields.GetInt64("date", number);
    fields.GetString("cmd", value);
    fields.GetArray("id_list");
    return 0;
}
