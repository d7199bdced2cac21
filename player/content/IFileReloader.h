#pragma once
// Fetches one stored media file again from the server (the schedule synchroniser
// implements it); blocks ask for it when a file cannot be played.
class CMediaItem;

class IFileReloader {
public:
    virtual void ReloadFile(const CMediaItem& item) = 0;

protected:
    virtual ~IFileReloader() = default;
};
