// The one way the service restarts the box: an alarm line and "reboot", at
// most once per process, however many loops decide that a restart is due.
#pragma once

// Receives the alarm text of the restart (the alarms and warnings log
// registers itself here once it exists); until then the text goes to the
// program log only.
using RestartAlarmWriter = void (*)(const char* text);
void RegisterRestartAlarmWriter(RestartAlarmWriter writer);

// The first call writes reason as an alarm and runs "reboot" (no shell) and
// answers 0, or -1 when the command could not be run; every later call does
// nothing and answers 1. The caller may go on with its work until the box
// goes down.
int RestartSystem(const char* reason);

// 1 once RestartSystem has run.
int IsSystemRestartIssued();
