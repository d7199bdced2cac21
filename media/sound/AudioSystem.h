#pragma once
// Process-wide SDL audio state: driver selection, driver and device lists.
#include <string>
#include <vector>

class CLogger;

// True when an audio driver is current afterwards. The display name is one of
// AudioDriverNames() or an SDL driver id; "" keeps SDL's own choice.
bool InitAudio(CLogger* logger, const std::string& driverDisplayName);
// Appends the display names of the known drivers, in SDL's order.
bool ListAudioDrivers(std::vector<std::string>& list);
// Replaces the list with the playback devices of the current driver.
bool ListAudioDevices(std::vector<std::string>& list);
std::string GetCurrentAudioDriver();
// True when InitAudio has stored a current driver (devices can be opened).
bool HasCurrentAudioDriver();
// True while a driver initialisation that timed out still runs: SDL audio calls
// must wait until it has ended.
bool IsAudioInitPending();
// Shuts SDL's audio down completely; the next InitAudio starts from scratch.
void QuitAudio();
