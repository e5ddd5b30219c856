// Macros and the start-up file.
#pragma once
