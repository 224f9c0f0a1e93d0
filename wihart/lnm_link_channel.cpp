/*
 * Fills in the notification channel's hook table and forwards the link's channel operations to the
 * functions that carry them out. LinkInstallChannelHooks gathers the hooks from three sources: the
 * caller's pieces, the link hooks and functions named here directly.
 */
#include "config/device_status.h"
#include "wihart/lnm_channel.h"
#include "wihart/lnm_link_detail.h"
#include "wihart/manager_requests.h"

void LinkInstallChannelHooks(const LinkChannelPieces& pieces, const LnmLinkHooks& link)
{
    // Value-initialised, so a hook not assigned below has a defined value and not an indeterminate
    // pointer.
    LnmChannelHooks hooks{};
    hooks.copyNotificationToken = pieces.copyNotificationToken;
    hooks.subscribe = pieces.subscribe;
    hooks.hasLoginToken = pieces.hasLoginToken;
    hooks.raiseDnmWatchdogFlag = RaiseDnmWatchdogFlag;
    hooks.logAlarmMessage = pieces.logAlarmMessage;
    hooks.updateDeviceStatus = UpdateDeviceStatus;
    hooks.incrementMicFailuresTotal = link.incrementMicFailuresTotal;
    hooks.enqueueItemToQoSThread = link.enqueueItemToQoSThread;
    hooks.updatePendingCommandStatus = UpdatePendingCommandStatus;
    SetLnmChannelHooks(hooks);
}

int LinkCreateChannel() { return CreateNotificationChannel(); }
void LinkDestroyChannel() { DestroyNotificationChannel(); }
int LinkEstablishStream() { return EstablishTcpIPConnection(); }
void LinkResetStreamBuffers() { INITParseNotificationDatafromDNM(); }
int LinkResubscribe() { return ResubscribeNotificationChannel(); }
int LinkStartReceiver() { return StartDnmReceiveThread(); }
void LinkStopReceiver() { StopDnmReceiveThread(); }
