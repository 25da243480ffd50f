// Build values fixed when the program is built, printed by the version option
// and at start-up.
#pragma once

extern int          ORVIK_BUILD_NUMBER;
extern const char * ORVIK_COMMIT;
extern const char * ORVIK_COMPILER;
extern const char * ORVIK_BUILD_TARGET;
