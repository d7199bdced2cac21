#include "log/CRecordData.h"

size_t CRecordData::GetText(const char** text) {
    if (text) *text = m_text.c_str();
    return m_text.size();
}
