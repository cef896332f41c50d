// The static objects of a load (library_objects.cpp).
#pragma once

// Called from the process-exit detach, before the static objects are destroyed: they then leave the
// companion libraries alone, which the system may have detached or freed before us, instead of calling
// into them and freeing them as an unload does.
void LeaveCompanionsAtProcessExit();
