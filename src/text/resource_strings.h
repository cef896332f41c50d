// The resource library that holds the string table, looked up once on first use.
#pragma once

#include <cstdint>

// Loads string-table entry id into text (at most size - 1 characters and a NUL); returns the number of
// characters, 0 when there is no such entry or it is empty.
int LoadResourceText(uint32_t id, char* text, int size);

// Releases the resource library if it was loaded; called once at unload.
void ReleaseResourceLibrary();

// At process exit: the string table's library is left to the system, which may have freed it already.
void LeaveResourceLibraryAtProcessExit();
