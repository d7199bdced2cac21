#include "CInstancePlaybackHost.h"

#include "CConfigsDB.h"
#include "CFileDecoder.h"
#include "CPlaybackTracker.h"
#include "CPlayerInstance.h"
#include "JSONValue.h"
#include "PlatformPaths.h"

CLogger* CInstancePlaybackHost::GetLogger() { return m_instance->GetLogger(); }

CStorageDB* CInstancePlaybackHost::GetStorage() { return m_instance->GetStorage(); }

CHttpSession* CInstancePlaybackHost::GetSession() { return &m_instance->GetSession(); }

int32_t CInstancePlaybackHost::GetTimeZoneOffset() {
    CConfigsDB* configs = m_instance->GetConfigs();
    return configs ? configs->GetValue("time", "offset", JSONValue(0)).AsInt() : 0;
}

std::string CInstancePlaybackHost::GetMediaDirectory() {
    return JoinPath(m_instance->GetStoragePath(), "media") + "/";
}

CFileDecoder* CInstancePlaybackHost::CreateDecoder() { return new CFileDecoder(nullptr); }

IItemStartListener* CInstancePlaybackHost::GetItemStartListener() { return m_tracker; }
