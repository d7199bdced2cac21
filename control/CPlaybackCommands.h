#pragma once
// The control commands about what an instance plays: the playback record and the playlist
// view, volume and mute, the preview of a stored file and the video process.
class CAITCPClientRecord;
class CControlPushes;
class CControlSession;
class CLogger;
class IControlApplication;
class IControlClients;
class JSONValue;

class CPlaybackCommands {
public:
    CPlaybackCommands(IControlClients& clients, IControlApplication* application, CControlPushes& pushes,
                      CLogger* logger);

    void HandleGetPlaybackInfo(JSONValue& message, CAITCPClientRecord* client);
    void HandleGetPlaylist(JSONValue& message, CAITCPClientRecord* client);
    void HandleRefreshPlaylist(JSONValue& message, CAITCPClientRecord* client);
    void HandleSetVolume(JSONValue& message, CAITCPClientRecord* client);
    void HandleSetMute(JSONValue& message, CAITCPClientRecord* client);
    void HandleTestPlay(JSONValue& message, CAITCPClientRecord* client);
    void HandleStartVideo(JSONValue& message, CAITCPClientRecord* client);
    void HandleOpenVideo(JSONValue& message, CAITCPClientRecord* client);

    // The client of `session` left: a preview it started has nobody left to stop it.
    void OnClientLeft(const CControlSession& session);

private:
    IControlClients& m_clients;
    IControlApplication* m_application;
    CControlPushes& m_pushes;
    CLogger* m_logger;
};
