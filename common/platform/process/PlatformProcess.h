#pragma once
// Process-level services: stop signals, administrator rights, elevation, socket start-up.
#include <string>
#include <vector>

// Console and video runs end through the same path as a service stop: SIGTERM, SIGINT
// and SIGHUP only raise a flag that the run loop reads.
void InstallStopSignalHandlers();
bool IsStopRequested();
void ResetStopRequest();
// A descriptor (an eventfd) that the stop signal handler also writes, so a waiting main loop
// notices the stop at once; -1 for none.
void SetStopSignalWakeDescriptor(int fd);

// The Windows "member of Administrators" check: the effective user is root.
bool IsUserAdmin();
// Starts this program again with the same arguments through the elevator:
// $TARNHOLT_ELEVATOR (tests), else /usr/bin/pkexec, else "sudo -n". The new process
// runs detached; no shell is involved. Returns 0, or an errno-style code on failure.
int RelaunchElevated(const std::vector<std::string>& args);

// Stand-in for WSAStartup: always succeeds; makes a broken peer not kill the process.
int WsaStartup();
void WsaCleanup();

// The program's arguments (argv[1..]) as words. Here the caller's shell has already split
// them, so a word may hold blanks (a path such as "/music/a b.mp3") and is taken as it is.
std::vector<std::string> GetArgumentWords(int argc, char** argv);
