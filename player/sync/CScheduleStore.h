#pragma once
// The synchroniser's storage and downloads as the program has them: the instance's
// storage.db, each schedule's own download job and each block's content download.
#include "sync/IScheduleStore.h"

class IDownloadContext;

class CScheduleStore : public IScheduleStore {
public:
    explicit CScheduleStore(IDownloadContext* context) : m_context(context) {}

    bool ListSchedules(IScheduleResources* owner, int64_t afterSec,
                       std::vector<std::shared_ptr<CSchedule>>& out) override;
    bool LoadScheduleBlocks(CSchedule* schedule) override;
    bool SelectScheduleInfo(IScheduleResources* owner, int64_t timeSec, std::shared_ptr<CSchedule>& holder) override;
    bool DownloadSchedule(CSchedule* schedule) override;
    void CancelScheduleDownload(CSchedule* schedule) override;
    bool IsScheduleDownloadWaiting(CSchedule* schedule) override;
    bool DownloadBlock(CScheduleBlock* block, bool force) override;
    bool IsBlockDownloadFinished(CScheduleBlock* block) override;
    bool IsBlockDownloadWaiting(CScheduleBlock* block) override;
    void ResetBlockDownload(CScheduleBlock* block) override;

private:
    IDownloadContext* m_context;
};
