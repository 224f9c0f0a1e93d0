// Inside the link module: the notification channel's operations the link
// uses, kept in a translation unit of their own because the channel's and
// the manager client's headers name their socket accessors alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wihart/lnm_link.h"

// What the channel takes from the manager client and the link.
struct LinkChannelPieces {
    int (*copyNotificationToken)(char* out, size_t size);
    int (*subscribe)(const char* filter, int clientId);
    int (*hasLoginToken)(int clientId);
    void (*logAlarmMessage)(const char* text, int level);
};

void LinkInstallChannelHooks(const LinkChannelPieces& pieces, const LnmLinkHooks& link);
int LinkCreateChannel();           // 0 or -1
void LinkDestroyChannel();         // after LinkStopReceiver
int LinkEstablishStream();         // answer bytes (> 0) or -1
void LinkResetStreamBuffers();
int LinkResubscribe();             // 0 or -1
int LinkStartReceiver();           // 0 or -1
void LinkStopReceiver();           // joins "LNM"

// The link hooks' pieces that the manager-watchdog group uses.
int LinkResetNetwork(int clientId);  // 0, or -1
int LinkInitDeviceFile();
void LinkFreeDeviceFile();
