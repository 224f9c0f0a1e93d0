// The two front-panel status LEDs, set through the board supervisor.
#pragma once

// Mode 0: LED 1 solid green, LED 2 off; mode 1: both off; any other mode
// leaves both unchanged. Failures are printed; the answer is always 0, since
// nothing depends on the LEDs.
int fnToggleStatusLED(int mode);
