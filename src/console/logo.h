#pragma once

// Shows the start-up picture for the given number of seconds (0: nothing).
void logo_show(int seconds);
