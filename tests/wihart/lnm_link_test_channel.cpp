/*
 * Cuts the channel's manager-reset and empty-read pauses to 100 ms each.
 */
#include "wihart/lnm_channel.h"

void ShortenChannelPauses()
{
    LnmChannelTiming timing;
    timing.managerResetPauseMs = 100;
    timing.emptyReadPauseMs = 100;
    SetLnmChannelTiming(timing);
}
