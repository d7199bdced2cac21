#pragma once
// The shared holders behind JSONObject and JSONArray handles (internal to the JSON value code).
#include "json/JSONValue.h"

struct JSONObjectHolder {
    long refs = 1;
    JSONObject::Members members;
};

struct JSONArrayHolder {
    long refs = 1;
    JSONArray::Elements elements;
};

// Frees a holder whose count reached zero. Nested holders freed on the way are queued, not
// freed recursively, so destroying an arbitrarily deep tree needs a constant stack.
void JSONFreeHolder(JSONObjectHolder* holder);
void JSONFreeHolder(JSONArrayHolder* holder);
